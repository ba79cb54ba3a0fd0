// A native host that reaches the module through the host's API (vanzel_plugin_sdk/host.hpp),
// for tests/test_host_api.py. It links the module in, registers it as a built-in module, adds
// a built-in `_host_api` whose functions turn what the API gives into plain Python values with
// the C API alone (never through the module), and runs a check of api_checks.py in it.
//
// usage: api_host CHECK              the check, in one runtime
//        api_host restarts N CHECK   the check in N runtimes, registering before each
//        api_host unregistered CHECK the check without registering the built-in module
//        api_host taken              registration when another init function holds the name
//        api_host unlocked           a read without the interpreter lock
//        api_host unlocked-after-subinterpreter
//                                    the same once a subinterpreter has come and gone
//        api_host uninitialised      a read before Py_Initialize
//        api_host earlier-runtime    reads and encodes of objects kept from a finalised runtime
// The wire API (vanzel_plugin_sdk/wire.hpp) is driven the same way, through `_host_api`'s wire_*
// functions.
// Prints what the check prints; exits with 1 when the check fails.
#include <vanzel_plugin_sdk/host.hpp>
#include <vanzel_plugin_sdk/wire.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace sdk = vanzel_plugin_sdk;

// C++ allocations left before one fails, for read_failing; -1 while none is to fail.
static int allocations_before_failure = -1;

// Every C++ allocation of this program comes from malloc here, and the one that the countdown
// reaches at zero fails (the count is then -1 again).
void* operator new(std::size_t size) {
    const bool fails = allocations_before_failure == 0;
    if (allocations_before_failure >= 0) --allocations_before_failure;
    void* block = fails ? nullptr : std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
// The nothrow form too: a sanitizer's own would hand the deletes below a block they did not make.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
// Not inlined: where it meets the inlined operator new above, GCC would take the pair of malloc
// and free for a mismatched new and free.
[[gnu::noinline]] void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    ::operator delete(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    ::operator delete(block);
}

namespace {

// ---- native records to plain Python values --------------------------------------------------

PyObject* from_floats(const std::vector<float>& values) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = PyFloat_FromDouble(values[i]);
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

PyObject* from_text(const std::string& text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
}

PyObject* from_bytes(const sdk::python::ByteString& bytes) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
}

// A new reference: `make` of the value, or None for an empty optional.
template <class T, class Make>
PyObject* optional(const std::optional<T>& value, Make make) {
    if (!value) Py_RETURN_NONE;
    return make(*value);
}

// ((entity_id, residue_index) or None, terms)
PyObject* from_row(const sdk::proto::plugin::ResidueTermScores& row) {
    PyObject* residue = optional(row.residue, [](const auto& r) {
        return Py_BuildValue("(KI)", static_cast<unsigned long long>(r.entity_id),
                             static_cast<unsigned int>(r.residue_index));
    });
    return Py_BuildValue("(NN)", residue, from_floats(row.terms));
}

// (kind, value)
PyObject* from_bonus(const sdk::proto::plugin::BonusContribution& bonus) {
    return Py_BuildValue("(Nd)", from_text(bonus.kind), static_cast<double>(bonus.value));
}

// (term_names, whole_pose_terms, [(entity_id, residue_index) or None, terms)...],
//  [(kind, value)...])
PyObject* from_score(const sdk::proto::plugin::ScoreReport& report) {
    PyObject* names = PyList_New(0);
    PyObject* rows = PyList_New(0);
    PyObject* bonuses = PyList_New(0);
    if (names == nullptr || rows == nullptr || bonuses == nullptr) return nullptr;
    for (const std::string& name : report.term_names) {
        PyObject* item = from_text(name);
        if (item == nullptr || PyList_Append(names, item) < 0) return nullptr;
        Py_DECREF(item);
    }
    for (const auto& row : report.per_residue_terms) {
        PyObject* item = from_row(row);
        if (item == nullptr || PyList_Append(rows, item) < 0) return nullptr;
        Py_DECREF(item);
    }
    for (const auto& bonus : report.bonus_breakdown) {
        PyObject* item = from_bonus(bonus);
        if (item == nullptr || PyList_Append(bonuses, item) < 0) return nullptr;
        Py_DECREF(item);
    }
    PyObject* whole = from_floats(report.whole_pose_terms);
    if (whole == nullptr) return nullptr;
    return Py_BuildValue("(NNNN)", names, whole, rows, bonuses);
}

// (kind, assembly, progress, stage, score, error_code, error_message, [(key, value)...]), the
// tuple that api_checks.read_outcome makes from the properties.
PyObject* from_outcome(const sdk::python::PyPollOutcome& outcome) {
    using namespace sdk::python;
    PyObject* kind = PyUnicode_FromString(kind_name(outcome));
    if (kind == nullptr) return nullptr;
    const RunningFields* running = std::get_if<Pending>(&outcome);
    if (running == nullptr) running = std::get_if<Checkpoint>(&outcome);
    if (running != nullptr) {
        return Py_BuildValue(
            "(NNNNNOOO)", kind, optional(running->latest_assembly, from_bytes),
            optional(running->progress, [](float p) { return PyFloat_FromDouble(p); }),
            optional(running->stage, from_text), optional(running->score, from_score), Py_None,
            Py_None, Py_None);
    }
    const TerminalFields* terminal = std::get_if<Cancelled>(&outcome);
    if (terminal == nullptr) terminal = std::get_if<Final>(&outcome);
    if (terminal != nullptr) {
        return Py_BuildValue("(NNOONOOO)", kind, from_bytes(terminal->assembly), Py_None, Py_None,
                             optional(terminal->score, from_score), Py_None, Py_None, Py_None);
    }
    const Error& error = std::get<Error>(outcome);
    PyObject* details = PyList_New(0);
    if (details == nullptr) return nullptr;
    for (const std::pair<std::string, std::string>& entry : error.details) {
        PyObject* item = Py_BuildValue("(NN)", from_text(entry.first), from_text(entry.second));
        if (item == nullptr || PyList_Append(details, item) < 0) return nullptr;
        Py_DECREF(item);
    }
    return Py_BuildValue("(NOOOONNN)", kind, Py_None, Py_None, Py_None, Py_None,
                         from_text(error.code), from_text(error.message), details);
}

// ---- the functions of _host_api -------------------------------------------------------------

// A copying read's record as plain Python values; nullptr with the read's exception set.
template <class Record>
PyObject* copied(const std::optional<Record>& record, PyObject* (*convert)(const Record&)) {
    return record ? convert(*record) : nullptr;
}

// A borrowed read's record as plain Python values, made under the borrow by `borrow(object,
// reader)`; nullptr with the exception set when the read failed.
template <class Record, class Borrow>
PyObject* borrowed(PyObject* object, Borrow borrow, PyObject* (*convert)(const Record&)) {
    PyObject* result = nullptr;
    if (!borrow(object, [&result, convert](const Record& record) { result = convert(record); })) {
        Py_XDECREF(result);
        return nullptr;
    }
    return result;
}

PyObject* read_outcome(PyObject*, PyObject* object) {
    return copied(sdk::read_poll_outcome(object), from_outcome);
}

PyObject* borrow_outcome(PyObject*, PyObject* object) {
    return borrowed(
        object, [](PyObject* o, auto read) { return sdk::borrow_poll_outcome(o, read); },
        from_outcome);
}

PyObject* read_score(PyObject*, PyObject* object) {
    return copied(sdk::read_score_report(object), from_score);
}

PyObject* borrow_score(PyObject*, PyObject* object) {
    return borrowed(
        object, [](PyObject* o, auto read) { return sdk::borrow_score_report(o, read); },
        from_score);
}

// Leaves `outcome` without a value: a Final put in its place fails to copy (the first C++
// allocation of the copy fails). Not inlined, so that the compiler does not follow the variant's
// state into its caller's destructor and warn of members it cannot tell are made.
[[gnu::noinline]] void leave_valueless(sdk::python::PyPollOutcome& outcome) {
    sdk::python::Final final;
    final.assembly = {1, 2, 3};
    allocations_before_failure = 0;
    try {
        outcome.emplace<sdk::python::Final>(final);
    } catch (const std::bad_alloc&) {
    }
    allocations_before_failure = -1;
}

// kind_name of an outcome of each kind, in variant order, then of one left without a value.
PyObject* kind_names(PyObject*, PyObject*) {
    using namespace sdk::python;
    const PyPollOutcome kinds[] = {Pending{}, Checkpoint{}, Cancelled{}, Final{}, Error{}};
    PyObject* names = PyList_New(0);
    if (names == nullptr) return nullptr;
    const auto append = [names](const PyPollOutcome& outcome) {
        PyObject* name = PyUnicode_FromString(kind_name(outcome));
        const bool appended = name != nullptr && PyList_Append(names, name) == 0;
        Py_XDECREF(name);
        return appended;
    };
    for (const PyPollOutcome& outcome : kinds) {
        if (!append(outcome)) {
            Py_DECREF(names);
            return nullptr;
        }
    }
    PyPollOutcome valueless;
    leave_valueless(valueless);
    if (!valueless.valueless_by_exception() || !append(valueless)) {
        Py_DECREF(names);
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_AssertionError, "the outcome kept a value");
        return nullptr;
    }
    return names;
}

