#pragma once
// How much one transfer keeps in flight on a link: enough requests and
// channel window to fill a fast link at its measured round trip (bandwidth
// times delay), never less than what already fills loopback and LANs, and
// never more than a fixed memory bound.
#include <libssh/libssh.h>

#include <cstddef>
#include <cstdint>
#include <deque>

namespace bf {

// The link speed the windows are sized for: 1 Gbit/s.
inline constexpr double LINK_BYTES_PER_MS = 125.0 * 1000.0;
// The most one transfer keeps in flight (requests sent, data not yet taken),
// and so the most a download lets libssh buffer for it.
inline constexpr std::size_t LINK_MAX_IN_FLIGHT = 16 << 20;

// The round trip of a connection, in ms, from its recent measurements: the
// shortest (queues only add to it); 0 when none was taken.
double link_rtt_ms(const std::deque<double>& rtts);

// Bytes to keep in flight at round trip `rtt_ms`: at least `floor_bytes`,
// at most LINK_MAX_IN_FLIGHT.
std::size_t link_bytes_in_flight(double rtt_ms, std::size_t floor_bytes);

// The SO_SNDBUF to ask of a connection's socket for `bytes` in flight, or 0
// to leave it as it is. The kernel grows a socket's send buffer by itself up
// to `tcp_wmem_max` (net.ipv4.tcp_wmem), of which little more than half
// holds data: about 2.8 MB of the usual 4 MiB, 28 MB/s over 100 ms. An
// asked size is doubled for that overhead but capped at `wmem_max`
// (net.core.wmem_max): it is asked only when the buffer it gives is larger
// than both what the socket has (`current`, as SO_SNDBUF reads it) and what
// it could grow to, and the link needs more than the latter holds.
std::size_t send_buffer_for(std::size_t bytes, std::size_t current, std::size_t wmem_max, std::size_t tcp_wmem_max);

// Sets that size on `fd`, the system's bounds read from /proc (none read:
// nothing set). Never fails: the socket keeps what it has.
void fit_send_buffer(int fd, std::size_t bytes);

// Lets the server send up to `window` bytes on `ch` beyond what libssh has
// already buffered unread (libssh on its own keeps the window near 1.2 MB,
// which caps a download at about that much per round trip). Never waits;
// the caller holds io_mu. `sink` holds `window` bytes: the call may hand
// over standard error that arrived meanwhile (none while a ChannelStderr
// keeps it, as it does on SFTP channels).
void widen_channel_window(ssh_channel ch, std::uint32_t window, char* sink);

}  // namespace bf
