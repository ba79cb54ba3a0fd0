// A native host that embeds CPython as a protein-design application does: it registers the
// module linked into it, starts the runtime, imports the module and the example plugins, triggers
// two operations (contexts made by the host's API) and polls each stream to its end, reading
// every field of every outcome (and of its score) through the API, finalises the runtime, and
// does it all again. Each round prints one line: what the host read, as the repr of plain
// values, so that rounds can be compared with each other and with the same reads made in Python.
//
// usage: host ROUNDS
//        host exit-functions-full
//        host out-of-memory
// The second form uses up the runtime's exit functions (Py_AtExit) before importing the module,
// prints what the import raised, and imports again in a new runtime, which has room again. The
// third makes every allocation of the interpreter's object and memory domains fail while it reads
// properties, calls a constructor and calls the wire API, prints what each raised, restores the
// allocators and does it all again.
// The plugins are found through PYTHONPATH (and the standard library through
// PYTHONHOME), as a host finds its plugin folders.
#define PY_SSIZE_T_CLEAN
#include <vanzel_plugin_sdk/host.hpp>
#include <vanzel_plugin_sdk/wire.hpp>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <variant>

namespace {

namespace sdk = vanzel_plugin_sdk;

// An owned reference; the host stops at the first failure, so nothing more is needed.
class Owned {
  public:
    explicit Owned(PyObject* object, const char* what) : object_(object) {
        if (object_ == nullptr) fail(what);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { Py_XDECREF(object_); }
    PyObject* get() const { return object_; }
    PyObject* release() {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }

    [[noreturn]] static void fail(const char* what) {
        std::fprintf(stderr, "host: %s failed\n", what);
        if (PyErr_Occurred() != nullptr) PyErr_Print();
        std::exit(1);
    }

  private:
    PyObject* object_;
};

PyObject* new_reference(PyObject* object) {
    Py_INCREF(object);
    return object;
}

PyObject* attribute(PyObject* object, const char* name) {
    return Owned(PyObject_GetAttrString(object, name), name).release();
}

using Reader = PyObject* (*)(PyObject*);

// A tuple of the named properties of `object`, each passed through `nested` when given.
PyObject* read_properties(PyObject* object, std::initializer_list<const char*> names,
                          std::initializer_list<Reader> nested = {}) {
    Owned tuple(PyTuple_New(static_cast<Py_ssize_t>(names.size())), "tuple");
    Py_ssize_t i = 0;
    auto reader = nested.begin();
    for (const char* name : names) {
        PyObject* value = attribute(object, name);
        if (reader != nested.end()) {
            if (*reader != nullptr) {
                Owned raw(value, name);
                value = (*reader)(raw.get());
            }
            ++reader;
        }
        PyTuple_SET_ITEM(tuple.get(), i++, value);
    }
    return tuple.release();
}

// A list with `read` applied to each element of the list `items`.
PyObject* read_list(PyObject* items, Reader read) {
    Owned list(PyList_New(0), "list");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
        Owned value(read(PyList_GET_ITEM(items, i)), "element");
        if (PyList_Append(list.get(), value.get()) < 0) Owned::fail("append");
    }
    return list.release();
}

PyObject* read_residue(PyObject* residue) {
    return read_properties(residue, {"entity_id", "residue_index"});
}
PyObject* read_residues(PyObject* residues) {
    return read_list(residues, read_residue);
}
// The records read natively, as the tuples that reading the properties gives.
PyObject* text(const std::string& value) {
    return Owned(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())),
                 "str")
        .release();
}
PyObject* floats(const std::vector<float>& values) {
    Owned list(PyList_New(0), "list");
    for (const float value : values) {
        Owned item(PyFloat_FromDouble(value), "float");
        if (PyList_Append(list.get(), item.get()) < 0) Owned::fail("append");
    }
    return list.release();
}
PyObject* read_score(const std::optional<sdk::proto::plugin::ScoreReport>& score) {
    if (!score) return new_reference(Py_None);
    Owned names(PyList_New(0), "list");
    for (const std::string& name : score->term_names) {
        Owned item(text(name), "name");
        if (PyList_Append(names.get(), item.get()) < 0) Owned::fail("append");
    }
    Owned rows(PyList_New(0), "list");
    for (const auto& row : score->per_residue_terms) {
        Owned item(row.residue
                       ? Py_BuildValue(
                             "(KIN)", static_cast<unsigned long long>(row.residue->entity_id),
                             static_cast<unsigned>(row.residue->residue_index), floats(row.terms))
                       : Py_BuildValue("(OON)", Py_None, Py_None, floats(row.terms)),
                   "row");
        if (PyList_Append(rows.get(), item.get()) < 0) Owned::fail("append");
    }
    Owned bonuses(PyList_New(0), "list");
    for (const auto& bonus : score->bonus_breakdown) {
        Owned item(Py_BuildValue("(Nd)", text(bonus.kind), static_cast<double>(bonus.value)),
                   "bonus");
        if (PyList_Append(bonuses.get(), item.get()) < 0) Owned::fail("append");
    }
    return Owned(Py_BuildValue("(ONOO)", names.get(), floats(score->whole_pose_terms), rows.get(),
                               bonuses.get()),
                 "score")
        .release();
}
PyObject* bytes(const sdk::python::ByteString& value) {
    return Owned(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.data()),
                                           static_cast<Py_ssize_t>(value.size())),
                 "bytes")
        .release();
}
template <class T>
PyObject* optional(const std::optional<T>& value, PyObject* (*make)(const T&)) {
    return value ? make(*value) : new_reference(Py_None);
}
PyObject* progress(const float& value) {
    return Owned(PyFloat_FromDouble(value), "float").release();
}
// (kind, assembly, progress, stage, score, error_code, error_message, error_details)
PyObject* read_outcome(PyObject* object) {
    using namespace sdk::python;
    const std::optional<PyPollOutcome> outcome = sdk::read_poll_outcome(object);
    if (!outcome) Owned::fail("read_poll_outcome");
    const char* kind = kind_name(*outcome);
    const RunningFields* running = std::get_if<Pending>(&*outcome);
    if (running == nullptr) running = std::get_if<Checkpoint>(&*outcome);
    if (running != nullptr) {
        return Py_BuildValue("(sNNNNOO{})", kind, optional(running->latest_assembly, bytes),
                             optional(running->progress, progress), optional(running->stage, text),
                             read_score(running->score), Py_None, Py_None);
    }
    const TerminalFields* terminal = std::get_if<Cancelled>(&*outcome);
    if (terminal == nullptr) terminal = std::get_if<Final>(&*outcome);
    if (terminal != nullptr) {
        return Py_BuildValue("(sNOONOO{})", kind, bytes(terminal->assembly), Py_None, Py_None,
                             read_score(terminal->score), Py_None, Py_None);
    }
    const Error& error = std::get<Error>(*outcome);
    Owned details(PyDict_New(), "dict");
    for (const auto& [key, value] : error.details) {
        Owned k(text(key), "key");
        Owned v(text(value), "value");
        if (PyDict_SetItem(details.get(), k.get(), v.get()) < 0) Owned::fail("details");
    }
    return Py_BuildValue("(sOOOONNO)", kind, Py_None, Py_None, Py_None, Py_None, text(error.code),
                         text(error.message), details.get());
}
PyObject* read_context(PyObject* context) {
    return read_properties(context, {"focused_entity_id", "selection", "designable"},
                           {nullptr, read_residues, read_residues});
}

