/*
 * Makes every class of the module picklable and copyable through copyreg. register_reducers runs
 * from the module's exec step and gives copyreg.pickle the module's _reduce for each class. reduce
 * turns an instance into the decode function for its class plus its message bytes, so rebuilding
 * calls that function on those bytes.
 */
#include "wire_module/pickling.hpp"

#include "shell/fault_guard.hpp"
#include "shell/interned_name.hpp"
#include "shell/py_ref.hpp"
#include "wire_module/classes.hpp"
#include "wire_module/codec_calls.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace wire_module {

namespace {

using shell::Ref;

// The name of each class's decode function, by ClassId.
shell::InternedName decode_residue_ref("decode_residue_ref");
shell::InternedName decode_dispatch_context("decode_dispatch_context");
shell::InternedName decode_poll_outcome("decode_poll_outcome");
shell::InternedName decode_score_report("decode_score_report");
shell::InternedName decode_residue_term_scores("decode_residue_term_scores");
shell::InternedName decode_bonus_contribution("decode_bonus_contribution");
// Indexed by ClassId, so this order must follow that enumeration's values.
shell::InternedName* const decoders[shell::kClassCount] = {
    &decode_residue_ref,  &decode_dispatch_context,    &decode_poll_outcome,
    &decode_score_report, &decode_residue_term_scores, &decode_bonus_contribution,
};

}  // namespace

PyObject* reduce(PyObject* module, PyObject* object) {
    return shell::guard([module, object]() -> PyObject* {
        const std::optional<ClassId> id = class_of(object);
        if (!id) return refuse_object("_reduce", object);
        // Fetched from the module rather than built here, so pickle is handed the module-level
        // function, which it records by name.
        const Ref decoder =
            Ref::steal(shell::get_attribute(module, *decoders[static_cast<std::size_t>(*id)]));
        if (!decoder) return nullptr;
        const Ref bytes = Ref::steal(encode_instance(object, *id));
        // When the encode fails, bytes is null, and Py_BuildValue then returns null while keeping
        // the encode's exception.
        return Py_BuildValue("(O(O))", decoder.get(), bytes.get());
    });
}

bool register_reducers(PyObject* module) {
    const Ref copyreg = Ref::steal(PyImport_ImportModule("copyreg"));
    // If copyreg fails to import, the reducer stays null and the function returns false with the
    // import's exception.
    const Ref reducer = Ref::steal(copyreg ? PyObject_GetAttrString(module, "_reduce") : nullptr);
    if (!reducer) return false;
    for (std::size_t i = 0; i < shell::kClassCount; ++i) {
        PyObject* cls = reinterpret_cast<PyObject*>(class_object(static_cast<ClassId>(i)));
        const Ref done =
            Ref::steal(PyObject_CallMethod(copyreg.get(), "pickle", "OO", cls, reducer.get()));
        // Stops at the first refusal; classes registered before it keep their reducer.
        if (!done) return false;
    }
    return true;
}

}  // namespace wire_module

VANZEL_PLUGIN_SDK_END_NAMESPACE
