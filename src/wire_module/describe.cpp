/*
 * Builds describe()'s answer: a list with one (name, fields) pair per record in Described. Each
 * fields tuple holds (name, number, type, label) entries expanded at compile time from
 * Message<Record>::fields. type_name and label derive their strings from each field's FieldType
 * and the shape of its C++ member. PyPollOutcome's fields are oneof alternatives and use the
 * second field_entry overload. Each new object is held by a Ref or stolen by append, so an
 * exception releases everything built so far.
 */
#include "wire_module/describe.hpp"

#include "shell/fault_guard.hpp"
#include "shell/py_ref.hpp"
#include "wire/shape.hpp"

#include <string>
#include <tuple>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace wire_module {

namespace {

using shell::Ref;
using namespace wire;

// Every record the codec knows, each with its message (ResidueRef twice: a context's residue and
// a score row's).
using Described = std::tuple<protocol::ResidueRef, proto::plugin::ResidueTermScores::Residue,
                             proto::plugin::ResidueTermScores, proto::plugin::BonusContribution,
                             proto::plugin::ScoreReport, protocol::DispatchContext, python::Pending,
                             python::Checkpoint, python::Cancelled, python::Final, python::Error,
                             python::PyPollOutcome>;

template <class F>
std::string type_name() {
    // A message field names the record it holds: for a member of type vector<T> or optional<T>,
    // Value is T.
    if constexpr (F::type == FieldType::kMessage) {
        return Message<typename FieldShape<F>::Value>::name;
    } else if constexpr (F::type == FieldType::kUint32) {
        return "uint32";
    } else if constexpr (F::type == FieldType::kUint64) {
        return "uint64";
    } else if constexpr (F::type == FieldType::kFloat) {
        return "float";
    } else if constexpr (F::type == FieldType::kString) {
        return "string";
    } else if constexpr (F::type == FieldType::kBytes) {
        return "bytes";
    } else {
        // A FieldType not handled above stops compilation here.
        static_assert(F::type == FieldType::kMap);
        return "map<string, string>";
    }
}

template <class F>
const char* label() {
    constexpr Shape shape = FieldShape<F>::shape;
    // Repeated is checked first. An optional message field and a map field both get an empty
    // label, like an implicit one.
    if constexpr (shape == Shape::kRepeated) return "repeated";
    if constexpr (shape == Shape::kOptional && F::type != FieldType::kMessage) return "optional";
    return "";
}

// (name, number, type, label) of a field.
template <class F>
PyObject* field_entry(const F& field) {
    // "(sIss)" takes the name, the number as an unsigned int and two C strings; the type_name
    // temporary lives to the end of the full expression, so its c_str stays valid.
    return shell::check_new(
        Py_BuildValue("(sIss)", field.name, F::number, type_name<F>().c_str(), label<F>()));
}

// The same for a member of the oneof.
template <class Record, std::uint32_t Number, std::size_t Index>
PyObject* field_entry(const Alternative<Number, Index>& alternative) {
    using Value = std::variant_alternative_t<Index, Record>;
    // For a oneof named x, the label of each of its members reads "oneof x".
    const std::string oneof = std::string("oneof ") + Message<Record>::oneof_name;
    return shell::check_new(
        Py_BuildValue("(sIss)", alternative.name, Number, Message<Value>::name, oneof.c_str()));
}

// Appends `item` (a new reference) to `list`.
void append(PyObject* list, PyObject* item) {
    // The item is stolen first, so it is released even when the append fails; PyList_Append adds
    // its own reference.
    const Ref owned = Ref::steal(item);
    if (PyList_Append(list, owned.get()) < 0) {
        shell::interpreter_call_failed("could not append to a new list");
    }
}

template <class Record>
PyObject* message_entry() {
    Ref fields = std::apply(
        [](const auto&... field) {
            Ref list = Ref::steal(shell::check_new(PyList_New(0)));
            // Alternatives need Record to find their variant alternative's type, so PollOutcome's
            // entries pass it explicitly.
            if constexpr (std::is_same_v<Record, python::PyPollOutcome>) {
                (append(list.get(), field_entry<Record>(field)), ...);
            } else {
                (append(list.get(), field_entry(field)), ...);
            }
            return Ref::steal(shell::check_new(PyList_AsTuple(list.get())));
        },
        Message<Record>::fields);
    return shell::check_new(Py_BuildValue("(sO)", Message<Record>::name, fields.get()));
}

}  // namespace

PyObject* describe(PyObject*, PyObject*) {
    return shell::guard([]() -> PyObject* {
        Ref list = Ref::steal(shell::check_new(PyList_New(0)));
        // Described{} default-constructs one of each record only to drive the fold over its types;
        // the list follows the tuple's order.
        std::apply(
            [&list](const auto&... records) {
                (append(list.get(), message_entry<std::decay_t<decltype(records)>>()), ...);
            },
            Described{});
        return list.release();
    });
}

}  // namespace wire_module

VANZEL_PLUGIN_SDK_END_NAMESPACE
