// The module's one exported symbol.
#include "shell/module.hpp"

PyMODINIT_FUNC PyInit_vanzel_plugin_sdk(void) {
    return vanzel_plugin_sdk::shell::init_module();
}
