// A small native host: it links the module in, triggers operations, runs the example plugins
// (examples/plugins.py), and polls each stream to its end, showing what a host reads back; it
// prints what examples/host.py prints. Contexts are made and outcomes read through the host's
// API, so the host works with plain C++ records; Python is only where the plugins live.
//
// usage: native_host [FOLDER]
//
// FOLDER holds plugins.py (examples/). Without it: the folder named at compile time by
// -DPLUGIN_FOLDER="..." (the CMake project names examples/), else plugins.py or examples/plugins.py
// beside the executable (a program compiled at the repository's root finds examples/).
#include <vanzel_plugin_sdk/host.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <variant>

namespace sdk = vanzel_plugin_sdk;
using sdk::proto::plugin::ScoreReport;
using sdk::python::PyPollOutcome;

namespace {

// The host owns the weighting of the raw score terms that plugins report.
const std::map<std::string, double> kTermWeights = {
    {"fa_atr", 0.8}, {"fa_rep", 0.55}, {"hbond_sc", 1.1}};
constexpr double kBonusWeight = 1.0;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "native_host: %s failed\n", what);
    if (PyErr_Occurred() != nullptr) PyErr_Print();
    std::exit(1);
}

// The folder that holds the example plugins (see the usage above), or an empty path with a line
// on standard error that says where it looked.
std::filesystem::path plugin_folder(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::error_code error;
    const auto holds_plugins = [&error](const fs::path& folder) {
        return fs::is_regular_file(folder / "plugins.py", error);
    };
    if (argc > 2) {
        std::fprintf(stderr, "usage: native_host [FOLDER]  (FOLDER holds plugins.py)\n");
        return {};
    }
    if (argc == 2) {
        if (holds_plugins(argv[1])) return argv[1];
        std::fprintf(stderr, "native_host: no plugins.py in %s\n", argv[1]);
        return {};
    }
#ifdef PLUGIN_FOLDER
    if (holds_plugins(PLUGIN_FOLDER)) return PLUGIN_FOLDER;
#endif
    fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) program = fs::absolute(argv[0], error);
    const fs::path beside = program.parent_path();
    for (const fs::path& folder : {beside, beside / "examples"}) {
        if (holds_plugins(folder)) return folder;
    }
    std::fprintf(stderr,
                 "native_host: no plugins.py beside %s nor in its examples/: give the folder "
                 "that holds it (native_host path/to/examples)\n",
                 program.string().c_str());
    return {};
}

// An owned reference.
class Owned {
  public:
    Owned(PyObject* object, const char* what) : object_(object) {
        if (object_ == nullptr) fail(what);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { Py_XDECREF(object_); }
    PyObject* get() const { return object_; }

  private:
    PyObject* object_;
};

// Python's number formatting, for output that matches the Python host's: "%.Nf" rounds the
// exact binary value as Python's format does.
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A text's repr, as Python writes it (the host prints what the Python host prints).
std::string repr(const std::string& text) {
    Owned str(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())),
              "str");
    Owned shown(PyObject_Repr(str.get()), "repr");
    return PyUnicode_AsUTF8(shown.get());
}

// Python's sum() of floats: compensated from 3.12 on, plain before.
class Sum {
  public:
    void add(double x) {
#if PY_VERSION_HEX >= 0x030C0000
        const double t = total_ + x;
        compensation_ += std::fabs(total_) >= std::fabs(x) ? (total_ - t) + x : (x - t) + total_;
        total_ = t;
#else
        total_ += x;
#endif
    }
    double value() const {
        return compensation_ != 0.0 && std::isfinite(compensation_) ? total_ + compensation_
                                                                    : total_;
    }

  private:
    double total_ = 0.0;
    double compensation_ = 0.0;
};

double weighted_total(const ScoreReport& report) {
    Sum terms;
    for (std::size_t i = 0; i < report.term_names.size() && i < report.whole_pose_terms.size();
         ++i) {
        const auto weight = kTermWeights.find(report.term_names[i]);
        terms.add((weight != kTermWeights.end() ? weight->second : 0.0) *
                  report.whole_pose_terms[i]);
    }
    Sum bonuses;
    for (const auto& bonus : report.bonus_breakdown) bonuses.add(bonus.value);
    return terms.value() + kBonusWeight * bonuses.value();
}

