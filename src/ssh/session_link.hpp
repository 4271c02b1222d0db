#pragma once
// What the session knows of its connection's link: why it was cut, what
// the kernel tells of it, its socket, keepalives and round trips.
#include "core/link_socket.hpp"
#include "core/timeutil.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace bf {

using Clock = std::chrono::steady_clock;

// Why the session's I/O watch cut a connection (SessionLink::io_cut).
enum IoCut : int {
    CUT_NONE = 0,
    CUT_SILENT = 1,
    CUT_DEADLINE = 2,
    CUT_STOPPED = 3,
    CUT_UNANSWERED = 4,
    CUT_KEEPALIVE = 5,  // keepalives went unanswered (Impl::keepalive_locked)
    CUT_SFTP_SILENT = 6,  // an SFTP reply did not come within sftp_answer_limit()
    CUT_FAILED = 7,  // the connection failed under a request (SessionLink::failed_text says how)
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

// The session's link (a part of SSHSession::Impl): its socket, the limit
// of the present hold on it and what cut it, the request the server has to
// answer, the keepalives and the round trips they timed.
struct SessionLink {
    // Every hold of io_mu through lock_io has a limit: when it runs out, the
    // session's I/O watch (a thread of the component) shuts the connection's
    // socket, so that a blocking libssh call waiting on a server that went
    // silent fails instead of keeping io_mu for ever. `io_deadline` is the
    // end of the present hold (steady-clock ticks, 0: none) and
    // `io_deadline_kind` what it stands for; `io_cut` says why the watch
    // cut the connection, until the next connect.
    std::atomic<Clock::rep> io_deadline{0};
    std::atomic<int> io_deadline_kind{CUT_NONE};
    std::atomic<int> io_cut{CUT_NONE};
    // A request the server has to answer (see IoLock::await_answer): what
    // it is, how long the server has, and what a missing answer may have
    // left behind. `awaited` is the one waited for now; `unanswered` the one
    // the connection was cut for, kept until the next connect so that every
    // request failing on the cut connection names it. Guarded by await_mu,
    // taken after the socket's lock where both are held.
    struct Awaited {
        std::string what;
        Seconds limit{0};
        std::string note;
        // When it went out, the time the server has, and (see
        // link_holds_up_answer) whether the link held it up and when the
        // link came back.
        Clock::time_point since{};
        Seconds answer_limit{0};
        bool held = false;
        Clock::time_point link_back{};
    };
    Awaited awaited, unanswered;
    Awaited unanswered_copy() const;
    mutable std::mutex await_mu;
    // The connection's socket, from its open on (a stop can cut it also
    // while the server has not answered yet): libssh drives a duplicate of
    // it. Adopted, lent and closed under io_mu; `get()` there is the
    // connection's socket once `ssh` is set. Other threads (the I/O watch,
    // the status) reach it through with_fd().
    LinkSocket sock;
    // How the connection failed, when it was cut for it (CUT_FAILED): the
    // words of its socket's error or the server's DISCONNECT. Guarded by
    // await_mu.
    std::string failed_text;
    // The last cut for an SFTP reply came after an outage (throw_sftp_silent).
    std::atomic<bool> sftp_silent_after_outage{false};

    // Keepalives of the connection (see keepalive_settings), guarded by
    // io_mu: the last look at the link, the first keepalive still without
    // an answer and the last one sent, how many went out unanswered.
    Clock::time_point ka_checked{}, ka_first_sent{}, ka_last_sent{};
    int ka_sent = 0;
    // libssh may still hold a keepalive's answer for us to take (or wait
    // for it): one global request at a time, so the next one needs it taken.
    bool ka_owed = false;
    // When a status last timed a keepalive (SSHSession::sample_round_trip).
    Clock::time_point round_trip_sampled{};
    // How long keepalives went unanswered when the connection was cut for it.
    std::atomic<int> ka_silent_seconds{0};
    // What the server's TCP had acknowledged when the first unanswered
    // keepalive went out, and when it was seen acknowledging more: the link
    // is up, and the server's answers wait in its retransmission back-off.
    std::uint64_t ka_acked = 0;
    bool ka_held = false;  // the link held up what was sent since
    bool ka_behind = false;  // the first went out behind resends the link held
    Clock::time_point ka_link_up{};
    // The link's return: when the kernel last stopped backing off its
    // resends of what we sent (nothing acknowledged), as keepalive_locked
    // saw it; the server's time to answer counts from then (LinkWait).
    // Guarded by io_mu.
    bool link_held = false;
    Clock::time_point link_back{};
    // When sample_link_locked last took a sample of the round trip.
    Clock::time_point link_sampled{};
    // The kernel's smoothed round trips as sample_link_locked took them,
    // and the round trips of keepalives (request to answer, which the server
    // sends at once: no delayed acknowledgement in them), the quality
    // figures. Guarded by the session's st_mu.
    std::deque<double> rtts;
    std::deque<double> link_rtts;
};

}  // namespace bf
