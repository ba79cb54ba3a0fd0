/*
 * Builds the TypeError raised when an object is not of the expected type, naming both types by
 * __qualname__. type_name reads the name through lossy_utf8, so a qualname holding lone
 * surrogates, or one that cannot be read at all, still gives text instead of raising a second
 * error.
 */
#include "binding/cast_error.hpp"

#include "binding/messages.hpp"
#include "shell/interned_name.hpp"
#include "shell/py_ref.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

namespace {

// UTF-8 of a str; lone surrogates are passed through and each invalid sequence becomes U+FFFD.
bool lossy_utf8(PyObject* text, std::string& out) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text, &size)) {
        out.assign(data, static_cast<std::size_t>(size));
        return true;
    }
    // The strict UTF-8 read fails on lone surrogates; its error is cleared so the fallback route
    // starts with no exception pending.
    PyErr_Clear();
    shell::Ref raw = shell::Ref::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    if (!raw) return false;
    shell::Ref clean = shell::Ref::steal(
        PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.get()), PyBytes_GET_SIZE(raw.get()), "replace"));
    if (!clean) return false;
    const char* data = PyUnicode_AsUTF8AndSize(clean.get(), &size);
    if (data == nullptr) return false;
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

}  // namespace

std::string type_name(PyTypeObject* type) {
    shell::Ref qualname = shell::Ref::steal(
        shell::get_attribute(reinterpret_cast<PyObject*>(type), shell::names::qualname));
    std::string name;
    if (qualname && PyUnicode_Check(qualname.get()) && lossy_utf8(qualname.get(), name)) {
        return name;
    }
    // Clears whatever made the lookup or the conversion fail, because the caller goes on to set
    // its own TypeError.
    PyErr_Clear();
    return "<failed to extract type name>";
}

bool cast_error(PyObject* object, PyTypeObject* target) {
    std::string message;
    if (object == Py_None) {
        message = "'None' is not an instance of '";
    } else {
        message = "'" + type_name(Py_TYPE(object)) + "' object is not an instance of '";
    }
    message += type_name(target);
    message += '\'';
    set_error(PyExc_TypeError, message);
    return false;
}

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
