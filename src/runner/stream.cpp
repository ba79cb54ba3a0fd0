// A stream: what a poll, a cancel, an update and a close do, and what a failed call to its worker
// makes of it.
#include "runner/pool_core.hpp"
#include "runner/text.hpp"

#include "wire/codec.hpp"
#include "wire/decode_error.hpp"

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <new>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace runner {

namespace {

constexpr double kCallTimeout = 5.0;   // seconds for the small calls (close, cancel)
constexpr double kExitWait = 5.0;      // seconds to wait for a dying worker to be reaped
constexpr double kCancelMargin = 0.5;  // seconds past the grace for the worker's own answer
constexpr double kBusyRetry = 0.05;    // seconds before a start refused as busy is retried

using detail::PoolCore;
using detail::StreamState;
using Outcome = python::PyPollOutcome;

double seconds_until(Clock::time_point when) {
    const double left = std::chrono::duration<double>(when - Clock::now()).count();
    return left > 0.0 ? left : 0.0;
}

Clock::time_point after(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

bool terminal(const Outcome& outcome) {
    return std::holds_alternative<python::Cancelled>(outcome) ||
           std::holds_alternative<python::Final>(outcome) ||
           std::holds_alternative<python::Error>(outcome);
}

Outcome queued() {
    python::Pending pending;
    pending.stage = "queued";
    return pending;
}

Outcome error(const char* code, std::string message, python::StringMap details) {
    return python::Error{code, std::move(message), std::move(details)};
}

python::StringMap one_detail(const char* key, std::string value) {
    python::StringMap details;
    details.append(key, std::move(value));
    return details;
}

// CloseStream, best effort: whether the worker answered (a stream it no longer knows counts as
// closed).
bool close_stream_remote(StreamState& stream, const WorkerPtr& worker, double timeout) {
    std::optional<std::uint64_t> id;
    {
        std::lock_guard<std::mutex> hold(stream.core->lock);
        id = stream.remote_id;
    }
    if (!id || !worker->channel) return true;
    std::string ack;
    const CallStatus status =
        worker->channel->call("CloseStream", encode_envelope(StreamRef{*id}), ack, timeout);
    return status.ok() || status.code == status::kNotFound;
}

// Frees the stream's place in its worker: CloseStream when it started there (a local worker that
// does not answer it is replaced), then the slot.
void close_stream_on_worker(StreamState& stream, PoolCore& core, const WorkerPtr& worker) {
    std::optional<std::uint64_t> id;
    bool dead = false;
    {
        std::lock_guard<std::mutex> hold(core.lock);
        if (core.closed) return;  // the pool ends every worker anyway
        id = stream.remote_id;
        dead = worker && worker->dead;
    }
    if (worker && id && !dead) {
        if (!close_stream_remote(stream, worker, kCallTimeout) && worker->local) {
            {
                std::lock_guard<std::mutex> hold(core.lock);
                PoolCore::drop_stream_locked(*worker, &stream);
            }
            core.kill(worker, "it did not close stream " + std::to_string(*id), SIGKILL);
            return;
        }
    }
    if (worker) core.release(worker, &stream);
}

// The stream's poll, with the pool's lock taken and released as the Python runner does.
class Poll {
  public:
    Poll(StreamState& stream, double timeout)
        : s_(stream), core_(*stream.core), timeout_(timeout) {}

    Result<Outcome> run();

  private:
    Result<Outcome> call(const WorkerPtr& worker, Clock::time_point deadline,
                         std::optional<python::StringMap> update, const python::StringMap& params);
    Result<Outcome> answered(const WorkerPtr& worker, Outcome outcome);
    Result<Outcome> failed(const WorkerPtr& worker, const CallStatus& status, const char* stage,
                           bool grace_bound);
    Outcome end_locked(Outcome outcome);
    Outcome death_outcome() const;
    std::string ended_text() const;
    bool close_remote(const WorkerPtr& worker, double timeout) {
        return close_stream_remote(s_, worker, timeout);
    }
    void close_on_worker(const WorkerPtr& worker) { close_stream_on_worker(s_, core_, worker); }

    StreamState& s_;
    PoolCore& core_;
    double timeout_;
};

Outcome Poll::end_locked(Outcome outcome) {
    if (!s_.ended) {
        s_.ended = true;
        s_.ended_kind = python::kind_name(outcome);
    }
    return outcome;
}

Outcome Poll::death_outcome() const {
    return error(codes::kWorkerDied, s_.death->message, s_.death->details);
}

std::string Poll::ended_text() const {
    if (s_.ended_kind != nullptr) {
        return std::string("the stream has ended with a ") + s_.ended_kind + " outcome";
    }
    return "the stream is closed";
}

Result<Outcome> Poll::run() {
    Clock::time_point deadline = after(timeout_);
    WorkerPtr worker;
    std::optional<python::StringMap> update;
    python::StringMap params;
    std::shared_ptr<bool> cancel_sending;
    {
        std::unique_lock<std::mutex> hold(core_.lock);
        while (true) {
            if (s_.closed || s_.ended) return Failure{ended_text()};
            if (s_.death) return end_locked(death_outcome());
            if (!s_.remote_id && s_.cancel_at) {
                // Cancelled before its plugin started: no worker is needed to say so.
                auto& queue = core_.queue;
                queue.erase(std::remove_if(queue.begin(), queue.end(),
                                           [this](const detail::StreamPtr& each) {
                                               return each.get() == &s_;
                                           }),
                            queue.end());
                if (WorkerPtr had = std::move(s_.worker)) {
                    s_.worker.reset();
                    PoolCore::drop_stream_locked(*had, &s_);
                    core_.dispatch_locked();
                }
                return end_locked(python::Cancelled{});
            }
            if (s_.worker) break;
            if (Clock::now() >= deadline) return queued();
            core_.cond.wait_until(hold, deadline);
        }
        worker = s_.worker;
        update = std::move(s_.update);
        s_.update.reset();
        params = s_.params;
        if (!s_.remote_id) update.reset();  // the start gives the latest params
        cancel_sending = s_.cancel_sending;
        s_.polling = true;
    }
    Result<Outcome> result = Failure{"the stream is closed"};
    try {
        if (cancel_sending) {
            // So that the cancel reaches the worker first.
            std::unique_lock<std::mutex> hold(core_.lock);
            core_.cond.wait_for(hold, std::chrono::duration<double>(kCallTimeout + 1.0),
                                [&] { return !*cancel_sending; });
        }
        // The wait in the queue is not the plugin's: it has the whole timeout to answer.
        result = call(worker, after(timeout_), std::move(update), params);
    } catch (const std::bad_alloc&) {
        result = Failure{"out of memory while polling the stream"};
    } catch (const std::exception& problem) {
        result = Failure{std::string("the poll failed: ") + problem.what()};
    }
    bool closed_meanwhile, finished, still_mine;
    {
        std::lock_guard<std::mutex> hold(core_.lock);
        s_.polling = false;
        closed_meanwhile = s_.closed;
        finished = s_.ended;
        still_mine = s_.worker == worker;
    }
    if (closed_meanwhile && still_mine) {
        if (finished) {
            core_.release(worker, &s_);
        } else {
            close_on_worker(worker);
        }
    }
    return result;
}

Result<Outcome> Poll::call(const WorkerPtr& worker, Clock::time_point deadline,
                           std::optional<python::StringMap> update,
                           const python::StringMap& params) {
    Channel& channel = *worker->channel;
    const char* stage = "start";
    Clock::time_point end = deadline;
    bool grace_bound = false;
    std::string answer;
    try {
        if (!s_.remote_id) {
            bool merged;
            {
                std::lock_guard<std::mutex> hold(core_.lock);
                // The start takes the first step too (one call instead of two), unless a cancel
                // came meanwhile: the plugin then hears of it before its first step.
                merged = !s_.cancel_at;
            }
            StartStreamRequest request{s_.plugin, s_.context, params, merged ? 1U : 0U};
            const CallStatus status = channel.call("StartStream", encode_envelope(request), answer,
                                                   seconds_until(deadline));
            if (!status.ok()) return failed(worker, status, stage, grace_bound);
            StreamHandle handle = decode_envelope<StreamHandle>(answer);
            {
                std::lock_guard<std::mutex> hold(core_.lock);
                // Its worker died meanwhile: the stream went back to the queue.
                if (s_.worker != worker) return queued();
                s_.remote_id = handle.stream_id;
                if (s_.closed) return Failure{"the stream is closed"};
            }
            stage = "poll";
            if (merged && handle.first) return answered(worker, std::move(*handle.first));
        }
        stage = "poll";
        if (update) {
            UpdateStreamRequest request{*s_.remote_id, std::move(*update)};
            std::string ack;
            const CallStatus status = channel.call("UpdateStream", encode_envelope(request), ack,
                                                   seconds_until(deadline));
            if (!status.ok()) return failed(worker, status, stage, grace_bound);
        }
        std::optional<Clock::time_point> asked, delivered;
        {
            std::lock_guard<std::mutex> hold(core_.lock);
            asked = s_.cancel_at;
            delivered = s_.cancel_delivered;
        }
        if (asked && !delivered) {
            const auto began = Clock::now();
            std::string ack;
            const CallStatus status = channel.call(
                "Cancel", encode_envelope(StreamRef{*s_.remote_id}), ack, seconds_until(deadline));
            if (!status.ok()) return failed(worker, status, stage, grace_bound);
            std::lock_guard<std::mutex> hold(core_.lock);
            if (!s_.cancel_delivered) s_.cancel_delivered = began;
            delivered = s_.cancel_delivered;
        }
        // After a cancel the plugin has the grace period from the poll that tells it (the first
        // after the request), not the whole timeout; a later poll after the grace only needs
        // the worker's own answer (CANCEL_IGNORED, or what the plugin ended with).
        if (delivered) {
            const auto now = Clock::now();
            Clock::time_point told;
            {
                std::lock_guard<std::mutex> hold(core_.lock);
                if (!s_.cancel_told) s_.cancel_told = now;
                told = *s_.cancel_told;
            }
            const auto grace = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(core_.timing.cancel_grace));
            const auto margin = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(kCancelMargin));
            const auto grace_end = std::max(told + grace, now) + margin;
            if (grace_end < deadline) {
                end = grace_end;
                grace_bound = true;
            }
        }
        const CallStatus status = channel.call("Poll", encode_envelope(StreamRef{*s_.remote_id}),
                                               answer, seconds_until(end));
        if (!status.ok()) return failed(worker, status, stage, grace_bound);
        return answered(worker, decode_envelope<Outcome>(answer));
    } catch (const wire::DecodeError& problem) {
        // The worker answered with bytes that are not its service's messages.
        return failed(worker,
                      CallStatus{status::kInternal,
                                 std::string("its answer could not be read: ") + problem.what()},
                      stage, false);
    }
}

Result<Outcome> Poll::answered(const WorkerPtr& worker, Outcome outcome) {
    bool finished = false;
    {
        std::lock_guard<std::mutex> hold(core_.lock);
        if (s_.closed) return Failure{"the stream was closed while this poll ran"};
        if (terminal(outcome)) {
            s_.ended = true;
            s_.ended_kind = python::kind_name(outcome);
            finished = true;
        }
    }
    // The worker frees an ended stream's place by itself.
    if (finished) core_.release(worker, &s_);
    return outcome;  // moved, not copied: a final outcome can be large
}

Result<Outcome> Poll::failed(const WorkerPtr& worker, const CallStatus& status, const char* stage,
                             bool grace_bound) {
    {
        std::lock_guard<std::mutex> hold(core_.lock);
        if (s_.closed) return Failure{"the stream was closed while this poll ran"};
    }
    if (status.code == status::kDeadlineExceeded) {
        Outcome outcome;
        std::string reason;
        if (grace_bound) {
            const std::string grace = python_float(core_.timing.cancel_grace);
            outcome = error(codes::kCancelIgnored,
                            "plugin did not stop within " + grace + " s of the cancel request",
                            one_detail("grace_seconds", grace));
            reason = "its plugin ignored a cancel request (stream " +
                     std::to_string(*s_.remote_id) + ")";
        } else {
            const std::string timeout = python_float(timeout_);
            outcome = error(codes::kDeadlineExceeded,
                            "plugin did not answer a poll within " + timeout + " s",
                            one_detail("timeout_seconds", timeout));
            const std::string which =
                s_.remote_id ? "stream " + std::to_string(*s_.remote_id) : std::string("a stream");
            reason = "the " + std::string(stage) + " call of " + which + " missed its deadline";
        }
        Outcome result;
        {
            std::lock_guard<std::mutex> hold(core_.lock);
            result = end_locked(std::move(outcome));
            PoolCore::drop_stream_locked(*worker, &s_);
        }
        if (worker->local) {
            core_.kill(worker, reason, SIGKILL);
            core_.wait_reaped(worker, kExitWait);
        } else {
            close_remote(worker, 1.0);
            core_.release(worker, &s_);
        }
        return result;
    }
    if (worker->local) {
        // A worker that went away answers UNAVAILABLE (or so) while the waiter learns why.
        core_.wait_reaped(worker, status.code == status::kUnavailable ? kExitWait : 0.2);
        std::lock_guard<std::mutex> hold(core_.lock);
        if (s_.death) return end_locked(death_outcome());
        if (!s_.remote_id && !s_.worker) return queued();  // requeued: its worker died first
    } else if (std::string(stage) == "start" && status.code == status::kResourceExhausted) {
        // The remote worker still runs a stream that the pool gave up on: try again later.
        std::unique_lock<std::mutex> hold(core_.lock);
        PoolCore::drop_stream_locked(*worker, &s_);
        core_.requeue_locked({s_.shared_from_this()});
        core_.cond.wait_for(hold, std::chrono::duration<double>(kBusyRetry));
        core_.dispatch_locked();
        return queued();
    }
    python::StringMap details;
    details.append("address", worker->address);
    details.append("grpc_status", status.name());
    Outcome result;
    {
        std::lock_guard<std::mutex> hold(core_.lock);
        result = end_locked(error(codes::kWorkerUnreachable,
                                  worker->label + " failed the " + stage +
                                      " call: " + status.name() + ": " + status.details,
                                  std::move(details)));
    }
    if (worker->local) {
        close_on_worker(worker);
    } else {
        close_remote(worker, 1.0);
        core_.release(worker, &s_);
    }
    return result;
}

}  // namespace