// What the orchestrator captures when the user triggers an operation.
PyObject* trigger(bool focused) {
    sdk::protocol::DispatchContext context;
    if (focused) context.focused_entity_id = 1;
    context.selection = {{1, 41}, {1, 42}, {1, 43}};
    context.designable = {{1, 42}, {1, 43}, {2, 7}};
    return sdk::make_dispatch_context(std::move(context));
}

// Polls the plugin's stream to its end: the context read back, then every outcome read back.
PyObject* run(PyObject* plugins, const char* name, bool focused) {
    Owned context(trigger(focused), "trigger");
    Owned plugin(attribute(plugins, name), name);
    Owned stream(PyObject_CallOneArg(plugin.get(), context.get()), "the plugin");
    Owned iterator(PyObject_GetIter(stream.get()), "iter");
    Owned outcomes(PyList_New(0), "list");
    while (PyObject* outcome = PyIter_Next(iterator.get())) {
        Owned held(outcome, "poll");
        Owned read(read_outcome(outcome), "outcome");
        if (PyList_Append(outcomes.get(), read.get()) < 0) Owned::fail("append");
    }
    if (PyErr_Occurred() != nullptr) Owned::fail("polling");
    return Py_BuildValue("(sNO)", name, read_context(context.get()), outcomes.get());
}

// Takes the pending exception: the name of its type and its text ("nothing" and "" when none is
// set).
std::pair<std::string, std::string> take_exception() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return {"nothing", ""};
    PyErr_NormalizeException(&type, &value, &traceback);
    std::pair<std::string, std::string> taken(reinterpret_cast<PyTypeObject*>(type)->tp_name, "");
    Owned described(PyObject_Str(value), "str");
    taken.second = PyUnicode_AsUTF8(described.get());
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return taken;
}

