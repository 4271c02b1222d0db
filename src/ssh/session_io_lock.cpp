// Bounded holds of a session's io_mu: the limit of each hold, the watch
// thread that cuts the connection of a server gone silent, and the errors
// that name why a connection was cut.
#include "core/log.hpp"
#include "core/timeutil.hpp"
#include "ssh/io_lock.hpp"
#include "ssh/session_impl.hpp"
#include "ssh/session_shared.hpp"

#include <condition_variable>
#include <thread>
#include <unordered_set>

#include <pthread.h>

namespace bf {

namespace {

Logger& log() { return get_logger("brackenfold.ssh"); }

// The longest one hold of a session's io_mu may last (see IoLock): longer
// than any single wait of the transfer code on a reply.
constexpr Seconds IO_HOLD_LIMIT{150};

}  // namespace

IoLock SSHSession::Impl::lock_io(std::uint64_t g) {
    if (closing.load()) throw_lost("disconnected");
    std::unique_lock<std::mutex> l(io_mu);
    if (closing.load() || gen.load() != g || !ssh) throw_lost("disconnected");
    IoLock io(*this, std::move(l));
    keepalive_locked();
    return io;
}

namespace {

// The session whose io_mu the calling thread holds through an IoLock.
thread_local const SSHSession::Impl* tl_io_holder = nullptr;

// libssh's words for a server's DISCONNECT ("Received SSH_MSG_DISCONNECT:
// 11:reason") and for its socket's errors, said plainly.
std::string lost_words(const std::string& what) {
    static const std::string DISCONNECT_PREFIX = "Received SSH_MSG_DISCONNECT: ";
    if (what.rfind(DISCONNECT_PREFIX, 0) == 0) {
        std::string reason = what.substr(DISCONNECT_PREFIX.size());
        const auto colon = reason.find(':');
        if (colon != std::string::npos && colon > 0 && reason.find_first_not_of("0123456789") == colon)
            reason.erase(0, colon + 1);
        return "the server ended the connection" +
               (reason.empty() || reason == "no error" ? std::string(".") : ": " + reason);
    }
    // The socket hung up without an error of its own (libssh: "Success").
    if (what == "Socket error: disconnected" || what == "Socket error: Success") return "the server closed the connection";
    if (what == "Socket error: Connection reset by peer") return "the connection was reset";
    // The kernel's own bound on what goes unacknowledged (link_user_timeout).
    if (what == "Socket error: Connection timed out")
        return "nothing sent was acknowledged for " + fmt_seconds(link_user_timeout()) + " s (the link is down)";
    return what;
}

}  // namespace

void SSHSession::Impl::throw_lost(const std::string& what) {
    if (what == "disconnected") throw SSHError("DISCONNECTED", "SSH session was disconnected.");
    std::string why = what;
    if (tl_io_holder == this && ssh && !closing.load() && io_cut.load() == CUT_NONE) {
        // libssh's last error is the connection's only when fatal: another
        // (a refused keepalive, a refused request) may be stale.
        bool fatal = ssh_get_error_code(ssh) == SSH_FATAL;
        const bool stale_text = !fatal && why == ssh_get_error(ssh);
        const bool alive = transport_alive(ssh);
        if (!fatal && !alive) {
            // The socket hung up: what came before its end (a DISCONNECT
            // and its reason) is read first.
            read_connection_end_locked();
            fatal = ssh_get_error_code(ssh) == SSH_FATAL;
        }
        if (fatal || !alive) {
            if (fatal) why = ssh_get_error(ssh);
            else if (stale_text || why.empty()) why = "the connection closed";
            {
                std::lock_guard<std::mutex> l(await_mu);
                failed_text = lost_words(why);
            }
            cut_transport(CUT_FAILED);
        } else if (why.empty()) {
            why = "the connection failed";
        }
    }
    switch (io_cut.load()) {
        case CUT_DEADLINE:
            throw SSHError("TIMEOUT", "The server did not answer within the request's time-out; the connection was closed.");
        case CUT_SILENT:
            throw SSHError("CONN_LOST", "SSH connection lost: the server stopped answering (nothing for " +
                                            fmt_seconds(IO_HOLD_LIMIT) + " seconds); the connection was closed.");
        case CUT_STOPPED: throw SSHError("DISCONNECTED", "SSH session was disconnected.");
        case CUT_SFTP_SILENT: {
            const std::string limit = fmt_seconds(Seconds(std::round(sftp_answer_limit().count())));
            if (sftp_silent_after_outage.load())
                throw SSHError("TRANSFER_FAILED", "Nothing came of the SFTP server for " + limit +
                                                      " seconds after the link returned from an outage: the link held the "
                                                      "reply back (TCP retransmission wait); the connection was closed.");
            throw SSHError("TRANSFER_FAILED", "The server stopped answering SFTP requests (nothing for " + limit +
                                                  " seconds); the connection was closed.");
        }
        case CUT_KEEPALIVE:
            throw SSHError("CONN_LOST", "SSH connection lost: the server did not answer keepalives for " +
                                            std::to_string(ka_silent_seconds.load()) + " s");
        case CUT_UNANSWERED: {
            const Awaited a = unanswered_copy();
            throw SSHError("NO_ANSWER", "The server did not answer " + a.what + " within " +
                                            fmt_seconds(Seconds(std::round(a.limit.count()))) + " seconds; the connection was closed." +
                                            a.note);
        }
        case CUT_FAILED: {
            std::lock_guard<std::mutex> l(await_mu);
            why = failed_text;
            break;
        }
        default: why = lost_words(why); break;
    }
    throw SSHError("CONN_LOST", "SSH connection lost: " + why);
}

void SSHSession::Impl::read_connection_end_locked() {
    if (!ssh || !event) return;
    const auto end = Clock::now() + timeout_duration(no_status_settle(*this));
    while (io_cut.load() == CUT_NONE && ssh_get_error_code(ssh) != SSH_FATAL && ssh_is_connected(ssh)) {
        const int left = whole_ms(end - Clock::now());
        if (left <= 0 || ssh_event_dopoll(event, std::min(left, 50)) == SSH_ERROR) break;
    }
}

void SSHSession::Impl::throw_channel_closed() {
    if (tl_io_holder == this) read_connection_end_locked();
    throw_lost("the SFTP channel closed");
}

void SSHSession::Impl::throw_unanswered(const std::string& what) {
    cut_transport(CUT_UNANSWERED);
    throw_lost(what);
}

void SSHSession::Impl::throw_sftp_silent(bool after_outage) {
    sftp_silent_after_outage = after_outage;
    log().warning(after_outage ? "Nothing came of an SSH session's SFTP server since its link returned; closing its connection."
                               : "The SFTP server of an SSH session stopped answering; closing its connection.");
    cut_transport(CUT_SFTP_SILENT);
    throw_lost("the SFTP server stopped answering");
}

namespace {
std::atomic<double> g_sftp_answer_limit{DEFAULT_SFTP_ANSWER_LIMIT.count()};
}  // namespace

void set_sftp_answer_limit(Seconds limit) {
    if (limit > Seconds::zero()) g_sftp_answer_limit = limit.count();
}

Seconds sftp_answer_limit() { return Seconds(g_sftp_answer_limit.load()); }

Seconds SSHSession::Impl::answer_limit() const { return params.connect_limit(); }

void SSHSession::Impl::cut_transport(IoCut why) {
    sock.with_fd([&](int fd) {
        if (fd < 0) return;
        int expected = CUT_NONE;
        if (io_cut.compare_exchange_strong(expected, why) && why == CUT_UNANSWERED) {
            std::lock_guard<std::mutex> l(await_mu);
            unanswered = awaited;
        }
        ::shutdown(fd, SHUT_RDWR);
    });
}

SessionLink::Awaited SessionLink::unanswered_copy() const {
    std::lock_guard<std::mutex> l(await_mu);
    return unanswered;
}

// ---------------------------------------------------------------------------
// Bounded holds of io_mu

namespace {

// The deadline of the calling thread's request, if it has one.
thread_local std::optional<Clock::time_point> tl_request_deadline;

// Sessions whose holds the watch looks at; never destroyed, since its
// thread runs until the process ends.
struct IoWatch {
    std::mutex mu;
    std::condition_variable cv;
    std::unordered_set<SSHSession::Impl*> sessions;
    bool started = false;
};

IoWatch& io_watch() {
    static auto* w = new IoWatch();
    return *w;
}

void io_watch_loop() {
    pthread_setname_np(pthread_self(), "ssh-io-watch");
    auto& w = io_watch();
    std::unique_lock<std::mutex> l(w.mu);
    for (;;) {
        w.cv.wait_for(l, std::chrono::milliseconds(200));
        const Clock::rep now = Clock::now().time_since_epoch().count();
        for (SSHSession::Impl* s : w.sessions) {
            Clock::rep d = s->io_deadline.load();
            if (d == 0 || d > now) continue;
            const auto kind = static_cast<IoCut>(s->io_deadline_kind.load());
            if (kind == CUT_UNANSWERED && s->link_holds_up_answer()) {
                // Looked at again in a moment, unless the hold ended.
                s->io_deadline.compare_exchange_strong(
                    d, (Clock::now() + std::chrono::seconds(1)).time_since_epoch().count());
                continue;
            }
            if (!s->io_deadline.compare_exchange_strong(d, 0)) continue;
            log().warning("The server of an SSH session did not answer in time; closing its connection.");
            s->cut_transport(kind);
        }
    }
}

}  // namespace

void watch_session(SSHSession::Impl* s) {
    auto& w = io_watch();
    std::lock_guard<std::mutex> l(w.mu);
    w.sessions.insert(s);
    if (!w.started) {
        w.started = true;
        std::thread(io_watch_loop).detach();
    }
}

void unwatch_session(SSHSession::Impl* s) {
    auto& w = io_watch();
    std::lock_guard<std::mutex> l(w.mu);
    w.sessions.erase(s);
}

// Takes `m` within `wait`, trying now and then (io_mu is a plain mutex).
bool lock_within(std::unique_lock<std::mutex>& l, Seconds wait) {
    const auto end = Clock::now() + timeout_duration(wait);
    for (;;) {
        if (l.try_lock()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

IoLock::IoLock(SSHSession::Impl& s, std::unique_lock<std::mutex> lock) : s_(&s), lock_(std::move(lock)) {
    if (lock_.owns_lock()) tl_io_holder = s_;
    auto end = Clock::now() + timeout_duration(IO_HOLD_LIMIT);
    int kind = CUT_SILENT;
    // A moment past the request's own deadline, so that its loop, which
    // looks between holds, says so first.
    if (tl_request_deadline && *tl_request_deadline + std::chrono::seconds(1) < end) {
        end = *tl_request_deadline + std::chrono::seconds(1);
        kind = CUT_DEADLINE;
    }
    s_->io_deadline_kind.store(kind);
    s_->io_deadline.store(end.time_since_epoch().count());
}

IoLock& IoLock::operator=(IoLock&& other) noexcept {
    if (this != &other) {
        release();
        s_ = other.s_;
        lock_ = std::move(other.lock_);
        lifted_ = other.lifted_;
        other.s_ = nullptr;
        other.lifted_ = false;
        if (s_ && lock_.owns_lock()) tl_io_holder = s_;
    }
    return *this;
}

void IoLock::release() {
    if (s_ && lock_.owns_lock() && lifted_ && s_->ssh) {
        long secs = libssh_timeout(s_->answer_limit());
        ssh_options_set(s_->ssh, SSH_OPTIONS_TIMEOUT, &secs);
    }
    lifted_ = false;
    if (s_ && lock_.owns_lock()) {
        s_->io_deadline.store(0);
        if (tl_io_holder == s_) tl_io_holder = nullptr;
    }
    if (lock_.owns_lock()) lock_.unlock();
    s_ = nullptr;
}

void IoLock::limit(Seconds wait, IoCut kind) {
    if (!s_ || !lock_.owns_lock()) return;
    const Clock::rep end = (Clock::now() + timeout_duration(wait)).time_since_epoch().count();
    const Clock::rep now_end = s_->io_deadline.load();
    if (now_end != 0 && now_end <= end) return;
    s_->io_deadline_kind.store(kind);
    s_->io_deadline.store(end);
}

void IoLock::await_answer(const std::string& what, const std::string& note, std::optional<Clock::time_point> until) {
    if (!s_ || !lock_.owns_lock()) return;
    const Seconds seconds = until ? std::max(Seconds::zero(), Seconds(*until - Clock::now())) : s_->answer_limit();
    {
        std::lock_guard<std::mutex> l(s_->await_mu);
        s_->awaited = {what, seconds, note, Clock::now(), seconds, false, {}};
    }
    const Clock::rep end = (Clock::now() + timeout_duration(seconds)).time_since_epoch().count();
    s_->io_deadline_kind.store(CUT_UNANSWERED);
    s_->io_deadline.store(end);
    // libssh's own wait (the connect time-out) would end first, without
    // saying so: it waits past the watch, which cuts and says what. The
    // watch may let a request held up by the link wait as long as
    // keepalives would (see link_holds_up_answer), so libssh waits past that.
    if (s_->ssh) {
        const KeepaliveSettings k = keepalive_settings();
        const Seconds watched = std::max(seconds, k.span());
        long secs = libssh_timeout(Seconds(std::ceil(watched.count()))) + 5;
        ssh_options_set(s_->ssh, SSH_OPTIONS_TIMEOUT, &secs);
        lifted_ = true;
    }
}

RequestDeadline::RequestDeadline(std::optional<Clock::time_point> deadline) : previous_(tl_request_deadline) {
    if (deadline && (!tl_request_deadline || *deadline < *tl_request_deadline)) tl_request_deadline = deadline;
}

RequestDeadline::~RequestDeadline() { tl_request_deadline = previous_; }

}  // namespace bf
