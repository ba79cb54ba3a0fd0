// The one long-lived thread that starts a pool's local workers. A worker asks the kernel for
// SIGKILL when the thread that forked it ends (the parent-death signal follows the thread, not
// the process), so no short-lived thread may fork one.
#pragma once

#include "vanzel_plugin_sdk/abi.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace runner {

class Spawner {
  public:
    Spawner();
    ~Spawner();  // stop()
    Spawner(const Spawner&) = delete;
    Spawner& operator=(const Spawner&) = delete;

    // Runs `job` on the spawner's thread and returns once it has run; false (and `job` not run)
    // once the spawner is stopped.
    bool run(const std::function<void()>& job);
    // Ends the thread (a job in progress finishes first). Idempotent.
    void stop() noexcept;

  private:
    void loop();
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::pair<const std::function<void()>*, bool*>> jobs_;
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace runner

VANZEL_PLUGIN_SDK_END_NAMESPACE
