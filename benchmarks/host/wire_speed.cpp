// The host's wire API (vanzel_plugin_sdk/wire.hpp) against its floors and, where the build found
// Debian's protobuf (VANZEL_BENCH_PROTOBUF), against the official C++ runtime's generated code
// for the same schema. One program, one run: each ratio compares two cases whose samples were
// taken in turn (timing.hpp).
//
// (b) the codec against a plain C++ deep copy of the same record (copy-constructing the
//     PyPollOutcome of a final outcome with a 4 KiB assembly and a 5,000 x 20 score): encoding it
//     into a reserved std::string, decoding it into a record; and encoding a final outcome with a
//     1 MiB assembly against copying those bytes;
// (c) encoding that outcome from the live object (wire::encode_object) against filling the
//     generated message from the record and serialising it; a DispatchContext object made from
//     the bytes of 2 x 10,000 residues (wire::make_dispatch_context) against the generated
//     message's parse followed by make_dispatch_context (host.hpp) on the record it gives.
//
// usage: wire_speed                 times every case, prints the figures and the ratios
//        wire_speed CASE COUNT      runs one case COUNT times and nothing else that grows with
//                                   COUNT, for callgrind: the difference of two runs' totals
//                                   over the difference of their counts is one call's
//                                   instructions (wire_speed list: the cases)
#include <vanzel_plugin_sdk/wire.hpp>

#include "timing.hpp"

#ifdef VANZEL_BENCH_PROTOBUF
#include "vanzel_plugin.pb.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sdk = vanzel_plugin_sdk;
namespace wire = vanzel_plugin_sdk::wire;
using sdk::python::PyPollOutcome;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "wire_speed: %s failed\n", what);
    if (PyErr_Occurred() != nullptr) PyErr_Print();
    std::exit(1);
}

PyObject* evaluate(const char* code, int start = Py_eval_input) {
    PyObject* main = PyImport_AddModule("__main__");
    if (main == nullptr) fail("__main__");
    PyObject* globals = PyModule_GetDict(main);
    PyObject* result = PyRun_String(code, start, globals, globals);
    if (result == nullptr) fail(code);
    return result;
}

template <class Record>
std::string encoded(const Record& record) {
    std::string out;
    if (!wire::encode(record, out)) fail("encode");
    return out;
}

#ifdef VANZEL_BENCH_PROTOBUF

namespace pb = ::proto::plugin;

void fill(const sdk::proto::plugin::ScoreReport& from, pb::ScoreReport& to) {
    for (const std::string& name : from.term_names) to.add_term_names(name);
    to.mutable_whole_pose_terms()->Add(from.whole_pose_terms.begin(), from.whole_pose_terms.end());
    to.mutable_per_residue_terms()->Reserve(static_cast<int>(from.per_residue_terms.size()));
    for (const auto& row : from.per_residue_terms) {
        pb::ResidueTermScores* out = to.add_per_residue_terms();
        if (row.residue) {
            pb::ResidueRef* residue = out->mutable_residue();
            residue->set_entity_id(row.residue->entity_id);
            residue->set_residue_index(row.residue->residue_index);
        }
        out->mutable_terms()->Add(row.terms.begin(), row.terms.end());
    }
    for (const auto& bonus : from.bonus_breakdown) {
        pb::BonusContribution* out = to.add_bonus_breakdown();
        out->set_kind(bonus.kind);
        out->set_value(bonus.value);
    }
}

// The generated message of a final outcome's record (the only state measured here).
void fill(const PyPollOutcome& from, pb::PollOutcome& to) {
    const auto& final = std::get<sdk::python::Final>(from);
    pb::Final* out = to.mutable_final();
    out->set_assembly(final.assembly.data(), final.assembly.size());
    if (final.score) fill(*final.score, *out->mutable_score());
}

void serialise(const pb::PollOutcome& message, std::string& out) {
    out.clear();
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
}

std::vector<sdk::protocol::ResidueRef> residues(
    const google::protobuf::RepeatedPtrField<pb::ResidueRef>& from) {
    std::vector<sdk::protocol::ResidueRef> out;
    out.reserve(static_cast<std::size_t>(from.size()));
    for (const pb::ResidueRef& ref : from) {
        out.push_back({static_cast<std::uint32_t>(ref.entity_id()), ref.residue_index()});
    }
    return out;
}