// The reads with nullptr for the object.
PyObject* read_null(PyObject*, PyObject* which) {
    const long kind = PyLong_AsLong(which);
    if (kind == 0) {
        if (sdk::read_poll_outcome(nullptr)) Py_RETURN_TRUE;
    } else if (kind == 1) {
        if (sdk::read_score_report(nullptr)) Py_RETURN_TRUE;
    } else if (sdk::borrow_poll_outcome(nullptr, [](const sdk::python::PyPollOutcome&) {})) {
        Py_RETURN_TRUE;
    }
    return nullptr;
}

// A borrowed read whose callable fails: 0 throws std::bad_alloc, 1 sets a Python exception,
// 2 throws an int, 3 throws std::runtime_error, 4 and 5 set a Python exception and then throw
// std::runtime_error or std::bad_alloc. `which` 0 reads an outcome, 1 a score report.
PyObject* failing_borrow(PyObject*, PyObject* args) {
    PyObject* object;
    int how;
    int which = 0;
    if (!PyArg_ParseTuple(args, "Oi|i", &object, &how, &which)) return nullptr;
    const auto fail = [how](const auto&) {
        if (how == 1 || how >= 4) PyErr_SetString(PyExc_KeyError, "set by the host");
        if (how == 0 || how == 5) throw std::bad_alloc();
        if (how == 2) throw 42;
        if (how == 3 || how == 4) throw std::runtime_error("disk full");
    };
    const bool ran = which == 0 ? sdk::borrow_poll_outcome(object, fail)
                                : sdk::borrow_score_report(object, fail);
    if (ran) Py_RETURN_TRUE;
    return nullptr;
}

// The outcome's kind and assembly, read inside a borrowed read of `object` after `drop` has run
// there; nullptr with the exception set when the read failed.
template <class Drop>
PyObject* read_after(PyObject* object, Drop drop) {
    PyObject* result = nullptr;
    const bool ran = sdk::borrow_poll_outcome(object, [&](const sdk::python::PyPollOutcome& o) {
        if (!drop()) return;
        const auto* final = std::get_if<sdk::python::Final>(&o);
        result = final == nullptr
                     ? Py_BuildValue("(sO)", kind_name(o), Py_None)
                     : Py_BuildValue("(sN)", kind_name(o), from_bytes(final->assembly));
    });
    if (ran) return result;
    Py_XDECREF(result);
    return nullptr;
}

// A borrowed read of the only item of `list`, taken as a borrowed pointer, as a host that walks
// a list does; the reader clears the list through Python code first, dropping the last other
// reference to the outcome.
PyObject* borrow_while_clearing(PyObject*, PyObject* list) {
    if (!PyList_Check(list) || PyList_GET_SIZE(list) != 1) {
        PyErr_SetString(PyExc_TypeError, "a list of one outcome");
        return nullptr;
    }
    return read_after(PyList_GET_ITEM(list, 0), [list] {
        PyObject* cleared = PyObject_CallMethod(list, "clear", nullptr);
        Py_XDECREF(cleared);
        return cleared != nullptr;
    });
}

// A borrowed read of the new outcome that `make()` returns, whose reader releases the host's only
// reference to it before reading.
PyObject* borrow_while_releasing(PyObject*, PyObject* make) {
    PyObject* outcome = PyObject_CallNoArgs(make);
    if (outcome == nullptr) return nullptr;
    return read_after(outcome, [outcome] {
        Py_DECREF(outcome);
        return true;
    });
}

