#pragma once
// The one type for time-outs, limits and waits (seconds, fractions allowed),
// and its conversions: to clock durations without the overflow that a plain
// conversion of a huge value runs into, and to the whole milliseconds that
// poll(), libssh and libcurl count in.
#include <chrono>
#include <climits>
#include <cmath>

namespace bf {

using Seconds = std::chrono::duration<double>;

// Longer than anything this system waits for (about 100 years): a time-out
// beyond it, up to infinity, means "practically none".
inline constexpr Seconds MAX_TIMEOUT{3.15e9};

// `wait` as a steady-clock duration, clamped to +-MAX_TIMEOUT
// (NaN counts as 0). Any steady-clock reading plus the result is valid.
inline std::chrono::steady_clock::duration timeout_duration(Seconds wait) {
    double seconds = wait.count();
    if (std::isnan(seconds)) seconds = 0;
    if (seconds > MAX_TIMEOUT.count()) seconds = MAX_TIMEOUT.count();
    if (seconds < -MAX_TIMEOUT.count()) seconds = -MAX_TIMEOUT.count();
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(seconds));
}

// `wait` in whole milliseconds, rounded up so that a positive wait never
// becomes 0 (which means "do not wait" to poll and libssh); 0 for none or
// less, at most INT_MAX.
inline int whole_ms(Seconds wait) {
    const auto d = timeout_duration(wait);
    if (d <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace bf
