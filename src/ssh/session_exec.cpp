// Commands on a session: the channel a command runs on (CommandRun does
// the rest), exec with or without a terminal, the sudo password a command
// gets.
#include "core/log.hpp"
#include "core/timeutil.hpp"
#include "ssh/command_run.hpp"
#include "ssh/io_lock.hpp"
#include "ssh/session_impl.hpp"
#include "ssh/session_shared.hpp"

#include <libssh/callbacks.h>

#include <poll.h>

namespace bf {

namespace {

Logger& log() { return get_logger("brackenfold.ssh"); }

void on_exit_status(ssh_session, ssh_channel, int status, void* ud) {
    static_cast<CommandExit*>(ud)->statuses.push_back(static_cast<std::uint32_t>(status));
}
void on_exit_signal(ssh_session, ssh_channel, const char* sig, int core, const char* errmsg, const char*, void* ud) {
    auto* info = static_cast<CommandExit*>(ud);
    info->signal = sig ? sig : "";
    info->core = core != 0;
    info->message = errmsg ? errmsg : "";
}

// What a command on this session is to the session.
struct SessionRunSpec {
    // The time-out is the caller's own: it is also how long the server
    // has to open the channel and start the command.
    bool lifts_answer_limit = false;
    // The command, as errors name it.
    std::string what = "the command";
    // A caller's command: the channel for the next one is asked for when
    // it ends (Impl::ready_channel).
    bool asks_ahead = false;
};

// A command's channel on the session's connection of the generation it
// started on. The requests that start the command (open, pty, exec and an
// input ended at once) go out in one hold of the connection, as one flight;
// every later step takes a hold of its own.
class SessionChannel final : public CommandChannel {
public:
    SessionChannel(SSHSession::Impl& s, const SessionRunSpec& spec, std::optional<Clock::time_point> deadline);
    ~SessionChannel() override;
    SessionChannel(const SessionChannel&) = delete;
    SessionChannel& operator=(const SessionChannel&) = delete;

    void open(bool pty) override;
    bool pty() override;
    void exec(const std::string& command) override;
    bool read(std::string& out, std::string& err) override;
    void write(const std::string& bytes) override;
    void eof() override;
    CommandExit exit_status() override;
    void close(bool kill) override;

private:
    IoLock& hold();
    [[noreturn]] void refused(int rc, const std::string& err);
    void free_locked();

