// Linked into the shipped module only, beside the C++ runtime that it carries (-static-libstdc++).
//
// That runtime reads glibc's `__libc_single_threaded` (a variable that glibc has had only since
// 2.32) to skip atomic reference counting while a process has one thread. This module's own copy
// says "never single-threaded": the runtime then always counts atomically, which is always
// correct, and the module asks of glibc nothing newer than what manylinux_2_17 guarantees. Hidden,
// so that nothing outside the module sees it.
extern "C" {
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;
}
