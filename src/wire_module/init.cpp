// The exported init function of the vanzel_plugin_wire extension; a native host enters the
// module as a built-in one instead (host/builtin_module.cpp).
#include "wire_module/module.hpp"

PyMODINIT_FUNC PyInit_vanzel_plugin_wire(void) {
    return vanzel_plugin_sdk::wire_module::init_module();
}
