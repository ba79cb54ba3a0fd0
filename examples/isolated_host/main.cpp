// A small native host that runs the example plugins (examples/plugins.py) in worker processes:
// it triggers operations, starts a stream of each plugin in a pool of local workers, and polls
// each stream to its end, showing what a host reads back; it prints what
// `examples/host.py --isolated` prints. It links the runner alone, not libpython: the workers are
// processes of a Python named at the start, and the outcomes arrive as plain C++ records. A
// plugin that crashes, hangs or eats memory there ends its stream with an error outcome; this
// program goes on.
//
// usage: isolated_host PYTHON [FOLDER]
//
// PYTHON is the interpreter that the workers run (a path, or a name looked up in PATH); it must
// have vanzel_plugin_sdk[runner] installed. FOLDER holds plugins.py (examples/). Without it: the
// folder named at compile time by -DPLUGIN_FOLDER="..." (the CMake project names examples/), else
// plugins.py or examples/plugins.py beside the executable (a program compiled at the
// repository's root finds examples/).
#include <vanzel_plugin_sdk/runner.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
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
constexpr double kPollTimeout = 60.0;  // seconds, as the Python host's polls

constexpr const char* kUsage =
    "usage: isolated_host PYTHON [FOLDER]  (PYTHON runs the workers and has "
    "vanzel_plugin_sdk[runner] installed; FOLDER holds plugins.py)\n";

// The folder that holds the example plugins (see the usage above), or an empty path with a line
// on standard error that says where it looked.
std::filesystem::path plugin_folder(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::error_code error;
    const auto holds_plugins = [&error](const fs::path& folder) {
        return fs::is_regular_file(folder / "plugins.py", error);
    };
    if (argc == 3) {
        if (holds_plugins(argv[2])) return argv[2];
        std::fprintf(stderr, "isolated_host: no plugins.py in %s\n", argv[2]);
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
                 "isolated_host: no plugins.py beside %s nor in its examples/: give the folder "
                 "that holds it (isolated_host PYTHON path/to/examples)\n",
                 program.string().c_str());
    return {};
}

// Python's number formatting, for output that matches the Python host's: "%.Nf" rounds the
// exact binary value as Python's format does.
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Whether Python's str.isprintable() holds for a code point beyond ASCII. Python reads its
// Unicode tables; without them, these are the code points it escapes that text is likely to
// hold: C1 controls, spaces other than ' ', line and paragraph separators, format characters,
// private use, non-characters and the planes that hold no character (4 to 13). Other code
// points unassigned in Python's tables, which it escapes too, are kept as written here.
bool printable(char32_t c) {
    if (c <= 0xA0 || c == 0xAD) return false;
    if ((c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x890 ||
        c == 0x891 || c == 0x8E2 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200F) ||
        (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000 ||
        c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0x110BD || c == 0x110CD ||
        (c >= 0x13430 && c <= 0x1343F) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
        (c >= 0x1D173 && c <= 0x1D17A) || c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F)) {
        return false;
    }
    if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;            // private use
    if (c >= 0x40000 && c < 0xE0000) return false;                             // planes 4-13: none
    if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return false;  // non-characters
    return true;
}

// The next code point of UTF-8 text at `at` (moved past it), or -1 for a byte that starts none
// (the runner hands over well-formed UTF-8 only; such a byte is shown escaped).
long next_code_point(const std::string& text, std::size_t& at) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    const int length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    long code = length == 1 ? lead : lead & (0x7F >> length);
    for (int i = 1; i < length && at + length <= text.size(); ++i) {
        code = (byte(at + i) & 0xC0) == 0x80 ? (code << 6) | (byte(at + i) & 0x3F) : -1;
        if (code < 0) break;
    }
    if (length == 0 || at + length > text.size() || code < 0) {
        ++at;
        return -1;
    }
    at += length;
    return code;
}

