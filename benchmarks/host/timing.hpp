// The timing of the host benchmarks: medians of samples, and pairs of cases sampled in turn.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

namespace bench {

// Median over `repeats` samples of the ns per call of `body`, each sample `loops` calls.
template <class Body>
double median_ns(Body&& body, int loops, int repeats = 21) {
    std::vector<double> samples;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < loops; ++i) body();
        const auto stop = std::chrono::steady_clock::now();
        samples.push_back(std::chrono::duration<double, std::nano>(stop - start).count() / loops);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// One sample of median_ns taken with the stack moved down by `offset` bytes.
template <class Body>
[[gnu::noinline]] double sample_at(Body& body, int loops, std::size_t offset) {
    volatile char* moved = static_cast<char*>(__builtin_alloca(offset + 1));
    moved[0] = 0;
    return median_ns(body, loops, 1);
}

// The medians of `first` and `second` timed as median_ns does, their samples taken in turn: a
// load that comes and goes on the machine then weighs on both alike. A copy that allocates takes
// up to 10 ns more or less depending on where the caller's stack lies against the heap (the same
// program gives other figures from one run to the next, as the stack's address is drawn anew):
// each pair of samples is taken with the stack at another of 32 offsets over 4 KiB, so one run
// meets the placements that several runs would.
template <class First, class Second>
std::pair<double, double> paired_median_ns(First&& first, Second&& second, int loops,
                                           int repeats = 32) {
    std::vector<double> firsts;
    std::vector<double> seconds;
    for (int r = 0; r < repeats; ++r) {
        const std::size_t offset = static_cast<std::size_t>(r) * 4096 / repeats;
        firsts.push_back(sample_at(first, loops, offset));
        seconds.push_back(sample_at(second, loops, offset));
    }
    std::sort(firsts.begin(), firsts.end());
    std::sort(seconds.begin(), seconds.end());
    return {firsts[firsts.size() / 2], seconds[seconds.size() / 2]};
}

}  // namespace bench
