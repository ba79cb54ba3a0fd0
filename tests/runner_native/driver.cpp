// The native runner's test driver, for tests/runner_native/test_native_runner.py: a host that
// links the runner (vanzel_plugin_sdk::runner) and no libpython, and runs plugin streams in
// worker processes as a command says. It prints what it sees as JSON objects, one a line (each
// with "what" saying what it is), for the tests to parse; a poll that fails prints
// {"failure": message} where its outcome would be.
//
// usage: driver COMMAND [options]
//   streams    streams to their end, params and updates, cancel, output lines, the queue
//   contain    workers that die (abort, a SIGKILL from the test, the memory cap), a missed poll
//              deadline, an ignored cancel: each ends its stream only, and the pool goes on
//   threads    threads polling different streams, and two threads polling one stream
//   hostkill   a pool mid-poll that prints its workers and waits to be killed
//   spawn      a pool of local workers (a failure printed), then one stream
//   connect    a pool of remote workers (a failure printed), then streams; the last one is
//              polled after the test has stopped the worker
// options:
//   --python EXE  --plugin NAME=MODULE:ATTR  --path DIR  --env NAME=VALUE (the workers' own
//   environment: the driver's with these set)  --memory-headroom BYTES (contain: cap the
//   workers at what a worker maps after one stream plus these bytes)  --cancel-grace S
//   --start-timeout S  --address HOST:PORT  --insecure  --ca FILE  --cert FILE  --key FILE
// In `contain` and `connect` the driver prints {"what": "await", ...} and reads a line from its
// standard input before it goes on (the test kills a worker in between).
#include <vanzel_plugin_sdk/runner.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// Declared here so that local_workers can walk the driver's own environment when it builds the
// workers' environment for --env.
extern char** environ;

