// Channels on a session's connection: opening one (and asking again when
// the server refuses), the probe that keeps the connection and measures it,
// reconnecting, standard error of SFTP channels, and agent forwarding.
#include "core/log.hpp"
#include "ssh/io_lock.hpp"
#include "ssh/link_window.hpp"
#include "ssh/session_impl.hpp"
#include "ssh/session_shared.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace bf {

namespace {

Logger& log() { return get_logger("brackenfold.ssh"); }

// Requests for a channel before a refusal stands (see open_channel_locked):
// the pauses between them add up to about 1.5 seconds.
constexpr int CHANNEL_TRIES = 6;

// How long a connection may stay silent before a request on it probes it.
constexpr Seconds PROBE_INTERVAL{30};


}  // namespace

ChannelStderr::ChannelStderr() {
    cbs_.userdata = this;
    cbs_.channel_data_function = &ChannelStderr::on_data;
    ssh_callbacks_init(&cbs_);
}

void ChannelStderr::attach_locked(ssh_channel ch) {
    ch_ = ch;
    ssh_add_channel_callbacks(ch, &cbs_);
    // What came before the callbacks: taken now.
    char buf[4096];
    int n;
    while ((n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 1)) > 0)
        on_data(nullptr, ch, buf, static_cast<uint32_t>(n), 1, this);
}

void ChannelStderr::detach_locked() {
    if (ch_) ssh_remove_channel_callbacks(ch_, &cbs_);
    ch_ = nullptr;
}

int ChannelStderr::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* self_ptr) {
    auto* self = static_cast<ChannelStderr*>(self_ptr);
    constexpr std::size_t KEEP = 4096;
    if (is_stderr) {
        if (self->err_.size() < KEEP) self->err_.append(static_cast<const char*>(data), std::min<std::size_t>(len, KEEP - self->err_.size()));
        return static_cast<int>(len);  // taken: never left waiting
    }
    if (!self->saw_out_) {
        self->saw_out_ = true;
        self->first_out_.assign(static_cast<const char*>(data), std::min<std::size_t>(len, 256));
    }
    return 0;  // left for its reader
}

void SSHSession::Impl::free_sftp_locked(sftp_session channel) {
    if (!channel) return;
    sftp_extensions.erase(channel);
    auto it = sftp_stderr.find(channel);
    if (it != sftp_stderr.end()) {
        // Before the channel goes: libssh may keep it until the server
        // confirms the close, and would call back into freed memory.
        it->second->detach_locked();
        sftp_free(channel);
        sftp_stderr.erase(it);
        return;
    }
    sftp_free(channel);
}

// The server opens an agent channel for a forwarded agent request: connect
// it to the local agent ($SSH_AUTH_SOCK); the command loop relays the bytes.
ssh_channel open_agent_channel(ssh_session session, void* userdata) {
    auto* impl = static_cast<SSHSession::Impl*>(userdata);
    const char* sock = std::getenv("SSH_AUTH_SOCK");
    if (!sock || !*sock) return nullptr;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock, sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ssh_channel ch = ssh_channel_new(session);
    if (!ch) {
        ::close(fd);
        return nullptr;
    }
    impl->agent_relays.emplace_back(ch, fd);
    return ch;
}

// Whether the connection stands, as far as libssh has seen and as its
// socket shows: a peer that closed its end (or reset the connection) is
// seen there even before libssh has read the socket.
bool transport_alive(ssh_session t) {
    if (!ssh_is_connected(t) || (ssh_get_status(t) & (SSH_CLOSED | SSH_CLOSED_ERROR))) return false;
    pollfd pfd{ssh_get_fd(t), POLLIN | POLLRDHUP, 0};
    if (pfd.fd < 0) return false;
    if (::poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) return false;
    return true;
}

void end_flight(ssh_session t) { ssh_send_ignore(t, ""); }

int request_then_answer(ssh_session t, const std::function<int()>& request) {
    ssh_set_blocking(t, 0);
    const int rc = request();
    if (rc == SSH_AGAIN) end_flight(t);
    ssh_set_blocking(t, 1);
    return rc == SSH_AGAIN ? request() : rc;
}

