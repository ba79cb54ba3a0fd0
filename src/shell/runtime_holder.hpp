// Holders of the objects that the module keeps for the life of one runtime: the class objects,
// the internal-fault type, the cached `collections.abc.Sequence` and `array.array`, and the
// interned names. Every holder joins one list when the library is loaded. The execution step
// fills them all, in the main interpreter, before any call can need them; when the runtime
// finalises they are forgotten without a call into the interpreter (its objects are gone), and
// the next runtime of the process fills them anew.
#pragma once

#include "shell/compat.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace shell {

class RuntimeHolder {
  public:
    RuntimeHolder(const RuntimeHolder&) = delete;
    RuntimeHolder& operator=(const RuntimeHolder&) = delete;

  protected:
    RuntimeHolder() noexcept;
    virtual ~RuntimeHolder() = default;

    // What `forget` does with each object it drops: the object is listed as belonging to a
    // finished runtime and never touched again. The runtime has freed it or abandoned it as it
    // finalised; listing it keeps a leak checker from reporting our reference as lost.
    static void retire(const void* object) noexcept;

  private:
    // Makes and stores the object(s) of this holder where they are still empty: true, or false
    // with an exception set. A holder that is already filled is left as it is.
    virtual bool fill() = 0;
    // Drops the object(s) without touching them, retiring each.
    virtual void forget() noexcept = 0;

    friend bool fill_runtime_holders(const char* module_name);
    friend void forget_runtime_holders() noexcept;

    RuntimeHolder* next_;
};

// A holder of one object, made by `make` (a new reference, or nullptr with an exception set).
class ObjectHolder final : public RuntimeHolder {
  public:
    explicit ObjectHolder(PyObject* (*make)()) noexcept : make_(make) {}

    // Borrowed; nullptr before the execution step made it.
    PyObject* get() const noexcept { return object_; }

  private:
    bool fill() override {
        if (object_ == nullptr) object_ = make_();
        return object_ != nullptr;
    }
    void forget() noexcept override {
        retire(object_);
        object_ = nullptr;
    }

    PyObject* (*make_)();
    PyObject* object_ = nullptr;
};

// Called by every execution step (and by the test-only probe's init). In the main interpreter it
// fills every holder that is still empty, and arranges once per runtime for them to be forgotten
// when the runtime finalises. In any other interpreter it only checks that the module may be
// used there: from 3.12 never (ImportError), before 3.12 once the main interpreter has filled
// the holders (ImportError until then). `module_name` names the module in those errors.
// Returns false with the exception set.
bool fill_runtime_holders(const char* module_name);

// Whether this interpreter may use the holders at all: true in the main interpreter and, before
// 3.12, in a subinterpreter; otherwise false with the ImportError of fill_runtime_holders.
bool runtime_holders_usable(const char* module_name);

namespace detail {
// The main interpreter of this runtime once its execution step has filled every holder; nullptr
// before that and after the runtime finalised.
extern PyInterpreterState* filled_by;
}  // namespace detail

// Whether the thread calling runs in `main`, the main interpreter. Interpreters are listed newest
// first and the main one is the oldest, so a list whose head is the main interpreter holds no
// other: then the caller's interpreter, listed as long as it runs, is the main one. That is one
// read of a global through the runtime; only with a subinterpreter alive does the test ask the
// interpreter of the thread, a thread-local lookup in the interpreter's shared library (from 3.12)
// that costs several times as much.
inline bool runs_in(PyInterpreterState* main) noexcept {
    return PyInterpreterState_Head() == main || PyInterpreterState_Get() == main;
}

// Whether the main interpreter's execution step has filled every holder in this runtime.
inline bool runtime_holders_filled() noexcept {
    return detail::filled_by != nullptr;
}

// Whether the holders are filled and this interpreter may use them (the main interpreter, or
// before 3.12 any): the common case of a call, answered without setting an error.
inline bool runtime_holders_ready() noexcept {
    PyInterpreterState* main = detail::filled_by;
    if (main == nullptr) return false;
    return compat::kSubinterpretersShareClassObjects || runs_in(main);
}

// Whether `object` is one that a finished runtime of this process held (a class object of an
// earlier runtime, say); compares addresses only, never touching the object.
bool retired_by_earlier_runtime(const void* object) noexcept;

// Forgets every holder; registered with Py_AtExit, so it runs after the runtime is finalised.
void forget_runtime_holders() noexcept;

}  // namespace shell

VANZEL_PLUGIN_SDK_END_NAMESPACE
