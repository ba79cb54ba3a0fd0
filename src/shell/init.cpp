// The module's one exported symbol.
#include "shell/module.hpp"

PyMODINIT_FUNC PyInit_vanzel_plugin_sdk(void) {
    return shell::init_module();
}
