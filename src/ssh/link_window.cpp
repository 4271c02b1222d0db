// Transfer windows sized to the link.
#include "ssh/link_window.hpp"

#include <algorithm>

namespace bf {

double link_rtt_ms(const std::deque<double>& rtts) {
    if (rtts.empty()) return 0;
    return std::max(0.0, *std::min_element(rtts.begin(), rtts.end()));
}

std::size_t link_bytes_in_flight(double rtt_ms, std::size_t floor_bytes) {
    const double want = rtt_ms > 0 ? rtt_ms * LINK_BYTES_PER_MS : 0;
    const std::size_t top = std::max(floor_bytes, LINK_MAX_IN_FLIGHT);
    if (want >= static_cast<double>(top)) return top;
    return std::max(floor_bytes, static_cast<std::size_t>(want));
}

void widen_channel_window(ssh_channel ch, std::uint32_t window, char* sink) {
    // What libssh holds unread counts against the window (it does not count
    // it itself), so that the two together stay within `window`, but for
    // what arrives between this look and the widening below.
    const int buffered = ssh_channel_poll(ch, 0);
    if (buffered < 0 || static_cast<std::uint32_t>(buffered) >= window) return;
    // A read of standard error asking for more than the window holds makes
    // libssh grow the window to that much; it does not wait (time-out 0) and
    // takes no standard output.
    (void)ssh_channel_read_timeout(ch, sink, window - static_cast<std::uint32_t>(buffered), 1, 0);
}

}  // namespace bf