// A copying read of an outcome (0) or a score report (1) whose C++ allocation number `failing`
// fails: True when the copy needed fewer and was made, else NULL with the API's exception.
PyObject* read_failing(PyObject*, PyObject* args) {
    PyObject* object;
    int which;
    int failing;
    if (!PyArg_ParseTuple(args, "Oii", &object, &which, &failing)) return nullptr;
    allocations_before_failure = failing;
    const bool made = which == 0 ? sdk::read_poll_outcome(object).has_value()
                                 : sdk::read_score_report(object).has_value();
    allocations_before_failure = -1;
    if (made) Py_RETURN_TRUE;
    return nullptr;
}

bool residues(PyObject* list, std::vector<sdk::protocol::ResidueRef>& out) {
    PyObject* fast = PySequence_Fast(list, "residues must be a sequence");
    if (fast == nullptr) return false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
        unsigned int entity;
        unsigned int index;
        if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(fast, i), "II", &entity, &index)) {
            Py_DECREF(fast);
            return false;
        }
        out.push_back({entity, index});
    }
    Py_DECREF(fast);
    return true;
}

// A context from (focused or None, selection pairs, designable pairs).
bool to_context(PyObject* focused, PyObject* selection, PyObject* designable,
                sdk::protocol::DispatchContext& context) {
    if (focused != Py_None) {
        const unsigned long value = PyLong_AsUnsignedLong(focused);
        if (PyErr_Occurred() != nullptr) return false;
        context.focused_entity_id = static_cast<std::uint32_t>(value);
    }
    return residues(selection, context.selection) && residues(designable, context.designable);
}

// make_context(focused or None, selection pairs, designable pairs, how): `how` 0 passes the
// record by const reference and then empties it (the object must hold a copy), 1 moves it.
PyObject* make_context(PyObject*, PyObject* args) {
    PyObject* focused;
    PyObject* selection;
    PyObject* designable;
    int how;
    if (!PyArg_ParseTuple(args, "OOOi", &focused, &selection, &designable, &how)) return nullptr;
    sdk::protocol::DispatchContext context;
    if (!to_context(focused, selection, designable, context)) return nullptr;
    if (how == 1) return sdk::make_dispatch_context(std::move(context));
    PyObject* made = sdk::make_dispatch_context(context);
    context.focused_entity_id.reset();
    context.selection.clear();
    context.designable.clear();
    return made;
}

// ---- the wire API -----------------------------------------------------------------------------

namespace wire = sdk::wire;
namespace plugin = sdk::proto::plugin;
using sdk::protocol::DispatchContext;
using sdk::protocol::ResidueRef;
using sdk::python::PyPollOutcome;

// (entity_id, residue_index)
PyObject* from_residue(const ResidueRef& residue) {
    return Py_BuildValue("(II)", static_cast<unsigned int>(residue.entity_id),
                         static_cast<unsigned int>(residue.residue_index));
}

PyObject* from_residues(const std::vector<ResidueRef>& residues) {
    PyObject* list = PyList_New(0);
    if (list == nullptr) return nullptr;
    for (const ResidueRef& residue : residues) {
        PyObject* item = from_residue(residue);
        if (item == nullptr || PyList_Append(list, item) < 0) {
            Py_XDECREF(item);
            Py_DECREF(list);
            return nullptr;
        }
        Py_DECREF(item);
    }
    return list;
}

// (focused_entity_id or None, [(entity_id, residue_index)...] twice)
PyObject* from_context(const DispatchContext& context) {
    PyObject* focused = optional(context.focused_entity_id,
                                 [](std::uint32_t id) { return PyLong_FromUnsignedLong(id); });
    return Py_BuildValue("(NNN)", focused, from_residues(context.selection),
                         from_residues(context.designable));
}

// The plain values of a record, by the record's type.
PyObject* plain(const ResidueRef& record) {
    return from_residue(record);
}
PyObject* plain(const DispatchContext& record) {
    return from_context(record);
}
PyObject* plain(const PyPollOutcome& record) {
    return from_outcome(record);
}
PyObject* plain(const plugin::ScoreReport& record) {
    return from_score(record);
}
PyObject* plain(const plugin::ResidueTermScores& record) {
    return from_row(record);
}
PyObject* plain(const plugin::BonusContribution& record) {
    return from_bonus(record);
}

// `use(record)` for a decode's record; nullptr with the decode's exception when it gave none.
// A decode must set an exception exactly when it fails.
template <class Record, class Use>
PyObject* use_decoded(const std::optional<Record>& record, Use& use) {
    if (record.has_value() == (PyErr_Occurred() != nullptr)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_AssertionError, record ? "a decode gave a record and an exception"
                                                     : "a decode failed without an exception");
        return nullptr;
    }
    return record ? use(*record) : nullptr;
}

// The kinds of record, in the module's class order.
enum Kind { kResidue, kContext, kOutcome, kScore, kRow, kBonus };

// `use(record)` for what the decode of `kind` makes of `size` bytes at `data`.
template <class Use>
PyObject* with_decoded(int kind, const void* data, std::size_t size, Use use) {
    switch (kind) {
        case kResidue:
            return use_decoded(wire::decode_residue_ref(data, size), use);
        case kContext:
            return use_decoded(wire::decode_dispatch_context(data, size), use);
        case kOutcome:
            return use_decoded(wire::decode_poll_outcome(data, size), use);
        case kScore:
            return use_decoded(wire::decode_score_report(data, size), use);
        case kRow:
            return use_decoded(wire::decode_residue_term_scores(data, size), use);
        case kBonus:
            return use_decoded(wire::decode_bonus_contribution(data, size), use);
        default:
            PyErr_SetString(PyExc_ValueError, "no such kind of record");
            return nullptr;
    }
}

// The bytes of a bytes object copied into a block of exactly their size (none when empty, the
// data pointer then null), so that a sanitizer sees any read past their end.
class ExactBytes {
  public:
    bool take(PyObject* bytes) {
        char* data;
        Py_ssize_t size;
        if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) return false;
        size_ = static_cast<std::size_t>(size);
        if (size_ > 0) {
            block_.reset(new unsigned char[size_]);
            std::memcpy(block_.get(), data, size_);
        }
        return true;
    }
    const void* data() const { return block_.get(); }
    std::size_t size() const { return size_; }

  private:
    std::unique_ptr<unsigned char[]> block_;
    std::size_t size_ = 0;
};