// A text's repr, as Python writes it (the host prints what the Python host prints): single
// quotes unless the text holds one and no double quote, backslash escapes for the quote, the
// backslash, tab, line feed and carriage return, hexadecimal ones for what is not printable.
std::string repr(const std::string& text) {
    const bool has_single = text.find('\'') != std::string::npos;
    const char quote = has_single && text.find('"') == std::string::npos ? '"' : '\'';
    std::string shown(1, quote);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t from = at;
        const long c = next_code_point(text, at);
        char escape[16];
        if (c == quote || c == '\\') {
            shown += '\\';
            shown += static_cast<char>(c);
        } else if (c == '\t' || c == '\n' || c == '\r') {
            shown += c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r";
        } else if (c < 0) {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[from]));
            shown += escape;
        } else if (c < ' ' || c == 0x7F || (c > 0x7F && !printable(static_cast<char32_t>(c)))) {
            const char* form = c <= 0xFF ? "\\x%02lx" : c <= 0xFFFF ? "\\u%04lx" : "\\U%08lx";
            std::snprintf(escape, sizeof escape, form, c);
            shown += escape;
        } else {
            shown.append(text, from, at - from);
        }
    }
    return shown + quote;
}

// Python's sum() of floats. This host has no interpreter to ask which one the Python host runs:
// it sums as Python 3.12 and later do (compensated); 3.9-3.11 add plainly, which differs in the
// last bits only, and the three decimals printed do not show it for these plugins.
class Sum {
  public:
    void add(double x) {
        const double t = total_ + x;
        compensation_ += std::fabs(total_) >= std::fabs(x) ? (total_ - t) + x : (x - t) + total_;
        total_ = t;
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
        // The details in the order they came in: the wire carries them as a map, by key.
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

// Polls the plugin's stream until it answers with a terminal outcome (a plugin that stops
// without one, raises or dies gives an `error` outcome: the stream always ends with one), then
// closes it; returns the last outcome's kind, or nothing when a poll could not be made (said on
// standard error).
std::optional<std::string> run(const char* name, sdk::runner::Stream& stream,
                               const sdk::protocol::DispatchContext& context) {
    const std::string focused =
        context.focused_entity_id ? std::to_string(*context.focused_entity_id) : "None";
    std::printf("== %s (focused entity %s, %zu selected)\n", name, focused.c_str(),
                context.selection.size());
    for (int poll = 1;; ++poll) {
        const sdk::runner::Result<PyPollOutcome> outcome = stream.poll(kPollTimeout);
        if (!outcome) {
            std::fprintf(stderr, "isolated_host: polling %s: %s\n", name,
                         outcome.failure().c_str());
            return std::nullopt;
        }
        std::printf("  poll %d: %s\n", poll, describe(outcome.value()).c_str());
        if (!std::holds_alternative<sdk::python::Pending>(outcome.value()) &&
            !std::holds_alternative<sdk::python::Checkpoint>(outcome.value())) {
            stream.close();
            return sdk::python::kind_name(outcome.value());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::filesystem::path plugins_folder = plugin_folder(argc, argv);
    if (plugins_folder.empty()) return 2;

    // Two workers of the named Python, each running one stream at a time, serving the plugins
    // by name from plugins.py; they die with this program whatever happens to it.
    sdk::runner::LocalWorkers workers;
    workers.python = argv[1];
    workers.plugins = {{"redesign", "plugins:redesign"}, {"unsupported", "plugins:unsupported"}};
    workers.paths = {plugins_folder.string()};
    workers.workers = 2;
    sdk::runner::Result<sdk::runner::Pool> pool = sdk::runner::Pool::spawn(workers);
    if (!pool) {
        std::fprintf(stderr, "isolated_host: the workers did not start: %s\n",
                     pool.failure().c_str());
        return 1;
    }

    // Both streams are started at once, each in a worker of its own, then polled in turn.
    const sdk::protocol::DispatchContext focused = trigger(true);
    const sdk::protocol::DispatchContext unfocused = trigger(false);
    sdk::runner::Result<sdk::runner::Stream> first = pool.value().start("redesign", focused);
    sdk::runner::Result<sdk::runner::Stream> second = pool.value().start("unsupported", unfocused);
    if (!first || !second) {
        std::fprintf(stderr, "isolated_host: a stream did not start: %s\n",
                     (first ? second : first).failure().c_str());
        return 1;
    }
    const std::optional<std::string> final_kind = run("redesign", first.value(), focused);
    const std::optional<std::string> failed_kind =
        final_kind ? run("unsupported", second.value(), unfocused) : std::nullopt;
    // Ends and reaps the workers (the pool's destructor would too).
    pool.value().close();
    if (!final_kind || !failed_kind) return 1;
    std::printf("outcomes: %s, %s\n", final_kind->c_str(), failed_kind->c_str());
    std::fflush(stdout);
    return 0;
}
