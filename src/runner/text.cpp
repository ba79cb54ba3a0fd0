/*
 * Spells floats and signal numbers as the Python runner does and checks host params before they go
 * on the wire. python_float finds the fewest significant digits that read back exactly, then
 * chooses exponent or fixed form. checked_params stops at the first key or value that is not
 * UTF-8.
 */
#include "runner/text.hpp"

#include "wire/utf8.hpp"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace runner {

std::string python_float(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char digits[40];
    int precision = 1;
    // Adds one significant digit at a time until strtod returns the same double; 17 digits always
    // round-trip, so the loop ends there.
    for (; precision < 17; ++precision) {
        std::snprintf(digits, sizeof digits, "%.*e", precision - 1, value);
        if (std::strtod(digits, nullptr) == value) break;
    }
    // Printed again because leaving the loop at 17 without a break leaves the 16-digit text in the
    // buffer.
    std::snprintf(digits, sizeof digits, "%.*e", precision - 1, value);
    const int exponent = std::atoi(std::strchr(digits, 'e') + 1);
    if (exponent < -4 || exponent >= 16) return digits;  // Python's repr turns to exponents there
    // Keeps exactly the digits found: 0.5 is "5e-01", exponent -1, so one decimal gives "0.5";
    // 60.0 is "6e+01", exponent 1, so zero decimals.
    const int decimals = precision - 1 - exponent > 0 ? precision - 1 - exponent : 0;
    char fixed[400];
    std::snprintf(fixed, sizeof fixed, "%.*f", decimals, value);
    std::string text(fixed);
    // "%.0f" prints no point, so 60.0 becomes "60" here and then "60.0".
    if (decimals == 0) text += ".0";
    return text;
}

std::string signal_name(int number) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    // Zero, negative and real-time numbers skip the lookup and fall to the "signal N" form.
    if (number > 0 && number < SIGRTMIN) {
        if (const char* name = sigabbrev_np(number)) return std::string("SIG") + name;
    }
#endif
    return "signal " + std::to_string(number);
}

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

namespace {

bool is_utf8(const std::string& text) {
    return wire::utf8_valid_prefix(reinterpret_cast<const std::uint8_t*>(text.data()),
                                   text.size()) == text.size();
}

}  // namespace

Result<python::StringMap> checked_params(const Params& params) {
    python::StringMap map;
    map.reserve(params.size());
    for (const auto& [key, value] : params) {
        if (!is_utf8(key)) return Failure{"params: a key is not UTF-8 text"};
        if (!is_utf8(value)) {
            return Failure{"params: the value of key " + quoted(key) + " is not UTF-8 text"};
        }
        map.append(key, value);  // a std::map's keys are unique
    }
    return map;
}

}  // namespace runner

VANZEL_PLUGIN_SDK_END_NAMESPACE