Stream::Stream() noexcept = default;
Stream::Stream(std::shared_ptr<detail::StreamState> state) noexcept : state_(std::move(state)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}
Stream::~Stream() {
    close();
}

Result<python::PyPollOutcome> Stream::poll(std::optional<double> timeout_seconds) noexcept {
    try {
        if (!state_) return Failure{"the stream is closed"};
        const double timeout =
            timeout_seconds ? *timeout_seconds : state_->core->timing.poll_timeout;
        if (!(std::isfinite(timeout) && timeout > 0.0)) {
            return Failure{"timeout must be a finite number of seconds > 0, not " +
                           python_float(timeout)};
        }
        std::lock_guard<std::mutex> serialised(state_->poll_lock);
        return Poll(*state_, timeout).run();
    } catch (const std::bad_alloc&) {
        return Failure{"out of memory while polling the stream"};
    } catch (const std::exception& problem) {
        return Failure{std::string("the poll failed: ") + problem.what()};
    }
}

void Stream::cancel() noexcept {
    if (!state_) return;
    try {
        PoolCore& core = *state_->core;
        std::lock_guard<std::mutex> hold(core.lock);
        if (state_->ended || state_->closed || state_->cancel_at) return;
        state_->cancel_at = Clock::now();
        core.cond.notify_all();
        const WorkerPtr worker = state_->worker;
        if (!worker || !state_->remote_id || worker->dead || core.closed)
            return;  // told at the next poll
        // The worker hears of it now (the grace period counts from here, as in process), on a
        // thread of the pool's: a worker whose plugin holds it must not hold the caller.
        auto sending = std::make_shared<bool>(true);
        state_->cancel_sending = sending;
        const std::uint64_t id = *state_->remote_id;
        const bool sent = core.run_task_locked([&core, stream = state_, worker, id, sending] {
            const auto began = Clock::now();
            std::string ack;
            const CallStatus status =
                worker->channel->call("Cancel", encode_envelope(StreamRef{id}), ack, kCallTimeout);
            std::lock_guard<std::mutex> done(core.lock);
            if (status.ok() && !stream->cancel_delivered) stream->cancel_delivered = began;
            *sending = false;
            core.cond.notify_all();
        });
        if (!sent) *sending = false;
    } catch (...) {  // out of memory: the next poll tells the worker
        std::lock_guard<std::mutex> hold(state_->core->lock);
        if (state_->cancel_sending) *state_->cancel_sending = false;
    }
}

