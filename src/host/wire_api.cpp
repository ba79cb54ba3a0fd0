// The native host's wire API (include/vanzel_plugin_sdk/wire.hpp): the codec of src/wire/ around
// the rules of the host's API.
#include "vanzel_plugin_sdk/wire.hpp"

#include "host/host_calls.hpp"
#include "returns/bonus_contribution.hpp"
#include "returns/poll_outcome.hpp"
#include "returns/residue_term_scores.hpp"
#include "returns/score_report.hpp"
#include "shell/without_lock.hpp"
#include "wire/codec.hpp"
#include "wire_module/classes.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace host {

namespace {

// Writes the message of `record`, of `size` bytes as encoded_size found with `sizes`, at the end
// of `out`, which held `old` bytes and is left so when this throws.
//
// C++17 strings grow only by filling the new bytes. A message made mostly of long payloads (an
// assembly) is appended piece by piece, the payloads copied once, straight from the record;
// any other is written into the string grown by `resize`, whose fill costs less per byte than
// gathering the small pieces costs (a score's rows: its fill is about a twentieth of the
// write).
template <class Record>
void write_message(const Record& record, wire::MessageSizes& sizes, std::size_t size,
                   std::size_t old, std::string& out) {
    const bool appended = sizes.long_payloads() >= size - size / 8;
    try {
        if (appended) {
            // Growing by at least half again keeps a string that many messages are appended to
            // at an amortised constant cost per byte, as resize would.
            if (out.capacity() - old < size) {
                out.reserve(std::max(old + size, out.capacity() + out.capacity() / 2));
            }
            wire::append(out, record, sizes);
        } else {
            out.resize(old + size);
            wire::encode(out.data() + old, record, sizes);
        }
    } catch (...) {
        out.resize(old);
        throw;
    }
}

// Appends the message of `record` to `out`, which is left as it was when this throws. A message
// of wire::kUnlockedFrom bytes or more is written with the interpreter lock released: the
// record is the host's or an instance's (immutable, kept alive by the caller's reference), and
// `out` is the host's.
template <class Record>
void append_message(const Record& record, std::string& out) {
    const std::size_t old = out.size();
    wire::MessageSizes sizes;
    const std::size_t size = wire::encoded_size(record, sizes);
    shell::run_without_lock(size >= wire::kUnlockedFrom,
                            [&] { write_message(record, sizes, size, old, out); });
}

// Appends as append_message does, or returns false with ValueError set when the message would
// be refused by every reader (wire::EncodeError).
template <class Record>
bool append_readable(const Record& record, std::string& out) {
    try {
        append_message(record, out);
        return true;
    } catch (const wire::EncodeError& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
        return false;
    }
}

// A record that the host made may hold what no reader accepts (invalid UTF-8, a PollOutcome
// valueless by exception), which the module's objects never do: it is checked first.
template <class Record>
bool encode_record(const Record& record, std::string& out) noexcept {
    check_calling_rules();
    return shell::guard([&]() -> int {
               try {
                   wire::check_encodable(record);
               } catch (const wire::EncodeError& error) {
                   PyErr_SetString(PyExc_ValueError, error.what());
                   return -1;
               }
               return append_readable(record, out) ? 0 : -1;
           }) == 0;
}

// The record that `data` holds, or an empty optional with ValueError set (the guard turns the
// other failures into theirs).
template <class Record>
std::optional<Record> decode_record(const void* data, std::size_t size) noexcept {
    check_calling_rules();
    return shell::guard([&]() -> std::optional<Record> {
        try {
            // The host's bytes: it says what another thread may do with them meanwhile.
            return std::optional<Record>(
                std::in_place, shell::run_without_lock(size >= wire::kUnlockedFrom, [&] {
                    return wire::decode<Record>(static_cast<const std::uint8_t*>(data), size);
                }));
        } catch (const wire::DecodeError& error) {
            PyErr_SetString(PyExc_ValueError, error.what());
            return std::nullopt;
        }
    });
}

// The class of this runtime that has the C name of `type` (a class of an earlier runtime or of a
// second copy of the module has the one of its namesake), or nullptr. Reads the name only: the
// type may belong to a finished runtime, whose attribute lookups must not run.
PyTypeObject* namesake(PyTypeObject* type) {
    for (std::size_t i = 0; i < shell::kClassCount; ++i) {
        PyTypeObject* ours = shell::require_class_object(static_cast<shell::ClassId>(i));
        if (std::strcmp(ours->tp_name, type->tp_name) == 0) return ours;
    }
    return nullptr;
}

// The class of `object` among the module's, once the module is imported; -1 with the TypeError
// of vanzel_plugin_wire.encode (or the import's error) when it has none. An instance kept from
// an earlier runtime or made by a second copy of the module gets the reads' TypeError, which
// names that case.
int class_index(PyObject* object) {
    if (!module_ready()) return -1;
    if (object == nullptr) {
        PyErr_SetString(PyExc_TypeError, "NULL is not an instance of a vanzel_plugin_sdk class");
        return -1;
    }
    for (std::size_t i = 0; i < shell::kClassCount; ++i) {
        if (PyObject_TypeCheck(object,
                               shell::require_class_object(static_cast<shell::ClassId>(i)))) {
            return static_cast<int>(i);
        }
    }
    if (PyTypeObject* ours = namesake(Py_TYPE(object))) {
        refuse_instance(object, ours);
    } else {
        wire_module::not_an_instance("encode", object);
    }
    return -1;
}

}  // namespace

}  // namespace host

