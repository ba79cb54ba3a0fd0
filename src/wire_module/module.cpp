/*
 * Defines vanzel_plugin_wire for multi-phase initialisation. init_module hands Python the
 * definition, and the import machinery creates the module with the functions of the method table.
 * Python then runs exec_module once for that module. exec_module fills the runtime holders,
 * attaches the bridge, sets SCHEMA and __all__ and registers each class's reducer with copyreg,
 * stopping at the first failure. The decode functions are one template, instantiated once per
 * ClassId.
 */
#include "wire_module/module.hpp"

#include "shell/fault_guard.hpp"
#include "shell/py_ref.hpp"
#include "shell/runtime_holder.hpp"
#include "wire_module/builtins.hpp"
#include "wire_module/classes.hpp"
#include "wire_module/codec_calls.hpp"
#include "wire_module/describe.hpp"
#include "wire_module/pickling.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace wire_module {

namespace {

using shell::Ref;

// Builds each decode docstring by joining literals. The leading "name(data, /)\n--\n\n" is the
// form CPython reads as the function's text signature.
#define VANZEL_DECODE_DOC(function, cls)                                                          \
    function "(data, /)\n--\n\nA new `" cls "` from the bytes of a wire `" cls                    \
             "` message in `data`\n(`bytes`, `bytearray`, `memoryview` or any contiguous "        \
             "buffer). Bytes that are\nrefused raise `ValueError`, saying what was wrong and at " \
             "which byte."

// Python adds these functions to the module when it creates it, before exec_module runs, so
// register_reducers can already fetch _reduce from the module.
PyMethodDef functions[] = {
    {"encode", encode, METH_O,
     "encode(obj, /)\n--\n\nThe bytes of the wire message of `obj`, an instance of any class "
     "of\n`vanzel_plugin_sdk`. A message of 2 GiB or more, which no reader accepts,\nraises "
     "`ValueError`."},
    {"decode_residue_ref", decode<ClassId::ResidueRef>, METH_O,
     VANZEL_DECODE_DOC("decode_residue_ref", "ResidueRef")},
    {"decode_dispatch_context", decode<ClassId::DispatchContext>, METH_O,
     VANZEL_DECODE_DOC("decode_dispatch_context", "DispatchContext")},
    {"decode_poll_outcome", decode<ClassId::PollOutcome>, METH_O,
     VANZEL_DECODE_DOC("decode_poll_outcome", "PollOutcome")},
    {"decode_score_report", decode<ClassId::ScoreReport>, METH_O,
     VANZEL_DECODE_DOC("decode_score_report", "ScoreReport")},
    {"decode_residue_term_scores", decode<ClassId::ResidueTermScores>, METH_O,
     VANZEL_DECODE_DOC("decode_residue_term_scores", "ResidueTermScores")},
    {"decode_bonus_contribution", decode<ClassId::BonusContribution>, METH_O,
     VANZEL_DECODE_DOC("decode_bonus_contribution", "BonusContribution")},
    {"to_builtins", to_builtins, METH_O,
     "to_builtins(obj, /)\n--\n\nThe data of `obj`, an instance of any class of "
     "`vanzel_plugin_sdk`, as plain\n`dict`, `list`, `bytes`, `float`, `int`, `str` and `None`, "
     "keyed as its properties\nare named (a `PollOutcome` with all eight, `kind` included)."},
    {"describe", describe, METH_NOARGS,
     "describe()\n--\n\nThe wire messages as this codec knows them: a list of `(message, "
     "fields)`,\neach field `(name, number, type, label)` as `SCHEMA` spells it."},
    {"_reduce", reduce, METH_O,
     "_reduce(obj, /)\n--\n\nWhat `copyreg` holds for every class of `vanzel_plugin_sdk`: the "
     "decode\nfunction of the class of `obj` and the bytes of its message."},
    {nullptr, nullptr, 0, nullptr},
};

#undef VANZEL_DECODE_DOC

// The names that __all__ lists, in this order. _reduce is left out because it exists only for
// copyreg. SCHEMA has no method entry; add_names sets it.
constexpr const char* kPublicNames[] = {
    "encode",
    "decode_residue_ref",
    "decode_dispatch_context",
    "decode_poll_outcome",
    "decode_score_report",
    "decode_residue_term_scores",
    "decode_bonus_contribution",
    "to_builtins",
    "describe",
    "SCHEMA",
};

// Takes a new reference and releases it on return. A null value, from a creation that failed with
// its exception pending, gives false without calling setattr.
bool set_attribute(PyObject* module, const char* name, Ref value) {
    return value && PyObject_SetAttrString(module, name, value.get()) == 0;
}

// Any failure returns false with Python's exception set. __all__ is set last, so it only appears
// once SCHEMA exists.
bool add_names(PyObject* module) {
    Ref all = Ref::steal(PyList_New(0));
    if (!all) return false;
    for (const char* name : kPublicNames) {
        const Ref text = Ref::steal(PyUnicode_FromString(name));
        if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
    }
    return set_attribute(module, "SCHEMA", Ref::steal(PyUnicode_FromString(kSchemaText))) &&
           set_attribute(module, "__all__", std::move(all));
}

// Returns 0, or -1 with an exception set, as a Py_mod_exec slot must. The runtime holders are
// filled before any other step.
int exec_module(PyObject* module) {
    return shell::guard([module]() -> int {
        if (!shell::fill_runtime_holders("vanzel_plugin_wire")) return -1;
        if (!attach_bridge() || !add_names(module) || !register_reducers(module)) return -1;
        return 0;
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    // clang-format off
    VANZEL_EXTRA_MODULE_SLOTS
    // clang-format on
    {0, nullptr},
};

// A size of 0 means the module has no per-module state.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "vanzel_plugin_wire",
    "The records of `vanzel_plugin_sdk` across process boundaries, as the plugin\nwire messages "
    "of `SCHEMA` (package `proto.plugin`): `encode` and a `decode_*`\nfunction per class; "
    "pickling and copying of every class (given to `copyreg`\nwhen this module is imported); "
    "and `to_builtins`, the same data as plain\nPython values.",
    0,
    functions,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Returns the definition itself, not a module; Python creates the module from it and then runs the
// slots.
PyObject* init_module() {
    return PyModuleDef_Init(&definition);
}

}  // namespace wire_module

VANZEL_PLUGIN_SDK_END_NAMESPACE
