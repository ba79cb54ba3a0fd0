// Linked into the module (not into the host's library, whose program has a C++ runtime of its
// own): what the C++ runtime leaves as a weak reference for the program to define; the static
// runtime that the shipped module carries (-static-libstdc++) never brings it. Hidden, so that
// nothing outside the module sees it and the module never takes a host's definition.
#include "shell/compat.hpp"

extern "C" {

// Called through a vtable slot of a class whose pure virtual function has no body, which can
// only happen while an object of it is being built or destroyed. The module's one such class,
// shell::RuntimeHolder, calls no virtual function then; the runtime's archive refers to the
// handler weakly and never brings its own, so without this definition the reference would
// resolve to address 0 in a host without a shared C++ runtime.
// A call here is a broken program: end it with a message, as the runtime's own handler would.
__attribute__((visibility("hidden"), noreturn)) void __cxa_pure_virtual() {
    Py_FatalError("vanzel_plugin_sdk: pure virtual method called");
}
}
