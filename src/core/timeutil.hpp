#pragma once
// Time-outs in seconds (from requests and settings) as clock durations,
// without the overflow that a plain conversion of a huge value runs into.
#include <chrono>
#include <cmath>

namespace bf {

// Longer than anything this system waits for (about 100 years): a time-out
// beyond it, up to infinity, means "practically none".
inline constexpr double MAX_TIMEOUT_SECONDS = 3.15e9;

// `seconds` as a steady-clock duration, clamped to +-MAX_TIMEOUT_SECONDS
// (NaN counts as 0). Any steady-clock reading plus the result is valid.
inline std::chrono::steady_clock::duration timeout_duration(double seconds) {
    if (std::isnan(seconds)) seconds = 0;
    if (seconds > MAX_TIMEOUT_SECONDS) seconds = MAX_TIMEOUT_SECONDS;
    if (seconds < -MAX_TIMEOUT_SECONDS) seconds = -MAX_TIMEOUT_SECONDS;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace bf
