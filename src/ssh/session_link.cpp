// The link under a session's connection: TCP keepalive and a user time-out
// on the socket, what the kernel knows of the link (round trip, the last
// data received), and keepalives on the SSH connection while a request
// waits, which end a connection whose server stopped answering.
#include "core/log.hpp"
#include "ssh/io_lock.hpp"
#include "ssh/session_impl.hpp"
#include "ssh/session_shared.hpp"

#include <libssh/server.h>

#include <netinet/in.h>
// The kernel's own tcp_info: the C library's lacks the byte counts.
#include <linux/tcp.h>
#include <sys/socket.h>

#include <cmath>

namespace bf {

namespace {

Logger& log() { return get_logger("brackenfold.ssh"); }

std::atomic<double> g_interval{DEFAULT_KEEPALIVE_INTERVAL.count()};
std::atomic<int> g_count{DEFAULT_KEEPALIVE_COUNT};

// How long a keepalive taken as a round-trip sample may wait for its answer:
// far above any link's round trip, short for a status to wait.
constexpr Seconds ROUND_TRIP_LIMIT{1};
// tcpi_state of an established connection (the kernel's TCP_ESTABLISHED,
// which its uapi headers do not name).
constexpr std::uint8_t ESTABLISHED = 1;
// How often statuses time a session's keepalive at most: a client polling
// status in a loop adds no more than this to the connection.
constexpr std::chrono::seconds ROUND_TRIP_EVERY{1};
// How long one blocking write waits for the server's window (or for the
// socket to take what it wrote) before the link is looked at again.
constexpr Seconds WRITE_SLICE{1};

}  // namespace

void set_keepalive(Seconds interval, int count) {
    if (interval > Seconds::zero()) g_interval = interval.count();
    if (count > 0) g_count = count;
}

KeepaliveSettings keepalive_settings() { return {Seconds(g_interval.load()), g_count.load()}; }

namespace {

// How long a server whose TCP acknowledges again after an outage has for
// its answers (held in its retransmission back-off) to come.
Seconds resend_wait() {
    const KeepaliveSettings k = keepalive_settings();
    return k.span() + k.interval;
}

}  // namespace

Seconds link_user_timeout() { return 2 * resend_wait(); }

void tune_link_socket(int fd) {
    const KeepaliveSettings k = keepalive_settings();
    const int interval = std::max(1, static_cast<int>(std::lround(k.interval.count())));
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.count, sizeof k.count);
    // What was sent may stay unacknowledged a little longer than keepalives
    // give the server, no longer: then the kernel ends the connection itself
    // (one nobody waits on).
    unsigned int user_timeout = static_cast<unsigned int>(whole_ms(link_user_timeout()));
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

std::optional<LinkInfo> link_info(int fd) {
    if (fd < 0) return std::nullopt;
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return std::nullopt;
    LinkInfo out;
    out.rtt_ms = ti.tcpi_rtt / 1000.0;
    out.rttvar_ms = ti.tcpi_rttvar / 1000.0;
    out.since_data_ms = ti.tcpi_last_data_recv;
    out.since_ack_ms = ti.tcpi_last_ack_recv;
    out.unacked = ti.tcpi_unacked;
    out.established = ti.tcpi_state == ESTABLISHED;
    out.backoff = ti.tcpi_backoff;
    out.bytes_acked = ti.tcpi_bytes_acked;
    return out;
}

bool SSHSession::Impl::link_holds_up_answer() {
    // Under the socket's lock: its number stays the connection's meanwhile.
    return sock.with_fd([&](int fd) {
        std::lock_guard<std::mutex> l(await_mu);
        if (awaited.what.empty() || awaited.since == Clock::time_point{}) return false;
        const auto info = link_info(fd);
        if (!info) return false;
        const auto now = Clock::now();
        const auto waited = now - awaited.since;
        const KeepaliveSettings k = keepalive_settings();
        if (waited >= k.span()) return false;
        const auto last_ack = now - std::chrono::milliseconds(info->since_ack_ms);
        // Nothing acknowledged since the request went out; once so, held up
        // until what was sent is acknowledged.
        if (info->unacked > 0 && (awaited.held || last_ack <= awaited.since)) {
            awaited.held = true;
        } else {
            // The link came back: the server has its time from then on.
            if (!awaited.held) return false;
            if (awaited.link_back == Clock::time_point{}) awaited.link_back = now;
            if (now - awaited.link_back >= awaited.answer_limit) return false;
        }
        awaited.limit = waited;
        return true;
    });
}

Seconds no_status_settle(SSHSession::Impl& s) {
    const auto info = link_info(s.sock.get());
    const double rtt = info ? info->rtt_ms + 4 * info->rttvar_ms : 0;
    return std::chrono::milliseconds(static_cast<int>(std::clamp(3 * rtt, 250.0, 2000.0)));
}

void SSHSession::Impl::sample_link_locked(bool now_anyway) {
    const auto now = Clock::now();
    if (!now_anyway && now - link_sampled < std::chrono::seconds(1)) return;
    const auto info = link_info(sock.get());
    if (!info || info->rtt_ms <= 0) return;
    link_sampled = now;
    record_rtt(info->rtt_ms);
}

void SSHSession::Impl::keepalive_locked() {
    if (!ssh || sock.get() < 0) return;
    const auto now = Clock::now();
    if (now - ka_checked < std::chrono::milliseconds(200)) return;
    ka_checked = now;
    const auto info = link_info(sock.get());
    if (!info) return;
    sample_link_locked(false);
    if (info->backoff > 0) {
        link_held = true;
    } else if (link_held) {
        link_held = false;
        link_back = now;
    }
    const KeepaliveSettings k = keepalive_settings();
    const auto since_data = std::chrono::milliseconds(info->since_data_ms);
    // Anything the server sent after the first unanswered keepalive answers it.
    if (ka_sent > 0 && now - since_data > ka_first_sent) {
        ka_sent = 0;
        ka_held = false;
        ka_behind = false;
        ka_link_up = {};
    }
    if (ka_sent > 0 && info->backoff > 0) ka_held = true;
    const auto interval = std::chrono::duration_cast<Clock::duration>(k.interval);
    if (since_data < interval) return;
    if (ka_sent == 0 || now - ka_last_sent >= interval) {
        // With want-reply, which OpenSSH and dropbear answer (a refusal is
        // an answer too). Sent without waiting: the reply is seen as data
        // on the socket. The first call ends the wait for an earlier
        // reply that came; the second sends unless one is still owed.
        ssh_set_blocking(ssh, 0);
        ssh_send_keepalive(ssh);
        ssh_send_keepalive(ssh);
        ssh_set_blocking(ssh, 1);
        ka_owed = true;
        if (ka_sent == 0) {
            ka_first_sent = now;
            ka_acked = info->bytes_acked;
            ka_behind = info->backoff > 0;
        }
        ka_last_sent = now;
        ++ka_sent;
    }
    const auto unanswered = now - ka_first_sent;
    if (ka_sent == 0 || unanswered < interval * k.count) return;
    // The link held up what was sent after the silence began, and the
    // server's TCP has acknowledged some of it since: the link is back, and
    // the server's answers wait in its retransmission back-off, which after
    // an outage may be as long as the outage was. Its resend is awaited as
    // long as this connection's TCP would wait for an acknowledgement. (A
    // server whose TCP acknowledges at once, never held up, is itself
    // silent: its keepalives decide.)
    if (ka_held && info->bytes_acked > ka_acked) {
        if (ka_link_up == Clock::time_point{}) {
            ka_link_up = now;
            log().info("The server of an SSH session acknowledges what it is sent but has not answered keepalives "
                       "yet; waiting for its resend.");
        }
        if (now - ka_link_up < resend_wait()) return;
    } else if (ka_behind && info->bytes_acked == ka_acked && unanswered < 2 * interval * k.count) {
        // The keepalives went out behind what the link held in our
        // kernel's retransmission back-off, nothing acknowledged since:
        // they leave with its next resend, which after an outage comes as
        // late as the outage was long. Their verdict waits for it, one
        // more span at most.
        return;
    }
    ka_silent_seconds = static_cast<int>(std::lround(std::chrono::duration<double>(unanswered).count()));
    log().warning("The server of an SSH session did not answer keepalives for " +
                  std::to_string(ka_silent_seconds.load()) + " s; closing its connection.");
    cut_transport(CUT_KEEPALIVE);
}

LinkWait::LinkWait(SSHSession::Impl& s, Clock::time_point deadline)
    : s_(s), start_(deadline - timeout_duration(sftp_answer_limit())), deadline_(deadline) {}

bool LinkWait::idle() {
    s_.keepalive_locked();
    if (s_.link_held) {
        held_ = true;
        return true;  // the link's time, not the server's
    }
    const auto now = Clock::now();
    if (s_.link_back > start_) {
        held_ = true;
        return now < std::max(deadline_, s_.link_back + (deadline_ - start_));
    }
    return now < deadline_;
}

void LinkWait::progress() {
    const auto limit = deadline_ - start_;
    start_ = Clock::now();
    deadline_ = start_ + limit;
    held_ = false;
}

void LinkWait::give_up() { s_.throw_sftp_silent(held_); }

void SSHSession::Impl::write_locked(ssh_channel ch, const void* data, std::uint32_t len) {
    // libssh's blocking write waits for the server's window, and for the
    // socket to take what it wrote, as long as the session's time-out, then
    // returns what it wrote without an error: it waits in slices here, the
    // link looked at between them.
    long secs = libssh_timeout(WRITE_SLICE);
    ssh_options_set(ssh, SSH_OPTIONS_TIMEOUT, &secs);
    struct Restore {
        SSHSession::Impl& s;
        ~Restore() {
            if (!s.ssh) return;
            long back = libssh_timeout(s.answer_limit());
            ssh_options_set(s.ssh, SSH_OPTIONS_TIMEOUT, &back);
        }
    } restore{*this};
    const char* p = static_cast<const char*>(data);
    std::optional<LinkWait> wait;
    for (;;) {
        const int n = ssh_channel_write(ch, p, len);
        if (n == static_cast<int>(len)) return;
        if (closing.load()) throw_lost("disconnected");
        // The connection's failure named first (throw_lost), then the
        // channel's own end.
        if (io_cut.load() != CUT_NONE || ssh_get_error_code(ssh) == SSH_FATAL || !transport_alive(ssh))
            throw_lost(ssh_get_error(ssh));
        if (n < 0 || ssh_channel_is_closed(ch) || ssh_channel_is_eof(ch)) throw_channel_closed();
        p += n;
        len -= static_cast<std::uint32_t>(n);
        if (!wait) {
            wait.emplace(*this, Clock::now() + timeout_duration(sftp_answer_limit()));
        } else if (n > 0) {
            wait->progress();
        }
        if (!wait->idle()) wait->give_up();
    }
}

// A keepalive's round trip: libssh waits for the answer at most
// ROUND_TRIP_LIMIT (the session's time-out, set for the while). No value
// when none came in that time (then still owed) or the connection failed.
std::optional<double> SSHSession::Impl::keepalive_round_trip_locked() {
    const auto t0 = Clock::now();
    ssh_send_keepalive(ssh);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!transport_alive(ssh)) return std::nullopt;
    // libssh gave up (within its clock's granularity of the limit).
    if (took >= 0.9 * ROUND_TRIP_LIMIT.count()) {
        ka_owed = true;
        return std::nullopt;
    }
    ka_owed = false;
    return took * 1000.0;
}

