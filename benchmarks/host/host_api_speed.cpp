// How fast a native host crosses into the module through the host's API, against what it would
// do without it (the generic C API, names interned once as a careful host does) and against a
// plain C++ copy of the same record. One program, one run: every ratio compares times taken in
// the same process minutes apart. Prints median ns per operation and the ratios.
//
// (a) reading a final outcome with a 5,000 x 20 score: read_poll_outcome against walking its
//     properties with the C API into the same C++ record;
// (b) making a context of 2 x 10,000 residues: make_dispatch_context against the Python
//     constructors called from C;
// (c) the copying read against a plain C++ copy of the record, for records of several sizes;
// (d) the borrowed read: its cost per record size, and the C++ allocations it makes (none).
#include <vanzel_plugin_sdk/host.hpp>

#include "timing.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace sdk = vanzel_plugin_sdk;
using bench::median_ns;
using bench::paired_median_ns;
using sdk::proto::plugin::ScoreReport;
using sdk::python::PyPollOutcome;

// Every C++ allocation of the program, for (d).
std::atomic<long> allocations{0};
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "host_api_speed: %s failed\n", what);
    if (PyErr_Occurred() != nullptr) PyErr_Print();
    std::exit(1);
}

PyObject* checked(PyObject* object, const char* what) {
    if (object == nullptr) fail(what);
    return object;
}

// Python code that makes the records measured here, run in __main__: an expression's value, or
// (with Py_file_input) None.
PyObject* evaluate(const char* code, int start = Py_eval_input) {
    PyObject* main = checked(PyImport_AddModule("__main__"), "__main__");
    PyObject* globals = PyModule_GetDict(main);
    return checked(PyRun_String(code, start, globals, globals), code);
}

// ---- (a) the property walk of a careful host ------------------------------------------------

struct Names {
    PyObject* kind = PyUnicode_InternFromString("kind");
    PyObject* assembly = PyUnicode_InternFromString("assembly");
    PyObject* score = PyUnicode_InternFromString("score");
    PyObject* term_names = PyUnicode_InternFromString("term_names");
    PyObject* whole_pose_terms = PyUnicode_InternFromString("whole_pose_terms");
    PyObject* per_residue_terms = PyUnicode_InternFromString("per_residue_terms");
    PyObject* bonus_breakdown = PyUnicode_InternFromString("bonus_breakdown");
    PyObject* entity_id = PyUnicode_InternFromString("entity_id");
    PyObject* residue_index = PyUnicode_InternFromString("residue_index");
    PyObject* terms = PyUnicode_InternFromString("terms");
    PyObject* value = PyUnicode_InternFromString("value");
};

// A new reference, or the program stops.
PyObject* get(PyObject* object, PyObject* name) {
    return checked(PyObject_GetAttr(object, name), "attribute");
}

std::string text(PyObject* str) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (data == nullptr) fail("str");
    return std::string(data, static_cast<std::size_t>(size));
}

std::vector<float> floats(PyObject* list) {
    std::vector<float> values;
    values.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        values.push_back(static_cast<float>(PyFloat_AsDouble(PyList_GET_ITEM(list, i))));
    }
    return values;
}

// The final outcome's record, read the generic way: every property, every element.
PyPollOutcome walk_final(const Names& n, PyObject* outcome) {
    sdk::python::Final final;
    PyObject* kind = get(outcome, n.kind);
    Py_DECREF(kind);
    PyObject* assembly = get(outcome, n.assembly);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(assembly));
    final.assembly.assign(bytes, bytes + PyBytes_GET_SIZE(assembly));
    Py_DECREF(assembly);
    PyObject* score = get(outcome, n.score);
    ScoreReport report;
    PyObject* names = get(score, n.term_names);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
        report.term_names.push_back(text(PyList_GET_ITEM(names, i)));
    }
    Py_DECREF(names);
    PyObject* whole = get(score, n.whole_pose_terms);
    report.whole_pose_terms = floats(whole);
    Py_DECREF(whole);
    PyObject* rows = get(score, n.per_residue_terms);
    report.per_residue_terms.reserve(static_cast<std::size_t>(PyList_GET_SIZE(rows)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows); ++i) {
        PyObject* row = PyList_GET_ITEM(rows, i);
        sdk::proto::plugin::ResidueTermScores out;
        PyObject* entity = get(row, n.entity_id);
        PyObject* index = get(row, n.residue_index);
        if (entity != Py_None) {
            out.residue = {PyLong_AsUnsignedLongLong(entity),
                           static_cast<std::uint32_t>(PyLong_AsUnsignedLong(index))};
        }
        Py_DECREF(entity);
        Py_DECREF(index);
        PyObject* terms = get(row, n.terms);
        out.terms = floats(terms);
        Py_DECREF(terms);
        report.per_residue_terms.push_back(std::move(out));
    }
    Py_DECREF(rows);
    PyObject* bonuses = get(score, n.bonus_breakdown);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(bonuses); ++i) {
        PyObject* bonus = PyList_GET_ITEM(bonuses, i);
        PyObject* kind_text = get(bonus, n.kind);
        PyObject* value = get(bonus, n.value);
        report.bonus_breakdown.push_back(
            {text(kind_text), static_cast<float>(PyFloat_AsDouble(value))});
        Py_DECREF(kind_text);
        Py_DECREF(value);
    }
    Py_DECREF(bonuses);
    Py_DECREF(score);
    final.score = std::move(report);
    return final;
}

// ---- (b) a context built through the Python constructors ------------------------------------

