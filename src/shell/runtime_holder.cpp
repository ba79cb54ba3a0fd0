#include "shell/runtime_holder.hpp"

#include <algorithm>
#include <new>
#include <vector>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace shell {

namespace {

// The list of holders, built while the library's static objects are constructed (a zero pointer
// before any of them is); whether this runtime will forget them when it ends.
RuntimeHolder* first_holder = nullptr;
bool forgotten_at_exit = false;

// Objects of finished runtimes: a few dozen per runtime.
std::vector<const void*>* retired = nullptr;

bool in_main_interpreter() {
    return runs_in(PyInterpreterState_Main());
}

bool refuse(const char* module_name, const char* why) {
    PyErr_Format(PyExc_ImportError, "module %s %s", module_name, why);
    return false;
}

}  // namespace

PyInterpreterState* detail::filled_by = nullptr;

RuntimeHolder::RuntimeHolder() noexcept : next_(first_holder) {
    first_holder = this;
}

void RuntimeHolder::retire(const void* object) noexcept {
    if (object == nullptr) return;
    try {
        if (retired == nullptr) retired = new std::vector<const void*>();
        retired->push_back(object);
    } catch (const std::bad_alloc&) {
        // Only bookkeeping for leak checkers: the object is forgotten all the same.
    }
}

bool retired_by_earlier_runtime(const void* object) noexcept {
    return retired != nullptr &&
           std::find(retired->begin(), retired->end(), object) != retired->end();
}

bool runtime_holders_usable(const char* module_name) {
    if (in_main_interpreter()) return true;
    if constexpr (!compat::kSubinterpretersShareClassObjects) {
        return refuse(module_name, "does not support loading in subinterpreters");
    }
    return true;
}

bool fill_runtime_holders(const char* module_name) {
    if (!in_main_interpreter()) {
        if (!runtime_holders_usable(module_name)) return false;
        if (!runtime_holders_filled()) {
            return refuse(module_name,
                          "must be imported by the main interpreter before a subinterpreter can "
                          "load it");
        }
        return true;
    }
    if (!forgotten_at_exit) {
        // Runs after the runtime is finalised, when none of its objects may be touched.
        if (Py_AtExit(&forget_runtime_holders) != 0) {
            return refuse(module_name,
                          "cannot be loaded: the runtime has no room left for its exit function");
        }
        forgotten_at_exit = true;
    }
    if (runtime_holders_filled()) return true;
    for (RuntimeHolder* holder = first_holder; holder != nullptr; holder = holder->next_) {
        if (!holder->fill()) return false;
    }
    detail::filled_by = PyInterpreterState_Main();
    return true;
}

void forget_runtime_holders() noexcept {
    for (RuntimeHolder* holder = first_holder; holder != nullptr; holder = holder->next_) {
        holder->forget();
    }
    forgotten_at_exit = false;
    detail::filled_by = nullptr;
}

}  // namespace shell

VANZEL_PLUGIN_SDK_END_NAMESPACE
