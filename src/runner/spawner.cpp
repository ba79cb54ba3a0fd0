/*
 * Runs jobs one at a time on the spawner's single thread. run() queues pointers to the caller's
 * job and to a local done flag, then blocks until loop() has run it and set the flag. stop() marks
 * the spawner stopped, and loop() still drains any queued jobs before returning.
 */
#include "runner/spawner.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace runner {

Spawner::Spawner() : thread_([this] { loop(); }) {}

Spawner::~Spawner() {
    stop();
}

bool Spawner::run(const std::function<void()>& job) {
    bool done = false;
    std::unique_lock<std::mutex> hold(lock_);
    if (stopped_) return false;
    // The pointers stay valid because run() waits for `done` before its frame ends.
    jobs_.emplace_back(&job, &done);
    changed_.notify_all();
    changed_.wait(hold, [&] { return done; });
    return true;
}

void Spawner::loop() {
    std::unique_lock<std::mutex> hold(lock_);
    while (true) {
        changed_.wait(hold, [this] { return stopped_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopped, nothing left
        auto [job, done] = jobs_.front();
        jobs_.pop_front();
        hold.unlock();
        try {
            (*job)();
        } catch (...) {  // a job reports its own failures; nothing may end this thread
        }
        hold.lock();
        *done = true;
        changed_.notify_all();
    }
}

void Spawner::stop() noexcept {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (stopped_ && !thread_.joinable()) return;
        stopped_ = true;
        changed_.notify_all();
    }
    // A job on the spawner's own thread that ends up calling stop() cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace runner

VANZEL_PLUGIN_SDK_END_NAMESPACE
