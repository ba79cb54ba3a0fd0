// The pool: its workers started or reached, the queue of streams and how they are dispatched to
// free slots, and the end of it all.
#include "runner/local_worker.hpp"
#include "runner/pool_core.hpp"
#include "runner/text.hpp"

#include "wire/decode_error.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <new>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace runner {

namespace {

// The longest single Describe call made while connecting to remote workers.
constexpr double kCallTimeout = 5.0;
constexpr double kTermWait = 2.0;  // seconds between SIGTERM and SIGKILL when the pool closes
// Seconds shutdown waits for each worker to be reaped after its SIGKILL.
constexpr double kExitWait = 5.0;

// Turns a number of seconds into a deadline on the pool's clock.
Clock::time_point after(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

bool positive_seconds(double value) {
    // NaN, infinities, zero and negative values are refused.
    return std::isfinite(value) && value > 0.0;
}

// cancel_grace may be 0, while the two timeouts must be above 0; the message names the first value
// that fails.
std::optional<Failure> check_timing(const Timing& timing) {
    if (!positive_seconds(timing.poll_timeout)) {
        return Failure{"poll_timeout must be a finite number of seconds > 0, not " +
                       python_float(timing.poll_timeout)};
    }
    if (!positive_seconds(timing.start_timeout)) {
        return Failure{"start_timeout must be a finite number of seconds > 0, not " +
                       python_float(timing.start_timeout)};
    }
    if (!(std::isfinite(timing.cancel_grace) && timing.cancel_grace >= 0.0)) {
        return Failure{"cancel_grace must be a finite number of seconds >= 0, not " +
                       python_float(timing.cancel_grace)};
    }
    return std::nullopt;
}

std::string float_argument(double value) {
    char text[40];
    // %.17g prints enough digits for a double to read back as the same value, so the worker gets
    // exactly the grace the host set: 0.1 becomes 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

}  // namespace

}  // namespace runner

namespace runner::detail {

PoolCore::~PoolCore() {
    shutdown();
    // Only a forked copy of the host can still hold threads here: they do not run in it.
    for (Task& task : tasks) {
        // In a forked copy, shutdown returned early and left the threads joinable, and destroying
        // a joinable std::thread calls std::terminate, so they are detached.
        if (task.thread.joinable()) task.thread.detach();
    }
}

void PoolCore::dispatch_locked() {
    // The caller holds `lock`. Each pass gives the front stream to the ready, living worker with a
    // free slot that holds the fewest streams, the earliest in `workers` winning ties. Example:
    // workers holding 2 and 1 streams, both of capacity 3: the stream goes to the second.
    while (!queue.empty() && !closed) {
        WorkerPtr chosen;
        for (const WorkerPtr& worker : workers) {
            if (!worker->ready || worker->dead || worker->streams.size() >= worker->capacity)
                continue;
            if (!chosen || worker->streams.size() < chosen->streams.size()) chosen = worker;
        }
        if (!chosen) break;
        StreamPtr stream = std::move(queue.front());
        queue.pop_front();
        stream->worker = chosen;
        chosen->streams.push_back(std::move(stream));
    }
    // Notifies even when nothing moved, since the same `cond` carries reaps and closing too.
    cond.notify_all();
}

void PoolCore::requeue_locked(std::vector<StreamPtr> waiting) {
    // Sorted by descending sequence and each pushed to the front, the streams end in their
    // starting order ahead of all that was queued: sequences 3, 7, 5 come out as 3, 5, 7.
    std::sort(waiting.begin(), waiting.end(),
              [](const StreamPtr& a, const StreamPtr& b) { return a->sequence > b->sequence; });
    for (StreamPtr& stream : waiting) {
        stream->worker.reset();
        queue.push_front(std::move(stream));
    }
}

void PoolCore::drop_stream_locked(Worker& worker, const StreamState* stream) {
    auto& held = worker.streams;
    // The stream is found by its address, so a pointer to a stream the worker no longer holds
    // removes nothing.
    held.erase(std::remove_if(held.begin(), held.end(),
                              [stream](const StreamPtr& s) { return s.get() == stream; }),
               held.end());
}

void PoolCore::release(const WorkerPtr& worker, const StreamState* stream) {
    std::lock_guard<std::mutex> hold(lock);
    // A null worker only dispatches; otherwise the freed slot may go at once to a queued stream.
    if (worker) drop_stream_locked(*worker, stream);
    dispatch_locked();
}

bool PoolCore::describe(Worker& worker, double timeout, WorkerInfo& info, CallStatus& status,
                        std::string& failure) {
    std::string answer;
    // A transport failure returns false with `failure` untouched, which callers take as "retry".
    // An unreadable reply or another protocol version fills `failure`, which callers take as
    // final.
    status = worker.channel->call("Describe", std::string(), answer, timeout);
    if (!status.ok()) return false;
    try {
        info = decode_envelope<WorkerInfo>(answer);
    } catch (const wire::DecodeError& error) {
        failure = std::string("its handshake could not be read: ") + error.what();
        return false;
    }
    if (info.protocol_version != kProtocolVersion) {
        failure = "the worker at " + worker.address + " speaks protocol version " +
                  std::to_string(info.protocol_version) + "; this runner speaks " +
                  std::to_string(kProtocolVersion);
        return false;
    }
    return true;
}

void PoolCore::shutdown() noexcept {
    std::vector<WorkerPtr> ending;
    {
        std::lock_guard<std::mutex> hold(lock);
        // In a forked copy of the host, the workers are the parent's children, so nothing is
        // signalled, reaped or removed from there.
        if (getpid() != owner) return;  // a forked copy of the host
        // The closing steps run once; a later call finds `ending` empty and only repeats the steps
        // after them, which by then find nothing to do.
        if (!closed) {
            closed = true;
            ending = workers;
            // Every live stream is marked closed and the queue emptied, so no stream waits for a
            // worker again.
            for (const auto& weak : streams) {
                if (StreamPtr stream = weak.lock()) stream->closed = true;
            }
            streams.clear();
            queue.clear();
        }
        cond.notify_all();
    }
    std::vector<WorkerPtr> local;
    for (const WorkerPtr& worker : ending) {
        if (worker->local) local.push_back(worker);
    }
    for (const WorkerPtr& worker : local) {
        {
            std::lock_guard<std::mutex> hold(lock);
            // Each local worker's stdin is closed before its SIGTERM.
            if (worker->input >= 0) close(worker->input);
            worker->input = -1;
        }
        kill(worker, "the pool is closing", SIGTERM);
    }
    // All workers share one deadline, kTermWait seconds after the SIGTERMs. Then any not yet
    // exited get SIGKILL (kill skips exited ones), and each is waited for up to kExitWait seconds.
    const auto end = after(kTermWait);
    for (const WorkerPtr& worker : local) {
        std::unique_lock<std::mutex> hold(lock);
        cond.wait_until(hold, end, [&] { return worker->reaped; });
    }
    for (const WorkerPtr& worker : local) kill(worker, "the pool is closing", SIGKILL);
    for (const WorkerPtr& worker : local) wait_reaped(worker, kExitWait);
    // Readers check this flag whenever their 100 ms poll times out, so each stops even if a child
    // of its worker holds the pipe open.
    readers_stop.store(true);
    // Every thread of the pool ends now: the waiters have reaped, the readers met the end of
    // their pipes, replacements and cancels see the pool closed.
    while (true) {
        std::list<Task> ended;
        {
            std::lock_guard<std::mutex> hold(lock);
            // Tasks are taken out under the lock and joined without it, since their threads take
            // the lock themselves; the loop ends only when it finds no task left.
            ended.splice(ended.end(), tasks);
        }
        if (ended.empty()) break;
        for (Task& task : ended) {
            // A task thread that runs shutdown itself cannot join itself, so it is detached.
            if (task.thread.joinable() && task.thread.get_id() != std::this_thread::get_id()) {
                task.thread.join();
            } else if (task.thread.joinable()) {
                task.thread.detach();
            }
        }
    }
    std::vector<WorkerPtr> all;
    {
        std::lock_guard<std::mutex> hold(lock);
        all.swap(workers);
        // Workers hold their streams and streams hold their worker; emptying the workers' lists
        // ends those cycles.
        for (const WorkerPtr& worker : ending) worker->streams.clear();
        for (const WorkerPtr& worker : all) worker->streams.clear();
    }
    // The spawner stops only after every worker is reaped.
    if (spawner) spawner->stop();
    // The socket folder goes last; a connected pool's folder is empty, so nothing is removed.
    remove_folder(folder);
}

}  // namespace runner::detail

namespace runner {

Pool::Pool() noexcept = default;
Pool::Pool(std::shared_ptr<detail::PoolCore> core) noexcept : core_(std::move(core)) {}
Pool::Pool(Pool&&) noexcept = default;
// The pool this object held is closed before it takes the other's core; the object moved from is
// left without a core, which counts as closed.
Pool& Pool::operator=(Pool&& other) noexcept {
    if (this != &other) {
        close();
        core_ = std::move(other.core_);
    }
    return *this;
}
Pool::~Pool() {
    // Dropping a Pool closes its workers, even if a Stream still holds the core.
    close();
}

void Pool::close() noexcept {
    // A Pool without a core, made by default or moved from, does nothing.
    if (core_) core_->shutdown();
}

bool Pool::closed() const noexcept {
    if (!core_) return true;
    std::lock_guard<std::mutex> hold(core_->lock);
    return core_->closed;
}

std::vector<std::string> Pool::plugins() const noexcept {
    try {
        // Copying the names can throw bad_alloc; the noexcept promise is kept by returning an
        // empty list.
        return core_ ? core_->plugins : std::vector<std::string>{};
    } catch (...) {
        return {};
    }
}

std::vector<long> Pool::worker_pids() const noexcept {
    std::vector<long> pids;
    if (!core_) return pids;
    try {
        std::lock_guard<std::mutex> hold(core_->lock);
        for (const WorkerPtr& worker : core_->workers) {
            // Only workers past their handshake and not dead are listed; a remote worker gives the
            // pid from its handshake, and a pid of 0 is left out.
            if (worker->pid != 0 && worker->ready && !worker->dead) pids.push_back(worker->pid);
        }
    } catch (...) {
    }
    return pids;
}

Result<Pool> Pool::spawn(const LocalWorkers& options) noexcept {
    try {
        // Every option is checked before anything is started, so a refused option leaves no
        // process or folder behind.
        if (auto refused = check_timing(options.timing)) return *refused;
        if (options.plugins.empty()) return Failure{"no plugins named: a pool needs at least one"};
        if (options.workers < 1) return Failure{"workers must be at least 1, not 0"};
        if (options.streams_per_worker < 1) {
            return Failure{"streams_per_worker must be at least 1, not 0"};
        }
        if (options.memory_limit && *options.memory_limit < 1) {
            return Failure{"memory_limit must be at least 1, not 0"};
        }
        auto core = std::make_shared<detail::PoolCore>();
        core->owner = getpid();
        core->timing = options.timing;
        core->output = options.output;
        core->memory_limit = options.memory_limit;
        core->streams_per_worker = options.streams_per_worker;
        std::vector<std::string>& command = core->command;
        std::string failure;
        // The interpreter is resolved to a path once; each worker is execed from that path, while
        // argv[0] stays the name as given.
        core->executable = find_executable(options.python, failure);
        if (core->executable.empty()) return Failure{"cannot start a worker: " + failure};
        // The socket argument is left empty here; spawn fills index 4 with each worker's own path.
        command = {options.python, "-m", "vanzel_plugin_runner.worker", "--socket", ""};
        core->socket_argument = 4;
        for (const auto& [name, spec] : options.plugins) {
            // '=' is refused because each plugin goes to the worker as name=spec.
            if (name.empty() || name.find('=') != std::string::npos) {
                return Failure{"plugin name " + quoted(name) + " must be non-empty, without '='"};
            }
            if (spec.find(':') == std::string::npos) {
                return Failure{"plugin " + quoted(name) + ": " + quoted(spec) +
                               " is not of the form 'module:attr'"};
            }
            if (std::find(core->plugins.begin(), core->plugins.end(), name) !=
                core->plugins.end()) {
                return Failure{"plugin name " + quoted(name) + " is given twice"};
            }
            core->plugins.push_back(name);
            command.insert(command.end(), {"--plugin", name + "=" + spec});
        }
        for (const std::string& folder : options.paths)
            command.insert(command.end(), {"--path", folder});
        // The worker gets this process's pid, the stream limit and the cancel grace;
        // float_argument keeps the grace exact.
        command.insert(command.end(), {"--parent-pid", std::to_string(getpid()), "--max-streams",
                                       std::to_string(options.streams_per_worker), "--cancel-grace",
                                       float_argument(options.timing.cancel_grace)});
        if (options.memory_limit) {
            command.insert(command.end(),
                           {"--memory-limit", std::to_string(*options.memory_limit)});
        }
        core->environment = environment_of(options.environment);
        core->folder = private_folder(failure);
        if (core->folder.empty()) return Failure{failure};
        // From the next line `pool` owns the core, so each failure return below closes it: workers
        // started so far are stopped and the folder removed.
        core->spawner = std::make_unique<Spawner>();
        Pool pool(core);
        std::vector<WorkerPtr> started;
        // All workers are forked first and then awaited against one shared deadline, so their
        // starts overlap and start_timeout bounds the whole start, not each worker.
        for (unsigned i = 0; i < options.workers; ++i) {
            WorkerPtr worker = core->spawn(failure);
            if (!worker) return Failure{failure};  // the pool closes as it goes
            started.push_back(std::move(worker));
        }
        const auto deadline = after(options.timing.start_timeout);
        for (const WorkerPtr& worker : started) {
            if (!core->await_ready(worker, deadline, failure)) return Failure{failure};
        }
        return pool;
    } catch (const std::bad_alloc&) {
        return Failure{"out of memory while starting the pool"};
    } catch (const std::exception& error) {
        return Failure{std::string("cannot start the pool: ") + error.what()};
    }
}

Result<Pool> Pool::connect(const RemoteWorkers& options) noexcept {
    try {
        if (auto refused = check_timing(options.timing)) return *refused;
        if (options.addresses.empty() ||
            std::any_of(options.addresses.begin(), options.addresses.end(),
                        [](const std::string& address) { return address.empty(); })) {
            return Failure{"addresses must be a non-empty list of 'host:port' strings"};
        }
        const bool any_pem =
            !options.ca_pem.empty() || !options.cert_pem.empty() || !options.key_pem.empty();
        const bool all_pem =
            !options.ca_pem.empty() && !options.cert_pem.empty() && !options.key_pem.empty();
        // Exactly one of insecure and a full set of PEM files is needed. Example: insecure false
        // with only ca_pem gives any_pem true but all_pem false and is refused; insecure true with
        // no PEM passes.
        if (options.insecure == any_pem || (!options.insecure && !all_pem)) {
            return Failure{
                "give the TLS files (ca_pem, cert_pem and key_pem) or insecure = true (and not "
                "both)"};
        }
        ChannelSecurity security;
        security.tls = !options.insecure;
        security.ca_pem = options.ca_pem;
        security.cert_pem = options.cert_pem;
        security.key_pem = options.key_pem;
        auto core = std::make_shared<detail::PoolCore>();
        core->owner = getpid();
        core->timing = options.timing;
        // From here the pool owns the core, so each early return closes it.
        Pool pool(core);
        const auto deadline = after(options.timing.start_timeout);
        std::optional<std::vector<std::string>> served;
        for (const std::string& address : options.addresses) {
            auto worker = std::make_shared<Worker>();
            worker->label = "worker at " + address;
            worker->address = address;
            worker->channel = std::make_shared<Channel>(address, security);
            {
                std::lock_guard<std::mutex> hold(core->lock);
                // The worker joins the list before its handshake, so a failure return leaves it
                // where shutdown finds it.
                core->workers.push_back(worker);
            }
            WorkerInfo info;
            CallStatus status;
            std::string failure;
            bool answered = false;
            bool called = false;
            // Each call is bounded by kCallTimeout and the time left, and a transport failure is
            // retried after 100 ms or less. All addresses share one deadline, so a slow first
            // worker leaves less time for the rest.
            while (!answered) {
                const double remaining =
                    std::chrono::duration<double>(deadline - Clock::now()).count();
                if (remaining <= 0) {
                    std::string text = worker->label + " did not answer within " +
                                       python_float(options.timing.start_timeout) + " s";
                    // The last call's status is added only when at least one call was made.
                    if (called) text += std::string(": ") + status.name() + ": " + status.details;
                    return Failure{text};
                }
                answered = detail::PoolCore::describe(*worker, std::min(remaining, kCallTimeout),
                                                      info, status, failure);
                called = true;
                if (!answered && !failure.empty()) return Failure{worker->label + ": " + failure};
                if (!answered) {
                    std::unique_lock<std::mutex> hold(core->lock);
                    core->cond.wait_for(hold,
                                        std::chrono::duration<double>(std::min(0.1, remaining)));
                }
            }
            worker->pid = static_cast<pid_t>(info.pid);
            // A remote worker's capacity is its own offer, 0 counting as 1; streams_per_worker
            // plays no part here.
            worker->capacity = info.max_streams > 0 ? info.max_streams : 1;
            std::vector<std::string> names = info.plugins;
            // The pool's plugins are those that every worker serves: each list is sorted and
            // deduplicated, then intersected with the running set. Example: {a, b, c} and {b, c,
            // d} leave {b, c}; with nothing in common the list is empty, and start refuses every
            // name.
            std::sort(names.begin(), names.end());
            names.erase(std::unique(names.begin(), names.end()), names.end());
            if (!served) {
                served = names;
            } else {
                std::vector<std::string> both;
                std::set_intersection(served->begin(), served->end(), names.begin(), names.end(),
                                      std::back_inserter(both));
                served = both;
            }
        }
        std::lock_guard<std::mutex> hold(core->lock);
        core->plugins = served ? *served : std::vector<std::string>{};
        // Workers become ready only after all of them have answered; a connected pool has no
        // waiter and no replacement.
        for (const WorkerPtr& worker : core->workers) worker->ready = true;
        core->dispatch_locked();
        return pool;
    } catch (const std::bad_alloc&) {
        return Failure{"out of memory while connecting the pool"};
    } catch (const std::exception& error) {
        return Failure{std::string("cannot connect the pool: ") + error.what()};
    }
}

Result<Stream> Pool::start(std::string_view plugin, const protocol::DispatchContext& context,
                           const Params& params) noexcept {
    try {
        if (!core_) return Failure{"the pool is closed"};
        const std::string name(plugin);
        // `plugins` is set only while the pool is made, so it is read here without the lock.
        const auto& names = core_->plugins;
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            std::string known;
            for (const std::string& each : names) known += (known.empty() ? "" : ", ") + each;
            return Failure{"no plugin named " + quoted(name) + " in this pool (it has " + known +
                           ")"};
        }
        Result<python::StringMap> checked = checked_params(params);
        if (!checked) return Failure{checked.failure()};
        auto state = std::make_shared<detail::StreamState>();
        state->core = core_;
        state->plugin = name;
        state->context = context;
        state->params = std::move(checked).value();
        std::lock_guard<std::mutex> hold(core_->lock);
        if (core_->closed) return Failure{"the pool is closed"};
        // The sequence lets requeue_locked put the streams of a dead worker back in their starting
        // order.
        state->sequence = core_->next_sequence++;
        auto& all = core_->streams;
        // The list keeps weak pointers that expire with their streams. Expired ones are pruned
        // only when the list has at least 64 entries and the next push would reallocate, so
        // pruning stays rare.
        if (all.size() >= 64 && all.size() == all.capacity()) {
            all.erase(std::remove_if(all.begin(), all.end(),
                                     [](const std::weak_ptr<detail::StreamState>& weak) {
                                         return weak.expired();
                                     }),
                      all.end());
        }
        all.push_back(state);
        // The stream joins the back of the queue and is dispatched at once if a slot is free;
        // otherwise it waits until release or a newly ready worker dispatches again.
        core_->queue.push_back(state);
        core_->dispatch_locked();
        return Stream(std::move(state));
    } catch (const std::bad_alloc&) {
        return Failure{"out of memory while starting a stream"};
    } catch (const std::exception& error) {
        return Failure{std::string("cannot start a stream: ") + error.what()};
    }
}

}  // namespace runner

VANZEL_PLUGIN_SDK_END_NAMESPACE
