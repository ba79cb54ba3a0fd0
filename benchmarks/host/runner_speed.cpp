// What a plugin stream costs a native host that runs it in a worker process through the runner
// (vanzel_plugin_sdk/runner.hpp), on one local worker of benchmarks/runner_bench_plugins.py;
// the C++ side of benchmarks/runner_speed.py. The program links the runner and gRPC, not
// libpython.
//
// (a) One poll of a stream whose plugin yields an empty pending outcome forever
//     (`Stream::poll`), against the floor: an empty round trip (the service's Ping) to the same
//     worker, timed here with gRPC's generic stub as the runner makes its calls (a unary call
//     with a completion callback, waited for); and against the same Poll made that way, its
//     answer left as bytes (the protocol alone, without the pool and the decode).
// (b) One poll bringing a 5,000 x 20 score and a 4 KiB assembly (a stream that answers every
//     poll with them, as a pending outcome: the bytes of the final outcome but for the state's
//     tag), through `Stream::poll`, against the same Poll's bytes alone: what is left is the
//     runner's decode of the answer into a `PyPollOutcome` (and its copy out of gRPC's buffer).
//     And the one-shot stream: `Pool::start` and the poll that brings the final outcome of
//     5,000 x 20. The Python runner's figures for the same (`runner_speed.py --only poll,final`)
//     and the Python codec's decode of the same bytes are taken beside it (README.md).
//
// The raw calls go to the pool's own worker, over a channel of this program to the worker's
// socket (its path read from the worker's command line); their streams take worker slots that
// the pool leaves free (the pool is given more than it uses). The cases compared with each other
// take their calls in turn, one call each, each call timed on its own, in ten rounds: a load
// that comes and goes on the machine (round trips here vary by a factor of 2 from one minute to
// the next) weighs on all of them alike. The figures are the medians of the calls, with their
// quartiles; the runner's share of a 5,000-row poll is also given as the median of the
// differences between each such poll and the raw one just before it.
//
// usage: runner_speed PYTHON [SECONDS]
//
// PYTHON runs the worker (vanzel_plugin_sdk[runner] installed); the calls go on for SECONDS
// (20) after a warm-up. The plugins are found in the folder named at compile time
// (-DBENCH_FOLDER, benchmarks/) or given by VANZEL_BENCH_FOLDER.
#include <vanzel_plugin_sdk/runner.hpp>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace sdk = vanzel_plugin_sdk;
namespace runner = vanzel_plugin_sdk::runner;

namespace {

constexpr double kTimeout = 30.0;  // seconds, for every call
constexpr std::size_t kRows = 5000;
constexpr std::size_t kTerms = 20;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "runner_speed: %s\n", what.c_str());
    std::exit(1);
}

// ---- the worker service by hand: a generic stub and the few messages the raw calls need ------

std::string varint(std::uint64_t value) {
    std::string out;
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    return out + static_cast<char>(value);
}

// A StartStreamRequest naming the plugin, with an empty context; a PollRequest or StreamRef.
std::string start_request(const std::string& plugin) {
    return "\x0a" + varint(plugin.size()) + plugin + std::string("\x12\x00", 2);
}
std::string stream_ref(std::uint64_t id) {
    return "\x08" + varint(id);
}

// The stream_id of a StreamHandle (field 1, the first one written).
std::uint64_t handle_id(const std::string& handle) {
    if (handle.empty() || handle[0] != '\x08') fail("a StreamHandle without its stream id");
    std::uint64_t id = 0;
    for (std::size_t at = 1, shift = 0; at < handle.size() && shift < 64; ++at, shift += 7) {
        id |= static_cast<std::uint64_t>(handle[at] & 0x7F) << shift;
        if ((handle[at] & 0x80) == 0) return id;
    }
    fail("a StreamHandle with a broken stream id");
}

class RawWorker {
  public:
    explicit RawWorker(const std::string& socket) {
        grpc::ChannelArguments arguments;
        arguments.SetMaxReceiveMessageSize(-1);
        channel_ = grpc::CreateCustomChannel("unix:" + socket, grpc::InsecureChannelCredentials(),
                                             arguments);
        stub_ = std::make_unique<grpc::GenericStub>(channel_);
    }