namespace {

namespace sdk = vanzel_plugin_sdk;
namespace runner = sdk::runner;
using sdk::protocol::DispatchContext;
using sdk::protocol::ResidueRef;
using sdk::python::PyPollOutcome;

// ---- JSON lines ---------------------------------------------------------------------------------

std::mutex print_mutex;

// Every JSON line goes out through here. The mutex keeps lines written from several threads (the
// threads command, the output callback) from interleaving. The flush after each line lets the test
// read an object as soon as it is printed, even while the driver blocks on standard input or waits
// to be killed.
void print_line(const std::string& line) {
    std::lock_guard<std::mutex> lock(print_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void quote(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        // The byte is compared as unsigned so that UTF-8 lead and continuation bytes (0x80 and
        // above), which are negative as a signed char, are not taken for control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

// %.17g prints enough significant digits to round-trip any double, so floats widened to double
// read back exactly. For example, 0.1f prints as 0.10000000149011612.
std::string number(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Bytes are printed as a quoted lowercase hex string, two digits a byte, high nibble first. {0x0a,
// 0xff} gives "0aff", and an empty vector gives "".
std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::uint8_t byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out + "\"";
}

// Joins the results of format with commas inside brackets. format must return text that is already
// JSON, such as text() for strings or number() for floats.
template <class T, class Format>
std::string array(const std::vector<T>& items, Format format) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ',';
        out += format(items[i]);
    }
    return out + "]";
}

std::string text(std::string_view value) {
    std::string out;
    quote(out, value);
    return out;
}

// Builds one JSON object from pairs appended in call order. first_ decides whether a pair opens
// the object with '{' or follows a comma. Keys are quoted here, but a value passed to raw must
// already be JSON. Keys are not checked for duplicates, so both copies are kept.
class Json {
  public:
    Json& raw(std::string_view key, const std::string& value) {
        text_ += first_ ? "{" : ",";
        first_ = false;
        quote(text_, key);
        text_ += ':';
        text_ += value;
        return *this;
    }
    Json& str(std::string_view key, std::string_view value) { return raw(key, text(value)); }
    Json& integer(std::string_view key, long long value) { return raw(key, std::to_string(value)); }
    Json& boolean(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }
    template <class T>
    Json& maybe(std::string_view key, const std::optional<T>& value) {
        return raw(key, value ? std::to_string(*value) : "null");
    }
    // An object with no pairs still comes out as {}. done leaves text_ unchanged, so it can be
    // called more than once.
    std::string done() const { return first_ ? "{}" : text_ + "}"; }
    void print() const { print_line(done()); }

  private:
    std::string text_;
    bool first_ = true;
};

// Mirrors a ScoreReport as an object. Each per-residue row becomes an object whose residue is
// [entity_id, residue_index] or null. Each bonus contribution becomes a [kind, value] pair. A
// missing report gives null.
std::string score_json(const std::optional<sdk::proto::plugin::ScoreReport>& score) {
    if (!score) return "null";
    auto floats = [](const std::vector<float>& values) {
        return array(values, [](float v) { return number(v); });
    };
    return Json()
        .raw("term_names", array(score->term_names, [](const std::string& s) { return text(s); }))
        .raw("whole_pose_terms", floats(score->whole_pose_terms))
        .raw("per_residue_terms",
             array(score->per_residue_terms,
                   [&](const sdk::proto::plugin::ResidueTermScores& row) {
                       std::string residue = "null";
                       if (row.residue) {
                           residue = "[" + std::to_string(row.residue->entity_id) + "," +
                                     std::to_string(row.residue->residue_index) + "]";
                       }
                       return Json().raw("residue", residue).raw("terms", floats(row.terms)).done();
                   }))
        .raw("bonus_breakdown", array(score->bonus_breakdown,
                                      [](const sdk::proto::plugin::BonusContribution& bonus) {
                                          return "[" + text(bonus.kind) + "," +
                                                 number(bonus.value) + "]";
                                      }))
        .done();
}

// Every outcome carries its kind. Pending and Checkpoint add the running fields, each of which may
// be null. Cancelled and Final add the assembly in hex and the score. Error adds code, message and
// a details object of string pairs. Exactly one get_if matches, because the outcome holds one
// alternative.
std::string outcome_json(const PyPollOutcome& outcome) {
    Json json;
    json.str("kind", sdk::python::kind_name(outcome));
    auto running = [&](const sdk::python::RunningFields& fields) {
        json.raw("assembly", fields.latest_assembly ? hex(*fields.latest_assembly) : "null")
            .raw("progress", fields.progress ? number(*fields.progress) : "null")
            .raw("stage", fields.stage ? text(*fields.stage) : "null")
            .raw("score", score_json(fields.score));
    };
    auto terminal = [&](const sdk::python::TerminalFields& fields) {
        json.raw("assembly", hex(fields.assembly)).raw("score", score_json(fields.score));
    };
    if (const auto* pending = std::get_if<sdk::python::Pending>(&outcome)) running(*pending);
    if (const auto* checkpoint = std::get_if<sdk::python::Checkpoint>(&outcome)) {
        running(*checkpoint);
    }
    if (const auto* cancelled = std::get_if<sdk::python::Cancelled>(&outcome)) terminal(*cancelled);
    if (const auto* final = std::get_if<sdk::python::Final>(&outcome)) terminal(*final);
    if (const auto* error = std::get_if<sdk::python::Error>(&outcome)) {
        Json details;
        for (const auto& [key, value] : error->details) details.str(key, value);
        json.str("code", error->code).str("message", error->message).raw("details", details.done());
    }
    return json.done();
}

// A failed poll becomes {"failure": message} where the outcome object would be, as the header
// describes.
std::string result_json(const runner::Result<PyPollOutcome>& result) {
    return result ? outcome_json(result.value()) : Json().str("failure", result.failure()).done();
}

bool terminal(const runner::Result<PyPollOutcome>& result) {
    // A failed poll counts as an end too, so loops that poll until terminal also stop on failures.
    // Indices 0 and 1 are the running kinds, pending and checkpoint.
    return !result || result.value().index() >= 2;  // cancelled, final, error
}

std::string kind_of(const runner::Result<PyPollOutcome>& result) {
    // Calling a failure "failure" lets the callers keep failures in the same lists of kinds as
    // outcomes.
    return result ? sdk::python::kind_name(result.value()) : "failure";
}

// Only running outcomes carry a stage. Failures and terminal outcomes give nullopt, which the
// shared-stream threads replace with the kind.
std::optional<std::string> stage_of(const runner::Result<PyPollOutcome>& result) {
    if (!result) return std::nullopt;
    if (const auto* pending = std::get_if<sdk::python::Pending>(&result.value())) {
        return pending->stage;
    }
    if (const auto* checkpoint = std::get_if<sdk::python::Checkpoint>(&result.value())) {
        return checkpoint->stage;
    }
    return std::nullopt;
}

std::string pids_json(const std::vector<long>& pids) {
    return array(pids, [](long pid) { return std::to_string(pid); });
}

std::string names_json(const std::vector<std::string>& names) {
    return array(names, [](const std::string& name) { return text(name); });
}

// ---- options --------------------------------------------------------------------------------

struct Options {
    std::string command;
    std::string python;
    std::vector<std::pair<std::string, std::string>> plugins;
    std::vector<std::string> paths;
    std::vector<std::string> env;
    // When this is unset, no memory cap is set and contain skips its memory case.
    std::optional<std::uint64_t> memory_headroom;
    // Both are in seconds. These defaults hold when --cancel-grace and --start-timeout are absent.
    double cancel_grace = 5.0;
    double start_timeout = 60.0;
    std::vector<std::string> addresses;
    bool insecure = false;
    // These hold PEM contents, not paths: parse reads each file at once through read_file.
    std::string ca, cert, key;
};

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns false, which main turns into the usage message and exit code 2, in four cases: the
// command is missing, a flag other than --insecure lacks a value, --plugin lacks '=', or a flag is
// unknown. --plugin, --path, --env and --address may repeat and accumulate in order. The other
// flags overwrite.
bool parse(int argc, char** argv, Options& options) {
    if (argc < 2) return false;
    options.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--insecure") {
            options.insecure = true;
            continue;
        }
        // Every flag but --insecure takes the next argument as its value. A trailing flag without
        // one fails the parse.
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (flag == "--python") {
            options.python = value;
        } else if (flag == "--plugin") {
            const auto equals = value.find('=');
            if (equals == std::string::npos) return false;
            // Splits at the first '=', so "scored=mod:Cls" gives ("scored", "mod:Cls"), and the
            // text after it may itself contain '='.
            options.plugins.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        } else if (flag == "--path") {
            options.paths.push_back(value);
        } else if (flag == "--env") {
            options.env.push_back(value);
        } else if (flag == "--memory-headroom") {
            options.memory_headroom = std::stoull(value);
        } else if (flag == "--cancel-grace") {
            options.cancel_grace = std::stod(value);
        } else if (flag == "--start-timeout") {
            options.start_timeout = std::stod(value);
        } else if (flag == "--address") {
            options.addresses.push_back(value);
        } else if (flag == "--ca") {
            options.ca = read_file(value);
        } else if (flag == "--cert") {
            options.cert = read_file(value);
        } else if (flag == "--key") {
            options.key = read_file(value);
        } else {
            return false;
        }
    }
    return true;
}

constexpr double kWait = 60.0;  // seconds any one wait may take at most (a busy 2-core machine)

// Builds the settings for a pool of workers times streams_per_worker slots. With --env, entries of
// the driver's environment whose name matches any given NAME=VALUE are dropped and the given ones
// appended. For example, the driver's PATH plus --env PATH=/x leaves only PATH=/x. Without --env,
// local.environment is not touched.
runner::LocalWorkers local_workers(const Options& options, unsigned workers,
                                   unsigned streams_per_worker) {
    runner::LocalWorkers local;
    local.python = options.python;
    local.plugins = options.plugins;
    local.paths = options.paths;
    if (!options.env.empty()) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string variable = *entry;
            // The name is the text up to the first '='. An entry without '=' takes its whole text
            // as its name.
            const std::string name = variable.substr(0, variable.find('='));
            bool replaced = false;
            for (const auto& given : options.env) {
                replaced = replaced || given.substr(0, given.find('=')) == name;
            }
            if (!replaced) environment.push_back(variable);
        }
        environment.insert(environment.end(), options.env.begin(), options.env.end());
        local.environment = std::move(environment);
    }
    local.workers = workers;
    local.streams_per_worker = streams_per_worker;
    // Each poll is bounded by kWait. Start and cancel timing come from the options.
    local.timing.poll_timeout = kWait;
    local.timing.start_timeout = options.start_timeout;
    local.timing.cancel_grace = options.cancel_grace;
    return local;
}