// A bytes object's contents as a string; false with TypeError for anything else.
bool text_of(PyObject* bytes, std::string& out) {
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) return false;
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

PyObject* bytes_of(const std::string& text) {
    return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Replaces the pending exception with AssertionError when `buffer` is no longer `before`: a
// failing encode leaves what the caller passed as it was.
PyObject* failed_keeping(const std::string& buffer, const std::string& before) {
    if (buffer != before) {
        PyErr_Clear();
        PyErr_SetString(PyExc_AssertionError, "a failing encode changed the buffer");
    } else if (PyErr_Occurred() == nullptr) {
        PyErr_SetString(PyExc_AssertionError, "an encode failed without setting an exception");
    }
    return nullptr;
}

// wire_decode(kind, data): the record that the decode of `kind` makes of the bytes `data`, as
// plain values.
PyObject* wire_decode(PyObject*, PyObject* args) {
    int kind;
    PyObject* data;
    ExactBytes exact;
    if (!PyArg_ParseTuple(args, "iO", &kind, &data) || !exact.take(data)) return nullptr;
    return with_decoded(kind, exact.data(), exact.size(),
                        [](const auto& record) { return plain(record); });
}

// wire_reencode(kind, data, prefix): prefix + encode(decode of `kind` of `data`).
PyObject* wire_reencode(PyObject*, PyObject* args) {
    int kind;
    PyObject* data;
    PyObject* prefix;
    ExactBytes exact;
    std::string buffer;
    if (!PyArg_ParseTuple(args, "iOO", &kind, &data, &prefix) || !exact.take(data) ||
        !text_of(prefix, buffer)) {
        return nullptr;
    }
    const std::string before = buffer;
    return with_decoded(kind, exact.data(), exact.size(), [&](const auto& record) {
        return wire::encode(record, buffer) ? bytes_of(buffer) : failed_keeping(buffer, before);
    });
}

bool floats(PyObject* sequence, std::vector<float>& out) {
    PyObject* fast = PySequence_Fast(sequence, "terms must be a sequence");
    if (fast == nullptr) return false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
        const double value = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(fast, i));
        if (value == -1.0 && PyErr_Occurred() != nullptr) {
            Py_DECREF(fast);
            return false;
        }
        out.push_back(static_cast<float>(value));
    }
    Py_DECREF(fast);
    return true;
}

// wire_encode(kind, value, prefix): prefix + the message of a record made natively: from the
// plain values of a ResidueRef, DispatchContext, ResidueTermScores or BonusContribution (as
// wire_decode gives them), or copied by the host's API from a live PollOutcome or ScoreReport.
PyObject* wire_encode(PyObject*, PyObject* args) {
    int kind;
    PyObject* value;
    PyObject* prefix;
    std::string buffer;
    if (!PyArg_ParseTuple(args, "iOO", &kind, &value, &prefix) || !text_of(prefix, buffer)) {
        return nullptr;
    }
    const std::string before = buffer;
    bool encoded = false;
    if (kind == kResidue) {
        ResidueRef record;
        if (!PyArg_ParseTuple(value, "II", &record.entity_id, &record.residue_index)) {
            return nullptr;
        }
        encoded = wire::encode(record, buffer);
    } else if (kind == kContext) {
        PyObject *focused, *selection, *designable;
        DispatchContext record;
        if (!PyArg_ParseTuple(value, "OOO", &focused, &selection, &designable) ||
            !to_context(focused, selection, designable, record)) {
            return nullptr;
        }
        encoded = wire::encode(record, buffer);
    } else if (kind == kOutcome) {
        const std::optional<PyPollOutcome> record = sdk::read_poll_outcome(value);
        if (!record) return nullptr;
        encoded = wire::encode(*record, buffer);
    } else if (kind == kScore) {
        const std::optional<plugin::ScoreReport> record = sdk::read_score_report(value);
        if (!record) return nullptr;
        encoded = wire::encode(*record, buffer);
    } else if (kind == kRow) {
        PyObject *residue, *terms;
        plugin::ResidueTermScores record;
        if (!PyArg_ParseTuple(value, "OO", &residue, &terms)) return nullptr;
        if (residue != Py_None) {
            unsigned long long entity;
            unsigned int index;
            if (!PyArg_ParseTuple(residue, "KI", &entity, &index)) return nullptr;
            record.residue = plugin::ResidueTermScores::Residue{entity, index};
        }
        if (!floats(terms, record.terms)) return nullptr;
        encoded = wire::encode(record, buffer);
    } else if (kind == kBonus) {
        PyObject* name;
        double number;
        if (!PyArg_ParseTuple(value, "Ud", &name, &number)) return nullptr;
        Py_ssize_t size;
        const char* text = PyUnicode_AsUTF8AndSize(name, &size);
        if (text == nullptr) return nullptr;
        plugin::BonusContribution record{std::string(text, static_cast<std::size_t>(size)),
                                         static_cast<float>(number)};
        encoded = wire::encode(record, buffer);
    } else {
        PyErr_SetString(PyExc_ValueError, "no such kind of record");
        return nullptr;
    }
    return encoded ? bytes_of(buffer) : failed_keeping(buffer, before);
}

// wire_encode_object(object, prefix, null=False): prefix + the message of the live `object`
// (of a null pointer with `null`).
PyObject* wire_encode_object(PyObject*, PyObject* args) {
    PyObject* object;
    PyObject* prefix;
    int null = 0;
    std::string buffer;
    if (!PyArg_ParseTuple(args, "OO|p", &object, &prefix, &null) || !text_of(prefix, buffer)) {
        return nullptr;
    }
    const std::string before = buffer;
    return wire::encode_object(null ? nullptr : object, buffer) ? bytes_of(buffer)
                                                                : failed_keeping(buffer, before);
}

// wire_make_context(data): a DispatchContext made by the API from the bytes `data`.
PyObject* wire_make_context(PyObject*, PyObject* data) {
    ExactBytes exact;
    if (!exact.take(data)) return nullptr;
    PyObject* made = wire::make_dispatch_context(exact.data(), exact.size());
    if ((made == nullptr) != (PyErr_Occurred() != nullptr)) {
        Py_XDECREF(made);
        if (made != nullptr) return nullptr;
        PyErr_SetString(PyExc_AssertionError, "no context and no exception");
        return nullptr;
    }
    return made;
}