    // Calls "/proto.plugin.PluginWorker/<method>" and waits for its answer, as the runner does.
    void call(const char* method, const grpc::ByteBuffer& request, grpc::ByteBuffer& response) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() +
                             std::chrono::milliseconds(static_cast<long>(kTimeout * 1000)));
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
        grpc::Status result;
        stub_->UnaryCall(&context, std::string("/proto.plugin.PluginWorker/") + method,
                         grpc::StubOptions(), &request, &response, [&](grpc::Status status) {
                             std::lock_guard<std::mutex> hold(lock);
                             result = std::move(status);
                             done = true;
                             ended.notify_one();
                         });
        std::unique_lock<std::mutex> hold(lock);
        ended.wait(hold, [&] { return done; });
        if (!result.ok()) fail(std::string(method) + ": " + result.error_message());
    }

    std::string call_bytes(const char* method, const std::string& request) {
        grpc::ByteBuffer response;
        call(method, buffer(request), response);
        std::vector<grpc::Slice> slices;
        if (!response.Dump(&slices).ok()) fail("reading an answer");
        std::string out;
        for (const grpc::Slice& slice : slices) {
            out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
        }
        return out;
    }

    static grpc::ByteBuffer buffer(const std::string& bytes) {
        grpc::Slice slice(bytes);
        return grpc::ByteBuffer(&slice, 1);
    }

  private:
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<grpc::GenericStub> stub_;
};

// The --socket argument of the worker's command line.
std::string worker_socket(long pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\0', at);
        words.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "--socket") return words[i + 1];
    }
    fail("no --socket on the command line of worker " + std::to_string(pid));
}

// ---- timing -----------------------------------------------------------------------------------

// Microseconds that one call of `body` takes.
double timed_us(const std::function<void()>& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
}

// The value at `fraction` of the sorted values (0.5: the median).
double quantile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

// The score of an outcome read back: 5,000 rows of 20 terms, or a failure.
void check_rows(const sdk::python::PyPollOutcome& outcome, const char* what) {
    const std::optional<sdk::proto::plugin::ScoreReport>* score = nullptr;
    if (const auto* pending = std::get_if<sdk::python::Pending>(&outcome)) score = &pending->score;
    if (const auto* final = std::get_if<sdk::python::Final>(&outcome)) score = &final->score;
    if (score == nullptr || !*score || (*score)->per_residue_terms.size() != kRows ||
        (*score)->per_residue_terms[kRows - 1].terms.size() != kTerms) {
        fail(std::string(what) + ": not the 5,000 x 20 score but a " +
             sdk::python::kind_name(outcome) + " outcome");
    }
}

sdk::python::PyPollOutcome polled(runner::Stream& stream, const char* what) {
    runner::Result<sdk::python::PyPollOutcome> outcome = stream.poll(kTimeout);
    if (!outcome) fail(std::string(what) + ": " + outcome.failure());
    if (const auto* error = std::get_if<sdk::python::Error>(&outcome.value())) {
        fail(std::string(what) + ": " + error->code + ": " + error->message);
    }
    return std::move(outcome).value();
}