// ---- what the commands share ------------------------------------------------------------------

// The contexts that the tests give the Python runner too.
DispatchContext focused_context() {
    // Focuses entity 7, selects three residues across entities 1 and 2, and marks one of them
    // designable. The session context below sets no focus or selection.
    DispatchContext context;
    context.focused_entity_id = 7;
    context.selection = {ResidueRef{1, 41}, ResidueRef{1, 42}, ResidueRef{2, 3}};
    context.designable = {ResidueRef{1, 42}};
    return context;
}

DispatchContext session_context() {
    DispatchContext context;
    // 4294967295 is the largest 32-bit unsigned value, so the top of the residue-index range goes
    // through the worker.
    context.designable = {ResidueRef{3, 4294967295u}};
    return context;
}

// The key and the value are non-ASCII UTF-8 written as escapes. The value is split into two
// literals so that the hex escape does not swallow the letter a that follows, which is itself a
// hex digit.
const runner::Params kScoredParams = {{"alpha", "1"},
                                      {"\xc3\xbcml\xc3\xa4ut",
                                       "\xc3\xa7"
                                       "a va"}};

// Each outcome is printed with the step that produced it, so the test can group lines by case.
void print_outcome(const std::string& step, const runner::Result<PyPollOutcome>& result) {
    Json().str("what", "outcome").str("step", step).raw("outcome", result_json(result)).print();
}

