/*
 * Builds a new dict from a StringMap, turning each key and value into a new str with from_text;
 * the Refs drop the temporaries, and release hands the dict's reference to the caller.
 */
#include "binding/outputs.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding::output {

PyObject* from_string_map(const StringMap& map) {
    shell::Ref dict = shell::Ref::steal(shell::check_new(PyDict_New()));
    for (const auto& [key, value] : map) {
        shell::Ref key_object = shell::Ref::steal(from_text(key));
        shell::Ref value_object = shell::Ref::steal(from_text(value));
        if (PyDict_SetItem(dict.get(), key_object.get(), value_object.get()) < 0) {
            shell::interpreter_call_failed("could not insert an entry into a new dict");
        }
    }
    return dict.release();
}

}  // namespace binding::output

VANZEL_PLUGIN_SDK_END_NAMESPACE