bool SSHSession::sample_round_trip() {
    auto& s = *impl_;
    if (s.closing.load()) return false;
    // Never waits for the connection's I/O: whoever has it is busy with it.
    std::unique_lock<std::mutex> l(s.io_mu, std::try_to_lock);
    if (!l.owns_lock() || !s.ssh || s.sock.get() < 0 || !transport_alive(s.ssh)) return false;
    const auto now = Clock::now();
    if (now - s.round_trip_sampled < ROUND_TRIP_EVERY) return false;
    s.round_trip_sampled = now;
    IoLock io(s, std::move(l));
    long secs = libssh_timeout(ROUND_TRIP_LIMIT);
    ssh_options_set(s.ssh, SSH_OPTIONS_TIMEOUT, &secs);
    ssh_set_blocking(s.ssh, 1);
    bool sampled = false;
    // An answer libssh still holds (or waits for) is taken first: it
    // belongs to a keepalive sent at another time.
    if (!s.ka_owed || s.keepalive_round_trip_locked()) {
        // Two when there is no figure yet, so that the first status has a jitter.
        std::size_t have = 0;
        {
            std::lock_guard<std::mutex> g(s.st_mu);
            have = s.link_rtts.size();
        }
        const int rounds = have < 2 ? 2 : 1;
        for (int i = 0; i < rounds && s.ssh; ++i) {
            s.ka_owed = true;
            const auto ms = s.keepalive_round_trip_locked();
            if (!ms) break;
            s.record_link_rtt(*ms);
            sampled = true;
        }
    }
    if (s.ssh) {
        secs = libssh_timeout(s.answer_limit());
        ssh_options_set(s.ssh, SSH_OPTIONS_TIMEOUT, &secs);
    }
    return sampled;
}

}  // namespace bf
