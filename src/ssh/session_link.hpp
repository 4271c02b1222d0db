#pragma once
// What the session knows of its connection's link: why it was cut, what
// the kernel tells of it.
#include "core/timeutil.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace bf {

using Clock = std::chrono::steady_clock;

// Why the session's I/O watch cut a connection (Impl::io_cut).
enum IoCut : int {
    CUT_NONE = 0,
    CUT_SILENT = 1,
    CUT_DEADLINE = 2,
    CUT_STOPPED = 3,
    CUT_UNANSWERED = 4,
    CUT_KEEPALIVE = 5,  // keepalives went unanswered (Impl::keepalive_locked)
    CUT_SFTP_SILENT = 6,  // an SFTP reply did not come within sftp_answer_limit()
    CUT_FAILED = 7,  // the connection failed under a request (Impl::failed_text says how)
};

// What the kernel knows of a connection's link.
struct LinkInfo {
    double rtt_ms = 0;     // smoothed round trip
    double rttvar_ms = 0;  // its variation
    std::uint32_t since_data_ms = 0;  // since data last came in
    std::uint32_t since_ack_ms = 0;   // since an acknowledgement last came in
    std::uint32_t unacked = 0;        // segments sent and not acknowledged
    bool established = false;         // neither side has closed or cut it
    std::uint8_t backoff = 0;         // retransmission time-outs in a row, nothing acknowledged since
    std::uint64_t bytes_acked = 0;    // of what was sent, acknowledged so far
};
std::optional<LinkInfo> link_info(int fd);
// TCP keepalive and a user time-out by keepalive_settings().
void tune_link_socket(int fd);
// How long what a connection sent may go unacknowledged before its kernel
// ends it (its TCP user time-out): past the longest wait keepalives give
// the server (see keepalive_locked), so that a request waiting on it hears
// their verdict first.
Seconds link_user_timeout();

}  // namespace bf
