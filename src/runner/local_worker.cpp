// Local workers: their private folder, their start (fork and exec from the spawner thread), the
// handshake, how a worker's end is recorded and the worker replaced.
#include "runner/local_worker.hpp"

#include "runner/output_reader.hpp"
#include "runner/pool_core.hpp"
#include "runner/text.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

// environ is declared for environment_of, which copies the host's environment from it when the
// pool was given none.
extern char** environ;

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace runner {

namespace {

constexpr int kExitMemoryLimit = 86;  // the worker's exit status at its memory cap
// Seconds to wait for a worker's waiter to finish reaping it before its failure is reported.
constexpr double kExitWait = 5.0;

// Both ends are close-on-exec, so a pipe made for one worker does not leak into workers forked
// later. dup2 clears that flag on the copies the child makes onto fds 0 to 3.
bool make_pipe(int ends[2]) {
    return pipe2(ends, O_CLOEXEC) == 0;
}

// Closes only a valid descriptor and then sets it to -1, so a second call on the same variable
// does nothing.
void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// On success pid is the child's, and both descriptors are open and belong to the caller. On
// failure pid stays -1, both descriptors stay -1 and `failure` holds the reason.
struct Started {
    pid_t pid = -1;
    int input = -1;   // the parent's end of the child's stdin
    int output = -1;  // the parent's end of the child's stdout and stderr
    std::string failure;
};

// Forks and execs `argv` with `envp`. On the spawner thread only.
Started fork_worker(const std::string& executable, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment) {
    Started started;
    // argv and envp are built before fork, since the child must not allocate; their pointers point
    // into `arguments` and `environment`, which outlive the execve call.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const long open_max = sysconf(_SC_OPEN_MAX);
    // The bound of the child's close loop is also fixed before fork: sysconf's limit when it is
    // between 1 and 65535, else 65536.
    const int highest = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
    // The child compares its parent's pid with this value.
    const pid_t parent = getpid();

    int input[2] = {-1, -1}, output[2] = {-1, -1}, report[2] = {-1, -1};
    // On a failed pipe every end made so far is closed; ends never made are still -1, and close_fd
    // skips them.
    if (!make_pipe(input) || !make_pipe(output) || !make_pipe(report)) {
        started.failure = std::string("cannot make a pipe: ") + std::strerror(errno);
        for (int* ends : {input, output, report}) {
            close_fd(ends[0]);
            close_fd(ends[1]);
        }
        return started;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // The child: only async-signal-safe calls until exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died between fork and prctl, the death signal would never come, so the
        // child exits at once.
        if (getppid() != parent) _exit(127);
        setsid();  // out of the terminal's process group: a Ctrl-C for the host is not theirs
        sigset_t none;
        sigemptyset(&none);
        // The child inherits the spawner thread's signal mask; clearing it keeps signals blocked
        // in that thread from staying blocked in the worker.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // One pipe end becomes both stdout and stderr, so the reader gets both streams in one
        // pipe. A dup failure sends errno up the report pipe, and the parent takes it as the
        // start's failure.
        if (dup2(input[0], 0) < 0 || dup2(output[1], 1) < 0 || dup2(output[1], 2) < 0) {
            const int error = errno;
            (void)!write(report[1], &error, sizeof error);
            _exit(127);
        }
        const int keep = report[1];
        // The report end moves to fd 3 so that it survives the closing of every fd from 4 up; when
        // it already is 3, no dup is needed.
        if (keep != 3 && dup2(keep, 3) < 0) _exit(127);
        // dup2 clears close-on-exec on its copy, so it is set again: a successful exec then closes
        // fd 3, and the parent reads end of file.
        fcntl(3, F_SETFD, FD_CLOEXEC);
        // Nothing of the host's but the three standard streams and the report pipe (fd 3).
#ifdef SYS_close_range
        if (syscall(SYS_close_range, 4U, ~0U, 0U) != 0)
#endif
        {
            // Used when close_range is missing or fails: closes each fd from 4 up to the bound
            // computed before fork.
            for (int fd = 4; fd <= highest; ++fd) close(fd);
        }
        // A successful execve does not return; the lines after it run only when it fails, and they
        // report its errno on fd 3.
        execve(executable.c_str(), argv.data(), envp.data());
        const int error = errno;
        (void)!write(3, &error, sizeof error);
        _exit(127);
    }
    // errno is saved before the close calls below can change it, for the message when fork failed.
    const int fork_error = errno;
    // The parent closes the child's ends at once. An open report[1] would leave the read below
    // blocked forever, and an open output[1] would keep the reader from ever seeing end of file.
    close_fd(input[0]);
    close_fd(output[1]);
    close_fd(report[1]);
    if (pid < 0) {
        started.failure = std::string("cannot fork: ") + std::strerror(fork_error);
        close_fd(input[1]);
        close_fd(output[0]);
        close_fd(report[0]);
        return started;
    }
    // The report pipe closes at exec (nothing read) or carries exec's error.
    int error = 0;
    ssize_t got;
    do {
        // Blocks until the child either execs (fd 3 closes and read returns 0) or writes its errno
        // (read returns the size of an int); EINTR restarts it.
        got = read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close_fd(report[0]);
    // A whole int means a dup or the exec failed and the child has exited with 127, so it is
    // reaped here and the parent's ends are closed. Example: a missing executable makes execve
    // fail with ENOENT, and `failure` becomes strerror(ENOENT).
    if (got == static_cast<ssize_t>(sizeof error)) {
        started.failure = std::string(std::strerror(error));
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        close_fd(input[1]);
        close_fd(output[0]);
        return started;
    }
    started.pid = pid;
    started.input = input[1];
    started.output = output[0];
    return started;
}

// The waiter: waits for the process to exit, marks it exited (so that nobody signals its pid
// again), reaps it and reports how it ended.
void wait_worker(detail::PoolCore* core, WorkerPtr worker) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    // WNOWAIT leaves the child a zombie, so its pid cannot be reused while `exited` is set under
    // the lock. kill checks `exited` under the same lock, so the pool never signals a pid that
    // might now be another process's.
    while (waitid(P_PID, static_cast<id_t>(worker->pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> hold(core->lock);
        worker->exited = true;
    }
    int status = 0;
    // Only now is the child reaped, which frees its pid.
    while (waitpid(worker->pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> hold(core->lock);
        worker->wait_status = status;
        // shutdown also closes `input` under the lock; close_fd leaves -1, so neither side closes
        // it twice.
        close_fd(worker->input);
    }
    // worker_ended takes the lock itself, so it is called with the lock released.
    core->worker_ended(worker);
    std::lock_guard<std::mutex> hold(core->lock);
    // `reaped` is set last, after worker_ended has recorded the death, so whoever waits for it
    // (await_ready, wait_reaped, shutdown) finds the death message in place.
    worker->reaped = true;
    core->cond.notify_all();
}

}  // namespace

std::string private_folder(std::string& failure) {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string folder = base != nullptr && *base != '\0' ? base : "/tmp";
    // A Unix socket's path holds about 100 bytes: a long temporary folder gives way to /tmp.
    if (folder.size() > 60) folder = "/tmp";
    std::string pattern = folder + "/vanzel-pool-XXXXXX";
    // mkdtemp creates the folder and replaces the XXXXXX in `pattern` in place, so `pattern` then
    // holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) {
        failure = "cannot make a folder for the workers' sockets in " + folder + ": " +
                  std::strerror(errno);
        return {};
    }
    // The mode is set explicitly; if that fails, the new, still empty folder is removed so nothing
    // is left behind.
    if (chmod(pattern.c_str(), 0700) != 0) {
        failure = std::string("cannot make the sockets' folder private: ") + std::strerror(errno);
        rmdir(pattern.c_str());
        return {};
    }
    return pattern;
}

std::string find_executable(const std::string& name, std::string& failure) {
    if (name.empty()) {
        failure = "no Python executable named";
        return {};
    }
    // A name with a slash is taken as a path as it stands, relative or absolute, and is only
    // checked for execute permission.
    if (name.find('/') != std::string::npos) {
        if (access(name.c_str(), X_OK) != 0) {
            failure = "cannot run " + name + ": " + std::strerror(errno);
            return {};
        }
        return name;
    }
    const char* path = std::getenv("PATH");
    // Without PATH, a fixed list of folders is searched.
    std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // The `<=` lets the loop visit an empty last entry. An empty entry means the current folder:
    // "/usr/bin::/bin" searches /usr/bin, then ".", then /bin. After the last entry, `end` is the
    // size, so `start` passes it and the loop stops.
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        std::string folder = folders.substr(start, end - start);
        if (folder.empty()) folder = ".";
        const std::string candidate = folder + "/" + name;
        struct stat about;
        // Only a regular file this user can execute matches, so a folder of the same name is
        // passed over.
        if (stat(candidate.c_str(), &about) == 0 && S_ISREG(about.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    failure = "cannot run " + name + ": not found on PATH";
    return {};
}

void remove_folder(const std::string& folder) noexcept {
    // An empty name, as private_folder returns on failure and a connected pool keeps, is a no-op;
    // removal errors go into the error_code, which keeps the function noexcept.
    if (folder.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

std::vector<std::string> environment_of(const std::optional<std::vector<std::string>>& given) {
    std::vector<std::string> environment;
    if (given) {
        environment = *given;
    } else {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            environment.emplace_back(*entry);
        }
    }
    // Only an entry whose name is PYTHONUNBUFFERED counts, whatever its value, and it is kept as
    // given.
    const bool unbuffered = std::any_of(
        environment.begin(), environment.end(),
        [](const std::string& entry) { return entry.rfind("PYTHONUNBUFFERED=", 0) == 0; });
    if (!unbuffered) environment.emplace_back("PYTHONUNBUFFERED=1");
    return environment;
}

}  // namespace runner

namespace runner::detail {

WorkerPtr PoolCore::spawn(std::string& failure) {
    std::vector<std::string> arguments;
    {
        // Under the lock, the pool is checked for closing and the command copied with its socket
        // argument filled in; next_socket gives each worker its own name in the folder: w0.sock,
        // w1.sock and so on.
        std::lock_guard<std::mutex> hold(lock);
        if (closed || !spawner) {
            failure = "the pool is closed";
            return nullptr;
        }
        arguments = command;
        arguments[socket_argument] = folder + "/w" + std::to_string(next_socket++) + ".sock";
    }
    Started started;
    // The fork runs on the spawner thread while this thread waits; run returns false once the
    // spawner has stopped.
    const bool ran =
        spawner->run([&] { started = fork_worker(executable, arguments, environment); });
    if (!ran) {
        failure = "the pool is closed";
        return nullptr;
    }
    if (started.pid < 0) {
        failure = "cannot start a worker (" + executable + "): " + started.failure;
        return nullptr;
    }
    auto worker = std::make_shared<Worker>();
    worker->label = "worker " + std::to_string(started.pid);
    worker->address = arguments[socket_argument];
    worker->capacity = streams_per_worker;
    worker->local = true;
    worker->pid = started.pid;
    worker->input = started.input;
    // The output descriptor stays off the worker, because the reader task owns and closes it.
    const int output_fd = started.output;
    std::lock_guard<std::mutex> hold(lock);
    // The waiter starts first and under the same lock hold as the reader and the push into
    // `workers`. If it cannot start, no thread will watch the child, so the child is dealt with
    // below.
    const bool running = run_task_locked([this, worker] { wait_worker(this, worker); });
    if (running) {
        run_task_locked([this, worker, output_fd] { read_output(*this, worker, output_fd); });
        workers.push_back(worker);
        return worker;
    }
    // The pool closed while this worker was forked: it goes at once.
    ::kill(worker->pid, SIGKILL);
    int status = 0;
    while (waitpid(worker->pid, &status, 0) < 0 && errno == EINTR) {
    }
    close(output_fd);
    close_fd(worker->input);
    failure = "the pool is closed";
    return nullptr;
}

bool PoolCore::await_ready(const WorkerPtr& worker, Clock::time_point deadline,
                           std::string& failure) {
    // Each pass checks for a death or a close, then the deadline, then the socket file, then the
    // handshake; every wait uses `cond`, so a death or a close ends it early.
    while (true) {
        {
            std::unique_lock<std::mutex> hold(lock);
            // The worker ended before it was ready. Waiting up to kExitWait seconds for the reap
            // lets worker_ended's death message and the output tail be in place for the failure
            // text.
            if (worker->exited || worker->reaped) {
                cond.wait_for(hold, std::chrono::duration<double>(kExitWait),
                              [&] { return worker->reaped; });
                failure = startup_failure(*worker);
                return false;
            }
            if (closed) {
                failure = "the pool is closed";
                return false;
            }
        }
        const double remaining = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (remaining <= 0) {
            // Past the deadline, the worker is killed with a reason and waited for, so that its
            // death is recorded before the failure text takes its tail.
            kill(worker, "it did not answer its handshake in time", SIGKILL);
            wait_reaped(worker, kExitWait);
            std::lock_guard<std::mutex> hold(lock);
            failure = worker->label + " did not answer within " +
                      python_float(timing.start_timeout) + " s of its start" + tail_text(*worker);
            return false;
        }
        struct stat about;
        // No socket file means the worker has not bound yet; the next look comes after 20 ms or
        // less, never past the deadline.
        if (stat(worker->address.c_str(), &about) != 0) {
            std::unique_lock<std::mutex> hold(lock);
            cond.wait_for(hold, std::chrono::duration<double>(std::min(0.02, remaining)));
            continue;
        }
        // The channel is made on the first pass that finds the socket and is reused by later
        // passes.
        if (!worker->channel) {
            worker->channel =
                std::make_shared<Channel>("unix:" + worker->address, ChannelSecurity{});
        }
        WorkerInfo info;
        CallStatus status;
        std::string mismatch;
        // Each handshake call gets at most one second. A call that fails without a mismatch counts
        // as not ready yet and is retried after 50 ms or less. A mismatch (an unreadable reply or
        // another protocol version) ends the start at once.
        if (!describe(*worker, std::min(1.0, remaining), info, status, mismatch)) {
            if (!mismatch.empty()) {
                kill(worker, "it does not speak this runner's protocol", SIGKILL);
                failure = worker->label + ": " + mismatch;
                return false;
            }
            std::unique_lock<std::mutex> hold(lock);
            cond.wait_for(hold, std::chrono::duration<double>(std::min(0.05, remaining)));
            continue;
        }
        std::vector<std::string> missing;
        // Every plugin of the pool must be among the worker's; extra plugins on the worker are
        // allowed.
        for (const std::string& name : plugins) {
            if (std::find(info.plugins.begin(), info.plugins.end(), name) == info.plugins.end()) {
                missing.push_back(name);
            }
        }
        if (!missing.empty()) {
            kill(worker, "it does not serve the pool's plugins", SIGKILL);
            std::string names;
            for (const std::string& name : missing)
                names += (names.empty() ? "" : ", ") + quoted(name);
            failure = worker->label + " does not serve the plugins [" + names + "]";
            return false;
        }
        std::lock_guard<std::mutex> hold(lock);
        // The worker may have died between the handshake and this lock; the next pass then fails
        // through the exited branch.
        if (worker->dead) continue;
        // Capacity is the smaller of streams_per_worker and the worker's offer, and at least 1; an
        // offer of 0 counts as 1. Example: streams_per_worker 4 and max_streams 2 give 2.
        const unsigned offered = info.max_streams > 0 ? info.max_streams : 1;
        worker->capacity = std::max(1U, std::min(streams_per_worker, offered));
        worker->ready = true;
        // The worker can take queued streams now, so they are dispatched while the lock is still
        // held.
        dispatch_locked();
        return true;
    }
}

std::string PoolCore::startup_failure(const Worker& worker) {
    // The death message once worker_ended has run, else a plain one; either way the output tail
    // follows.
    std::string text = worker.death ? worker.death->message : worker.label + " ended";
    return text + " before it was ready" + tail_text(worker);
}

std::string PoolCore::tail_text(const Worker& worker) {
    std::string text;
    // The first kept line follows ": ", each later one " | "; with no tail the text is empty.
    for (const std::string& line : worker.tail) text += (text.empty() ? ": " : " | ") + line;
    return text;
}

void PoolCore::wait_reaped(const WorkerPtr& worker, double seconds) {
    std::unique_lock<std::mutex> hold(lock);
    // Returns after `seconds` even if the worker is still not reaped.
    cond.wait_for(hold, std::chrono::duration<double>(seconds), [&] { return worker->reaped; });
}

void PoolCore::kill(const WorkerPtr& worker, const std::string& reason, int signal_number) {
    std::lock_guard<std::mutex> hold(lock);
    // Remote workers and exited ones are never signalled. `exited` is set under this lock before
    // the reap, so the pid is still this worker's.
    if (!worker->local || worker->exited) return;
    // Only the first reason is kept, so a later kill does not overwrite why the pool first stopped
    // the worker.
    if (!worker->kill_reason) worker->kill_reason = reason;
    ::kill(worker->pid, signal_number);
}

void PoolCore::worker_ended(const WorkerPtr& worker) {
    std::lock_guard<std::mutex> hold(lock);
    const int status = worker->wait_status;
    Death death;
    death.details.append("worker_pid", std::to_string(worker->pid));
    if (WIFSIGNALED(status)) {
        const int number = WTERMSIG(status);
        const std::string name = signal_name(number);
        death.details.append("signal", name);
        // The death reads as a kill by the pool only when a reason was recorded and the signal is
        // SIGKILL. A worker that dies of shutdown's SIGTERM reads as "died of signal", even though
        // SIGTERM's kill recorded a reason.
        if (worker->kill_reason && number == SIGKILL) {
            death.message = worker->label + " was killed with " + name +
                            " by the pool: " + *worker->kill_reason;
        } else {
            death.message = worker->label + " died of signal " + name;
        }
    } else {
        const int code = WEXITSTATUS(status);
        death.details.append("exit_status", std::to_string(code));
        // Exit status kExitMemoryLimit counts as the memory cap only when the pool set a memory
        // limit; otherwise it is reported as an ordinary exit status.
        if (code == kExitMemoryLimit && memory_limit) {
            death.details.append("memory_limit_bytes", std::to_string(*memory_limit));
            death.message = worker->label + " stopped at its memory cap of " +
                            std::to_string(*memory_limit) + " bytes (exit status " +
                            std::to_string(code) + ")";
        } else {
            death.message = worker->label + " exited with status " + std::to_string(code);
        }
    }
    worker->death = death;
    worker->dead = true;
    const bool was_ready = worker->ready;
    worker->ready = false;
    // Out of the pool's list, the worker is no longer chosen by dispatch_locked.
    workers.erase(std::remove(workers.begin(), workers.end(), worker), workers.end());
    std::vector<StreamPtr> waiting;
    // A stream with a remote id already runs on this worker and cannot move, so it gets the death.
    // Streams not yet started there return to the front of the queue in their starting order.
    for (const StreamPtr& stream : worker->streams) {
        if (stream->remote_id) {
            stream->death = death;
        } else {
            waiting.push_back(stream);
        }
    }
    worker->streams.clear();
    requeue_locked(std::move(waiting));
    dispatch_locked();
    // Only a worker that had become ready gets a replacement. A worker that dies during its start
    // fails await_ready instead, so a worker that cannot start does not set off replacements from
    // here.
    if (was_ready && !closed) run_task_locked([this] { replace(); });
}

void PoolCore::replace() {
    // The pause between attempts doubles from 0.5 s to at most 30 s (0.5, 1, 2, 4, 8, 16, 30) and
    // ends early when the pool closes.
    double pause = 0.5;
    while (true) {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (closed) return;
        }
        std::string failure;
        // A worker that dies after this success gets its own replacement through worker_ended, so
        // one success ends the loop.
        WorkerPtr worker = spawn(failure);
        if (worker &&
            await_ready(worker,
                        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timing.start_timeout)),
                        failure)) {
            return;
        }
        std::unique_lock<std::mutex> hold(lock);
        if (closed) return;
        cond.wait_for(hold, std::chrono::duration<double>(pause), [this] { return closed; });
        pause = std::min(pause * 2, 30.0);
    }
}

}  // namespace runner::detail

VANZEL_PLUGIN_SDK_END_NAMESPACE
