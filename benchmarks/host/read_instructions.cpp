// Instructions per read of the host's API, for callgrind: reads one bare `pending` outcome COUNT
// times, borrowed or copied, and does nothing else that grows with COUNT. Run it twice under
// callgrind with two counts; the difference of the totals over the difference of the counts is
// what one read costs, with the runtime's start and end taken out:
//   valgrind --tool=callgrind --callgrind-out-file=/dev/null read_instructions borrow 100000
// usage: read_instructions borrow|copy|copy-plain COUNT
#include <vanzel_plugin_sdk/host.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sdk = vanzel_plugin_sdk;

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const long count = std::atol(argv[2]);
    if (!sdk::register_builtin_module()) return 2;
    Py_InitializeEx(0);
    PyObject* outcome = PyRun_String("__import__('vanzel_plugin_sdk').PollOutcome.pending()",
                                     Py_eval_input, PyEval_GetBuiltins(), nullptr);
    if (outcome == nullptr) return 1;
    long seen = 0;
    if (std::strcmp(argv[1], "borrow") == 0) {
        for (long i = 0; i < count; ++i) {
            if (!sdk::borrow_poll_outcome(outcome, [&seen](const auto& o) { seen += o.index(); })) {
                return 1;
            }
        }
    } else if (std::strcmp(argv[1], "copy") == 0) {
        for (long i = 0; i < count; ++i) {
            const auto copy = sdk::read_poll_outcome(outcome);
            if (!copy) return 1;
            seen += static_cast<long>(copy->index());
        }
    } else if (std::strcmp(argv[1], "copy-plain") == 0) {
        const sdk::python::PyPollOutcome record = *sdk::read_poll_outcome(outcome);
        for (long i = 0; i < count; ++i) {
            const sdk::python::PyPollOutcome* volatile source = &record;
            const sdk::python::PyPollOutcome copy = *source;
            seen += static_cast<long>(copy.index());
        }
    } else {
        return 2;
    }
    Py_DECREF(outcome);
    std::printf("%ld\n", seen);
    return Py_FinalizeEx() < 0 ? 3 : 0;
}