runner::Stream started(runner::Pool& pool, const char* plugin) {
    runner::Result<runner::Stream> stream = pool.start(plugin, {});
    if (!stream) fail(std::string("starting ") + plugin + ": " + stream.failure());
    return std::move(stream).value();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fputs("usage: runner_speed PYTHON [SECONDS]\n", stderr);
        return 2;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 20.0;
    if (!(seconds > 0.0)) fail("SECONDS must be a positive number");
    const char* folder = std::getenv("VANZEL_BENCH_FOLDER");
#ifdef BENCH_FOLDER
    if (folder == nullptr) folder = BENCH_FOLDER;
#endif
    if (folder == nullptr) fail("no plugin folder: set VANZEL_BENCH_FOLDER to benchmarks/");

    runner::LocalWorkers options;
    options.python = argv[1];
    options.plugins = {{"forever", "runner_bench_plugins:forever"},
                       {"big_forever", "runner_bench_plugins:big_forever"},
                       {"big_final", "runner_bench_plugins:big_final"}};
    options.paths = {folder};
    options.workers = 1;
    // The pool runs three streams at most; the raw calls' two streams take the others.
    options.streams_per_worker = 6;
    runner::Result<runner::Pool> made = runner::Pool::spawn(options);
    if (!made) fail("the worker did not start: " + made.failure());
    runner::Pool& pool = made.value();
    const std::vector<long> pids = pool.worker_pids();
    if (pids.size() != 1) fail("not one worker");
    RawWorker raw(worker_socket(pids[0]));

    // The streams, each polled once before timing; the large ones checked.
    runner::Stream forever = started(pool, "forever");
    polled(forever, "forever");
    runner::Stream big = started(pool, "big_forever");
    check_rows(polled(big, "big_forever"), "big_forever");
    const std::uint64_t raw_forever =
        handle_id(raw.call_bytes("StartStream", start_request("forever")));
    const std::uint64_t raw_big =
        handle_id(raw.call_bytes("StartStream", start_request("big_forever")));
    const grpc::ByteBuffer ping = RawWorker::buffer("");
    const grpc::ByteBuffer poll_forever = RawWorker::buffer(stream_ref(raw_forever));
    const grpc::ByteBuffer poll_big = RawWorker::buffer(stream_ref(raw_big));
    const std::size_t big_bytes = raw.call_bytes("Poll", stream_ref(raw_big)).size();

    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"ping (raw)",
         [&] {
             grpc::ByteBuffer answer;
             raw.call("Ping", ping, answer);
         }},
        {"poll (raw)",
         [&] {
             grpc::ByteBuffer answer;
             raw.call("Poll", poll_forever, answer);
         }},
        {"poll (Stream::poll)", [&] { polled(forever, "forever"); }},
        {"5,000-row poll (raw)",
         [&] {
             grpc::ByteBuffer answer;
             raw.call("Poll", poll_big, answer);
         }},
        {"5,000-row poll (Stream::poll)", [&] { polled(big, "big_forever"); }},
        {"start + final (Pool::start, Stream::poll)",
         [&] {
             runner::Stream once = started(pool, "big_final");
             check_rows(polled(once, "big_final"), "big_final");
         }},
    };
    // The cases that are compared take their calls in turn, group by group: a call right after
    // a large one would pay for some of its aftermath (memory given back, in both processes).
    const std::vector<std::vector<std::size_t>> groups = {{0, 1, 2}, {3, 4}, {5}};
    constexpr int kRounds = 10;
    constexpr int kWarmCalls = 3;  // at each group's turn, not timed
    std::vector<std::vector<double>> calls(cases.size());
    for (int round = 0; round < kRounds; ++round) {
        for (const std::vector<std::size_t>& group : groups) {
            for (int warm = 0; warm < kWarmCalls; ++warm) {
                for (std::size_t i : group) cases[i].second();
            }
            const auto end = std::chrono::steady_clock::now() +
                             std::chrono::duration<double>(seconds / kRounds / groups.size());
            while (std::chrono::steady_clock::now() < end) {
                for (std::size_t i : group) calls[i].push_back(timed_us(cases[i].second));
            }
        }
    }

    raw.call_bytes("CloseStream", stream_ref(raw_forever));
    raw.call_bytes("CloseStream", stream_ref(raw_big));
    forever.close();
    big.close();
    pool.close();

    std::printf("one local worker, the cases of a group taken in turn over %.1f s in all\n",
                seconds);
    std::printf("%42s  %9s  %21s  %s\n", "case", "median", "quartiles", "calls");
    std::map<std::string, double> medians;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string& name = cases[i].first;
        medians[name] = quantile(calls[i], 0.5);
        std::printf("%42s: %9.1f us  (%8.1f - %8.1f us)  %zu\n", name.c_str(), medians[name],
                    quantile(calls[i], 0.25), quantile(calls[i], 0.75), calls[i].size());
    }
    // Each 5,000-row poll through the pool less the raw one taken just before it.
    std::vector<double> differences;
    for (std::size_t k = 0; k < calls[3].size(); ++k)
        differences.push_back(calls[4][k] - calls[3][k]);
    const double ping_us = medians["ping (raw)"];
    std::printf("(a) poll / ping: Stream::poll %.2fx, raw poll %.2fx\n",
                medians["poll (Stream::poll)"] / ping_us, medians["poll (raw)"] / ping_us);
    const double api = medians["5,000-row poll (Stream::poll)"];
    const double bytes_only = medians["5,000-row poll (raw)"];
    std::printf(
        "(b) 5,000-row poll (%zu bytes): Stream::poll %.1f us, raw %.1f us (%.2fx); the runner's "
        "share, decode and copies: %.1f us (median of the paired differences %.1f us)\n",
        big_bytes, api, bytes_only, api / bytes_only, api - bytes_only, quantile(differences, 0.5));
    return 0;
}
