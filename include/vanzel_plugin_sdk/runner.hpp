/// @file
/// The runner for native hosts: Python plugin streams run in worker processes
/// (`python -m vanzel_plugin_runner.worker`), driven over the worker service of
/// `vanzel_plugin_worker.proto`, so that a host runs plugins without embedding Python and no
/// plugin can take it down. The outcomes arrive as the records a host already reads
/// (`python::PyPollOutcome`); the messages travel through the SDK's own codec.
///
/// Linked as `vanzel_plugin_sdk::runner` (`find_package(vanzel_plugin_sdk COMPONENTS runner)`, or
/// the pkg-config package `vanzel_plugin_sdk_runner`). A program that links it does not link
/// libpython: Python's headers are read for the records' namespace only.
///
/// The rules of the API:
/// - Nothing throws: every function is `noexcept`. A call that cannot serve says why in a
///   `Failure` (a `Result` holding it), and a stream that fails gives an `error` outcome whose
///   code is one of the Python runner's (`codes`), with the same details.
/// - A `Pool` and its `Stream`s are used from any thread. Polls of different streams run at once;
///   polls of one stream from several threads are serialised (one waits for the other to return,
///   then runs with its own timeout).
/// - The pool contains what the plugins do: a worker that dies (a crash, a kill, its memory cap)
///   ends its streams with `WORKER_DIED` and is replaced; a poll that misses its deadline ends its
///   stream with `DEADLINE_EXCEEDED` and its local worker is killed and replaced; a remote worker
///   or channel that fails ends its streams with `WORKER_UNREACHABLE`; the other streams go on.
/// - Local workers die with the host: the kernel's parent-death signal, and the end of the pipe
///   that each worker reads as its standard input. They listen on Unix sockets in a folder that
///   only the host's user can enter, and they are reaped.
/// - Remote workers are reached over TLS with a client certificate (`RemoteWorkers`), or in plain
///   TCP only when asked for by name (`insecure`, for loopback).
#pragma once

#include "vanzel_plugin_sdk/abi.hpp"
#include "vanzel_plugin_sdk/poll_outcome.hpp"
#include "vanzel_plugin_sdk/protocol.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace runner {

/// The error codes of the `error` outcomes that the runner gives (the Python runner's
/// `vanzel_plugin_runner.codes`, with the same meaning and details).
namespace codes {
inline constexpr const char* kPluginRaised = "PLUGIN_RAISED";
inline constexpr const char* kPluginBadOutcome = "PLUGIN_BAD_OUTCOME";
inline constexpr const char* kPluginEnded = "PLUGIN_ENDED";
inline constexpr const char* kCancelIgnored = "CANCEL_IGNORED";
inline constexpr const char* kDeadlineExceeded = "DEADLINE_EXCEEDED";
inline constexpr const char* kWorkerDied = "WORKER_DIED";
inline constexpr const char* kWorkerUnreachable = "WORKER_UNREACHABLE";
}  // namespace codes

/// Why a call could not serve: a sentence for people.
struct Failure {
    std::string message;
};

/// A value, or the failure that stands in its place.
template <class T>
class Result {
  public:
    Result(T value) : state_(std::move(value)) {}            // NOLINT: implicit by design
    Result(Failure failure) : state_(std::move(failure)) {}  // NOLINT: implicit by design
    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    /// The value; only when ok().
    T& value() & noexcept { return *std::get_if<0>(&state_); }
    const T& value() const& noexcept { return *std::get_if<0>(&state_); }
    T&& value() && noexcept { return std::move(*std::get_if<0>(&state_)); }
    /// Why there is no value; empty when ok().
    const std::string& failure() const noexcept {
        static const std::string none;
        const Failure* failed = std::get_if<1>(&state_);
        return failed != nullptr ? failed->message : none;
    }

  private:
    std::variant<T, Failure> state_;
};

/// A stream's params: text keys to text values (valid UTF-8; the plugin reads them as a
/// read-only mapping).
using Params = std::map<std::string, std::string>;

/// One line that a worker wrote. A line written by a plugin during its step names the plugin
/// and the stream; other lines (the worker's own, the interpreter's last words) do not.
struct OutputLine {
    long worker_pid = 0;
    std::string plugin;                   ///< empty for a line not written by a plugin
    std::optional<std::uint64_t> stream;  ///< the stream's id in its worker, for a plugin's line
    std::string text;                     ///< without its line end
};

/// Where the workers' output goes. Called from the pool's threads, one line at a time; it must
/// not call back into the pool. The default (an empty function) writes lines that are not the
/// plugins' and not the worker's own notes to standard error, as `[worker PID] text`.
using OutputSink = std::function<void(const OutputLine&)>;

/// What every pool takes.
struct Timing {
    double poll_timeout = 30.0;   ///< seconds, the default of Stream::poll
    double cancel_grace = 5.0;    ///< seconds a plugin has to stop after a cancel request
    double start_timeout = 30.0;  ///< seconds a worker has to answer its handshake
};