namespace wire {

bool encode(const protocol::ResidueRef& record, std::string& out) noexcept {
    return host::encode_record(record, out);
}
bool encode(const protocol::DispatchContext& record, std::string& out) noexcept {
    return host::encode_record(record, out);
}
bool encode(const python::PyPollOutcome& record, std::string& out) noexcept {
    return host::encode_record(record, out);
}
bool encode(const proto::plugin::ScoreReport& record, std::string& out) noexcept {
    return host::encode_record(record, out);
}
bool encode(const proto::plugin::ResidueTermScores& record, std::string& out) noexcept {
    return host::encode_record(record, out);
}
bool encode(const proto::plugin::BonusContribution& record, std::string& out) noexcept {
    return host::encode_record(record, out);
}

bool encode_object(PyObject* object, std::string& out) noexcept {
    host::check_calling_rules();
    return shell::guard([&]() -> int {
               const int index = host::class_index(object);
               if (index < 0) return -1;
               return wire_module::with_class(
                   static_cast<shell::ClassId>(index), [&](auto which) -> int {
                       using Record =
                           typename wire_module::ClassRecord<decltype(which)::value>::type;
                       return shell::read_record<Record>(object, [&](const Record& record) {
                           return host::append_readable(wire_module::wire_record(record), out) ? 0
                                                                                               : -1;
                       });
                   });
           }) == 0;
}

std::optional<protocol::ResidueRef> decode_residue_ref(const void* data,
                                                       std::size_t size) noexcept {
    return host::decode_record<protocol::ResidueRef>(data, size);
}
std::optional<protocol::DispatchContext> decode_dispatch_context(const void* data,
                                                                 std::size_t size) noexcept {
    return host::decode_record<protocol::DispatchContext>(data, size);
}
std::optional<python::PyPollOutcome> decode_poll_outcome(const void* data,
                                                         std::size_t size) noexcept {
    return host::decode_record<python::PyPollOutcome>(data, size);
}
std::optional<proto::plugin::ScoreReport> decode_score_report(const void* data,
                                                              std::size_t size) noexcept {
    return host::decode_record<proto::plugin::ScoreReport>(data, size);
}
std::optional<proto::plugin::ResidueTermScores> decode_residue_term_scores(
    const void* data, std::size_t size) noexcept {
    return host::decode_record<proto::plugin::ResidueTermScores>(data, size);
}
std::optional<proto::plugin::BonusContribution> decode_bonus_contribution(
    const void* data, std::size_t size) noexcept {
    return host::decode_record<proto::plugin::BonusContribution>(data, size);
}

PyObject* make_dispatch_context(const void* data, std::size_t size) noexcept {
    host::check_calling_rules();
    return shell::guard([&]() -> PyObject* {
        try {
            return host::make_context(shell::run_without_lock(size >= wire::kUnlockedFrom, [&] {
                return wire::decode<protocol::DispatchContext>(
                    static_cast<const std::uint8_t*>(data), size);
            }));
        } catch (const wire::DecodeError& error) {
            PyErr_SetString(PyExc_ValueError, error.what());
            return nullptr;
        }
    });
}

}  // namespace wire

VANZEL_PLUGIN_SDK_END_NAMESPACE
