// What a class contributes to its class object: everything PyType_FromSpec needs.
#pragma once

#include "shell/class_id.hpp"
#include "shell/compat.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace shell {

struct ClassDef {
    ClassId id;
    const char* name;           // bare class name, e.g. "ResidueRef"
    const char* spec_name;      // "vanzel_plugin_sdk." + name; lives as long as the process
    const char* doc;            // full docstring, signature block included
    int basic_size;             // size of the instance layout
    PyGetSetDef* getset;        // read-only properties, in definition order
    PyMethodDef* methods;       // static factories, or nullptr
    newfunc constructor;        // tp_new: the constructor or the no-constructor function
    vectorcallfunc vectorcall;  // the constructor for calls of the class, or nullptr
    allocfunc alloc;            // tp_alloc: allocation with an empty record in place
    destructor dealloc;
};

// The class table: the definition of each class, looked up by its id. Holds only the classes
// that have been built so far; a missing one reads as nullptr.
const ClassDef* class_definition(ClassId id) noexcept;

}  // namespace shell

VANZEL_PLUGIN_SDK_END_NAMESPACE