// Polls to the stream's end (or a failure), printing each outcome; at most `limit` polls.
std::string drain(runner::Stream& stream, const std::string& step,
                  std::optional<double> timeout = {}, int limit = 50) {
    // Gives "none" when limit is zero. When limit polls pass without an end, it gives the kind of
    // the last poll.
    std::string kind = "none";
    for (int i = 0; i < limit; ++i) {
        auto result = stream.poll(timeout);
        print_outcome(step, result);
        kind = kind_of(result);
        if (terminal(result)) break;
    }
    return kind;
}

// After a stream's end: what it says of itself, and what a further poll gives.
void print_after(const std::string& step, runner::Stream& stream) {
    // ended is read before the extra poll, so it reports the stream's state at its end and not
    // after one more poll. The extra poll is bounded by 5 seconds.
    const bool ended = stream.ended();
    auto again = stream.poll(5.0);
    Json()
        .str("what", "after")
        .str("step", step)
        .boolean("ended", ended)
        .str("plugin", stream.plugin())
        .maybe("worker_pid", stream.worker_pid())
        .maybe("stream_id", stream.stream_id())
        .raw("poll", result_json(again))
        .print();
}

bool exists(long pid) {
    // Signal 0 sends nothing and only checks the pid. Any error other than ESRCH, such as EPERM,
    // still means the process exists. A process that has died but is not yet reaped also counts as
    // existing.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

template <class Condition>
bool wait_for(Condition condition, double seconds = kWait) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Prints the step and pid, then blocks until the test writes a line or closes standard input, so
// that the test can act at a known point. connect passes 0 as the pid.
void await_test(const std::string& step, long pid) {
    Json().str("what", "await").str("step", step).integer("pid", pid).print();
    std::string line;
    std::getline(std::cin, line);
}

void sleep_seconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// On failure this prints a spawn line and gives nullopt, and the caller returns. On success it
// first prints the pool's plugins and worker pids, which the tests use to find the processes to
// watch.
std::optional<runner::Pool> spawned(const runner::LocalWorkers& local) {
    auto pool = runner::Pool::spawn(local);
    if (!pool) {
        Json().str("what", "spawn").str("failure", pool.failure()).print();
        return std::nullopt;
    }
    Json()
        .str("what", "pool")
        .raw("plugins", names_json(pool.value().plugins()))
        .raw("workers", pids_json(pool.value().worker_pids()))
        .print();
    return std::move(pool).value();
}

// A failed start prints a start line with its step and gives nullopt, so each case's if skips its
// polls instead of ending the command.
std::optional<runner::Stream> started(runner::Pool& pool, const std::string& step,
                                      std::string_view plugin, const DispatchContext& context,
                                      const runner::Params& params = {}) {
    auto stream = pool.start(plugin, context, params);
    if (!stream) {
        Json().str("what", "start").str("step", step).str("failure", stream.failure()).print();
        return std::nullopt;
    }
    return std::move(stream).value();
}

// ---- streams ----------------------------------------------------------------------------------

int streams(const Options& options) {
    // Two workers with two streams each make the four slots that the queue case below fills.
    auto local = local_workers(options, 2, 2);
    std::atomic<int> printed{0};
    // Counts the printing plugin's lines for the wait_for below. The atomic keeps that read well
    // defined if the callback runs on another thread.
    local.output = [&printed](const runner::OutputLine& line) {
        if (line.plugin == "printing") ++printed;
        Json()
            .str("what", "output")
            .integer("worker_pid", line.worker_pid)
            .str("plugin", line.plugin)
            .maybe("stream", line.stream)
            .str("text", line.text)
            .print();
    };
    auto pool = spawned(local);
    if (!pool) return 1;

    // The scored plugin runs twice: once with the focused context and the UTF-8 params, once with
    // the session context and no params.
    const struct {
        const char* step;
        DispatchContext context;
        runner::Params params;
    } scored[] = {{"scored-focused", focused_context(), kScoredParams},
                  {"scored-session", session_context(), {}}};
    for (const auto& run : scored) {
        if (auto stream = started(*pool, run.step, "scored", run.context, run.params)) {
            drain(*stream, run.step);
            print_after(run.step, *stream);
        }
    }

    if (auto stream = started(*pool, "raising", "raising", focused_context())) {
        drain(*stream, "raising");
    }

    // Params at the start, replaced before the first poll and between polls (the last wins; a
    // refused update changes nothing).
    if (auto stream = started(*pool, "echo", "echo", focused_context(), {{"a", "1"}})) {
        (void)stream->update({{"z", "0"}});
        print_outcome("echo", stream->poll());
        (void)stream->update({{"b", "2"}});
        (void)stream->update({{"c", "3"}});
        // 0xff 0xfe is not valid UTF-8. This update's result is printed, not discarded, so the
        // test sees ok and the failure text.
        auto refused = stream->update({{"bad", "\xff\xfe"}});
        Json()
            .str("what", "update")
            .str("step", "echo")
            .boolean("ok", refused.ok())
            .str("failure", refused.failure())
            .print();
        print_outcome("echo", stream->poll());
        (void)stream->update({{"stop", ""}});
        print_outcome("echo", stream->poll());
    }

    if (auto stream = started(*pool, "cancel", "cancel_aware", focused_context())) {
        print_outcome("cancel", stream->poll());
        // cancel is called twice in a row. The drain then allows at most five polls for the stream
        // to end.
        stream->cancel();
        stream->cancel();
        drain(*stream, "cancel", {}, 5);
    }

    if (auto stream = started(*pool, "printing", "printing", focused_context(), {{"text", "hi"}})) {
        drain(*stream, "printing");
        print_after("printing", *stream);
        // The printing plugin's lines may come after its stream ends, so the driver waits up to
        // kWait for at least four instead of counting at once.
        const bool all = wait_for([&] { return printed.load() >= 4; });
        Json().str("what", "printed").boolean("all", all).print();
    }

    // The name is not among the pool's plugins. Only the failure text is printed.
    auto unknown = pool->start("no_such_plugin", focused_context());
    Json().str("what", "start").str("step", "unknown").str("failure", unknown.failure()).print();

    // The queue: four streams hold the four slots; a fifth waits ("queued") until one of them
    // is closed, and a sixth, cancelled while it waits, ends without a slot.
    std::vector<runner::Stream> holders;
    for (int i = 0; i < 4; ++i) {
        if (auto stream = started(*pool, "holder", "counting", focused_context())) {
            print_outcome("holder", stream->poll());
            holders.push_back(std::move(*stream));
        }
    }
    auto waiting = started(*pool, "queued", "counting", focused_context());
    auto dropped = started(*pool, "dropped", "counting", focused_context());
    if (waiting && dropped && holders.size() == 4) {
        // The queued stream gets a 0.3-second poll, and its worker_pid is printed so the test can
        // see whether it has a worker yet.
        print_outcome("queued", waiting->poll(0.3));
        Json().str("what", "queued").maybe("worker_pid", waiting->worker_pid()).print();
        dropped->cancel();
        print_outcome("dropped", dropped->poll(0.3));
        // close is called twice, as cancel is above. The closed stream is then polled, and the
        // waiting stream, which can now take the freed slot, is drained.
        holders[0].close();
        holders[0].close();
        print_outcome("closed", holders[0].poll(1.0));
        drain(*waiting, "dequeued");
    }
    // Destroys the remaining holders before the pool is closed.
    holders.clear();

    // The pids are taken before close so that each can be checked afterwards with exists. A start
    // after close is expected to fail, and its failure text is printed.
    const auto pids = pool->worker_pids();
    pool->close();
    std::vector<long> left;
    for (long pid : pids) {
        if (exists(pid)) left.push_back(pid);
    }
    auto late = pool->start("counting", focused_context());
    Json()
        .str("what", "closed")
        .raw("workers", pids_json(pids))
        .raw("left", pids_json(left))
        .boolean("closed", pool->closed())
        .str("start", late.failure())
        .print();
    return 0;
}

// ---- contain ----------------------------------------------------------------------------------

// Bytes of address space that a worker maps once it has run a stream (its threads' stacks and
// arenas), read from /proc.
std::optional<std::uint64_t> worker_size(const Options& options) {
    // A one-worker pool is spawned only to measure and is dropped on return. The stream must be
    // started and polled once, so the worker has run a stream before its size is read.
    auto pool = runner::Pool::spawn(local_workers(options, 1, 1));
    if (!pool) {
        Json().str("what", "measure").str("failure", pool.failure()).print();
        return std::nullopt;
    }
    auto stream = pool.value().start("counting", focused_context());
    // Any failed step gives nullopt without a printed line, and contain then exits with 1.
    if (!stream || !stream.value().poll() || !stream.value().worker_pid()) return std::nullopt;
    std::ifstream status("/proc/" + std::to_string(*stream.value().worker_pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
        // VmSize is in kB. A line of "VmSize:   204800 kB" gives 204800 * 1024 = 209715200 bytes:
        // stoull skips the leading spaces and stops at " kB".
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    return std::nullopt;
}

int contain(const Options& options) {
    // Two workers with one stream each, so a victim and its bystander run on different workers.
    // The placed line shows which.
    auto local = local_workers(options, 2, 1);
    if (options.memory_headroom) {
        const auto size = worker_size(options);
        if (!size) return 1;
        // The cap is the measured size plus the headroom. A measured 300 MiB plus 64 MiB of
        // headroom caps each worker at 364 MiB.
        local.memory_limit = *size + *options.memory_headroom;
    }
    auto pool = spawned(local);
    if (!pool) return 1;
    Json().str("what", "cap").maybe("memory_limit", local.memory_limit).print();

    // Each case pairs a victim plugin with a counting bystander. The hog's max_bytes of 4ull << 30
    // is 4 GiB.
    const struct {
        const char* step;
        const char* plugin;
        runner::Params params;
    } cases[] = {
        {"abort", "aborting", {}},
        {"kill", "sleeping", {{"seconds", "0.05"}}},
        {"memory", "hog", {{"max_bytes", std::to_string(4ull << 30)}}},
        {"deadline", "sleeping", {{"seconds", "60"}}},
        {"cancel-ignored", "cancel_ignoring", {}},
    };
    for (const auto& run : cases) {
        const std::string step = run.step;
        // The memory case runs only when a cap was set.
        if (step == "memory" && !local.memory_limit) continue;
        auto victim = started(*pool, step, run.plugin, focused_context(), run.params);
        auto bystander = started(*pool, step + "-bystander", "counting", focused_context());
        if (!victim || !bystander) continue;
        print_outcome(step, victim->poll());
        print_outcome(step + "-bystander", bystander->poll());
        // value_or(0) makes a missing pid print as 0.
        const long pid = victim->worker_pid().value_or(0);
        Json()
            .str("what", "placed")
            .str("step", step)
            .integer("victim", pid)
            .integer("bystander", bystander->worker_pid().value_or(0))
            .print();
        // Only for kill does the driver wait here, while the test sends SIGKILL to the victim's
        // worker.
        if (step == "kill") await_test(step, pid);
        if (step == "deadline") {
            // The 1-second timeout is far below the 60 seconds the victim sleeps, so this poll
            // misses its deadline.
            print_outcome(step, victim->poll(1.0));
        } else if (step == "cancel-ignored") {
            victim->cancel();
            sleep_seconds(3 * options.cancel_grace);  // past the grace (told at once)
            drain(*victim, step, {}, 10);
        } else {
            print_outcome(step, victim->poll());
        }
        print_after(step, *victim);
        drain(*bystander, step + "-bystander");
        // Only the ignored cancel is expected to keep its worker. In every other case, the
        // victim's pid must vanish and two workers must remain, neither of them that pid. For
        // cancel-ignored, replaced only checks that two workers remain.
        const bool dies = step != "cancel-ignored";
        const bool reaped = dies && wait_for([&] { return !exists(pid); });
        const bool replaced = wait_for([&] {
            const auto pids = pool->worker_pids();
            return pids.size() == 2 && (!dies || (pids[0] != pid && pids[1] != pid));
        });
        Json()
            .str("what", "replaced")
            .str("step", step)
            .boolean("reaped", reaped)
            .boolean("replaced", replaced)
            .raw("workers", pids_json(pool->worker_pids()))
            .print();
        // Closing both frees one slot on each worker, so the two next streams go one to each
        // worker, the replacement included.
        victim->close();
        bystander->close();
        // Two streams, one on each worker (the replacement among them), each to its end.
        std::vector<runner::Stream> next;
        std::vector<long> placed;
        for (const char* name : {"-next0", "-next1"}) {
            if (auto stream = started(*pool, step + name, "counting", focused_context())) {
                print_outcome(step + name, stream->poll());
                placed.push_back(stream->worker_pid().value_or(0));
                next.push_back(std::move(*stream));
            }
        }
        // Both streams are started and polled once before either is drained, so each holds its
        // slot while the other is placed.
        for (std::size_t i = 0; i < next.size(); ++i) {
            drain(next[i], step + "-next" + std::to_string(i));
        }
        Json().str("what", "next").str("step", step).raw("workers", pids_json(placed)).print();
    }
    return 0;
}

// ---- threads ----------------------------------------------------------------------------------

// Lets threads go on together, once all have arrived.
class Gate {
  public:
    // A one-shot barrier. left_ counts arrivals down; the last arrival wakes the rest, and left_
    // is never reset. It must be built with exactly the number of threads that arrive, or the
    // extra or missing ones leave the others waiting.
    explicit Gate(int count) : left_(count) {}
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--left_ == 0) {
            open_.notify_all();
            return;
        }
        open_.wait(lock, [this] { return left_ == 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable open_;
    int left_;
};

int threads(const Options& options) {
    // Two workers with three streams each give six slots: three driver streams plus the shared,
    // echo and cancelled streams.
    auto pool = spawned(local_workers(options, 2, 3));
    if (!pool) return 1;
    constexpr int kDrivers = 3, kSharers = 2, kSharedPolls = 15;
    auto shared = started(*pool, "shared", "wandering", focused_context());
    auto echoed = started(*pool, "updated", "echo", focused_context());
    auto cancelled = started(*pool, "cancelled", "cancel_aware", focused_context());
    if (!shared || !echoed || !cancelled) return 1;

    // Each slot of these vectors, like each variable below, is written by one thread only and read
    // after the joins, so they need no lock.
    std::vector<std::vector<std::string>> driven(kDrivers), stages(kSharers);
    std::vector<std::string> updated;  // the stages that the echo stream showed, each once
    std::string echo_end = "null";
    int echo_polls = 0;
    std::vector<std::string> cancel_kinds;
    int cancel_told = -1;  // the first poll of the cancelled stream to begin after cancel()
    // first_polled lets the canceller wait until the cancel poller has made a poll.
    // cancel_returned tells the poller that cancel() has returned, so that cancel_told records the
    // first poll begun after it.
    std::atomic<bool> first_polled{false}, cancel_returned{false};
    // One count for each thread made below: 3 drivers, 2 sharers, the echo poller, the updater,
    // the cancel poller and the canceller, 9 in all. All of them start together.
    Gate gate(kDrivers + kSharers + 4);
    std::vector<std::thread> threads;
    for (int i = 0; i < kDrivers; ++i) {
        threads.emplace_back([&, i] {
            gate.arrive_and_wait();
            auto stream = pool->start("counting", focused_context());
            if (!stream) {
                driven[i].push_back("failure: " + stream.failure());
                return;
            }
            for (int poll = 0; poll < 5; ++poll) {
                auto result = stream.value().poll();
                driven[i].push_back(kind_of(result));
                if (terminal(result)) break;
            }
        });
    }
    for (int i = 0; i < kSharers; ++i) {
        threads.emplace_back([&, i] {
            gate.arrive_and_wait();
            for (int poll = 0; poll < kSharedPolls; ++poll) {
                auto result = shared->poll();
                // A poll with no stage, such as a terminal outcome or a failure, records its kind
                // instead.
                stages[i].push_back(stage_of(result).value_or(kind_of(result)));
            }
        });
    }
    // One thread polls a stream whose params another thread replaces meanwhile; one polls a
    // stream that another thread cancels once it has started.
    threads.emplace_back([&] {
        gate.arrive_and_wait();
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kWait);
        while (std::chrono::steady_clock::now() < end) {
            auto result = echoed->poll();
            ++echo_polls;
            const auto stage = stage_of(result);
            // Only changes of stage are kept, so many polls that see the same params add one
            // entry.
            if (stage && (updated.empty() || updated.back() != *stage)) updated.push_back(*stage);
            if (terminal(result)) {
                echo_end = result_json(result);
                break;
            }
        }
    });
    threads.emplace_back([&] {
        gate.arrive_and_wait();
        // Twenty updates 5 ms apart, then the stop update that ends the echo stream.
        for (int i = 0; i < 20; ++i) {
            (void)echoed->update({{"n", std::to_string(i)}});
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        (void)echoed->update({{"stop", "yes"}});
    });
    threads.emplace_back([&] {
        gate.arrive_and_wait();
        // Until the stream ends, not a number of polls: under ThreadSanitizer on a busy machine
        // the cancelling thread may first run after any number of quick pending polls.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kWait);
        for (int poll = 0; std::chrono::steady_clock::now() < end; ++poll) {
            // Set on the first poll that begins after cancel returned. It stays -1 if the stream
            // ended before that.
            if (cancel_told < 0 && cancel_returned) cancel_told = poll;
            auto result = cancelled->poll();
            cancel_kinds.push_back(kind_of(result));
            first_polled = true;
            if (terminal(result)) break;
        }
    });
    threads.emplace_back([&] {
        gate.arrive_and_wait();
        // The result of wait_for is ignored: after kWait the cancel goes ahead anyway.
        wait_for([&] { return first_polled.load(); });
        cancelled->cancel();
        cancel_returned = true;
    });
    for (auto& thread : threads) thread.join();

    for (int i = 0; i < kDrivers; ++i) {
        Json()
            .str("what", "driven")
            .integer("index", i)
            .raw("kinds", names_json(driven[i]))
            .print();
    }
    for (int i = 0; i < kSharers; ++i) {
        Json()
            .str("what", "shared")
            .integer("index", i)
            .raw("stages", names_json(stages[i]))
            .print();
    }
    Json()
        .str("what", "updated")
        .integer("polls", echo_polls)
        .raw("stages", names_json(updated))
        .raw("end", echo_end)
        .print();
    // The polls before the end are counted, not listed: there may be thousands.
    const auto first_other =
        std::find_if(cancel_kinds.begin(), cancel_kinds.end(),
                     [](const std::string& kind) { return kind != "pending"; });
    Json()
        .str("what", "cancelled")
        .integer("pending", first_other - cancel_kinds.begin())
        .raw("then", names_json(std::vector<std::string>(first_other, cancel_kinds.end())))
        .integer("told", cancel_told)
        .print();
    pool->close();
    Json().str("what", "closed").boolean("closed", pool->closed()).print();
    return 0;
}

// ---- hostkill ---------------------------------------------------------------------------------

int hostkill(const Options& options) {
    // Two workers with one stream each. The stream sleeps 60 seconds, and the second poll, on
    // another thread with a 90-second bound, is still running when the test kills the driver.
    auto pool = spawned(local_workers(options, 2, 1));
    if (!pool) return 1;
    auto stream = started(*pool, "sleeping", "sleeping", focused_context(), {{"seconds", "60"}});
    if (!stream) return 1;
    print_outcome("sleeping", stream->poll());
    std::thread polling([&] { print_outcome("sleeping", stream->poll(90.0)); });
    sleep_seconds(0.2);  // the poll reaches the worker (the test waits either way)
    Json().str("what", "workers").raw("pids", pids_json(pool->worker_pids())).print();
    std::string line;
    std::getline(std::cin, line);  // the test kills this process here (end of input: go on)
    // Reached only when standard input ends instead. The polling thread must be joined before it
    // is destroyed, or std::terminate is called.
    pool->close();
    polling.join();
    return 0;
}

// ---- spawn, connect ---------------------------------------------------------------------------

int spawn(const Options& options) {
    auto pool = spawned(local_workers(options, 1, 1));
    // Returns 0, unlike the other commands: the printed spawn line carries the failure.
    if (!pool) return 0;
    if (auto stream = started(*pool, "counting", "counting", focused_context())) {
        drain(*stream, "counting");
    }
    return 0;
}

// Remote workers get the certificates and key read by parse, or --insecure. Polls are bounded by
// kWait, as for local workers.
int connect(const Options& options) {
    runner::RemoteWorkers remote;
    remote.addresses = options.addresses;
    remote.insecure = options.insecure;
    remote.ca_pem = options.ca;
    remote.cert_pem = options.cert;
    remote.key_pem = options.key;
    remote.timing.start_timeout = options.start_timeout;
    remote.timing.poll_timeout = kWait;
    auto pool = runner::Pool::connect(remote);
    if (!pool) {
        Json().str("what", "connect").str("failure", pool.failure()).print();
        return 0;
    }
    Json()
        .str("what", "pool")
        .raw("plugins", names_json(pool.value().plugins()))
        .raw("workers", pids_json(pool.value().worker_pids()))
        .print();
    if (auto stream =
            started(pool.value(), "scored-focused", "scored", focused_context(), kScoredParams)) {
        drain(*stream, "scored-focused");
        print_after("scored-focused", *stream);
    }
    if (auto stream = started(pool.value(), "unreachable", "wandering", focused_context())) {
        print_outcome("unreachable", stream->poll());
        // Pid 0 marks that no local process is named. The test stops the worker here, and the next
        // poll is bounded by 5 seconds.
        await_test("unreachable", 0);
        print_outcome("unreachable", stream->poll(5.0));
    }
    return 0;
}

}  // namespace

// Dispatches on the command name through the table. Exit code 2 means bad usage or an unknown
// command; any other code is the command's own return.
int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: driver COMMAND [options] (see driver.cpp)\n");
        return 2;
    }
    const std::pair<const char*, int (*)(const Options&)> commands[] = {
        {"streams", streams},   {"contain", contain}, {"threads", threads},
        {"hostkill", hostkill}, {"spawn", spawn},     {"connect", connect},
    };
    for (const auto& [name, run] : commands) {
        if (options.command == name) return run(options);
    }
    std::fprintf(stderr, "unknown command %s\n", options.command.c_str());
    return 2;
}
