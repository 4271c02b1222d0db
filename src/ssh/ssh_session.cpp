#include "ssh/ssh_session.hpp"

#include "core/log.hpp"
#include "ssh/session_impl.hpp"
#include "ssh/session_shared.hpp"

#include <cmath>
#include <cstdio>

namespace bf {

namespace {

Logger& log() { return get_logger("brackenfold.ssh"); }

}  // namespace

std::mutex g_defaults_mu;
std::shared_ptr<HostKeyStore> g_default_store;
SudoPatternSaver g_default_saver;

std::string fmt_seconds(Seconds wait) {
    const double s = wait.count();
    char buf[32];
    if (s == static_cast<long long>(s)) std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(s));
    else std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

long libssh_timeout(Seconds limit) {
    const long secs = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(timeout_duration(limit)).count());
    return secs == 0 && limit > Seconds::zero() ? 1 : secs;
}

void set_default_host_key_store(std::shared_ptr<HostKeyStore> store) {
    std::lock_guard<std::mutex> g(g_defaults_mu);
    g_default_store = std::move(store);
}

void set_default_sudo_pattern_saver(SudoPatternSaver saver) {
    std::lock_guard<std::mutex> g(g_defaults_mu);
    g_default_saver = std::move(saver);
}

std::string SessionSettings::sudo_pattern_copy() const {
    std::lock_guard<std::mutex> g(cfg_mu);
    return sudo_pattern;
}

std::string SessionSettings::learned_pattern_copy() const {
    std::lock_guard<std::mutex> g(cfg_mu);
    return learned_pattern;
}

void SSHSession::Impl::teardown_locked() {
    close_agents_locked();
    if (sftp) {
        // An operation still holding it finds the generation changed and
        // leaves it alone.
        free_sftp_locked(sftp);
        sftp = nullptr;
        sftp_held = false;
    }
    for (sftp_session own : sftp_own) free_sftp_locked(own);
    sftp_own.clear();
    sftp_spare.clear();
    ready_channel = nullptr;  // freed with the session below
    ready_terminal = ReadyTerminal::none;
    sock.withdraw();
    if (event) {
        if (ssh) ssh_event_remove_session(event, ssh);
        ssh_event_free(event);
        event = nullptr;
    }
    if (ssh) {
        end_transport(ssh, sock);
        ssh = nullptr;
    }
    sock.close();
    if (agent_cb) {
        delete static_cast<ssh_callbacks_struct*>(agent_cb);
        agent_cb = nullptr;
    }
    gen.fetch_add(1);
    std::lock_guard<std::mutex> g(st_mu);
    connected = false;
}

// ---------------------------------------------------------------------------
// SSHSession

SSHSession::SSHSession(int pty_width, int pty_height, std::string pty_term, std::string sudo_prompt_pattern,
                       std::string server_name)
    : server_name_(server_name), impl_(std::make_unique<Impl>()) {
    impl_->pty_width = pty_width;
    impl_->pty_height = pty_height;
    impl_->pty_term = std::move(pty_term);
    impl_->sudo_pattern = std::move(sudo_prompt_pattern);
    impl_->server_name = std::move(server_name);
    watch_session(impl_.get());
}

SSHSession::~SSHSession() {
    try {
        disconnect();
    } catch (...) {
    }
    unwatch_session(impl_.get());
}

void SSHSession::set_sudo_pattern(const std::string& pattern) {
    std::lock_guard<std::mutex> g(impl_->cfg_mu);
    impl_->learned_pattern = pattern;
}

void SSHSession::set_server_name(const std::string& name) {
    std::lock_guard<std::mutex> g(impl_->cfg_mu);
    impl_->server_name = name;
    server_name_ = name;
}

void SSHSession::set_host_key_store(std::shared_ptr<HostKeyStore> store) {
    std::lock_guard<std::mutex> g(impl_->cfg_mu);
    impl_->store = std::move(store);
}

void SSHSession::set_sudo_pattern_saver(SudoPatternSaver saver) {
    std::lock_guard<std::mutex> g(impl_->cfg_mu);
    impl_->saver = std::move(saver);
}

void SSHSession::connect(const ConnectParams& params) {
    impl_->closing = false;
    std::lock_guard<std::mutex> l(impl_->io_mu);
    impl_->connect_locked(params);
}