    SSHSession::Impl& s_;
    const SessionRunSpec& spec_;
    const std::uint64_t g_;
    const std::optional<Clock::time_point> deadline_;
    // Every hold of io_mu ends by the command's time-out at the latest,
    // also a wait on a server that stopped answering.
    RequestDeadline request_deadline_;
    CommandExit exit_{};
    ssh_channel_callbacks_struct cbs_{};
    IoLock held_;  // the hold that starts the command
    SSHSession::Impl::ReadyTerminal asked_ = SSHSession::Impl::ReadyTerminal::none;
    ssh_channel ch_ = nullptr;
    bool pty_ = false;
    bool freed_ = true;
};

SessionChannel::SessionChannel(SSHSession::Impl& s, const SessionRunSpec& spec,
                               std::optional<Clock::time_point> deadline)
    : s_(s), spec_(spec), g_(s.gen.load()), deadline_(deadline), request_deadline_(deadline) {
    cbs_.userdata = &exit_;
    cbs_.channel_exit_status_function = on_exit_status;
    cbs_.channel_exit_signal_function = on_exit_signal;
    ssh_callbacks_init(&cbs_);
}

SessionChannel::~SessionChannel() {
    held_ = IoLock();
    if (!freed_) close(true);
}

IoLock& SessionChannel::hold() {
    if (!held_.owns_lock()) held_ = s_.lock_io(g_);
    return held_;
}

// The command's own time-out, when it lifts the answer limit, is how long
// the server has to answer the requests that start it.
void SessionChannel::open(bool pty) {
    auto& l = hold();
    const auto until = spec_.lifts_answer_limit ? deadline_ : std::nullopt;
    ch_ = s_.command_channel_locked(l, "run " + spec_.what, until, pty && !s_.no_pty.load() ? &asked_ : nullptr);
    freed_ = false;
    ssh_add_channel_callbacks(ch_, &cbs_);
}

bool SessionChannel::pty() {
    if (s_.no_pty.load()) return false;
    auto& l = hold();
    const auto until = spec_.lifts_answer_limit ? deadline_ : std::nullopt;
    l.await_answer("the request for a terminal to run " + spec_.what, "", until);
    using Ready = SSHSession::Impl::ReadyTerminal;
    // Asked for already: the same call takes its answer.
    const auto ask = [&] {
        return ssh_channel_request_pty_size(ch_, s_.pty_term.empty() ? "dumb" : s_.pty_term.c_str(), s_.pty_width,
                                            s_.pty_height);
    };
    const int rc = asked_ == Ready::granted ? SSH_OK : asked_ == Ready::asked ? ask() : request_then_answer(s_.ssh, ask);
    if (rc == SSH_OK) return pty_ = true;
    // A server that gives no terminal (PermitTTY no) still runs the
    // command on this channel without one.
    if (rc == SSH_ERROR && s_.io_cut.load() == CUT_NONE && transport_alive(s_.ssh) && ssh_channel_is_open(ch_)) {
        log().info("The server refused a terminal; commands run without one on this connection.");
        s_.no_pty = true;
        return false;
    }
    refused(rc, ssh_get_error(s_.ssh));
}

void SessionChannel::exec(const std::string& command) {
    auto& l = hold();
    if (s_.params.agent_forwarding) ssh_channel_request_auth_agent(ch_);
    // A caller's command may run twice if it is simply asked again.
    l.await_answer("the request to run " + spec_.what,
                   spec_.lifts_answer_limit
                       ? " The command may have started there all the same: look before running it again."
                       : "",
                   spec_.lifts_answer_limit ? deadline_ : std::nullopt);
    const int rc = request_then_answer(s_.ssh, [&] { return ssh_channel_request_exec(ch_, command.c_str()); });
    if (rc != SSH_OK) refused(rc, ssh_get_error(s_.ssh));
}

// The command did not start: the channel goes, and the error says why.
void SessionChannel::refused(int rc, const std::string& err) {
    free_locked();
    held_ = IoLock();
    if (rc == SSH_AGAIN) s_.throw_unanswered(err);
    if (s_.io_cut.load() != CUT_NONE || !transport_alive(s_.ssh)) s_.throw_lost(err);
    throw SSHError("EXEC_FAILED", "Cannot start the command: " + (err.empty() ? std::string("the server refused it") : err));
}

bool SessionChannel::read(std::string& out, std::string& err) {
    held_ = IoLock();
    char buf[65536];
    auto l = s_.lock_io(g_);
    std::string* got[2] = {&out, &err};
    for (int i = 0; i < 2; ++i) {
        for (int rounds = 0; rounds < 8; ++rounds) {
            int n = ssh_channel_read_nonblocking(ch_, buf, sizeof buf, i);
            if (n == SSH_ERROR) s_.throw_lost(ssh_get_error(s_.ssh));
            if (n <= 0) break;
            got[i]->append(buf, static_cast<size_t>(n));
        }
    }
    if (!s_.agent_relays.empty()) s_.pump_agents_locked();
    if (!out.empty() || !err.empty()) return false;
    if (ssh_channel_is_closed(ch_)) return true;
    // Also takes in the close, exit status and window changes that no read
    // would process after EOF.
    int rc = s_.event ? ssh_event_dopoll(s_.event, 20) : ssh_channel_poll_timeout(ch_, 20, 0);
    if (rc == SSH_ERROR || (ssh_get_status(s_.ssh) & (SSH_CLOSED | SSH_CLOSED_ERROR)))
        s_.throw_lost(ssh_get_error(s_.ssh));
    return false;
}

void SessionChannel::write(const std::string& bytes) {
    hold();
    ssh_channel_write(ch_, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void SessionChannel::eof() {
    hold();
    ssh_channel_send_eof(ch_);
}

// Caller holds io_mu. The callbacks live in this object; libssh may keep a
// freed channel until the server confirms the close, so they go first.
void SessionChannel::free_locked() {
    if (freed_) return;
    freed_ = true;
    ssh_remove_channel_callbacks(ch_, &cbs_);
    ssh_channel_close(ch_);
    ssh_channel_free(ch_);
}

// Stops the remote command and frees the channel, if the connection still
// exists (a disconnect frees every channel itself).
void SessionChannel::close(bool kill) {
    held_ = IoLock();
    if (freed_) return;
    if (s_.gen.load() != g_) {
        freed_ = true;
        return;
    }
    std::lock_guard<std::mutex> l(s_.io_mu);
    if (s_.gen.load() != g_ || !s_.ssh) {
        freed_ = true;
        return;
    }
    if (kill) ssh_channel_request_send_signal(ch_, "KILL");
    free_locked();
}

// The channel freed and the next command's channel asked for. A channel
// that ended without a status because the whole connection did (the server
// sent DISCONNECT, or its end closed): the command's fate is unknown, which
// is a lost connection, not a missing status.
CommandExit SessionChannel::exit_status() {
    held_ = IoLock();
    std::optional<std::string> lost;
    {
        std::lock_guard<std::mutex> l(s_.io_mu);
        const bool none = exit_.statuses.empty() && exit_.signal.empty();
        if (s_.gen.load() == g_ && s_.ssh) {
            if (none) {
                // A server may close the channel just before it ends the
                // connection: what follows the close is read for a moment,
                // until libssh has seen the end itself (and why).
                const auto until = Clock::now() + timeout_duration(no_status_settle(s_));
                while (s_.event && ssh_is_connected(s_.ssh) && Clock::now() < until)
                    if (ssh_event_dopoll(s_.event, 20) == SSH_ERROR) break;
                if (!transport_alive(s_.ssh)) lost = ssh_get_error(s_.ssh);
            }
            free_locked();
            // The next command's channel, asked for in the flight of this
            // one's close (not on a connection that has ended); its
            // terminal too, later, when this one had one.
            if (spec_.asks_ahead && !lost) {
                s_.ahead_terminal = pty_;
                s_.ask_ready_channel_locked();
            }
        } else {
            freed_ = true;
            if (none) lost = "the connection closed";
        }
    }
    if (lost) s_.throw_lost(lost->empty() ? "the connection closed" : *lost);
    return exit_;
}

}  // namespace

namespace {

// A built-in pattern is learned only by a profile that has none: what the
// user set stays.
void learn_pattern(SSHSession::Impl& s, const std::string& pattern) {
    std::string server;
    SudoPatternSaver saver;
    {
        std::lock_guard<std::mutex> gl(s.cfg_mu);
        if (!s.learned_pattern.empty() || pattern == s.sudo_pattern) return;
        s.learned_pattern = pattern;
        server = s.server_name;
        saver = s.saver;
    }
    if (!saver) {
        std::lock_guard<std::mutex> gd(g_defaults_mu);
        saver = g_default_saver;
    }
    if (!saver || server.empty()) return;
    try {
        saver(server, pattern);
    } catch (const std::exception& e) {
        log().warning(std::string("Could not save the sudo prompt pattern: ") + e.what());
    }
}

// A command a caller asked for.
const SessionRunSpec CALLERS_COMMAND{.lifts_answer_limit = true, .what = "the command", .asks_ahead = true};

void run_command(SSHSession::Impl& s, CommandSpec spec, const SessionRunSpec& how, const MessageSink& sink) {
    if (spec.timeout) spec.deadline = Clock::now() + timeout_duration(*spec.timeout);
    spec.own_patterns = [&s] { return std::vector<std::string>{s.sudo_pattern_copy(), s.learned_pattern_copy()}; };
    spec.answered_by = [&s](const std::string& pattern) { learn_pattern(s, pattern); };
    SessionChannel channel(s, how, spec.deadline);
    CommandRun(channel, spec, sink).run();
}

}  // namespace

std::pair<int, std::string> SSHSession::Impl::run_quiet(const std::string& command, Seconds timeout) {
    CommandSpec spec;
    spec.command = command;
    spec.pty = false;
    spec.realtime = false;
    spec.timeout = timeout;
    SessionRunSpec how;
    how.what = "a command the transfer needs";
    std::pair<int, std::string> out{-1, ""};
    run_command(*this, std::move(spec), how, [&](const json& m) {
        if (m.value("type", "") == "result") {
            out.first = m.value("exit_code", -1);
            out.second = m.value("stdout", "");
        }
    });
    return out;
}

// A password given for the command goes as given, an empty one included
// (none then); the session's own (its profile's) goes before a client's
// saved one, which was never meant for this server in particular.
std::optional<std::string> SSHSession::Impl::sudo_password_or_connected(const std::optional<std::string>& given,
                                                                        bool saved) const {
    if (given && !saved) return given;
    std::lock_guard<std::mutex> l(st_mu);
    return connected_sudo_password && !connected_sudo_password->empty() ? connected_sudo_password : given;
}

void SSHSession::execute(const std::string& command, const MessageSink& sink, const ExecOptions& opts) {
    if (impl_->ensure_ready()) sink(json{{"type", "reconnected"}});
    CommandSpec spec;
    spec.command = command;
    spec.pty = true;
    spec.realtime = opts.realtime;
    spec.timeout = opts.timeout;
    spec.sudo_password = impl_->sudo_password_or_connected(opts.sudo_password, opts.sudo_password_saved);
    spec.cancelled = opts.cancelled;
    run_command(*impl_, std::move(spec), CALLERS_COMMAND, sink);
}

namespace {
// How long a command's thread, its reply sent, looks for the channel asked
// ahead to open: far above a link's round trip.
constexpr auto READY_OPEN_WAIT = std::chrono::seconds(2);
}  // namespace

void SSHSession::prepare_next_command() noexcept {
    auto& s = *impl_;
    const auto until = Clock::now() + READY_OPEN_WAIT;
    try {
        for (;;) {
            int fd = -1;
            {
                // Never waits for the connection, and lets go of it between
                // looks: whoever takes it has the ready channel, and the time
                // its server has to answer starts then as before.
                std::unique_lock<std::mutex> l(s.io_mu, std::try_to_lock);
                if (!l.owns_lock() || s.closing.load() || !s.ssh) return;
                IoLock io(s, std::move(l));
                if (s.ready_terminal_step_locked()) return;
                fd = ssh_get_fd(s.ssh);
            }
            if (fd < 0 || Clock::now() >= until) return;
            pollfd pfd{fd, POLLIN, 0};
            ::poll(&pfd, 1, 20);
        }
    } catch (...) {
        // What failed here, the next request meets and reports.
    }
}

std::vector<json> SSHSession::execute(const std::string& command, const ExecOptions& opts) {
    std::vector<json> out;
    execute(command, [&](const json& m) { out.push_back(m); }, opts);
    return out;
}

void SSHSession::execute_stream(const std::string& command, const MessageSink& sink, std::optional<Seconds> timeout,
                                std::optional<std::string> sudo_password, std::function<bool()> cancelled,
                                bool sudo_password_saved) {
    if (impl_->ensure_ready()) sink(json{{"type", "reconnected"}});
    if (sudo_password) sudo_password = impl_->sudo_password_or_connected(sudo_password, sudo_password_saved);
    CommandSpec spec;
    spec.command = command;
    spec.pty = sudo_password.has_value() && !sudo_password->empty();
    spec.realtime = true;
    spec.timeout = timeout;
    spec.sudo_password = std::move(sudo_password);
    spec.cancelled = std::move(cancelled);
    run_command(*impl_, std::move(spec), CALLERS_COMMAND, sink);
}

}  // namespace bf
