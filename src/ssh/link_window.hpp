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

// Lets the server send up to `window` bytes on `ch` beyond what libssh has
// already buffered unread (libssh on its own keeps the window near 1.2 MB,
// which caps a download at about that much per round trip). Never waits;
// the caller holds io_mu. `sink` holds `window` bytes: the call may hand
// over standard error that arrived meanwhile (none while a ChannelStderr
// keeps it, as it does on SFTP channels).
void widen_channel_window(ssh_channel ch, std::uint32_t window, char* sink);

}  // namespace bf
