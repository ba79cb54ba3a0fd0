// Every difference between the supported interpreters (CPython 3.9 to 3.15) is handled here, and
// nowhere else: the rest of the module calls these helpers and never tests PY_VERSION_HEX itself.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "vanzel_plugin_sdk/abi.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace shell::compat {

// Type objects made by PyType_FromSpec before 3.10 keep their doc with the signature block cut
// off, so `__text_signature__` finds nothing; those interpreters need the full doc put back.
constexpr bool kTypeDocLosesSignature = PY_VERSION_HEX < 0x030A0000;

// Whether the interpreter lock serialises every call into the module. A build without it
// (or one configured with VANZEL_ATOMIC_BORROW, to measure the difference) needs atomic
// read-modify-write operations on the borrow counter.
#if defined(Py_GIL_DISABLED) || defined(VANZEL_ATOMIC_BORROW)
constexpr bool kEntryPointsSerialized = false;
#else
constexpr bool kEntryPointsSerialized = true;
#endif

// Whether a subinterpreter may use the class objects and cached objects that the main
// interpreter made. Before 3.12 every interpreter of the process shares one object allocator,
// one interned-string table and one numbering of type version tags, so a legacy subinterpreter
// can use them. From 3.12 heap types take version tags numbered per interpreter (a class of a
// subinterpreter can get the tag of one of ours, and the attribute caches then mistake one for
// the other) and interpreters may own their allocator: no subinterpreter may load the module.
constexpr bool kSubinterpretersShareClassObjects = PY_VERSION_HEX < 0x030C0000;

// Module slots beyond the execution step. From 3.12 the module declares that it does not support
// subinterpreters (the interpreter itself then refuses those that check their extensions, and
// the execution step refuses the others); from 3.13 also that it relies on the interpreter lock.
#if PY_VERSION_HEX >= 0x030D0000
#define VANZEL_EXTRA_MODULE_SLOTS                                               \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED}, \
        {Py_mod_gil, Py_MOD_GIL_USED},
#elif PY_VERSION_HEX >= 0x030C0000
#define VANZEL_EXTRA_MODULE_SLOTS \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define VANZEL_EXTRA_MODULE_SLOTS
#endif

// Gives a class its vectorcall constructor: from 3.14 as a slot of its PyType_Spec
// (`slots` has room for one more entry at `used`, which is advanced), before that by setting
// `tp_vectorcall` on the type once it is created (`set_vectorcall_after_creation`).
inline void add_vectorcall_slot(PyType_Slot* slots, int& used, vectorcallfunc vectorcall) {
#if PY_VERSION_HEX >= 0x030E0000
    if (vectorcall != nullptr)
        slots[used++] = {Py_tp_vectorcall, reinterpret_cast<void*>(vectorcall)};
#else
    (void)slots;
    (void)used;
    (void)vectorcall;
#endif
}
inline void set_vectorcall_after_creation(PyTypeObject* type, vectorcallfunc vectorcall) {
#if PY_VERSION_HEX >= 0x030E0000
    (void)type;
    (void)vectorcall;
#else
    type->tp_vectorcall = vectorcall;
#endif
}

// The value of an exact or derived int when the interpreter keeps it in one digit (from 3.12,
// read inline): true with `out` set, or false for every other int, which the caller then reads
// the slow way. Never sets an error.
inline bool small_int_value(PyObject* object, long& out) {
#if PY_VERSION_HEX >= 0x030C0000
    auto* integer = reinterpret_cast<PyLongObject*>(object);
    if (!PyUnstable_Long_IsCompact(integer)) return false;
    out = static_cast<long>(PyUnstable_Long_CompactValue(integer));
    return true;
#else
    (void)object;
    (void)out;
    return false;
#endif
}

// Whether a type was written in C rather than made by a class statement (or `type(...)`). From
// 3.10 such types of the standard library are immutable, which no class made in Python can be;
// before that they are static types, and a class made in Python is always a heap type.
inline bool is_native_type(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030A0000
    return (type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) != 0;
#else
    return (type->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0;
#endif
}

// Takes the pending exception (if any) as one normalised exception instance, clearing the error
// indicator. Returns a new reference, or nullptr when nothing was pending.
inline PyObject* fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

// Makes `exception` (a reference that this call steals) the pending exception again.
inline void restore_exception(PyObject* exception) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    Py_INCREF(type);
    PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

// Writes an exception with its traceback to sys.stderr, leaving the error indicator untouched.
inline void display_exception(PyObject* exception) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_DisplayException(exception);
#else
    PyObject* traceback = PyException_GetTraceback(exception);
    PyErr_Display(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception, traceback);
    Py_XDECREF(traceback);
#endif
}

// Whether the calling thread holds the interpreter lock, from the thread's own state.
// PyGILState_Check cannot say: once any subinterpreter has existed it answers yes on 3.9-3.13,
// lock or no lock. From 3.12 the current thread state is the thread's own (thread-local), set
// only while it holds the lock; before, it is the state of whichever thread holds the lock,
// which is this one when that state was made for this thread.
inline bool thread_holds_lock() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet() != nullptr;
#else
    const PyThreadState* state = _PyThreadState_UncheckedGet();
    return state != nullptr && state->thread_id == PyThread_get_thread_ident();
#endif
}

}  // namespace shell::compat

VANZEL_PLUGIN_SDK_END_NAMESPACE
