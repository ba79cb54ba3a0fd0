// _vanzel_probe: a test-only module with its own build (tests/probe), never shipped. It links
// its own copy of the module's core and reaches what the public surface cannot: the fault guard,
// each conversion rule on its own, and binding against every parameter description.
#include "binding/entry_points.hpp"
#include "binding/outputs.hpp"
#include "binding/rules/buffer_read.hpp"
#include "binding/rules/byte_string_rule.hpp"
#include "binding/rules/float_rule.hpp"
#include "binding/rules/integer_rules.hpp"
#include "binding/rules/list_rule.hpp"
#include "binding/rules/ndarray_header.hpp"
#include "binding/rules/string_map_rule.hpp"
#include "binding/rules/string_rule.hpp"
#include "fake_ndarray.hpp"
#include "receive/residue_ref.hpp"
#include "returns/residue_term_scores.hpp"
#include "shell/runtime_holder.hpp"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

using namespace vanzel_plugin_sdk;

namespace {

using namespace binding;
using shell::Ref;

// A bare object created in PyInit__vanzel_probe and exported as EMPTY. It is compared only by
// identity, in run_rule and slots_tuple, so no ordinary argument can be mistaken for it.
PyObject* empty_marker = nullptr;  // stands for an empty slot, both ways

// ---- conversion rules, one at a time ------------------------------------------------------

template <class Rule, class Output>
PyObject* run_rule(PyObject* value, std::string_view name, Output output) {
    // Starts value-initialized (zero, empty container, empty optional) before the rule writes into
    // it.
    typename Rule::type result{};
    // EMPTY reaches a rule only when the rule's AcceptsEmpty trait allows an absent slot. Any
    // other rule gets a TypeError here instead of being handed a null pointer.
    if (value == empty_marker && !AcceptsEmpty<Rule>::value) {
        PyErr_SetString(PyExc_TypeError, "this rule takes no empty slot");
        return nullptr;
    }
    // EMPTY becomes nullptr, the form an unfilled slot has during binding. When the rule refuses
    // the value, the error is reported under `name`, so tests can check the wording with any
    // parameter name.
    if (!Rule::convert(value == empty_marker ? nullptr : value, result)) {
        argument_extraction_error(name);
        return nullptr;
    }
    // Converts the native result back into a Python object; a null return from the output function
    // propagates as the call's failure.
    return output(result);
}

// These adapters fix each output function to the exact result type of its rule, so run_rule can
// take them as plain callables.
PyObject* floats(const std::vector<float>& v) {
    return output::from_vector(v, output::from_f32);
}
PyObject* u32s(const std::vector<std::uint32_t>& v) {
    return output::from_vector(v, output::from_u32);
}
PyObject* u64s(const std::vector<std::uint64_t>& v) {
    return output::from_vector(v, output::from_u64);
}
// Bytes are widened through from_u32, so each element comes back as a Python int, not as a bytes
// object.
PyObject* u8s(const std::vector<std::uint8_t>& v) {
    return output::from_vector(v, [](std::uint8_t b) { return output::from_u32(b); });
}
PyObject* texts(const std::vector<std::string>& v) {
    return output::from_vector(v, output::from_text);
}
PyObject* optional_u32(const std::optional<std::uint32_t>& v) {
    return output::from_optional(v, output::from_u32);
}
PyObject* u8(std::uint8_t v) {
    return output::from_u32(v);
}

// convert(rule, value, name) picks one run_rule instantiation by comparing the rule text, then
// runs it inside shell::guard, as the module's entry points run. For example, convert("u32_list",
// v) runs ListRule<U32Rule> and returns the converted list through u32s. Any other rule text
// raises ValueError.
PyObject* convert(PyObject*, PyObject* args) {
    return shell::guard([args]() -> PyObject* {
        const char* rule = nullptr;
        PyObject* value = nullptr;
        const char* name = "value";
        // The name is optional and stays "value" when omitted. Both C strings point into args and
        // remain valid for the whole call.
        if (!PyArg_ParseTuple(args, "sO|s", &rule, &value, &name)) return nullptr;
        const std::string_view r(rule);
        if (r == "u32") return run_rule<U32Rule>(value, name, output::from_u32);
        if (r == "u64") return run_rule<U64Rule>(value, name, output::from_u64);
        if (r == "u8") return run_rule<U8Rule>(value, name, u8);
        if (r == "f32") return run_rule<F32Rule>(value, name, output::from_f32);
        if (r == "string") return run_rule<StringRule>(value, name, output::from_text);
        if (r == "bytes") return run_rule<ByteStringRule>(value, name, output::from_bytes);
        if (r == "string_map") return run_rule<StringMapRule>(value, name, output::from_string_map);
        if (r == "u32_list") return run_rule<ListRule<U32Rule>>(value, name, u32s);
        if (r == "u64_list") return run_rule<ListRule<U64Rule>>(value, name, u64s);
        if (r == "u8_list") return run_rule<ListRule<U8Rule>>(value, name, u8s);
        if (r == "f32_list") return run_rule<ListRule<F32Rule>>(value, name, floats);
        if (r == "string_list") return run_rule<ListRule<StringRule>>(value, name, texts);
        if (r == "optional_u32") return run_rule<OptionalRule<U32Rule>>(value, name, optional_u32);
        // The defaulted list rule shares u32s with the plain list rule, so both results can be
        // compared directly.
        if (r == "defaulted_u32_list") {
            return run_rule<DefaultedRule<ListRule<U32Rule>>>(value, name, u32s);
        }
        PyErr_Format(PyExc_ValueError, "no rule %s", rule);
        return nullptr;
    });
}

// reads_buffer(value, takes_floats): whether the list rule would read `value` from its buffer
// (for a rule that takes float items or not) rather than element by element.
PyObject* reads_buffer(PyObject*, PyObject* args) {
    return shell::guard([args]() -> PyObject* {
        PyObject* value = nullptr;
        int takes_floats = 0;
        if (!PyArg_ParseTuple(args, "Op", &value, &takes_floats)) return nullptr;
        // The buffer object is local to this call; only whether acquire took the buffer path is
        // returned.
        NumericBuffer buffer;
        return PyBool_FromLong(buffer.acquire(value, takes_floats != 0));
    });
}

// ndarray_header_confirmed(value): whether arrays of value's type are read from their header.
PyObject* ndarray_header_confirmed(PyObject*, PyObject* value) {
    // Asks about the type, not the instance, because the confirmation is made per array type.
    return PyBool_FromLong(binding::ndarray_header_confirmed(Py_TYPE(value)));
}

// ---- binding against each description of the module ---------------------------------------

struct Description {
    // The text that bind_fastcall and bind_tuple_dict match against their first argument.
    const char* key;
    FunctionDescription description;
};

// The order of each name list is the order of the slots that binding fills and that slots_tuple
// returns.
constexpr std::string_view error_names[] = {"code", "message", "details"};
constexpr std::string_view terminal_names[] = {"assembly", "score"};
constexpr std::string_view running_names[] = {"latest_assembly", "progress", "stage", "score"};
constexpr std::string_view report_names[] = {"term_names", "whole_pose_terms", "per_residue_terms",
                                             "bonus_breakdown"};
constexpr std::string_view bonus_names[] = {"kind", "value"};
constexpr std::string_view row_names[] = {"entity_id", "residue_index", "terms"};
constexpr std::string_view residue_names[] = {"entity_id", "residue_index"};
constexpr std::string_view context_names[] = {"focused_entity_id", "selection", "designable"};

// One KeywordNames object per name list, so descriptions that share names also share it;
// terminal_interned serves both "final_" and "cancelled".
KeywordNames error_interned{error_names};
KeywordNames terminal_interned{terminal_names};
KeywordNames running_interned{running_names};
KeywordNames report_interned{report_names};
KeywordNames bonus_interned{bonus_names};
KeywordNames row_interned{row_names};
KeywordNames residue_interned{residue_names};
KeywordNames context_interned{context_names};

// Keys follow the module's method names: "final_" keeps its trailing underscore, and constructors
// use the class name with "__new__".
const Description descriptions[] = {
    {"error", {"PollOutcome", "error", error_names, error_interned, 3}},
    {"final_", {"PollOutcome", "final_", terminal_names, terminal_interned, 1}},
    {"pending", {"PollOutcome", "pending", running_names, running_interned, 0}},
    {"cancelled", {"PollOutcome", "cancelled", terminal_names, terminal_interned, 1}},
    {"checkpoint", {"PollOutcome", "checkpoint", running_names, running_interned, 0}},
    {"ScoreReport", {"ScoreReport", "__new__", report_names, report_interned, 3}},
    {"BonusContribution", {"BonusContribution", "__new__", bonus_names, bonus_interned, 2}},
    {"ResidueTermScores", {"ResidueTermScores", "__new__", row_names, row_interned, 3}},
    {"ResidueRef", {"ResidueRef", "__new__", residue_names, residue_interned, 2}},
    {"DispatchContext", {"DispatchContext", "__new__", context_names, context_interned, 0}},
};

// A key that is not a str, or a text matching no entry, gives ValueError. PyErr_Clear first drops
// any error PyUnicode_AsUTF8 raised, so only the ValueError remains pending.
const FunctionDescription* find_description(PyObject* key) {
    const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
    for (const Description& entry : descriptions) {
        if (text != nullptr && std::strcmp(entry.key, text) == 0) return &entry.description;
    }
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, "no such description");
    return nullptr;
}