std::string describe(const PyPollOutcome& outcome) {
    using namespace sdk::python;
    const std::string kind = sdk::python::kind_name(outcome);
    std::string text = kind + std::string(kind.size() < 10 ? 10 - kind.size() : 0, ' ');
    const auto part = [&text](const std::string& more) { text += ", " + more; };
    const ByteString* assembly = nullptr;
    const std::optional<ScoreReport>* score = nullptr;
    const RunningFields* running = std::get_if<Pending>(&outcome);
    if (running == nullptr) running = std::get_if<Checkpoint>(&outcome);
    const TerminalFields* terminal = std::get_if<Cancelled>(&outcome);
    if (terminal == nullptr) terminal = std::get_if<Final>(&outcome);
    if (running != nullptr) {
        if (running->progress) {
            const std::string percent = fixed(*running->progress * 100.0, 0) + "%";
            part("progress " + std::string(percent.size() < 4 ? 4 - percent.size() : 0, ' ') +
                 percent);
        }
        if (running->stage) part("stage " + repr(*running->stage));
        if (running->latest_assembly) assembly = &*running->latest_assembly;
        score = &running->score;
    }
    if (terminal != nullptr) assembly = &terminal->assembly, score = &terminal->score;
    if (assembly != nullptr) part("assembly " + std::to_string(assembly->size()) + " bytes");
    if (score != nullptr && *score) {
        const ScoreReport& report = **score;
        std::string raw;
        for (std::size_t i = 0; i < report.term_names.size() && i < report.whole_pose_terms.size();
             ++i) {
            if (i > 0) raw += ", ";
            raw += report.term_names[i] + "=" + fixed(report.whole_pose_terms[i], 3);
        }
        part("raw [" + raw + "] over " + std::to_string(report.per_residue_terms.size()) +
             " residues");
        part("weighted total " + fixed(weighted_total(report), 3));
    }
    if (const auto* error = std::get_if<Error>(&outcome)) {
        std::string details;
        for (const auto& [key, value] : error->details) {
            details += (details.empty() ? "" : ", ") + repr(key) + ": " + repr(value);
        }
        part(error->code + ": " + error->message + " {" + details + "}");
    }
    return text;
}

// What the orchestrator captures when the user triggers an operation.
sdk::protocol::DispatchContext trigger(bool focused) {
    sdk::protocol::DispatchContext context;
    if (focused) context.focused_entity_id = 1;
    context.selection = {{1, 41}, {1, 42}, {1, 43}};
    context.designable = {{1, 42}, {1, 43}, {2, 7}};
    return context;
}

// Polls the plugin's stream until it answers with a terminal outcome; returns its kind.
std::string run(PyObject* plugins, const char* name, sdk::protocol::DispatchContext context) {
    const std::string focused =
        context.focused_entity_id ? std::to_string(*context.focused_entity_id) : "None";
    std::printf("== %s (focused entity %s, %zu selected)\n", name, focused.c_str(),
                context.selection.size());
    Owned made(sdk::make_dispatch_context(std::move(context)), "make_dispatch_context");
    Owned plugin(PyObject_GetAttrString(plugins, name), name);
    Owned stream(PyObject_CallFunctionObjArgs(plugin.get(), made.get(), nullptr), name);
    Owned iterator(PyObject_GetIter(stream.get()), "iter");
    for (int poll = 1;; ++poll) {
        PyObject* next = PyIter_Next(iterator.get());
        if (next == nullptr) break;
        Owned held(next, "poll");
        const std::optional<PyPollOutcome> outcome = sdk::read_poll_outcome(held.get());
        if (!outcome) fail("read_poll_outcome");
        std::printf("  poll %d: %s\n", poll, describe(*outcome).c_str());
        if (!std::holds_alternative<sdk::python::Pending>(*outcome) &&
            !std::holds_alternative<sdk::python::Checkpoint>(*outcome)) {
            return sdk::python::kind_name(*outcome);
        }
    }
    if (PyErr_Occurred() != nullptr) fail(name);
    std::fprintf(stderr, "%s ended without a terminal outcome\n", name);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path plugins_folder = plugin_folder(argc, argv);
    if (plugins_folder.empty()) return 2;
    // The module linked into this program answers `import vanzel_plugin_sdk`.
    if (!sdk::register_builtin_module()) fail("register_builtin_module");
    Py_InitializeEx(0);
    {
        Owned folder(PyUnicode_DecodeFSDefault(plugins_folder.c_str()), "folder");
        if (PyList_Insert(PySys_GetObject("path"), 0, folder.get()) < 0) fail("sys.path");
        Owned plugins(PyImport_ImportModule("plugins"), "import plugins");
        const std::string final_kind = run(plugins.get(), "redesign", trigger(true));
        const std::string failed_kind = run(plugins.get(), "unsupported", trigger(false));
        std::printf("outcomes: %s, %s\n", final_kind.c_str(), failed_kind.c_str());
    }
    std::fflush(stdout);
    return Py_FinalizeEx() < 0 ? 1 : 0;
}
