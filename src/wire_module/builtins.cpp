/*
 * Turns an instance of one of the module's classes into nested Python builtins. to_builtins finds
 * the instance's class and reads its record under shell::read_record, then dispatches on the type
 * of the wire message to a converter. Each converter builds a dict through Dict. Converters nest:
 * report uses row and bonus, and context uses residue. Each key is an InternedName from the keys
 * namespace.
 */
#include "wire_module/builtins.hpp"

#include "binding/outputs.hpp"
#include "shell/fault_guard.hpp"
#include "shell/instance.hpp"
#include "shell/interned_name.hpp"
#include "shell/py_ref.hpp"

#include <optional>
#include <vector>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace wire_module {

namespace {

namespace out = binding::output;
using shell::InternedName;
using shell::Ref;

// The keys, one interned str each per runtime.
namespace keys {
InternedName entity_id("entity_id");
InternedName residue_index("residue_index");
InternedName focused_entity_id("focused_entity_id");
InternedName selection("selection");
InternedName designable("designable");
InternedName terms("terms");
InternedName kind("kind");
InternedName value("value");
InternedName term_names("term_names");
InternedName whole_pose_terms("whole_pose_terms");
InternedName per_residue_terms("per_residue_terms");
InternedName bonus_breakdown("bonus_breakdown");
InternedName assembly("assembly");
InternedName progress("progress");
InternedName stage("stage");
InternedName score("score");
InternedName error_code("error_code");
InternedName error_message("error_message");
InternedName error_details("error_details");
}  // namespace keys

// A new dict, filled one key at a time; each value is owned from the moment it is made, so a
// failure anywhere releases everything made so far.
class Dict {
  public:
    // The dict is owned from construction, so if a later add fails and unwinds, the Ref releases
    // the dict together with every entry already inserted.
    Dict() : dict_(Ref::steal(shell::check_new(PyDict_New()))) {}

    // `value`: a new reference (a null one passes its exception on).
    Dict& add(InternedName& key, PyObject* value) {
        // The value is taken into a Ref before the key is looked up, so it is released even when
        // the key is null or the insert fails; PyDict_SetItem takes its own reference.
        const Ref owned = Ref::steal(shell::check_new(value));
        PyObject* name = key.get();
        if (name == nullptr || PyDict_SetItem(dict_.get(), name, owned.get()) < 0) {
            shell::interpreter_call_failed("could not insert an entry into a new dict");
        }
        return *this;
    }
    PyObject* release() { return dict_.release(); }