// Opens and closes a channel; the time to open it in `ms`, or why it could
// not be opened in `err`.
Probe probe_channel(ssh_session t, std::string* err, double* ms, ssh_channel* keep) {
    auto t0 = Clock::now();
    ssh_channel ch = ssh_channel_new(t);
    if (!ch) {
        if (err) *err = ssh_get_error(t);
        return Probe::failed;
    }
    // Blocking, libssh gives up after the session's time-out with
    // SSH_AGAIN, the channel still opening: no answer came.
    int rc = ssh_channel_open_session(ch);
    auto t1 = Clock::now();
    if (rc != SSH_OK && err) *err = rc == SSH_AGAIN ? "no answer" : ssh_get_error(t);
    if (rc == SSH_OK && ms) *ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    if (rc == SSH_OK && keep) {
        *keep = ch;
        return Probe::opened;
    }
    if (rc == SSH_OK) ssh_channel_close(ch);
    ssh_channel_free(ch);
    return rc == SSH_OK ? Probe::opened : rc == SSH_AGAIN ? Probe::unanswered : Probe::failed;
}

void SSHSession::Impl::pump_agents_locked() {
    char buf[16384];
    for (auto it = agent_relays.begin(); it != agent_relays.end();) {
        auto [ch, fd] = *it;
        bool drop = false;
        int n;
        while ((n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 0)) > 0) {
            const char* p = buf;
            size_t left = static_cast<size_t>(n);
            while (left > 0) {
                ssize_t w = ::send(fd, p, left, MSG_NOSIGNAL);
                if (w < 0 && errno == EAGAIN) {
                    ::pollfd pfd{fd, POLLOUT, 0};
                    ::poll(&pfd, 1, 100);
                    continue;
                }
                if (w <= 0) {
                    drop = true;
                    break;
                }
                p += w;
                left -= static_cast<size_t>(w);
            }
            if (drop) break;
        }
        if (n == SSH_ERROR) drop = true;
        while (!drop) {
            ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r > 0) {
                if (ssh_channel_write(ch, buf, static_cast<uint32_t>(r)) != r) drop = true;
                continue;
            }
            if (r == 0 || (errno != EAGAIN && errno != EINTR)) drop = true;
            break;
        }
        if (drop || ssh_channel_is_closed(ch) || ssh_channel_is_eof(ch)) {
            ::close(fd);
            ssh_channel_close(ch);
            ssh_channel_free(ch);
            it = agent_relays.erase(it);
        } else {
            ++it;
        }
    }
}

void SSHSession::Impl::close_agents_locked() {
    for (auto& [ch, fd] : agent_relays) {
        ::close(fd);
        (void)ch;  // freed with the session
    }
    agent_relays.clear();
}

void SSHSession::Impl::record_rtt(double ms) {
    std::lock_guard<std::mutex> g(st_mu);
    rtts.push_back(ms);
    while (rtts.size() > 20) rtts.pop_front();
}

void SSHSession::Impl::record_link_rtt(double ms) {
    std::lock_guard<std::mutex> g(st_mu);
    link_rtts.push_back(ms);
    while (link_rtts.size() > 20) link_rtts.pop_front();
}

double SSHSession::Impl::rtt_ms() const {
    std::lock_guard<std::mutex> g(st_mu);
    return link_rtt_ms(rtts);
}

// One round trip (open and close a channel); keeps the connection alive.
// The quality figures come from the link itself (sample_link_locked): a
// channel's opening also takes the server's own work.
bool SSHSession::Impl::probe_locked() {
    if (!ssh) return false;
    bool ok = probe_channel(ssh, nullptr, nullptr) == Probe::opened;
    last_probe = Clock::now();
    if (ok) sample_link_locked(true);
    return ok;
}

