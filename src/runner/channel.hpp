// One gRPC channel to one worker, and the service's calls on it as bytes in, bytes out: a
// generic stub, whose messages the runner's codec writes and reads (no protobuf runtime).
#pragma once

#include "vanzel_plugin_sdk/abi.hpp"

#include <memory>
#include <string>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace runner {

// How a call ended: gRPC's status code (0: OK) and its text.
struct CallStatus {
    int code = 0;
    std::string details;
    bool ok() const noexcept { return code == 0; }
    // The code's name as gRPC spells it ("DEADLINE_EXCEEDED").
    const char* name() const noexcept;
};

namespace status {
constexpr int kOk = 0;
constexpr int kDeadlineExceeded = 4;
constexpr int kNotFound = 5;
constexpr int kResourceExhausted = 8;
constexpr int kFailedPrecondition = 9;
constexpr int kInternal = 13;
constexpr int kUnavailable = 14;
}  // namespace status

// What a remote channel presents: PEM text, or none of it for plain TCP.
struct ChannelSecurity {
    bool tls = false;
    std::string ca_pem;
    std::string cert_pem;
    std::string key_pem;
};

class Channel {
  public:
    // A channel to `target` ("unix:/path" or "host:port"). Throws std::bad_alloc only.
    Channel(const std::string& target, const ChannelSecurity& security);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Calls `method` ("Poll": the service's method name) with the request's bytes and waits at
    // most `timeout` seconds for its answer, which goes into `response`.
    CallStatus call(const char* method, const std::string& request, std::string& response,
                    double timeout) noexcept;

    const std::string& target() const noexcept { return target_; }

  private:
    struct Impl;
    std::string target_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace runner

VANZEL_PLUGIN_SDK_END_NAMESPACE