// wire_failing(call, kind, value, failing): one wire call whose C++ allocation number `failing`
// fails: True when the call needed fewer and succeeded, else NULL with the API's exception.
// `call` 0 encodes the live object `value`, 1 decodes the bytes `value` as `kind`, 2 makes a
// context from them, 3 encodes the record that they decode to (decoded with memory to spare).
PyObject* wire_failing(PyObject*, PyObject* args) {
    int call;
    int kind;
    PyObject* value;
    int failing;
    if (!PyArg_ParseTuple(args, "iiOi", &call, &kind, &value, &failing)) return nullptr;
    ExactBytes exact;
    if (call != 0 && !exact.take(value)) return nullptr;
    const std::string before = "kept";
    std::string buffer = before;  // short: held in the string object itself, not allocated
    PyObject* result = nullptr;
    if (call == 0) {
        allocations_before_failure = failing;
        const bool encoded = wire::encode_object(value, buffer);
        allocations_before_failure = -1;
        result = encoded ? bytes_of(buffer) : failed_keeping(buffer, before);
    } else if (call == 1) {
        allocations_before_failure = failing;
        result = with_decoded(kind, exact.data(), exact.size(), [](const auto&) {
            allocations_before_failure = -1;
            Py_RETURN_TRUE;
        });
        allocations_before_failure = -1;
    } else if (call == 2) {
        allocations_before_failure = failing;
        result = wire::make_dispatch_context(exact.data(), exact.size());
        allocations_before_failure = -1;
    } else {
        result = with_decoded(kind, exact.data(), exact.size(), [&](const auto& record) {
            allocations_before_failure = failing;
            const bool encoded = wire::encode(record, buffer);
            allocations_before_failure = -1;
            return encoded ? bytes_of(buffer) : failed_keeping(buffer, before);
        });
    }
    if (result == nullptr) return nullptr;
    Py_DECREF(result);
    Py_RETURN_TRUE;
}

// ---- records compared field by field (floats by their bits, so that NaN equals itself) -------

bool same(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}
bool same(std::uint32_t a, std::uint32_t b) {
    return a == b;
}
bool same(std::uint64_t a, std::uint64_t b) {
    return a == b;
}
bool same(const std::string& a, const std::string& b) {
    return a == b;
}
bool same(const sdk::python::ByteString& a, const sdk::python::ByteString& b) {
    return a == b;
}
bool same(const ResidueRef& a, const ResidueRef& b);
bool same(const plugin::ResidueTermScores::Residue& a, const plugin::ResidueTermScores::Residue& b);
bool same(const plugin::ResidueTermScores& a, const plugin::ResidueTermScores& b);
bool same(const plugin::BonusContribution& a, const plugin::BonusContribution& b);
bool same(const plugin::ScoreReport& a, const plugin::ScoreReport& b);

template <class T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
    }
    return true;
}
template <class T>
bool same(const std::optional<T>& a, const std::optional<T>& b) {
    return a.has_value() == b.has_value() && (!a || same(*a, *b));
}

bool same(const ResidueRef& a, const ResidueRef& b) {
    return same(a.entity_id, b.entity_id) && same(a.residue_index, b.residue_index);
}
bool same(const plugin::ResidueTermScores::Residue& a,
          const plugin::ResidueTermScores::Residue& b) {
    return same(a.entity_id, b.entity_id) && same(a.residue_index, b.residue_index);
}
bool same(const plugin::ResidueTermScores& a, const plugin::ResidueTermScores& b) {
    return same(a.residue, b.residue) && same(a.terms, b.terms);
}
bool same(const plugin::BonusContribution& a, const plugin::BonusContribution& b) {
    return same(a.kind, b.kind) && same(a.value, b.value);
}
bool same(const plugin::ScoreReport& a, const plugin::ScoreReport& b) {
    return same(a.term_names, b.term_names) && same(a.whole_pose_terms, b.whole_pose_terms) &&
           same(a.per_residue_terms, b.per_residue_terms) &&
           same(a.bonus_breakdown, b.bonus_breakdown);
}
bool same(const DispatchContext& a, const DispatchContext& b) {
    return same(a.focused_entity_id, b.focused_entity_id) && same(a.selection, b.selection) &&
           same(a.designable, b.designable);
}
bool same(const sdk::python::RunningFields& a, const sdk::python::RunningFields& b) {
    return same(a.latest_assembly, b.latest_assembly) && same(a.progress, b.progress) &&
           same(a.stage, b.stage) && same(a.score, b.score);
}
bool same(const sdk::python::TerminalFields& a, const sdk::python::TerminalFields& b) {
    return same(a.assembly, b.assembly) && same(a.score, b.score);
}
// Details as sets of entries: the message orders them by key.
bool same(const sdk::python::Error& a, const sdk::python::Error& b) {
    std::vector<std::pair<std::string, std::string>> left(a.details.begin(), a.details.end());
    std::vector<std::pair<std::string, std::string>> right(b.details.begin(), b.details.end());
    std::sort(left.begin(), left.end());
    std::sort(right.begin(), right.end());
    return same(a.code, b.code) && same(a.message, b.message) && left == right;
}
bool same(const PyPollOutcome& a, const PyPollOutcome& b) {
    if (a.index() != b.index()) return false;
    return std::visit(
        [&b](const auto& left) { return same(left, std::get<std::decay_t<decltype(left)>>(b)); },
        a);
}

// Rich records of every kind: every field set, at its limits, absent and present-but-empty.
plugin::ScoreReport rich_score() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float least = std::numeric_limits<float>::denorm_min();
    plugin::ScoreReport report;
    report.term_names = {"", "fa\0atr", "hbond_sc", std::string(300, 'n')};
    report.term_names[1].assign("fa\0atr", 6);
    report.whole_pose_terms = {nan,
                               -0.0f,
                               least,
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::max(),
                               1.5f};
    plugin::ResidueTermScores row;
    row.residue = plugin::ResidueTermScores::Residue{~std::uint64_t{0}, ~std::uint32_t{0}};
    row.terms = {1.5f, -0.0f, nan};
    report.per_residue_terms.push_back(row);
    row.residue = plugin::ResidueTermScores::Residue{0, 0};  // present, every field zero
    row.terms.clear();
    report.per_residue_terms.push_back(row);
    row.residue.reset();
    row.terms = {-least};
    report.per_residue_terms.push_back(row);
    report.bonus_breakdown = {{"", 0.0f}, {std::string("b\0nus", 5), -least}, {"neg", -0.0f}};
    return report;
}