// A connection silent for PROBE_INTERVAL is probed before a request starts
// on it. Anything the server sent since (a keepalive's reply, its own
// keepalive, the answers of a request) shows it alive as well as a probe
// would, at no round trip.
bool SSHSession::Impl::probe_due_locked() const {
    const auto now = Clock::now();
    if (now - last_probe <= PROBE_INTERVAL) return false;
    const auto info = link_info(sock.get());
    return !info || std::chrono::milliseconds(info->since_data_ms) > PROBE_INTERVAL;
}

bool SSHSession::Impl::ensure_ready() {
    if (closing.load()) throw_lost("disconnected");
    std::lock_guard<std::mutex> l(io_mu);
    if (!ssh && !have_params) throw SSHError("NOT_CONNECTED", "SSH session is not connected.");
    if (stale.load() && ssh) {
        log().info("Reconnecting stale session to " + params.host + ":" + std::to_string(params.port));
        ConnectParams p = params;
        connect_locked(p);
        return false;
    }
    if (ssh) {
        // What has arrived is read first: a connection the server closed (or
        // cut for not answering) is seen now, before the request starts on it.
        if (event && ssh_is_connected(ssh)) ssh_event_dopoll(event, 0);
        bool alive = transport_alive(ssh);
        // A refused probe (a server allowing few channels) is no lost connection.
        if (alive && probe_due_locked()) alive = probe_locked() || transport_alive(ssh);
        if (alive) return false;
        log().warning("SSH connection to " + params.host + ":" + std::to_string(params.port) + " was lost; reconnecting");
    } else {
        // A reconnect that failed (the link still down, say) is tried again
        // for each request, which then learns why it cannot have one.
        log().info("Reconnecting to " + params.host + ":" + std::to_string(params.port) + " again");
    }
    ConnectParams p = params;
    connect_locked(p);
    std::lock_guard<std::mutex> g(st_mu);
    ++reconnect_count;
    return true;
}

void SSHSession::Impl::pause_locked(Seconds wait) {
    // One poll returns at the first message (the refusal's aftermath, a
    // close being confirmed), so it is repeated until the time is up.
    const auto end = std::chrono::steady_clock::now() + timeout_duration(wait);
    while (event) {
        const int left = whole_ms(end - std::chrono::steady_clock::now());
        if (left <= 0 || ssh_event_dopoll(event, left) == SSH_ERROR) break;
    }
}

void SSHSession::Impl::ask_ready_channel_locked() {
    if (ready_channel || !ssh || closing.load()) return;
    ssh_channel ch = ssh_channel_new(ssh);
    if (!ch) return;
    // Sent without waiting for the answer (libssh keeps the channel
    // opening, and a later blocking open of it waits for the rest).
    ssh_set_blocking(ssh, 0);
    const int rc = ssh_channel_open_session(ch);
    if (rc == SSH_AGAIN) end_flight(ssh);
    ssh_set_blocking(ssh, 1);
    if (rc == SSH_ERROR) {
        ssh_channel_free(ch);
        return;
    }
    ready_channel = ch;
}

// OpenSSH keeps a terminal it gave a channel that closes without running
// anything until the connection ends: a channel with one asked for runs
// "exit" before it closes, sent without waiting for the answer.
void SSHSession::Impl::close_unused_channel_locked(ssh_channel ch, ReadyTerminal terminal) {
    if (terminal == ReadyTerminal::asked &&
        ssh_channel_request_pty_size(ch, pty_term.empty() ? "dumb" : pty_term.c_str(), pty_width, pty_height) != SSH_OK)
        terminal = ReadyTerminal::none;  // refused: none is held
    if (terminal != ReadyTerminal::none) {
        ssh_set_blocking(ssh, 0);
        if (ssh_channel_request_exec(ch, "exit 0") == SSH_AGAIN) end_flight(ssh);
        ssh_set_blocking(ssh, 1);
    }
    ssh_channel_close(ch);
}

void SSHSession::Impl::drop_ready_channel_locked() {
    ssh_channel ch = std::exchange(ready_channel, nullptr);
    const ReadyTerminal terminal = std::exchange(ready_terminal, ReadyTerminal::none);
    if (!ch) return;
    // Its answer is taken first: a channel freed while opening would stay
    // open on the server, holding a place there.
    if (ssh_channel_open_session(ch) == SSH_OK) close_unused_channel_locked(ch, terminal);
    ssh_channel_free(ch);
}

