#include "runner/output_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace runner {

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kTailLines = 20;
constexpr std::size_t kTailLineLength = 500;

// Where a line goes when the host named no sink: the worker's own notes and the plugins' lines
// are dropped, anything else (native code, the interpreter's last words) goes to stderr.
void default_sink(const OutputLine& line) {
    if (!line.plugin.empty() || line.text.rfind("vanzel-plugin-worker", 0) == 0) return;
    std::fprintf(stderr, "[worker %ld] %s\n", line.worker_pid, line.text.c_str());
}

bool all_digits(const std::string& text) {
    if (text.empty() || text.size() > 19) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

void read_output(detail::PoolCore& core, const WorkerPtr& worker, int fd) {
    const OutputSink& sink = core.output;
    OutputLine line;
    line.worker_pid = static_cast<long>(worker->pid);
    std::string pending;     // the bytes of a line not yet ended
    bool continued = false;  // the next piece goes on a line handed over in part
    std::string plugin;
    std::optional<std::uint64_t> stream;

    const auto hand_over = [&](std::string text, bool complete) {
        if (!text.empty() && text.back() == '\r' && complete) text.pop_back();
        if (!continued) {
            plugin.clear();
            stream.reset();
            if (!text.empty() && text[0] == '\x1e') {
                const std::size_t first = text.find('\x1f', 1);
                const std::size_t second =
                    first == std::string::npos ? first : text.find('\x1f', first + 1);
                if (second != std::string::npos) {
                    plugin = text.substr(1, first - 1);
                    const std::string number = text.substr(first + 1, second - first - 1);
                    if (all_digits(number)) stream = std::stoull(number);
                    text.erase(0, second + 1);
                }
            }
        }
        continued = !complete;
        line.plugin = plugin;
        line.stream = stream;
        line.text = std::move(text);
        if (plugin.empty()) {
            std::lock_guard<std::mutex> hold(core.lock);
            worker->tail.push_back(line.text.substr(0, kTailLineLength));
            if (worker->tail.size() > kTailLines) worker->tail.pop_front();
        }
        try {
            std::lock_guard<std::mutex> one_at_a_time(core.output_lock);
            if (sink) {
                sink(line);
            } else {
                default_sink(line);
            }
        } catch (...) {  // a sink that throws loses its line, not the reader
        }
    };

    char buffer[8192];
    while (true) {
        // A worker's own child that outlives it can hold the pipe open: once the pool has
        // closed, the reader stops waiting for it.
        pollfd ready{fd, POLLIN, 0};
        const int events = ::poll(&ready, 1, 100);
        if (events < 0 && errno != EINTR) break;
        if (events <= 0) {
            if (core.readers_stop.load()) break;
            continue;
        }
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::size_t start = 0;
        for (std::size_t at = 0; at < static_cast<std::size_t>(got); ++at) {
            if (buffer[at] != '\n') continue;
            pending.append(buffer + start, at - start);
            hand_over(std::move(pending), true);
            pending.clear();
            start = at + 1;
        }
        pending.append(buffer + start, static_cast<std::size_t>(got) - start);
        while (pending.size() >= kMaxLine) {
            hand_over(pending.substr(0, kMaxLine), false);
            pending.erase(0, kMaxLine);
        }
    }
    if (!pending.empty()) hand_over(std::move(pending), true);
    close(fd);
}

}  // namespace runner

VANZEL_PLUGIN_SDK_END_NAMESPACE