/// Local workers: processes of a named Python, which must have `vanzel_plugin_sdk[runner]`
/// installed. Plugins are named here and only these run.
struct LocalWorkers {
    std::string python;  ///< the interpreter's executable (a path, or a name looked up in PATH)
    std::vector<std::pair<std::string, std::string>> plugins;  ///< name and "module:attr"
    std::vector<std::string> paths;  ///< folders the workers put on sys.path
    /// The workers' environment as NAME=VALUE; absent: the host's own.
    std::optional<std::vector<std::string>> environment;
    unsigned workers = 2;
    unsigned streams_per_worker = 1;
    /// Bytes of address space per worker; a plugin that runs into it ends its worker's streams
    /// with WORKER_DIED naming the cap.
    std::optional<std::uint64_t> memory_limit;
    Timing timing;
    OutputSink output;
};

/// Workers that run elsewhere (`python -m vanzel_plugin_runner.worker --listen HOST:PORT ...`).
struct RemoteWorkers {
    std::vector<std::string> addresses;  ///< "host:port"
    /// TLS: the authority that signed the workers' certificates, and the pool's own certificate
    /// chain and private key, which the workers require (PEM text).
    std::string ca_pem;
    std::string cert_pem;
    std::string key_pem;
    /// Plain TCP instead of TLS (loopback or trusted networks only); the PEM fields stay empty.
    bool insecure = false;
    Timing timing;
};

namespace detail {
struct PoolCore;
struct StreamState;
}  // namespace detail

/// A plugin stream in a pool's worker. Movable; destroying it closes it.
class Stream {
  public:
    Stream() noexcept;
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();

    /// The stream's next outcome, within `timeout_seconds` (absent: the pool's poll_timeout). A
    /// queued stream that gets no worker slot in time answers `pending` with stage "queued"; once
    /// it has its slot, the plugin has the whole timeout. A stream ends at its first terminal
    /// outcome (cancelled, final, error); a poll after that, or after close(), is a Failure.
    Result<python::PyPollOutcome> poll(std::optional<double> timeout_seconds = {}) noexcept;
    /// Asks the plugin to stop; it hears of it at once, and has the pool's cancel grace to end
    /// the stream (else CANCEL_IGNORED). A queued stream ends as `cancelled` at its next poll.
    void cancel() noexcept;
    /// Replaces the params; the plugin receives them at its next poll. A Failure for text that
    /// is not UTF-8.
    Result<bool> update(const Params& params) noexcept;
    /// Ends the stream without an outcome and frees its place. Idempotent.
    void close() noexcept;

    bool valid() const noexcept { return state_ != nullptr; }
    /// Whether it has ended (a terminal outcome) or was closed.
    bool ended() const noexcept;
    const std::string& plugin() const noexcept;
    /// The pid of the worker running it; absent while queued.
    std::optional<long> worker_pid() const noexcept;
    /// Its id in that worker (as the worker's output names it); absent before it started.
    std::optional<std::uint64_t> stream_id() const noexcept;

  private:
    friend class Pool;
    explicit Stream(std::shared_ptr<detail::StreamState> state) noexcept;
    std::shared_ptr<detail::StreamState> state_;
};

/// The workers and their streams. Movable; destroying it closes it.
class Pool {
  public:
    /// Starts local workers; returns once every worker answers its handshake (a Failure when one
    /// cannot start, dies or does not answer within the start timeout: the others are ended).
    static Result<Pool> spawn(const LocalWorkers& options) noexcept;
    /// Uses workers that run elsewhere; each is asked for its plugins and capacity (a Failure
    /// when one does not answer within the start timeout).
    static Result<Pool> connect(const RemoteWorkers& options) noexcept;

    Pool() noexcept;
    Pool(Pool&&) noexcept;
    Pool& operator=(Pool&&) noexcept;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool();

    /// Starts a stream of the plugin named `plugin` and returns it at once; it waits in the queue
    /// for a free worker slot (first in, first out), and its plugin is called at its first poll.
    /// A stream holds its slot until it ends or is closed.
    Result<Stream> start(std::string_view plugin, const protocol::DispatchContext& context,
                         const Params& params = {}) noexcept;
    /// Closes every stream, ends and reaps the workers, removes their sockets. Idempotent.
    void close() noexcept;

    bool valid() const noexcept { return core_ != nullptr; }
    bool closed() const noexcept;
    /// The names that start() accepts.
    std::vector<std::string> plugins() const noexcept;
    /// The pids of the workers that take streams now (of remote workers, the pids they gave).
    std::vector<long> worker_pids() const noexcept;

  private:
    explicit Pool(std::shared_ptr<detail::PoolCore> core) noexcept;
    std::shared_ptr<detail::PoolCore> core_;
};

}  // namespace runner

VANZEL_PLUGIN_SDK_END_NAMESPACE