// Builds a tuple of description.count items, replacing every slot that binding left null with
// EMPTY. Each item gets its own reference because PyTuple_SET_ITEM steals one.
PyObject* slots_tuple(const FunctionDescription& description, PyObject* const* slots) {
    Ref tuple =
        Ref::steal(shell::check_new(PyTuple_New(static_cast<Py_ssize_t>(description.count))));
    for (std::size_t i = 0; i < description.count; ++i) {
        PyObject* value = slots[i] != nullptr ? slots[i] : empty_marker;
        Py_INCREF(value);
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), value);
    }
    return tuple.release();
}

// bind_fastcall(key, *args, **kwargs): the slots that the vector convention fills.
PyObject* bind_fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Capturing by reference is enough because the lambda runs before this function returns.
    return shell::guard([&]() -> PyObject* {
        // PyVectorcall_NARGS strips the offset flag before the count is used.
        if (PyVectorcall_NARGS(nargs) < 1) {
            PyErr_SetString(PyExc_TypeError, "bind_fastcall needs a description key");
            return nullptr;
        }
        // The key is args[0]. Binding then sees args+1 with one fewer positional argument, while
        // kwnames is passed unchanged. Keyword values still sit right after the positional block.
        // Example: bind_fastcall("ResidueRef", 1, residue_index=2) arrives with nargs 2 and args
        // [key, 1, 2]. After the shift there is one positional value [1], and the keyword value is
        // at args+1+1.
        const FunctionDescription* description = find_description(args[0]);
        if (description == nullptr) return nullptr;
        // Eight zeroed slots exceed the longest name list here (four), and slots that binding
        // leaves unfilled stay null.
        PyObject* slots[8] = {};
        if (!extract_arguments_fastcall(*description, args + 1, PyVectorcall_NARGS(nargs) - 1,
                                        kwnames, slots)) {
            return nullptr;
        }
        return slots_tuple(*description, slots);
    });
}