template <class Record>
struct Samples;

template <>
struct Samples<ResidueRef> {
    static constexpr const char* name = "ResidueRef";
    static std::vector<ResidueRef> make() {
        return {{0, 0}, {~std::uint32_t{0}, ~std::uint32_t{0}}, {1, 0}, {0, 127}, {128, 16384}};
    }
};
template <>
struct Samples<DispatchContext> {
    static constexpr const char* name = "DispatchContext";
    static std::vector<DispatchContext> make() {
        DispatchContext full;
        full.focused_entity_id = ~std::uint32_t{0};
        for (std::uint32_t i = 0; i < 1000; ++i) full.selection.push_back({i % 7, i * 4099});
        full.designable = {{0, 0}, {~std::uint32_t{0}, 0}};
        DispatchContext zero_focus;
        zero_focus.focused_entity_id = 0;  // present, zero
        return {DispatchContext{}, full, zero_focus};
    }
};
template <>
struct Samples<PyPollOutcome> {
    static constexpr const char* name = "PollOutcome";
    static std::vector<PyPollOutcome> make() {
        using namespace sdk::python;
        std::vector<PyPollOutcome> outcomes;
        outcomes.emplace_back(Pending{});
        Pending empty;  // every optional present and empty
        empty.latest_assembly = ByteString{};
        empty.progress = 0.0f;
        empty.stage = std::string();
        empty.score = plugin::ScoreReport{};
        outcomes.emplace_back(empty);
        Checkpoint checkpoint;
        checkpoint.latest_assembly = ByteString(70000, 0xab);
        checkpoint.progress = -0.0f;
        checkpoint.stage = std::string("st\0age", 6);
        checkpoint.score = rich_score();
        outcomes.emplace_back(checkpoint);
        outcomes.emplace_back(Checkpoint{});
        outcomes.emplace_back(Cancelled{});
        Final final;
        for (int i = 0; i < 256; ++i) final.assembly.push_back(static_cast<std::uint8_t>(i));
        final.score = rich_score();
        outcomes.emplace_back(final);
        Final bare;  // the default message: no field at all
        outcomes.emplace_back(bare);
        Error error;
        error.code = std::string("E\0", 2);
        error.message = "m\xc3\xa9";
        error.details.append("", "");
        error.details.append("a", "1");
        error.details.append("ab", "2");
        error.details.append(std::string("k\0", 2), std::string("v\0", 2));
        outcomes.emplace_back(error);
        outcomes.emplace_back(Error{});
        return outcomes;
    }
};
template <>
struct Samples<plugin::ScoreReport> {
    static constexpr const char* name = "ScoreReport";
    static std::vector<plugin::ScoreReport> make() { return {plugin::ScoreReport{}, rich_score()}; }
};
template <>
struct Samples<plugin::ResidueTermScores> {
    static constexpr const char* name = "ResidueTermScores";
    static std::vector<plugin::ResidueTermScores> make() { return rich_score().per_residue_terms; }
};
template <>
struct Samples<plugin::BonusContribution> {
    static constexpr const char* name = "BonusContribution";
    static std::vector<plugin::BonusContribution> make() { return rich_score().bonus_breakdown; }
};

// Encodes each sample after a prefix, decodes what was appended and compares the record with
// the sample field by field, then encodes the decoded record again: the same bytes. Appends
// (name, count) to `done`; false with AssertionError naming the first difference.
template <class Record, class Decode>
bool round_trip(Decode decode, PyObject* done) {
    const std::vector<Record> samples = Samples<Record>::make();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::string bytes = "prefix";
        if (!wire::encode(samples[i], bytes)) return false;
        if (bytes.compare(0, 6, "prefix") != 0) {
            PyErr_Format(PyExc_AssertionError, "%s %zu: the prefix changed", Samples<Record>::name,
                         i);
            return false;
        }
        const std::optional<Record> decoded = decode(bytes.data() + 6, bytes.size() - 6);
        if (!decoded) return false;
        std::string again;
        if (!wire::encode(*decoded, again)) return false;
        if (!same(*decoded, samples[i]) || again != bytes.substr(6)) {
            PyErr_Format(
                PyExc_AssertionError, "%s %zu: %s", Samples<Record>::name, i,
                same(*decoded, samples[i]) ? "encoded again otherwise" : "decoded otherwise");
            return false;
        }
    }
    PyObject* entry =
        Py_BuildValue("(sn)", Samples<Record>::name, static_cast<Py_ssize_t>(samples.size()));
    const bool appended = entry != nullptr && PyList_Append(done, entry) == 0;
    Py_XDECREF(entry);
    return appended;
}

// Converts to an Error only by throwing: emplaced into a PollOutcome, it leaves the variant
// valueless by exception.
struct ThrowsOnConversion {
    operator sdk::python::Error() const { throw std::runtime_error("no error today"); }
};

// The text of the pending exception, cleared; "none" when there is none.
std::string take_error_text() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    std::string text = "none";
    if (type != nullptr) {
        PyObject* shown = PyObject_Str(value != nullptr ? value : type);
        const char* name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
        text = std::string(name) + ": " + (shown != nullptr ? PyUnicode_AsUTF8(shown) : "?");
        Py_XDECREF(shown);
        PyErr_Clear();
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return text;
}

// Appends (what, the encode's outcome) to `done`: "ValueError: ..." when it failed and left the
// buffer as it was, else what went wrong.
template <class Record>
bool encode_unreadable(const char* what, const Record& record, PyObject* done) {
    std::string buffer = "kept";
    const bool encoded = wire::encode(record, buffer);
    std::string outcome = take_error_text();
    if (encoded) outcome = "encoded " + std::to_string(buffer.size() - 4) + " bytes";
    if (buffer != "kept") outcome += " (the buffer changed)";
    PyObject* pair = Py_BuildValue("(ss)", what, outcome.c_str());
    const bool added = pair != nullptr && PyList_Append(done, pair) == 0;
    Py_XDECREF(pair);
    return added;
}

