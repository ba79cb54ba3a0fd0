/*
 * Converts a Python int, or any object with __index__, to an unsigned C integer. read_integer
 * hands an int, or the result of __index__, to a CPython reader. convert_narrow then checks the
 * long it reads against the narrow type's maximum.
 */
#include "binding/rules/integer_rules.hpp"

#include "shell/py_ref.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

namespace {

// Reads an int with `read`, going through __index__ first for anything that is not an int.
template <class Value, Value (*Read)(PyObject*)>
bool read_integer(PyObject* object, Value& out) {
    if (PyLong_Check(object)) {
        out = Read(object);
    } else {
        shell::Ref index = shell::Ref::steal(PyNumber_Index(object));
        if (!index) return false;
        out = Read(index.get());
    }
    // A reader returns -1 both as a value and on error, so only -1 with an exception set counts as
    // failure; for unsigned long long the -1 is the cast maximum.
    return !(out == static_cast<Value>(-1) && PyErr_Occurred() != nullptr);
}

bool out_of_range() {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
}

template <class Narrow>
bool convert_narrow(PyObject* object, Narrow& out) {
    long value = 0;
    if (!read_integer<long, PyLong_AsLong>(object, value)) return false;
    // For uint8_t, -1 cast gives max 255, so 300 and -5 both raise OverflowError; a value beyond
    // long already fails inside PyLong_AsLong.
    constexpr auto max = static_cast<unsigned long>(static_cast<Narrow>(-1));
    if (value < 0 || static_cast<unsigned long>(value) > max) return out_of_range();
    out = static_cast<Narrow>(value);
    return true;
}

}  // namespace

bool U32Rule::convert_general(PyObject* object, type& out) {
    return convert_narrow(object, out);
}

bool U8Rule::convert(PyObject* object, type& out) {
    return convert_narrow(object, out);
}

// PyLong_AsUnsignedLongLong raises OverflowError on negatives itself, so no further range check is
// needed here.
bool U64Rule::convert(PyObject* object, type& out) {
    unsigned long long value = 0;
    if (!read_integer<unsigned long long, PyLong_AsUnsignedLongLong>(object, value)) return false;
    out = value;
    return true;
}

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
