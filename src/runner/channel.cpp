/*
 * Gives the runner one gRPC channel to one worker and a blocking, byte-level call on it. Channel
 * builds the channel and a generic stub, using TLS or plain credentials and fixed message-size
 * limits with retries off. call wraps the request string in a byte buffer and sets a deadline. It
 * starts an asynchronous UnaryCall on the /proto.plugin.PluginWorker/ path and blocks on a
 * condition variable until gRPC's callback reports the status. The reply bytes are copied out only
 * on success, and every outcome is folded into a CallStatus.
 */
#include "runner/channel.hpp"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace runner {

namespace {

// What the workers accept and send at most (the worker's own default, --max-message-bytes).
constexpr int kMaxMessageBytes = 64 * 1024 * 1024;

// Listed in gRPC's numeric code order, so a status code indexes its own name.
const char* const kStatusNames[] = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};

std::string method_path(const char* method) {
    return std::string("/proto.plugin.PluginWorker/") + method;
}

// Copies the request's bytes into a single slice.
grpc::ByteBuffer to_buffer(const std::string& bytes) {
    grpc::Slice slice(bytes);
    return grpc::ByteBuffer(&slice, 1);
}

// If the buffer cannot be dumped into slices, the result is an empty string, indistinguishable
// here from an empty reply.
std::string from_buffer(const grpc::ByteBuffer& buffer) {
    std::string bytes;
    std::vector<grpc::Slice> slices;
    if (!buffer.Dump(&slices).ok()) return bytes;
    bytes.reserve(buffer.Length());
    for (const grpc::Slice& slice : slices) {
        bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
    return bytes;
}

// A zero, negative or NaN timeout is clamped to 0, which makes the deadline now and leaves the
// call no time at all. For example, 2.5 becomes now plus 2.5 seconds.
void set_deadline(grpc::ClientContext& context, double timeout) {
    const auto span = std::chrono::duration<double>(timeout > 0.0 ? timeout : 0.0);
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(span));
}

CallStatus status_of(const grpc::Status& status) {
    return CallStatus{static_cast<int>(status.error_code()), status.error_message()};
}

// One call in flight: what gRPC writes into until the call ends.
struct PendingCall {
    grpc::ClientContext context;
    grpc::ByteBuffer request;
    grpc::ByteBuffer response;
};

}  // namespace

// A code outside 0..16 reports "UNKNOWN" instead of reading past the table.
const char* CallStatus::name() const noexcept {
    constexpr int count = static_cast<int>(sizeof kStatusNames / sizeof kStatusNames[0]);
    return code >= 0 && code < count ? kStatusNames[code] : "UNKNOWN";
}

struct Channel::Impl {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<grpc::GenericStub> stub;
};

Channel::Channel(const std::string& target, const ChannelSecurity& security)
    : target_(target), impl_(std::make_unique<Impl>()) {
    grpc::ChannelArguments arguments;
    arguments.SetMaxReceiveMessageSize(kMaxMessageBytes);
    arguments.SetMaxSendMessageSize(kMaxMessageBytes);
    // A worker that went away is noticed at the next call, not retried in silence.
    arguments.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    if (security.tls) {
        grpc::SslCredentialsOptions options;
        options.pem_root_certs = security.ca_pem;
        options.pem_private_key = security.key_pem;
        options.pem_cert_chain = security.cert_pem;
        credentials = grpc::SslCredentials(options);
    } else {
        credentials = grpc::InsecureChannelCredentials();
    }
    // Retries are off and the size limits apply in both directions, so an oversized request or
    // reply fails the call instead of being split.
    impl_->channel = grpc::CreateCustomChannel(target, credentials, arguments);
    impl_->stub = std::make_unique<grpc::GenericStub>(impl_->channel);
}

Channel::~Channel() = default;

CallStatus Channel::call(const char* method, const std::string& request, std::string& response,
                         double timeout) noexcept {
    try {
        auto call = std::make_shared<PendingCall>();
        call->request = to_buffer(request);
        set_deadline(call->context, timeout);
        // These locals live on this stack frame, and the callback writes into them by reference.
        // The wait below keeps the frame alive until the callback has set done. The callback
        // notifies while still holding the mutex, so this thread cannot return and destroy the
        // condition variable before notify_one finishes.
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
        grpc::Status result;
        impl_->stub->UnaryCall(&call->context, method_path(method), grpc::StubOptions(),
                               &call->request, &call->response, [&](grpc::Status status) {
                                   std::lock_guard<std::mutex> hold(lock);
                                   result = std::move(status);
                                   done = true;
                                   ended.notify_one();
                               });
        // gRPC ends every call by its deadline at the latest.
        std::unique_lock<std::mutex> hold(lock);
        ended.wait(hold, [&] { return done; });
        // On failure response keeps whatever the caller passed in, so callers must check the
        // status before reading it.
        if (result.ok()) response = from_buffer(call->response);
        return status_of(result);
    } catch (const std::exception& error) {
        // call is noexcept, so any std::exception thrown while setting up, such as std::bad_alloc,
        // is reported as an INTERNAL status carrying the exception's message.
        return CallStatus{status::kInternal, error.what()};
    }
}

}  // namespace runner

VANZEL_PLUGIN_SDK_END_NAMESPACE