PyObject* context_through_constructors(PyObject* residue_type, PyObject* context_type,
                                       const sdk::protocol::DispatchContext& context) {
    const auto list = [residue_type](const std::vector<sdk::protocol::ResidueRef>& refs) {
        PyObject* items = checked(PyList_New(static_cast<Py_ssize_t>(refs.size())), "list");
        for (std::size_t i = 0; i < refs.size(); ++i) {
            PyObject* args[] = {PyLong_FromUnsignedLong(refs[i].entity_id),
                                PyLong_FromUnsignedLong(refs[i].residue_index)};
            PyObject* ref = checked(PyObject_Vectorcall(residue_type, args, 2, nullptr), "ref");
            Py_DECREF(args[0]);
            Py_DECREF(args[1]);
            PyList_SET_ITEM(items, static_cast<Py_ssize_t>(i), ref);
        }
        return items;
    };
    PyObject* args[] = {Py_None, list(context.selection), list(context.designable)};
    PyObject* made = checked(PyObject_Vectorcall(context_type, args, 3, nullptr), "context");
    Py_DECREF(args[1]);
    Py_DECREF(args[2]);
    return made;
}

// About how many bytes the record's arrays hold: the assembly and the score's rows.
std::size_t outcome_bytes(const PyPollOutcome& outcome) {
    const auto* final = std::get_if<sdk::python::Final>(&outcome);
    if (final == nullptr) return 0;
    std::size_t size = final->assembly.size();
    if (final->score) {
        for (const auto& row : final->score->per_residue_terms) size += row.terms.size() * 4 + 16;
    }
    return size;
}

}  // namespace

int main() {
    if (!sdk::register_builtin_module()) fail("register_builtin_module");
    Py_InitializeEx(0);
    Py_DECREF(
        evaluate("from vanzel_plugin_sdk import *\n"
                 "def outcome(rows, assembly):\n"
                 "    names = [f'term_{t}' for t in range(20)]\n"
                 "    table = [ResidueTermScores(1, i, [0.25 * t for t in range(20)])\n"
                 "             for i in range(rows)]\n"
                 "    score = ScoreReport(names, [1.5] * 20, table,\n"
                 "                        [BonusContribution('bonus', -1.0)])\n"
                 "    return PollOutcome.final_(b'x' * assembly, score=score)\n",
                 Py_file_input));

    // (a)
    const Names names;
    PyObject* big = evaluate("outcome(5000, 4096)");
    const double native_read = median_ns([&] { (void)sdk::read_poll_outcome(big); }, 5);
    const double walked = median_ns([&] { (void)walk_final(names, big); }, 2, 11);
    std::printf(
        "(a) final outcome, 5,000 x 20 score: read_poll_outcome %.0f ns, C API walk %.0f "
        "ns, ratio %.1fx (target >= 10x)\n",
        native_read, walked, walked / native_read);

    // (b)
    sdk::protocol::DispatchContext context;
    for (std::uint32_t i = 0; i < 10000; ++i) {
        context.selection.push_back({i % 7, i});
        context.designable.push_back({i % 5, 10000 - i});
    }
    PyObject* module = checked(PyImport_ImportModule("vanzel_plugin_sdk"), "import");
    PyObject* residue_type = checked(PyObject_GetAttrString(module, "ResidueRef"), "ResidueRef");
    PyObject* context_type =
        checked(PyObject_GetAttrString(module, "DispatchContext"), "DispatchContext");
    const double native_make =
        median_ns([&] { Py_DECREF(checked(sdk::make_dispatch_context(context), "make")); }, 20);
    const double constructed = median_ns(
        [&] { Py_DECREF(context_through_constructors(residue_type, context_type, context)); }, 5);
    std::printf(
        "(b) context, 2 x 10,000 residues: make_dispatch_context %.0f ns, Python "
        "constructors %.0f ns, ratio %.1fx (target >= 20x)\n",
        native_make, constructed, constructed / native_make);

    // (c) and (d), per record size
    std::printf(
        "(c)/(d) payload bytes | copying read ns | C++ copy ns | extra ns | ratio | "
        "borrowed read ns | C++ allocations in 1,000 borrowed reads\n");
    const char* sizes[] = {"PollOutcome.pending(stage='s')",
                           "outcome(0, 0)",
                           "outcome(1, 16)",
                           "outcome(4, 1024)",
                           "outcome(64, 16384)",
                           "outcome(5000, 4096)"};
    for (const char* expression : sizes) {
        PyObject* outcome = evaluate(expression);
        const PyPollOutcome record = *sdk::read_poll_outcome(outcome);
        const int loops = outcome_bytes(record) > 100000 ? 20 : 20000;
        const auto [copying, plain] =
            paired_median_ns([&] { (void)sdk::read_poll_outcome(outcome); },
                             [&] {
                                 PyPollOutcome copy = record;
                                 (void)copy;
                             },
                             loops);
        std::size_t seen = 0;
        const auto borrow = [&] {
            if (!sdk::borrow_poll_outcome(outcome, [&seen](const PyPollOutcome& held) {
                    seen += held.valueless_by_exception() ? 1 : 0;
                })) {
                fail("borrow");
            }
        };
        const double borrowed = median_ns(borrow, 20000);
        const long before = allocations.load();
        for (int i = 0; i < 1000; ++i) borrow();
        const long borrowed_allocations = allocations.load() - before;
        std::printf("%20zu | %15.1f | %11.1f | %8.1f | %5.2f | %16.1f | %ld\n",
                    outcome_bytes(record), copying, plain, copying - plain, copying / plain,
                    borrowed, borrowed_allocations);
        Py_DECREF(outcome);
        if (seen != 0) fail("borrowed read saw a valueless record");
    }
    Py_DECREF(residue_type);
    Py_DECREF(context_type);
    Py_DECREF(module);
    Py_DECREF(big);
    return Py_FinalizeEx() < 0 ? 1 : 0;
}
