// Prints N distinct keys (default 20,000) that all fall into one bucket of a libstdc++
// std::unordered_set sized for N elements under std::hash<std::string_view>, the unseeded hash
// that an index of outside keys would use: what an attacker can compute offline. Used by
// hash_flooding.py; build with `g++ -O2 -std=c++17 colliding_keys.cpp -o colliding_keys`.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
    // The bucket count that a set reserved for `count` elements has (the prime libstdc++'s
    // rehash policy picks); every key below hashes into its bucket 0.
    const std::size_t buckets = std::unordered_set<std::size_t>(count).bucket_count();
    std::fprintf(stderr, "%zu buckets\n", buckets);
    std::size_t found = 0;
    char key[32];
    for (unsigned long long candidate = 0; found < count; ++candidate) {
        const int length = std::snprintf(key, sizeof key, "k%llx", candidate);
        if (std::hash<std::string_view>{}(std::string_view(key, length)) % buckets == 0) {
            std::puts(key);
            ++found;
        }
    }
    return 0;
}