// The type and text of the exception that calling `callable(*args)` raises.
PyObject* refusal(PyObject* callable, PyObject* args) {
    PyObject* result = PyObject_Call(callable, args, nullptr);
    if (result != nullptr) {
        Py_DECREF(result);
        return PyUnicode_FromString("no exception");
    }
    const auto [type, text] = take_exception();
    return Py_BuildValue("(ss)", type.c_str(), text.c_str());
}

PyObject* round_digest() {
    Owned sdk(PyImport_ImportModule("vanzel_plugin_sdk"), "import vanzel_plugin_sdk");
    Owned plugins(PyImport_ImportModule("plugins"), "import plugins");
    Owned redesign(run(plugins.get(), "redesign", true), "redesign");
    Owned unsupported(run(plugins.get(), "unsupported", false), "unsupported");
    // Error paths, which look up names and class attributes of their own.
    Owned outcome_type(attribute(sdk.get(), "PollOutcome"), "PollOutcome");
    Owned residue_type(attribute(sdk.get(), "ResidueRef"), "ResidueRef");
    Owned no_args(PyTuple_New(0), "tuple");
    Owned negative(Py_BuildValue("(ii)", -1, 2), "tuple");
    Owned not_a_sequence(Py_BuildValue("(iO)", 1, Py_None), "tuple");
    Owned context_type(attribute(sdk.get(), "DispatchContext"), "DispatchContext");
    return Py_BuildValue("(OONNN)", redesign.get(), unsupported.get(),
                         refusal(outcome_type.get(), no_args.get()),
                         refusal(residue_type.get(), negative.get()),
                         refusal(context_type.get(), not_a_sequence.get()));
}

void no_exit_work() {}

// The text of the exception that importing the module raises, or "imported".
std::string import_outcome() {
    PyObject* module = PyImport_ImportModule("vanzel_plugin_sdk");
    if (module != nullptr) {
        Py_DECREF(module);
        return "imported";
    }
    const auto [type, text] = take_exception();
    return type + ": " + text;
}

int exit_functions_full() {
    for (const bool fill : {true, false}) {
        if (!sdk::register_builtin_module()) return 1;
        Py_InitializeEx(0);
        int taken = 0;
        while (fill && Py_AtExit(&no_exit_work) == 0) ++taken;
        const std::string outcome = import_outcome();
        if (Py_FinalizeEx() != 0) return 1;
        std::printf("%s: %s\n", fill ? "full" : "fresh runtime", outcome.c_str());
        if (fill && taken == 0) std::printf("no exit function was registered\n");
    }
    return 0;
}

void* no_memory(void*, std::size_t) {
    return nullptr;
}
void* no_zeroed_memory(void*, std::size_t, std::size_t) {
    return nullptr;
}
void* no_more_memory(void*, void*, std::size_t) {
    return nullptr;
}
// Blocks given out before are freed by the allocator that gave them out (the context).
void free_with_saved(void* saved, void* block) {
    auto* allocator = static_cast<PyMemAllocatorEx*>(saved);
    allocator->free(allocator->ctx, block);
}

// Calls `attempt` with every allocation of the interpreter's object and memory domains failing,
// then restores the allocators and returns what it gave: "a value", or the name of the type of
// the exception that it raised.
template <class Attempt>
std::string without_memory(Attempt attempt) {
    PyMemAllocatorEx saved[2];
    const PyMemAllocatorDomain domains[2] = {PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};
    for (int i = 0; i < 2; ++i) {
        PyMem_GetAllocator(domains[i], &saved[i]);
        PyMemAllocatorEx failing{&saved[i], no_memory, no_zeroed_memory, no_more_memory,
                                 free_with_saved};
        PyMem_SetAllocator(domains[i], &failing);
    }
    PyObject* result = attempt();
    for (int i = 0; i < 2; ++i) PyMem_SetAllocator(domains[i], &saved[i]);
    if (result != nullptr) {
        Py_DECREF(result);
        return "a value";
    }
    return take_exception().first;
}

