// The state behind a Pool and its Streams, shared by the host's threads and the pool's own (the
// spawner, and per local worker a reader and a waiter). One mutex, `PoolCore::lock`, guards every
// field below that more than one thread touches; no call to a worker is made while it is held.
#pragma once

#include "runner/channel.hpp"
#include "runner/envelopes.hpp"
#include "runner/spawner.hpp"
#include "vanzel_plugin_sdk/runner.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace runner {

using Clock = std::chrono::steady_clock;

// How a worker ended, as its streams' WORKER_DIED outcome says it.
struct Death {
    std::string message;
    python::StringMap details;
};

// One worker: a local process with its socket, or a remote address; its channel and the streams
// it holds.
struct Worker {
    std::string label;    // "worker 1234" or "worker at host:port"
    std::string address;  // the socket's path or host:port
    unsigned capacity = 1;
    std::shared_ptr<Channel> channel;
    std::vector<std::shared_ptr<detail::StreamState>> streams;
    bool local = false;
    pid_t pid = 0;
    int input = -1;  // our end of the pipe that is the worker's standard input
    bool ready = false;
    bool dead = false;
    bool exited = false;  // the process has exited: its pid must not be signalled any more
    bool reaped = false;
    int wait_status = 0;
    std::optional<std::string> kill_reason;
    std::optional<Death> death;
    std::deque<std::string> tail;  // its last unmarked output lines, to explain a failed start
};
using WorkerPtr = std::shared_ptr<Worker>;

}  // namespace runner

namespace runner::detail {

// One plugin stream.
struct StreamState : std::enable_shared_from_this<StreamState> {
    std::shared_ptr<PoolCore> core;
    std::string plugin;
    protocol::DispatchContext context;
    python::StringMap params;
    std::optional<python::StringMap> update;
    std::optional<Clock::time_point> cancel_at;         // when the host asked
    std::optional<Clock::time_point> cancel_delivered;  // when a Cancel the worker took began
    std::optional<Clock::time_point> cancel_told;       // when the first poll after it began
    std::shared_ptr<bool> cancel_sending;               // true while a Cancel call is on its way
    WorkerPtr worker;
    std::optional<std::uint64_t> remote_id;
    std::optional<Death> death;
    const char* ended_kind = nullptr;  // the kind of the terminal outcome it ended with
    bool ended = false;
    bool closed = false;
    bool polling = false;
    std::uint64_t sequence = 0;
    std::mutex poll_lock;  // serialises the polls of this stream
};
using StreamPtr = std::shared_ptr<StreamState>;

struct PoolCore : std::enable_shared_from_this<PoolCore> {
    std::mutex lock;
    std::condition_variable cond;  // any change of a worker or a stream
    Timing timing;
    OutputSink output;
    std::mutex output_lock;                 // one line at a time reaches the sink
    std::atomic<bool> readers_stop{false};  // the readers stop reading (the pool has closed)
    std::vector<WorkerPtr> workers;
    std::deque<StreamPtr> queue;
    std::vector<std::weak_ptr<StreamState>> streams;  // every stream, to close them at the end
    std::vector<std::string> plugins;
    bool closed = false;
    pid_t owner = 0;  // the process that made the pool (a forked copy does not end its workers)
    std::uint64_t next_sequence = 0;

    // local workers only
    std::string folder;
    std::string executable;            // the interpreter, found on PATH
    std::vector<std::string> command;  // its arguments; the socket's path at socket_argument
    std::size_t socket_argument = 0;
    std::vector<std::string> environment;
    std::optional<std::uint64_t> memory_limit;
    unsigned streams_per_worker = 1;
    unsigned next_socket = 0;
    std::unique_ptr<Spawner> spawner;

    // The pool's threads other than the spawner (readers, waiters, replacements, cancels):
    // joined when the pool closes.
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::list<Task> tasks;

    ~PoolCore();

    // ---- dispatch (lock held) ----
    void dispatch_locked();
    void requeue_locked(std::vector<StreamPtr> streams);
    void release(const WorkerPtr& worker, const StreamState* stream);
    static void drop_stream_locked(Worker& worker, const StreamState* stream);

    // Runs `work` on a thread of the pool's (false when the pool is closing: nothing runs).
    template <class Work>
    bool run_task_locked(Work work);

    // ---- local workers (local_worker.cpp) ----
    // Starts one worker process; nullptr and `failure` when it cannot.
    WorkerPtr spawn(std::string& failure);
    // Waits until the worker answers its handshake; false and `failure` when it dies or the
    // deadline passes (the worker is then killed).
    bool await_ready(const WorkerPtr& worker, Clock::time_point deadline, std::string& failure);
    void kill(const WorkerPtr& worker, const std::string& reason, int signal_number);
    void worker_ended(const WorkerPtr& worker);
    void replace();
    std::string startup_failure(const Worker& worker);
    // The worker's last unmarked output lines, as ": a | b" (empty when it printed none).
    static std::string tail_text(const Worker& worker);
    void wait_reaped(const WorkerPtr& worker, double seconds);

    // ---- remote workers and the handshake (pool.cpp) ----
    // The worker's WorkerInfo; false and `failure` when it does not answer as a worker of this
    // protocol within `timeout`.
    static bool describe(Worker& worker, double timeout, WorkerInfo& info, CallStatus& status,
                         std::string& failure);

    void shutdown() noexcept;
};

template <class Work>
bool PoolCore::run_task_locked(Work work) {
    if (closed) return false;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // Threads that ended are joined here, so that the list stays short.
    for (auto task = tasks.begin(); task != tasks.end();) {
        if (task->finished->load()) {
            task->thread.join();
            task = tasks.erase(task);
        } else {
            ++task;
        }
    }
    tasks.push_back(Task{std::thread([work = std::move(work), finished]() mutable {
                             try {
                                 work();
                             } catch (...) {  // a thread of ours ends quietly, never the process
                             }
                             finished->store(true);
                         }),
                         finished});
    return true;
}

}  // namespace runner::detail

VANZEL_PLUGIN_SDK_END_NAMESPACE
