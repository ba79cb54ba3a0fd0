// The two call entry points that bind and convert: a constructor (tp_new, tuple and dict) and a
// static factory (fast call). An operation `Op` supplies
//   static constexpr FunctionDescription description;
//   using Parameters = binding::Parameters<...>;
//   static Record build(converted values...);
// and these templates do the rest inside the fault guard.
#pragma once

#include "binding/extract_arguments.hpp"
#include "binding/parameters.hpp"
#include "shell/fault_guard.hpp"
#include "shell/instance.hpp"
#include "shell/py_ref.hpp"

#include <tuple>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace binding {

template <class Op>
bool bind_and_convert_tuple_dict(PyObject* args, PyObject* kwargs,
                                 typename Op::Parameters::Values& values) {
    static_assert(Op::description.count == Op::Parameters::count);
    constexpr std::size_t count = Op::Parameters::count;
    PyObject* slots[count] = {};
    if (!extract_arguments_tuple_dict(Op::description, args, kwargs, slots)) return false;
    if (kwargs == nullptr) return Op::Parameters::convert(Op::description, slots, values);
    // The keyword dict may be the caller's own (`_thread.start_new_thread` hands one over), and
    // code that a conversion runs may change it: keep every bound value alive until the end.
    shell::Ref held[count];
    for (std::size_t i = 0; i < count; ++i) held[i] = shell::Ref::borrow(slots[i]);
    return Op::Parameters::convert(Op::description, slots, values);
}

template <class Op>
bool bind_and_convert_fastcall(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                               typename Op::Parameters::Values& values) {
    static_assert(Op::description.count == Op::Parameters::count);
    PyObject* slots[Op::Parameters::count] = {};
    return extract_arguments_fastcall(Op::description, args, nargs, kwnames, slots) &&
           Op::Parameters::convert(Op::description, slots, values);
}

// tp_new of a class whose constructor is `Op`: the instance is of the class being constructed.
template <class Record, class Op>
PyObject* constructor(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
    return shell::guard([&]() -> PyObject* {
        typename Op::Parameters::Values values;
        if (!bind_and_convert_tuple_dict<Op>(args, kwargs, values)) return nullptr;
        return shell::create_instance<Record>(subtype, std::apply(Op::build, std::move(values)));
    });
}

// A call of the class that cannot take the vector shortcut, made as type.__call__ makes it.
PyObject* call_through_type(PyObject* type, PyObject* const* args, std::size_t nargsf,
                            PyObject* kwnames);

// tp_vectorcall of a class whose constructor is `Op`: `Class(...)` binds the argument vector
// directly, with the same descriptions, rules and messages as `constructor`. When Python code
// has replaced `__new__` or `__init__` on the (mutable) class, the call goes the usual way.
template <class Record, class Op>
PyObject* vectorcall_constructor(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                                 PyObject* kwnames) {
    auto* type = reinterpret_cast<PyTypeObject*>(callable);
    if (type->tp_new != &constructor<Record, Op> || type->tp_init != PyBaseObject_Type.tp_init) {
        return call_through_type(callable, args, nargsf, kwnames);
    }
    return shell::guard([&]() -> PyObject* {
        typename Op::Parameters::Values values;
        if (!bind_and_convert_fastcall<Op>(args, PyVectorcall_NARGS(nargsf), kwnames, values)) {
            return nullptr;
        }
        return shell::create_instance<Record>(type, std::apply(Op::build, std::move(values)));
    });
}

// A METH_FASTCALL | METH_KEYWORDS | METH_STATIC factory building an instance of the registered
// class for `Record`.
template <class Record, class Op>
PyObject* factory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return shell::guard([&]() -> PyObject* {
        typename Op::Parameters::Values values;
        if (!bind_and_convert_fastcall<Op>(args, nargs, kwnames, values)) return nullptr;
        return shell::InstanceMaker<Record>{}(std::apply(Op::build, std::move(values)));
    });
}

// The method-table entry for a factory.
template <class Record, class Op>
PyMethodDef factory_method(const char* name, const char* doc) {
    return PyMethodDef{
        name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&factory<Record, Op>)),
        METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc};
}

// The class definition of a class whose constructor is `Op`.
template <class Record, class Op>
constexpr shell::ClassDef constructible_class(shell::ClassId id, const char* name,
                                              const char* spec_name, const char* doc,
                                              PyGetSetDef* properties) {
    return shell::class_def<Record>(id, name, spec_name, doc, properties, nullptr,
                                    &constructor<Record, Op>, &vectorcall_constructor<Record, Op>);
}

}  // namespace binding

VANZEL_PLUGIN_SDK_END_NAMESPACE