int out_of_memory() {
    if (!sdk::register_builtin_module()) return 1;
    Py_InitializeEx(0);
    std::string line;
    std::string wire_line;
    {
        Owned sdk(PyImport_ImportModule("vanzel_plugin_sdk"), "import vanzel_plugin_sdk");
        Owned outcome_type(attribute(sdk.get(), "PollOutcome"), "PollOutcome");
        Owned row_type(attribute(sdk.get(), "ResidueTermScores"), "ResidueTermScores");
        Owned outcome(PyObject_CallMethod(outcome_type.get(), "pending", nullptr), "pending()");
        Owned row_args(Py_BuildValue("(ii[dd])", 1, 2, 0.5, 1.5), "arguments");
        Owned row(PyObject_Call(row_type.get(), row_args.get(), nullptr), "ResidueTermScores()");
        // Names made beforehand: only the module's own work runs out of memory.
        Owned kind(PyUnicode_InternFromString("kind"), "name");
        Owned terms(PyUnicode_InternFromString("terms"), "name");
        auto read_kind = [&] { return PyObject_GetAttr(outcome.get(), kind.get()); };
        auto read_terms = [&] { return PyObject_GetAttr(row.get(), terms.get()); };
        auto make_row = [&] { return PyObject_Call(row_type.get(), row_args.get(), nullptr); };
        std::printf("kind: %s\n", without_memory(read_kind).c_str());
        std::printf("terms: %s\n", without_memory(read_terms).c_str());
        std::printf("ResidueTermScores(): %s\n", without_memory(make_row).c_str());
        Owned made(make_row(), "ResidueTermScores()");
        Owned again(
            Py_BuildValue("(NNN)", read_kind(), read_terms(), attribute(made.get(), "terms")),
            "again");
        Owned text(PyObject_Repr(again.get()), "repr");
        line = PyUnicode_AsUTF8(text.get());

        // The wire API: encoding a live object and decoding records need C++ memory only; a
        // refusal's ValueError and a new context need the interpreter's.
        const char context_bytes[] = "\x08\x05\x12\x04\x08\x01\x10\x02";
        const std::size_t context_size = sizeof context_bytes - 1;
        std::string encoded;
        auto encode_outcome = [&] {
            return sdk::wire::encode_object(outcome.get(), encoded) ? new_reference(Py_True)
                                                                    : nullptr;
        };
        auto decode_context = [&] {
            return sdk::wire::decode_dispatch_context(context_bytes, context_size)
                       ? new_reference(Py_True)
                       : nullptr;
        };
        auto decode_refused = [&] {
            const char refused[] = "\x2a\x03\x0a\x01\xff";  // an error code of invalid UTF-8
            return sdk::wire::decode_poll_outcome(refused, sizeof refused - 1)
                       ? new_reference(Py_True)
                       : nullptr;
        };
        auto make_context = [&] {
            return sdk::wire::make_dispatch_context(context_bytes, context_size);
        };
        std::printf("encode_object: %s\n", without_memory(encode_outcome).c_str());
        std::printf("decode_dispatch_context: %s\n", without_memory(decode_context).c_str());
        std::printf("decode_poll_outcome refused: %s\n", without_memory(decode_refused).c_str());
        std::printf("make_dispatch_context: %s\n", without_memory(make_context).c_str());
        Owned context(make_context(), "make_dispatch_context");
        Owned context_read(read_context(context.get()), "context");
        if (decode_refused() != nullptr) Owned::fail("decode_poll_outcome refused nothing");
        const auto [type, refusal] = take_exception();
        Owned wire_again(
            Py_BuildValue("(y#Oss)", encoded.data(), static_cast<Py_ssize_t>(encoded.size()),
                          context_read.get(), type.c_str(), refusal.c_str()),
            "wire again");
        Owned wire_text(PyObject_Repr(wire_again.get()), "repr");
        wire_line = PyUnicode_AsUTF8(wire_text.get());
    }
    if (Py_FinalizeEx() != 0) return 1;
    std::printf("afterwards: %s\n", line.c_str());
    std::printf("wire afterwards: %s\n", wire_line.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "exit-functions-full") return exit_functions_full();
    if (argc > 1 && std::string(argv[1]) == "out-of-memory") return out_of_memory();
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 4;
    for (int round = 1; round <= rounds; ++round) {
        // Registered before every runtime: the linked module, not a copy on sys.path.
        if (!sdk::register_builtin_module()) return 1;
        Py_InitializeEx(0);
        std::string line;
        {
            Owned digest(round_digest(), "round");
            Owned text(PyObject_Repr(digest.get()), "repr");
            line = PyUnicode_AsUTF8(text.get());
        }
        if (Py_FinalizeEx() != 0) {
            std::fprintf(stderr, "host: finalising round %d failed\n", round);
            return 1;
        }
        std::printf("round %d: %s\n", round, line.c_str());
        std::fflush(stdout);
    }
    return 0;
}