// wire_encode_unreadable(): [(record, what its encode gave)...] for records made natively that
// no reader would accept: invalid UTF-8 in each kind of string field, a PollOutcome valueless by
// exception.
PyObject* wire_encode_unreadable(PyObject*, PyObject*) {
    using namespace sdk::python;
    PyObject* done = PyList_New(0);
    if (done == nullptr) return nullptr;
    PyPollOutcome valueless = Pending{};
    try {
        valueless.emplace<Error>(ThrowsOnConversion{});
    } catch (const std::runtime_error&) {
    }
    PyPollOutcome bad_code = Error{"\xff", "m", {}};
    StringMap details;
    details.append("fine", "ok");
    details.append("k\xc0\xaf", "v");
    PyPollOutcome bad_key = Error{"c", "m", details};
    StringMap values;
    values.append("k", "v\x80");
    PyPollOutcome bad_value = Error{"c", "m", values};
    Pending pending;
    pending.stage = std::string(
        "st\xf4\x90\x80\x80"
        "age");
    PyPollOutcome bad_stage = pending;
    plugin::ScoreReport report;
    report.term_names = {"fa_atr", "\xed\xa0\x80"};  // an encoded surrogate
    Final final_state;
    final_state.score = report;
    PyPollOutcome bad_nested = final_state;
    const plugin::BonusContribution bonus{"b\xfe", 1.0f};
    const bool ok = encode_unreadable("valueless", valueless, done) &&
                    encode_unreadable("error code", bad_code, done) &&
                    encode_unreadable("detail key", bad_key, done) &&
                    encode_unreadable("detail value", bad_value, done) &&
                    encode_unreadable("stage", bad_stage, done) &&
                    encode_unreadable("term name", report, done) &&
                    encode_unreadable("term name in a final", bad_nested, done) &&
                    encode_unreadable("bonus kind", bonus, done);
    if (!ok || !valueless.valueless_by_exception()) {
        Py_DECREF(done);
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_AssertionError, "the outcome has a value");
        return nullptr;
    }
    return done;
}

// wire_decode_buffer(kind, buffer): as wire_decode, from the memory of any contiguous buffer
// (an mmap of 2 GiB, unread) in place.
PyObject* wire_decode_buffer(PyObject*, PyObject* args) {
    int kind;
    Py_buffer view;
    if (!PyArg_ParseTuple(args, "iy*", &kind, &view)) return nullptr;
    PyObject* result = with_decoded(kind, view.buf, static_cast<std::size_t>(view.len),
                                    [](const auto& record) { return plain(record); });
    PyBuffer_Release(&view);
    return result;
}