bool SSHSession::is_connected() const {
    if (impl_->closing.load()) return false;
    {
        std::lock_guard<std::mutex> g(impl_->st_mu);
        if (!impl_->connected) return false;
    }
    // Look closer only when nobody is doing I/O on the session: what has
    // arrived is read first, so that a connection the server closed shows.
    std::unique_lock<std::mutex> l(impl_->io_mu, std::try_to_lock);
    if (!l.owns_lock()) return true;
    auto& s = *impl_;
    if (s.ssh && s.event && ssh_is_connected(s.ssh)) ssh_event_dopoll(s.event, 0);
    if (s.ssh && transport_alive(s.ssh)) return true;
    std::lock_guard<std::mutex> g(s.st_mu);
    s.connected = false;
    return false;
}

json SSHSession::get_status() const {
    // The link's own variation of its round trip, where the kernel tells it,
    // and whether the connection is still there: one cut, or closed by the
    // server, is not connected, whether or not a request has met that yet.
    std::optional<double> rttvar;
    bool live = false;
    impl_->sock.with_fd([&](int fd) {
        if (auto info = link_info(fd)) {
            rttvar = info->rttvar_ms;
            live = info->established;
        }
    });
    live = live && impl_->io_cut.load() == CUT_NONE && !impl_->closing.load();
    std::lock_guard<std::mutex> g(impl_->st_mu);
    const auto& s = *impl_;
    json st = json::object();
    st["connected"] = s.connected && live;
    if (s.port == 0) return st;
    st["connected_at"] = s.connected ? json(s.connected_at) : json(nullptr);
    st["host"] = s.host;
    st["port"] = s.port;
    st["username"] = s.username;
    st["server_hostkey"] = s.hostkey;
    json q = json::object();
    double uptime = s.connected ? std::chrono::duration<double>(Clock::now() - s.connected_since).count() : 0.0;
    q["uptime_seconds"] = static_cast<std::int64_t>(uptime);
    q["reconnect_count"] = s.reconnect_count;
    // Keepalive round trips where there are any: the kernel's smoothed
    // figure also counts the time the server held back its acknowledgement.
    const bool from_keepalives = !s.link_rtts.empty();
    const auto& samples = from_keepalives ? s.link_rtts : s.rtts;
    if (samples.empty()) {
        q["avg_rtt_ms"] = nullptr;
        q["last_rtt_ms"] = nullptr;
        q["jitter_ms"] = nullptr;
    } else {
        double sum = 0, jit = 0;
        for (size_t i = 0; i < samples.size(); ++i) {
            sum += samples[i];
            if (i) jit += std::abs(samples[i] - samples[i - 1]);
        }
        const double mean_step = samples.size() > 1 ? jit / static_cast<double>(samples.size() - 1) : 0.0;
        auto r2 = [](double v) { return std::round(v * 100.0) / 100.0; };
        q["avg_rtt_ms"] = r2(sum / static_cast<double>(samples.size()));
        q["last_rtt_ms"] = r2(samples.back());
        q["jitter_ms"] = r2(!from_keepalives && rttvar && s.connected ? *rttvar : mean_step);
    }
    st["quality"] = q;
    return st;
}

void SSHSession::disconnect() {
    auto& s = *impl_;
    s.closing = true;
    {
        // Work on the connection stops at its next slice. A thread waiting
        // inside libssh on a server that does not answer is woken by
        // shutting the socket; if it still does not let go (a connect in
        // progress), the session is left closing, which that thread then
        // finds, rather than waited for without bound; connect() opens it
        // again.
        std::unique_lock<std::mutex> l(s.io_mu, std::defer_lock);
        if (!lock_within(l, std::chrono::milliseconds(1000))) {
            s.cut_transport(CUT_STOPPED);
            if (!lock_within(l, std::chrono::milliseconds(3000))) {
                log().warning("Gave up waiting for the SSH connection to " + host() + ":" + std::to_string(port()) +
                              "; it is left to the request still using it.");
                return;
            }
        }
        bool had = s.ssh != nullptr;
        s.teardown_locked();
        s.have_params = false;
        s.stale = false;
        if (had) log().info("Disconnected from " + s.params.host + ":" + std::to_string(s.params.port));
    }
    s.closing = false;
}

void SSHSession::mark_stale() { impl_->stale = true; }

std::string SSHSession::host() const {
    std::lock_guard<std::mutex> g(impl_->st_mu);
    return impl_->host;
}

int SSHSession::port() const {
    std::lock_guard<std::mutex> g(impl_->st_mu);
    return impl_->port;
}

}  // namespace bf
