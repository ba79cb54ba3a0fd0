#include "binding/rules/list_rule.hpp"

#include "binding/messages.hpp"
#include "shell/internal_fault.hpp"
#include "shell/interned_name.hpp"

#include <string>

namespace binding {

namespace {
PyTypeObject* sequence_type = nullptr;  // process-wide, filled once under the interpreter lock

[[noreturn]] void import_failed(const char* what) {
    std::string text = std::string("could not ") + what + " collections.abc.Sequence";
    shell::Ref error = shell::Ref::steal(shell::compat::fetch_exception());
    shell::Ref description = error ? shell::Ref::steal(PyObject_Repr(error.get())) : shell::Ref();
    const char* detail = description ? PyUnicode_AsUTF8(description.get()) : nullptr;
    PyErr_Clear();
    if (detail != nullptr) text += std::string(": ") + detail;
    throw shell::InternalFault(text);
}
}  // namespace

PyTypeObject* sequence_abc() {
    if (sequence_type != nullptr) return sequence_type;
    shell::Ref module = shell::Ref::steal(PyImport_ImportModule("collections.abc"));
    if (!module) import_failed("import");
    shell::Ref type = shell::Ref::steal(shell::get_attribute(module.get(), shell::names::sequence));
    if (!type) import_failed("look up");
    if (!PyType_Check(type.get()))
        throw shell::InternalFault("collections.abc.Sequence is not a type");
    sequence_type = reinterpret_cast<PyTypeObject*>(type.release());
    return sequence_type;
}

bool refuse_str_as_sequence() {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
}

}  // namespace binding