// wire_encode_long_assembly(size): the outcome of encoding a Final whose assembly has `size`
// zero bytes; "encoded N bytes" or the exception's text.
PyObject* wire_encode_long_assembly(PyObject*, PyObject* args) {
    unsigned long long size;
    if (!PyArg_ParseTuple(args, "K", &size)) return nullptr;
    PyPollOutcome record;
    try {
        sdk::python::Final final_state;
        final_state.assembly.resize(static_cast<std::size_t>(size));
        record = std::move(final_state);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    std::string buffer;
    const bool encoded = wire::encode(record, buffer);
    const std::string outcome =
        encoded ? "encoded " + std::to_string(buffer.size()) + " bytes" : take_error_text();
    return PyUnicode_FromString(outcome.c_str());
}

// wire_round_trip(): [(class name, records checked)...] in the module's class order.
PyObject* wire_round_trip(PyObject*, PyObject*) {
    PyObject* done = PyList_New(0);
    if (done == nullptr) return nullptr;
    if (round_trip<ResidueRef>(wire::decode_residue_ref, done) &&
        round_trip<DispatchContext>(wire::decode_dispatch_context, done) &&
        round_trip<PyPollOutcome>(wire::decode_poll_outcome, done) &&
        round_trip<plugin::ScoreReport>(wire::decode_score_report, done) &&
        round_trip<plugin::ResidueTermScores>(wire::decode_residue_term_scores, done) &&
        round_trip<plugin::BonusContribution>(wire::decode_bonus_contribution, done)) {
        return done;
    }
    Py_DECREF(done);
    return nullptr;
}

PyObject* register_again(PyObject*, PyObject*) {
    return PyBool_FromLong(sdk::register_builtin_module());
}

PyObject* versions(PyObject*, PyObject*) {
    return Py_BuildValue("(ss)", sdk::version(), VANZEL_PLUGIN_SDK_VERSION_STRING);
}

PyMethodDef functions[] = {
    {"read_outcome", read_outcome, METH_O, nullptr},
    {"borrow_outcome", borrow_outcome, METH_O, nullptr},
    {"read_score", read_score, METH_O, nullptr},
    {"borrow_score", borrow_score, METH_O, nullptr},
    {"read_null", read_null, METH_O, nullptr},
    {"failing_borrow", failing_borrow, METH_VARARGS, nullptr},
    {"borrow_while_clearing", borrow_while_clearing, METH_O, nullptr},
    {"borrow_while_releasing", borrow_while_releasing, METH_O, nullptr},
    {"read_failing", read_failing, METH_VARARGS, nullptr},
    {"make_context", make_context, METH_VARARGS, nullptr},
    {"register_again", register_again, METH_NOARGS, nullptr},
    {"versions", versions, METH_NOARGS, nullptr},
    {"kind_names", kind_names, METH_NOARGS, nullptr},
    {"wire_decode", wire_decode, METH_VARARGS, nullptr},
    {"wire_reencode", wire_reencode, METH_VARARGS, nullptr},
    {"wire_encode", wire_encode, METH_VARARGS, nullptr},
    {"wire_encode_object", wire_encode_object, METH_VARARGS, nullptr},
    {"wire_make_context", wire_make_context, METH_O, nullptr},
    {"wire_failing", wire_failing, METH_VARARGS, nullptr},
    {"wire_round_trip", wire_round_trip, METH_NOARGS, nullptr},
    {"wire_encode_unreadable", wire_encode_unreadable, METH_NOARGS, nullptr},
    {"wire_decode_buffer", wire_decode_buffer, METH_VARARGS, nullptr},
    {"wire_encode_long_assembly", wire_encode_long_assembly, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Stateless, so every interpreter may import it, subinterpreters that check their extensions
// included: the API's own refusal is what a subinterpreter meets.
PyModuleDef_Slot slots[] = {
#ifdef Py_mod_multiple_interpreters
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_host_api", nullptr, 0, functions, slots, nullptr, nullptr, nullptr};

PyObject* init_host_api() {
    return PyModuleDef_Init(&definition);
}

PyObject* init_other() {
    PyErr_SetString(PyExc_ImportError, "not this one");
    return nullptr;
}

// Runs api_checks.py's CHECK in a new runtime: 0 when it passed.
int run_check(const char* check) {
    static bool appended = false;
    if (!appended && PyImport_AppendInittab("_host_api", &init_host_api) != 0) return 2;
    appended = true;
    Py_Initialize();
    PyObject* checks = PyImport_ImportModule("api_checks");
    PyObject* result = checks == nullptr ? nullptr : PyObject_CallMethod(checks, "run", "s", check);
    const int status = result == nullptr ? 1 : 0;
    if (result == nullptr) PyErr_Print();
    Py_XDECREF(result);
    Py_XDECREF(checks);
    std::fflush(stdout);
    return Py_FinalizeEx() < 0 ? 3 : status;
}

// Prints "<label>: <type>: <message>" for the pending exception, which it clears, or
// "<label>: no exception".
void print_error(const char* label) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject* text = value == nullptr ? nullptr : PyObject_Str(value);
    const char* message = text == nullptr ? nullptr : PyUnicode_AsUTF8(text);
    if (type == nullptr) {
        std::printf("%s: no exception\n", label);
    } else {
        std::printf("%s: %s: %s\n", label, reinterpret_cast<PyTypeObject*>(type)->tp_name,
                    message == nullptr ? "?" : message);
    }
    PyErr_Clear();
    Py_XDECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
}

// The objects that earlier_runtime keeps: they belong to a finished runtime and are never
// released, so they stay reachable here until the process ends (a leak checker does not count
// them as lost; volatile, so that the compiler keeps the stores that nothing reads back).
PyObject* volatile kept_objects[3];

// An outcome, a score report and a residue kept (with their references) across Py_FinalizeEx,
// then read and encoded in the next runtime, as a host that kept PyObject pointers across a
// restart would.
int earlier_runtime() {
    if (!sdk::register_builtin_module()) return 2;
    Py_Initialize();
    PyObject* volatile& outcome = kept_objects[0];
    PyObject* volatile& report = kept_objects[1];
    PyObject* volatile& residue = kept_objects[2];
    outcome = PyRun_String("__import__('vanzel_plugin_sdk').PollOutcome.final_(b'kept')",
                           Py_eval_input, PyEval_GetBuiltins(), nullptr);
    report = PyRun_String("__import__('vanzel_plugin_sdk').ScoreReport([], [], [])", Py_eval_input,
                          PyEval_GetBuiltins(), nullptr);
    residue = PyRun_String("__import__('vanzel_plugin_sdk').ResidueRef(1, 2)", Py_eval_input,
                           PyEval_GetBuiltins(), nullptr);
    if (outcome == nullptr || report == nullptr || residue == nullptr) return 2;
    if (!sdk::read_poll_outcome(outcome) || !sdk::read_score_report(report)) return 2;
    std::string buffer = "kept";
    if (!sdk::wire::encode_object(residue, buffer) ||
        buffer != std::string("kept\x08\x01\x10\x02")) {
        return 2;
    }
    if (Py_FinalizeEx() < 0) return 3;
    if (!sdk::register_builtin_module()) return 2;
    Py_Initialize();
    if (!sdk::read_poll_outcome(outcome)) print_error("read");
    if (!sdk::borrow_poll_outcome(outcome, [](const auto&) {})) print_error("borrow");
    if (!sdk::read_score_report(report)) print_error("score");
    if (!sdk::read_poll_outcome(report)) print_error("other class");
    // The wire API's encode names them alike and leaves the buffer as it was.
    for (PyObject* kept : {outcome, residue}) {
        buffer = "kept";
        if (!sdk::wire::encode_object(kept, buffer)) print_error("encode");
        if (buffer != "kept") std::printf("encode changed the buffer\n");
    }
    std::fflush(stdout);
    return Py_FinalizeEx() < 0 ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "earlier-runtime") == 0) return earlier_runtime();
    if (argc == 2 && std::strcmp(argv[1], "uninitialised") == 0) {
        // A read before Py_Initialize: a build with the checks stops the process.
        if (!sdk::register_builtin_module()) return 2;
        std::printf("read: %d\n", static_cast<int>(sdk::read_poll_outcome(Py_None).has_value()));
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "taken") == 0) {
        // Another init function holds the name: registration refuses and changes nothing.
        if (PyImport_AppendInittab("vanzel_plugin_sdk", &init_other) != 0) return 2;
        std::printf("taken: %d\n", static_cast<int>(sdk::register_builtin_module()));
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "unregistered") == 0) return run_check(argv[2]);
    if (argc == 2 && (std::strcmp(argv[1], "unlocked") == 0 ||
                      std::strcmp(argv[1], "unlocked-after-subinterpreter") == 0)) {
        // A read without the interpreter lock: a build with the checks stops the process. Once
        // a subinterpreter has existed, PyGILState_Check answers yes without the lock too.
        if (!sdk::register_builtin_module()) return 2;
        Py_Initialize();
        if (std::strcmp(argv[1], "unlocked-after-subinterpreter") == 0) {
            PyThreadState* main_state = PyThreadState_Get();
            PyThreadState* sub = Py_NewInterpreter();
            if (sub == nullptr) return 2;
            Py_EndInterpreter(sub);
            PyThreadState_Swap(main_state);
        }
        PyThreadState* state = PyEval_SaveThread();
        const bool read = sdk::read_poll_outcome(Py_None).has_value();
        PyEval_RestoreThread(state);
        std::printf("read: %d\n", static_cast<int>(read));
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "restarts") == 0) {
        for (int round = 0; round < std::atoi(argv[2]); ++round) {
            std::printf("register: %d\n", static_cast<int>(sdk::register_builtin_module()));
            std::fflush(stdout);
            const int status = run_check(argv[3]);
            if (status != 0) return status;
        }
        return 0;
    }
    if (argc != 2) return 2;
    if (!sdk::register_builtin_module()) return 2;
    return run_check(argv[1]);
}