// bind_tuple_dict(key, args, kwargs): the slots that the tuple-and-dict convention fills.
PyObject* bind_tuple_dict(PyObject*, PyObject* args) {
    return shell::guard([&]() -> PyObject* {
        PyObject* key = nullptr;
        PyObject* positional = nullptr;
        PyObject* keywords = nullptr;
        // The positional arguments must be a real tuple. None for the keywords means no keywords
        // and is passed on as nullptr.
        if (!PyArg_ParseTuple(args, "OO!O", &key, &PyTuple_Type, &positional, &keywords)) {
            return nullptr;
        }
        const FunctionDescription* description = find_description(key);
        if (description == nullptr) return nullptr;
        PyObject* slots[8] = {};
        if (!extract_arguments_tuple_dict(*description, positional,
                                          keywords == Py_None ? nullptr : keywords, slots)) {
            return nullptr;
        }
        return slots_tuple(*description, slots);
    });
}

// ---- the fault guard ---------------------------------------------------------------------

// fault(message=None): an internal fault inside an entry point, with or without a message.
PyObject* fault(PyObject*, PyObject* args) {
    // With "|z", an omitted argument or None leaves message null, which selects InternalFault's
    // constructor without a message.
    return shell::guard([args]() -> PyObject* {
        const char* message = nullptr;
        if (!PyArg_ParseTuple(args, "|z", &message)) return nullptr;
        if (message == nullptr) throw shell::InternalFault();
        throw shell::InternalFault(message);
    });
}

