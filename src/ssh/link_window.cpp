// Transfer windows sized to the link.
#include "ssh/link_window.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <fstream>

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

std::size_t send_buffer_for(std::size_t bytes, std::size_t current, std::size_t wmem_max, std::size_t tcp_wmem_max) {
    // What the kernel grows to holds about half its size in data.
    if (bytes <= tcp_wmem_max / 2) return 0;
    const std::size_t ask = std::min(bytes, wmem_max);
    const std::size_t gives = 2 * ask;
    if (gives <= current || gives <= tcp_wmem_max) return 0;
    return ask;
}

namespace {

// The last number of a /proc/sys file (its maximum), 0 when unreadable.
std::size_t proc_max(const char* path) {
    std::ifstream in(path);
    std::size_t v = 0, last = 0;
    while (in >> v) last = v;
    return last;
}

}  // namespace

void fit_send_buffer(int fd, std::size_t bytes) {
    int current = 0;
    socklen_t len = sizeof current;
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &len) != 0 || current < 0) return;
    const std::size_t wmem_max = proc_max("/proc/sys/net/core/wmem_max");
    const std::size_t tcp_wmem_max = proc_max("/proc/sys/net/ipv4/tcp_wmem");
    if (wmem_max == 0 || tcp_wmem_max == 0) return;
    const std::size_t ask = send_buffer_for(bytes, static_cast<std::size_t>(current), wmem_max, tcp_wmem_max);
    if (ask == 0) return;
    const int value = static_cast<int>(std::min<std::size_t>(ask, 1u << 30));
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof value);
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
