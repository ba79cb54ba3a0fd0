// Linked into the shipped module only, beside the C++ runtime that it carries (-static-libstdc++):
// what that runtime would otherwise ask of a newer glibc than manylinux_2_17 guarantees. Hidden,
// so that nothing outside the module sees them.
#include <cstdlib>

extern "C" {

// The runtime reads `__libc_single_threaded` (glibc 2.32) to skip atomic reference counting while
// a process has one thread. This copy says "never single-threaded": the runtime then always
// counts atomically, which is always correct.
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;

#if defined(__GLIBC_USE) && (__GLIBC_USE(C2X_STRTOL) || __GLIBC_USE(C23_STRTOL))
// With glibc 2.38 headers the runtime's calls of strtoul (reading its GLIBCXX_TUNABLES) name the
// C23 variant, which only adds "0b" prefixes; they go to the classic function, which every glibc
// has.
unsigned long classic_strtoul(const char* text, char** end, int base) __asm__("strtoul");
__attribute__((visibility("hidden"))) unsigned long __isoc23_strtoul(const char* text, char** end,
                                                                     int base) {
    return classic_strtoul(text, end, base);
}
#endif
}