// Hands the caller a new reference to the class that the guard raises for internal faults.
PyObject* fault_type(PyObject*, PyObject*) {
    return shell::guard([]() -> PyObject* {
        PyObject* type = shell::internal_fault_type();
        Py_XINCREF(type);
        return type;
    });
}

// null_object(error_type): an interpreter call that returned nullptr, with an exception of
// `error_type` ("probe") pending, or none when it is None.
PyObject* null_object(PyObject*, PyObject* error_type) {
    // Passing None makes check_new see a null with no exception pending, the case where the guard
    // must make up its own error.
    return shell::guard([error_type]() -> PyObject* {
        if (error_type != Py_None) PyErr_SetString(error_type, "probe");
        return shell::check_new(nullptr);
    });
}

// Native exceptions of the kinds that container allocation throws, raised straight from a guarded
// body.
PyObject* throw_bad_alloc(PyObject*, PyObject*) {
    return shell::guard([]() -> PyObject* { throw std::bad_alloc(); });
}

PyObject* throw_length_error(PyObject*, PyObject*) {
    return shell::guard([]() -> PyObject* { throw std::length_error("vector::reserve"); });
}

// guarded_int_fault(): the value that an int entry point (the module's execution step) returns
// when its body faults; the fault stays set as the pending exception.
PyObject* guarded_int_fault(PyObject*, PyObject*) {
    // For an int body the guard returns -1, with the fault left pending. The probe turns -1 into a
    // null return so that exception reaches Python; any other value is returned as an int.
    const int result = shell::guard([]() -> int { throw shell::InternalFault("in an int body"); });
    if (result != -1) return PyLong_FromLong(result);
    return nullptr;
}

// A rule whose conversion runs out of native memory the way a container does.
template <class Exception>
struct ThrowingRule {
    using type = int;
    // Ignores its input and always throws, so the test reaches the conversion step inside
    // Parameters::convert.
    static bool convert(PyObject*, type&) {
        if constexpr (std::is_same_v<Exception, std::bad_alloc>) {
            throw std::bad_alloc();
        } else {
            throw Exception("a container ran out");
        }
    }
};

constexpr std::string_view throwing_names[] = {"payload"};
KeywordNames throwing_interned{throwing_names};
// A one-parameter description named "payload", used only with ThrowingRule.
constexpr FunctionDescription throwing_description{"Probe", "convert", throwing_names,
                                                   throwing_interned, 1};