bool SSHSession::Impl::ready_terminal_step_locked() {
    if (!ssh || !ready_channel || ready_terminal != ReadyTerminal::none || !ahead_terminal || no_pty.load() ||
        closing.load())
        return true;
    ssh_channel ch = ready_channel;
    ssh_set_blocking(ssh, 0);
    int rc = ssh_channel_open_session(ch);
    // Refused or failed: the next command takes the channel's answer as
    // before.
    if (rc == SSH_OK && ssh_channel_is_open(ch)) {
        rc = ssh_channel_request_pty_size(ch, pty_term.empty() ? "dumb" : pty_term.c_str(), pty_width, pty_height);
        // A refusal already here leaves the channel as it was: the command
        // asks again and takes the refusal as it would have.
        if (rc == SSH_AGAIN) {
            end_flight(ssh);
            ready_terminal = ReadyTerminal::asked;
        }
        if (rc == SSH_OK) ready_terminal = ReadyTerminal::granted;
        rc = SSH_OK;
    }
    ssh_set_blocking(ssh, 1);
    return rc != SSH_AGAIN;
}

ssh_channel SSHSession::Impl::command_channel_locked(IoLock& io, const std::string& purpose,
                                                    std::optional<Clock::time_point> until, ReadyTerminal* terminal) {
    if (terminal) *terminal = ReadyTerminal::none;
    if (ssh_channel ch = std::exchange(ready_channel, nullptr)) {
        const ReadyTerminal asked = std::exchange(ready_terminal, ReadyTerminal::none);
        io.await_answer("the request for a channel to " + purpose, "", until);
        const int rc = ssh_channel_open_session(ch);
        // One with a terminal asked for goes only to a command to have one.
        if (rc == SSH_OK && ssh_channel_is_open(ch) && (asked == ReadyTerminal::none || terminal)) {
            if (terminal) *terminal = asked;
            return ch;
        }
        const std::string err = ssh_get_error(ssh);
        if (rc == SSH_OK) close_unused_channel_locked(ch, asked);
        ssh_channel_free(ch);
        if (rc == SSH_AGAIN) throw_unanswered(err);
        if (io_cut.load() != CUT_NONE || !transport_alive(ssh)) throw_lost(err);
        // Refused (a server allowing few channels), or with a terminal
        // this command must not have: asked for afresh.
    }
    return open_channel_locked(io, purpose, until);
}

ssh_channel SSHSession::Impl::open_channel_locked(IoLock& io, const std::string& purpose,
                                                 std::optional<Clock::time_point> until) {
    io.await_answer("the request for a channel to " + purpose, "", until);
    for (int attempt = 0;; ++attempt) {
        ssh_channel ch = ssh_channel_new(ssh);
        if (!ch) throw SSHError("EXEC_FAILED", std::string("Cannot open a channel: ") + ssh_get_error(ssh));
        const int rc = ssh_channel_open_session(ch);
        if (rc == SSH_OK) return ch;
        std::string err = ssh_get_error(ssh);
        ssh_channel_free(ch);
        if (rc == SSH_AGAIN) throw_unanswered(err);
        if (io_cut.load() != CUT_NONE || !transport_alive(ssh)) throw_lost(err);
        if (attempt < CHANNEL_TRIES - 1) {
            // A server allowing few channels at a time (sshd's MaxSessions):
            // the SFTP channels kept idle are given back. A channel just
            // closed counts until the server has ended what ran on it, which
            // may come after the refused request: the next ones go out after
            // growing pauses, in which what the server sends is read.
            give_back_idle_sftp_locked();
            pause_locked(std::chrono::milliseconds(attempt == 0 ? 0 : 50 << (attempt - 1)));
            continue;
        }
        throw SSHError("CHANNEL_REFUSED", "The server refused another channel to " + purpose + " (" + err +
                                              "); it allows only so many at once on a connection (sshd's MaxSessions), "
                                              "and they are in use.");
    }
}

}  // namespace bf