Result<bool> Stream::update(const Params& params) noexcept {
    try {
        if (!state_) return Failure{"the stream is closed"};
        Result<python::StringMap> checked = checked_params(params);
        if (!checked) return Failure{checked.failure()};
        std::lock_guard<std::mutex> hold(state_->core->lock);
        if (state_->ended || state_->closed) return false;
        if (!state_->remote_id) state_->params = checked.value();  // the plugin starts with them
        // Also sent with the next poll: a start already on its way took the older params.
        state_->update = std::move(checked).value();
        return true;
    } catch (const std::bad_alloc&) {
        return Failure{"out of memory while updating the stream"};
    }
}

void Stream::close() noexcept {
    if (!state_) return;
    try {
        PoolCore& core = *state_->core;
        WorkerPtr worker;
        bool finished;
        {
            std::lock_guard<std::mutex> hold(core.lock);
            if (state_->closed) return;
            state_->closed = true;
            if (state_->polling) {
                core.cond.notify_all();
                return;  // the poll in progress finishes the work
            }
            auto& queue = core.queue;
            queue.erase(std::remove(queue.begin(), queue.end(), state_), queue.end());
            worker = state_->worker;
            finished = state_->ended;
        }
        if (!finished) {
            close_stream_on_worker(*state_, core, worker);
        } else if (worker) {
            core.release(worker, state_.get());
        }
    } catch (...) {  // out of memory: the pool's end frees the slot
    }
}

bool Stream::ended() const noexcept {
    if (!state_) return true;
    std::lock_guard<std::mutex> hold(state_->core->lock);
    return state_->ended || state_->closed;
}

const std::string& Stream::plugin() const noexcept {
    static const std::string none;
    return state_ ? state_->plugin : none;
}

std::optional<long> Stream::worker_pid() const noexcept {
    if (!state_) return std::nullopt;
    std::lock_guard<std::mutex> hold(state_->core->lock);
    if (!state_->worker) return std::nullopt;
    return static_cast<long>(state_->worker->pid);
}

std::optional<std::uint64_t> Stream::stream_id() const noexcept {
    if (!state_) return std::nullopt;
    std::lock_guard<std::mutex> hold(state_->core->lock);
    return state_->remote_id;
}

}  // namespace runner

VANZEL_PLUGIN_SDK_END_NAMESPACE