// The host without the wire API: the generated parse, the record, make_dispatch_context.
PyObject* context_through_protobuf(const std::string& bytes) {
    pb::DispatchContext message;
    if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) fail("parse");
    sdk::protocol::DispatchContext record;
    if (message.has_focused_entity_id()) record.focused_entity_id = message.focused_entity_id();
    record.selection = residues(message.selection());
    record.designable = residues(message.designable());
    return sdk::make_dispatch_context(std::move(record));
}

#endif

struct Case {
    const char* name;
    int loops;  // calls per sample when timed
    std::function<void()> body;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 1 && argc != 2 && argc != 3) return 2;
    if (!sdk::register_builtin_module()) fail("register_builtin_module");
    Py_InitializeEx(0);
    Py_DECREF(evaluate(
        "from vanzel_plugin_sdk import *\n"
        "def outcome(rows, assembly):\n"
        "    names = [f'term_{k}' for k in range(20)]\n"
        "    table = [ResidueTermScores(1, i, [((i + k) % 64) / 8 for k in range(20)])\n"
        "             for i in range(rows)]\n"
        "    bonuses = [BonusContribution(f'bonus_{k}', -0.5 * (k + 1)) for k in range(3)]\n"
        "    score = ScoreReport(names, [k / 4 for k in range(20)], table, bonuses)\n"
        "    return PollOutcome.final_(bytes(range(256)) * (assembly // 256), score=score)\n",
        Py_file_input));

    // The records: a final outcome with a 5,000 x 20 score (live and read), one with a 1 MiB
    // assembly, a context of 2 x 10,000 residues; and their bytes.
    PyObject* big = evaluate("outcome(5000, 4096)");
    const PyPollOutcome record = *sdk::read_poll_outcome(big);
    PyObject* mib = evaluate("PollOutcome.final_(bytes(range(256)) * 4096)");
    const PyPollOutcome mib_record = *sdk::read_poll_outcome(mib);
    const sdk::python::ByteString& mib_bytes = std::get<sdk::python::Final>(mib_record).assembly;
    sdk::protocol::DispatchContext context;
    context.focused_entity_id = 3;
    for (std::uint32_t i = 0; i < 10000; ++i) {
        context.selection.push_back({i % 7, i});
        context.designable.push_back({i % 5, 10000 - i});
    }
    const std::string record_bytes = encoded(record);
    const std::string mib_record_bytes = encoded(mib_record);
    const std::string context_bytes = encoded(context);

    // Checks: what each case makes is what its twin makes.
    {
        std::string from_object;
        if (!wire::encode_object(big, from_object) || from_object != record_bytes) {
            fail("encode_object gives the record's bytes");
        }
        const auto decoded = wire::decode_poll_outcome(record_bytes.data(), record_bytes.size());
        if (!decoded || encoded(*decoded) != record_bytes) fail("decode gives the record back");
        PyObject* made = wire::make_dispatch_context(context_bytes.data(), context_bytes.size());
        std::string again;
        if (made == nullptr || !wire::encode_object(made, again) || again != context_bytes) {
            fail("make_dispatch_context gives the context");
        }
        Py_DECREF(made);
#ifdef VANZEL_BENCH_PROTOBUF
        pb::PollOutcome message;
        fill(record, message);
        std::string official;
        serialise(message, official);
        if (official != record_bytes) fail("the generated message's bytes are the codec's");
        made = context_through_protobuf(context_bytes);
        again.clear();
        if (!wire::encode_object(made, again) || again != context_bytes) {
            fail("the generated parse gives the context");
        }
        Py_DECREF(made);
#endif
    }

    std::string out;
    out.reserve(2 * (mib_record_bytes.size() + record_bytes.size()));
    volatile std::size_t sink = 0;
    const PyPollOutcome* volatile source = &record;
    const sdk::python::ByteString* volatile mib_source = &mib_bytes;
    const std::vector<Case> cases = {
        {"copy", 5,
         [&] {
             const PyPollOutcome copy = *source;
             sink = sink + copy.index();
         }},
        {"encode", 5,
         [&] {
             out.clear();
             if (!wire::encode(record, out)) fail("encode");
         }},
        {"decode", 5,
         [&] {
             const auto decoded =
                 wire::decode_poll_outcome(record_bytes.data(), record_bytes.size());
             if (!decoded) fail("decode");
         }},
        {"copy-bytes-1m", 10,
         [&] {
             const sdk::python::ByteString copy = *mib_source;
             sink = sink + copy.size();
         }},
        {"memcpy-1m", 10,
         [&] {
             out.assign(reinterpret_cast<const char*>(mib_source->data()), mib_source->size());
         }},
        {"encode-1m", 10,
         [&] {
             out.clear();
             if (!wire::encode(mib_record, out)) fail("encode");
         }},
        {"encode-object", 5,
         [&] {
             out.clear();
             if (!wire::encode_object(big, out)) fail("encode_object");
         }},
        {"dispatch-wire", 20,
         [&] {
             PyObject* made =
                 wire::make_dispatch_context(context_bytes.data(), context_bytes.size());
             if (made == nullptr) fail("make_dispatch_context");
             Py_DECREF(made);
         }},
#ifdef VANZEL_BENCH_PROTOBUF
        {"protobuf-encode", 5,
         [&] {
             pb::PollOutcome message;
             fill(record, message);
             serialise(message, out);
         }},
        // The same with one message kept from call to call: Clear() deletes the oneof's Final,
        // so this allocates as much as a new message does.
        {"protobuf-encode-reused", 5,
         [&] {
             static pb::PollOutcome message;
             message.Clear();
             fill(record, message);
             serialise(message, out);
         }},
        {"protobuf-dispatch", 5, [&] { Py_DECREF(context_through_protobuf(context_bytes)); }},
#endif
    };
    const auto find = [&cases](const char* name) -> const Case& {
        for (const Case& c : cases) {
            if (std::strcmp(c.name, name) == 0) return c;
        }
        std::fprintf(stderr, "wire_speed: no case %s\n", name);
        std::exit(2);
    };

    if (argc == 2 && std::strcmp(argv[1], "list") == 0) {
        for (const Case& c : cases) std::printf("%s\n", c.name);
    } else if (argc == 3) {
        const Case& chosen = find(argv[1]);
        const long count = std::atol(argv[2]);
        for (long i = 0; i < count; ++i) chosen.body();
    } else if (argc == 1) {
        std::printf("payloads: record %zu bytes, 1 MiB record %zu bytes, context %zu bytes\n",
                    record_bytes.size(), mib_record_bytes.size(), context_bytes.size());
        const auto pair = [&](const char* label, const char* ours, const char* theirs,
                              const char* target) {
            const Case& a = find(ours);
            const Case& b = find(theirs);
            const auto [first, second] = bench::paired_median_ns(a.body, b.body, a.loops);
            std::printf("%-52s %10.1f us vs %10.1f us: %.2fx (target %s)\n", label, first / 1e3,
                        second / 1e3, first / second, target);
        };
        pair("(b) encode 5,000 x 20 / deep copy", "encode", "copy", "<= 1.5x");
        pair("(b) decode 5,000 x 20 / deep copy", "decode", "copy", "<= 2x");
        pair("(b) encode 1 MiB / copy of the bytes (vector)", "encode-1m", "copy-bytes-1m",
             "<= 1.2x");
        pair("(b) encode 1 MiB / memcpy into reserved string", "encode-1m", "memcpy-1m", "<= 1.2x");
#ifdef VANZEL_BENCH_PROTOBUF
        pair("(c) protobuf fill+serialise / encode_object", "protobuf-encode", "encode-object",
             ">= 3x");
        pair("(c) the same, one message reused / encode_object", "protobuf-encode-reused",
             "encode-object", ">= 3x");
        pair("(c) protobuf parse+make / wire make", "protobuf-dispatch", "dispatch-wire", ">= 3x");
#else
        std::printf("(c) skipped: built without Debian's protobuf\n");
#endif
    } else {
        return 2;
    }
    Py_DECREF(big);
    Py_DECREF(mib);
    return Py_FinalizeEx() < 0 ? 3 : 0;
}