  private:
    Ref dict_;
};

PyObject* residue(const protocol::ResidueRef& r) {
    return Dict()
        .add(keys::entity_id, out::from_u32(r.entity_id))
        .add(keys::residue_index, out::from_u32(r.residue_index))
        .release();
}

PyObject* floats(const std::vector<float>& values) {
    return out::from_vector(values, out::from_f32);
}

PyObject* row(const proto::plugin::ResidueTermScores& r) {
    Dict dict;
    // A row without a residue still gets both keys, set to None, so every row dict has the same
    // three keys.
    if (r.residue) {
        dict.add(keys::entity_id, out::from_u64(r.residue->entity_id))
            .add(keys::residue_index, out::from_u32(r.residue->residue_index));
    } else {
        dict.add(keys::entity_id, out::none()).add(keys::residue_index, out::none());
    }
    return dict.add(keys::terms, floats(r.terms)).release();
}

PyObject* bonus(const proto::plugin::BonusContribution& b) {
    return Dict()
        .add(keys::kind, out::from_text(b.kind))
        .add(keys::value, out::from_f32(b.value))
        .release();
}

// The keys follow ScoreReport's members; per-residue rows and bonus entries become lists of dicts
// through row and bonus.
PyObject* report(const proto::plugin::ScoreReport& r) {
    return Dict()
        .add(keys::term_names, out::from_vector(r.term_names, out::from_text))
        .add(keys::whole_pose_terms, floats(r.whole_pose_terms))
        .add(keys::per_residue_terms, out::from_vector(r.per_residue_terms, row))
        .add(keys::bonus_breakdown, out::from_vector(r.bonus_breakdown, bonus))
        .release();
}

PyObject* context(const protocol::DispatchContext& c) {
    return Dict()
        .add(keys::focused_entity_id, out::from_optional(c.focused_entity_id, out::from_u32))
        .add(keys::selection, out::from_vector(c.selection, residue))
        .add(keys::designable, out::from_vector(c.designable, residue))
        .release();
}

// An absent report becomes None.
PyObject* score(const std::optional<proto::plugin::ScoreReport>& s) {
    return out::from_optional(s, report);
}

// The eight properties of an outcome, as they read: what a variant does not have is None (an
// empty dict for `error_details`).
PyObject* outcome(const python::PyPollOutcome& o) {
    using namespace python;
    Dict dict;
    dict.add(keys::kind, out::from_text(kind_name(o)));
    // Pending and Checkpoint share RunningFields, and Cancelled and Final share TerminalFields.
    // The variant holds a single alternative, so at most one of running, terminal and error is
    // non-null.
    const RunningFields* running = std::get_if<Pending>(&o);
    if (running == nullptr) running = std::get_if<Checkpoint>(&o);
    const TerminalFields* terminal = std::get_if<Cancelled>(&o);
    if (terminal == nullptr) terminal = std::get_if<Final>(&o);
    const Error* error = std::get_if<Error>(&o);
    if (running != nullptr) {
        dict.add(keys::assembly, out::from_optional(running->latest_assembly, out::from_bytes))
            .add(keys::progress, out::from_optional(running->progress, out::from_f32))
            .add(keys::stage, out::from_optional(running->stage, out::from_text))
            .add(keys::score, score(running->score));
    } else {
        // Terminal variants keep their assembly and optional score, but have no progress or stage.
        // An Error gets None for all four.
        dict.add(keys::assembly,
                 terminal != nullptr ? out::from_bytes(terminal->assembly) : out::none())
            .add(keys::progress, out::none())
            .add(keys::stage, out::none())
            .add(keys::score, terminal != nullptr ? score(terminal->score) : out::none());
    }
    if (error != nullptr) {
        dict.add(keys::error_code, out::from_text(error->code))
            .add(keys::error_message, out::from_text(error->message))
            .add(keys::error_details, out::from_string_map(error->details));
    } else {
        // Variants other than Error still get an empty dict for error_details, so that key always
        // holds a dict.
        dict.add(keys::error_code, out::none())
            .add(keys::error_message, out::none())
            .add(keys::error_details, out::from_string_map(StringMap()));
    }
    return dict.release();
}

}  // namespace

PyObject* to_builtins(PyObject*, PyObject* object) {
    return shell::guard([object]() -> PyObject* {
        const std::optional<ClassId> id = class_of(object);
        // The object is of none of the bridge's classes: refuse_object sets a TypeError and gives
        // null.
        if (!id) return refuse_object("to_builtins", object);
        // with_class turns the runtime ClassId into a compile-time constant, so Record and the
        // converter below are chosen statically.
        return with_class(*id, [object](auto which) -> PyObject* {
            using Record = typename ClassRecord<decltype(which)::value>::type;
            return shell::read_record<Record>(object, [](const Record& record) -> PyObject* {
                const auto& message = wire_record(record);
                using Message = std::decay_t<decltype(message)>;
                // Score classes yield their mirror record through wire_record, so the tests
                // compare against message types; the final branch takes the one class left,
                // BonusContribution.
                if constexpr (std::is_same_v<Message, protocol::ResidueRef>) {
                    return residue(message);
                } else if constexpr (std::is_same_v<Message, protocol::DispatchContext>) {
                    return context(message);
                } else if constexpr (std::is_same_v<Message, python::PyPollOutcome>) {
                    return outcome(message);
                } else if constexpr (std::is_same_v<Message, proto::plugin::ScoreReport>) {
                    return report(message);
                } else if constexpr (std::is_same_v<Message, proto::plugin::ResidueTermScores>) {
                    return row(message);
                } else {
                    return bonus(message);
                }
            });
        });
    });
}

}  // namespace wire_module

VANZEL_PLUGIN_SDK_END_NAMESPACE