// convert_out_of_memory(kind): a parameter list whose one conversion throws std::bad_alloc
// ("bad_alloc") or std::length_error ("length_error").
PyObject* convert_out_of_memory(PyObject*, PyObject* kind) {
    return shell::guard([kind]() -> PyObject* {
        // The slot holds a borrowed Py_None rather than null, so the rule's convert is actually
        // called.
        PyObject* slots[1] = {Py_None};
        const char* text = PyUnicode_Check(kind) ? PyUnicode_AsUTF8(kind) : nullptr;
        // A kind that is not a str, or names neither exception, raises ValueError; PyErr_SetString
        // replaces any error PyUnicode_AsUTF8 left pending.
        if (text != nullptr && std::strcmp(text, "bad_alloc") == 0) {
            Parameters<ThrowingRule<std::bad_alloc>>::Values values;
            if (!Parameters<ThrowingRule<std::bad_alloc>>::convert(throwing_description, slots,
                                                                   values)) {
                return nullptr;
            }
        } else if (text != nullptr && std::strcmp(text, "length_error") == 0) {
            Parameters<ThrowingRule<std::length_error>>::Values values;
            if (!Parameters<ThrowingRule<std::length_error>>::convert(throwing_description, slots,
                                                                      values)) {
                return nullptr;
            }
        } else {
            PyErr_SetString(PyExc_ValueError, "kind is bad_alloc or length_error");
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

PyObject* throw_std_exception(PyObject*, PyObject*) {
    return shell::guard([]() -> PyObject* { throw std::runtime_error("a standard exception"); });
}

PyObject* throw_unknown(PyObject*, PyObject*) {
    // An int is thrown rather than a std::exception, so the guard's catch-all path is taken.
    return shell::guard([]() -> PyObject* { throw 42; });
}

// exclusive_read(): a shared read of an instance whose counter marks exclusive access.
PyObject* exclusive_read(PyObject*, PyObject*) {
    return shell::guard([]() -> PyObject* {
        // A fresh ResidueRef(1, 2) made natively, so its borrow counter can be set by hand.
        Ref instance = Ref::steal(shell::InstanceMaker<protocol::ResidueRef>{}(1u, 2u));
        if (!instance) return nullptr;
        auto* raw = shell::as_instance<protocol::ResidueRef>(instance.get());
        raw->borrow.store(shell::kExclusiveBorrow);
        // The counter is reset to 0 on every way out of the lambda, including a throw. Locals are
        // destroyed in reverse order, so this happens before `instance` drops its reference.
        struct Restore {
            std::atomic<std::uint64_t>& counter;
            ~Restore() { counter.store(0); }
        } restore{raw->borrow};
        return shell::read_record<protocol::ResidueRef>(
            instance.get(),
            [](const protocol::ResidueRef& r) { return output::from_u32(r.entity_id); });
    });
}

// borrow_after_reads(): the counter of an instance after reads that succeeded and failed.
PyObject* borrow_after_reads(PyObject*, PyObject*) {
    return shell::guard([]() -> PyObject* {
        Ref instance = Ref::steal(shell::InstanceMaker<protocol::ResidueRef>{}(1u, 2u));
        if (!instance) return nullptr;
        auto* raw = shell::as_instance<protocol::ResidueRef>(instance.get());
        // `seen` is the counter value read from inside a successful shared read.
        Ref seen = Ref::steal(shell::read_record<protocol::ResidueRef>(
            instance.get(),
            [raw](const protocol::ResidueRef&) { return output::from_u64(raw->borrow.load()); }));
        // The second read throws InternalFault from its body. Only that type is caught, so the
        // counter can be reported after the failed read.
        try {
            shell::read_record<protocol::ResidueRef>(
                instance.get(), [](const protocol::ResidueRef&) -> int {
                    throw shell::InternalFault("inside a read");
                });
        } catch (const shell::InternalFault&) {
        }
        // Returns (counter during the good read, counter after both reads). "O" adds a reference,
        // and `seen` still releases its own.
        return Py_BuildValue("(OK)", seen.get(),
                             static_cast<unsigned long long>(raw->borrow.load()));
    });
}

// row_without_residue(): a row whose residue pair is absent, as a host-built record may be;
// the public constructor always sets it.
PyObject* row_without_residue(PyObject*, PyObject*) {
    return shell::guard([]() -> PyObject* {
        // Built with std::nullopt for the residue and two terms, a record the public constructor
        // cannot produce.
        return python::ResidueTermScoresFromRow{}(
            proto::plugin::ResidueTermScores{std::nullopt, {1.5f, -2.0f}});
    });
}

// built_with_py_debug(): whether the core was compiled for a debug interpreter (Py_DEBUG).
PyObject* built_with_py_debug(PyObject*, PyObject*) {
#ifdef Py_DEBUG
    // Decided at compile time from how the core was built, not from the running interpreter.
    Py_RETURN_TRUE;
#else
    Py_RETURN_FALSE;
#endif
}

// has_vectorcall(cls): whether calls of the class take the vector convention straight to its
// own function.
PyObject* has_vectorcall(PyObject*, PyObject* cls) {
    if (!PyType_Check(cls)) {
        PyErr_SetString(PyExc_TypeError, "a class is needed");
        return nullptr;
    }
    // A non-null tp_vectorcall on the class object means that calling the class uses the vector
    // convention directly.
    return PyBool_FromLong(reinterpret_cast<PyTypeObject*>(cls)->tp_vectorcall != nullptr);
}

// leak_for_sanitizer_check(): loses a native block on purpose, so that a run under
// LeakSanitizer can show that leak detection is really on.
char* volatile leaked_block = nullptr;

PyObject* leak_for_sanitizer_check(PyObject*, PyObject*) {
    // The pointer is volatile, so the allocation and the overwrite both happen and the block
    // becomes unreachable.
    leaked_block = new char[4096];
    leaked_block = nullptr;
    Py_RETURN_NONE;
}

// bind_fastcall has the fast-call-with-keywords signature, so it is cast through a plain function
// pointer to fit PyCFunction. Its flags tell the interpreter the real convention. The empty entry
// ends the table.
PyMethodDef methods[] = {
    {"convert", convert, METH_VARARGS, "convert(rule, value, name='value')"},
    {"reads_buffer", reads_buffer, METH_VARARGS, "reads_buffer(value, takes_floats)"},
    {"ndarray_header_confirmed", ndarray_header_confirmed, METH_O, nullptr},
    {"bind_fastcall", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&bind_fastcall)),
     METH_FASTCALL | METH_KEYWORDS, "bind_fastcall(key, *args, **kwargs)"},
    {"bind_tuple_dict", bind_tuple_dict, METH_VARARGS, "bind_tuple_dict(key, args, kwargs)"},
    {"fault", fault, METH_VARARGS, "fault(message=None)"},
    {"fault_type", fault_type, METH_NOARGS, nullptr},
    {"null_object", null_object, METH_O, nullptr},
    {"throw_bad_alloc", throw_bad_alloc, METH_NOARGS, nullptr},
    {"throw_length_error", throw_length_error, METH_NOARGS, nullptr},
    {"guarded_int_fault", guarded_int_fault, METH_NOARGS, nullptr},
    {"convert_out_of_memory", convert_out_of_memory, METH_O, nullptr},
    {"throw_std_exception", throw_std_exception, METH_NOARGS, nullptr},
    {"throw_unknown", throw_unknown, METH_NOARGS, nullptr},
    {"exclusive_read", exclusive_read, METH_NOARGS, nullptr},
    {"borrow_after_reads", borrow_after_reads, METH_NOARGS, nullptr},
    {"row_without_residue", row_without_residue, METH_NOARGS, nullptr},
    {"built_with_py_debug", built_with_py_debug, METH_NOARGS, nullptr},
    {"has_vectorcall", has_vectorcall, METH_O, nullptr},
    {"leak_for_sanitizer_check", leak_for_sanitizer_check, METH_NOARGS, nullptr},
    {},
};

// The module's state lives in namespace globals such as empty_marker and the fake types, hence
// m_size -1.
PyModuleDef probe_definition = {
    PyModuleDef_HEAD_INIT,
    "_vanzel_probe",
    "Test-only access to vanzel_plugin_sdk's internals.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Holders are filled before anything else runs. Then the module is created, EMPTY is made and
// added, and the fake array types are readied. Each failure drops the module and returns null.
PyMODINIT_FUNC PyInit__vanzel_probe(void) {
    // The probe's own copy of the core keeps holders of its own: fill them as the module's
    // execution step fills the module's.
    if (!shell::fill_runtime_holders("_vanzel_probe")) return nullptr;
    PyObject* module = PyModule_Create(&probe_definition);
    if (module == nullptr) return nullptr;
    // Calling the object type with no arguments gives a new plain object, unique by identity.
    empty_marker = PyObject_CallObject(reinterpret_cast<PyObject*>(&PyBaseObject_Type), nullptr);
    if (empty_marker == nullptr || PyModule_AddObject(module, "EMPTY", empty_marker) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    Py_INCREF(empty_marker);  // the module's reference was stolen; keep ours
    // On failure add_fake_ndarrays leaves an exception set, which this init then reports by
    // returning null.
    if (!add_fake_ndarrays(module)) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
