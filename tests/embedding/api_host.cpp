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
//        api_host uninitialised      a read before Py_Initialize
//        api_host earlier-runtime    reads of objects kept from a finalised runtime
// Prints what the check prints; exits with 1 when the check fails.
#include <vanzel_plugin_sdk/host.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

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
        PyObject* residue = optional(row.residue, [](const auto& r) {
            return Py_BuildValue("(KI)", static_cast<unsigned long long>(r.entity_id),
                                 static_cast<unsigned int>(r.residue_index));
        });
        PyObject* terms = from_floats(row.terms);
        if (residue == nullptr || terms == nullptr) return nullptr;
        PyObject* item = Py_BuildValue("(NN)", residue, terms);
        if (item == nullptr || PyList_Append(rows, item) < 0) return nullptr;
        Py_DECREF(item);
    }
    for (const auto& bonus : report.bonus_breakdown) {
        PyObject* kind = from_text(bonus.kind);
        if (kind == nullptr) return nullptr;
        PyObject* item = Py_BuildValue("(Nd)", kind, static_cast<double>(bonus.value));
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

// make_context(focused or None, selection pairs, designable pairs, how): `how` 0 passes the
// record by const reference and then empties it (the object must hold a copy), 1 moves it.
PyObject* make_context(PyObject*, PyObject* args) {
    PyObject* focused;
    PyObject* selection;
    PyObject* designable;
    int how;
    if (!PyArg_ParseTuple(args, "OOOi", &focused, &selection, &designable, &how)) return nullptr;
    sdk::protocol::DispatchContext context;
    if (focused != Py_None) {
        const unsigned long value = PyLong_AsUnsignedLong(focused);
        if (PyErr_Occurred() != nullptr) return nullptr;
        context.focused_entity_id = static_cast<std::uint32_t>(value);
    }
    if (!residues(selection, context.selection) || !residues(designable, context.designable)) {
        return nullptr;
    }
    if (how == 1) return sdk::make_dispatch_context(std::move(context));
    PyObject* made = sdk::make_dispatch_context(context);
    context.focused_entity_id.reset();
    context.selection.clear();
    context.designable.clear();
    return made;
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

// An outcome and a score report kept (with their references) across Py_FinalizeEx, then read in
// the next runtime, as a host that kept PyObject pointers across a restart would.
int earlier_runtime() {
    if (!sdk::register_builtin_module()) return 2;
    Py_Initialize();
    PyObject* outcome = PyRun_String("__import__('vanzel_plugin_sdk').PollOutcome.final_(b'kept')",
                                     Py_eval_input, PyEval_GetBuiltins(), nullptr);
    PyObject* report = PyRun_String("__import__('vanzel_plugin_sdk').ScoreReport([], [], [])",
                                    Py_eval_input, PyEval_GetBuiltins(), nullptr);
    if (outcome == nullptr || report == nullptr) return 2;
    if (!sdk::read_poll_outcome(outcome) || !sdk::read_score_report(report)) return 2;
    if (Py_FinalizeEx() < 0) return 3;
    if (!sdk::register_builtin_module()) return 2;
    Py_Initialize();
    if (!sdk::read_poll_outcome(outcome)) print_error("read");
    if (!sdk::borrow_poll_outcome(outcome, [](const auto&) {})) print_error("borrow");
    if (!sdk::read_score_report(report)) print_error("score");
    if (!sdk::read_poll_outcome(report)) print_error("other class");
    // The objects belong to the finished runtime: they are never released.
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
    if (argc == 2 && std::strcmp(argv[1], "unlocked") == 0) {
        // A read without the interpreter lock: a build with the checks stops the process.
        if (!sdk::register_builtin_module()) return 2;
        Py_Initialize();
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
