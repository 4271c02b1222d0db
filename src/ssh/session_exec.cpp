// Commands on a session: exec with or without a terminal, the output
// filter, sudo prompts and their password, the end of input, exit status
// and signals.
#include "core/jsonform.hpp"
#include "core/log.hpp"
#include "core/pyform.hpp"
#include "core/timeutil.hpp"
#include "ssh/command_output.hpp"
#include "ssh/ssh_internal.hpp"

#include <libssh/callbacks.h>

#include <poll.h>

#include <algorithm>
#include <csignal>
#include <cstring>

namespace bf {

namespace {

Logger& log() { return get_logger("brackenfold.ssh"); }

// 128 + the number this system gives the signal the server named, as a
// shell reports it; 255 for a name no signal here has. Servers name any
// signal (XCPU, SYS, ...), some with the "SIG" prefix.
int signal_exit_code(const std::string& name) {
    std::string n = name.rfind("SIG", 0) == 0 && name.size() > 3 ? name.substr(3) : name;
    for (int sig = 1; sig < NSIG; ++sig) {
        const char* abbrev = ::sigabbrev_np(sig);
        if (abbrev && n == abbrev) return 128 + sig;
    }
    return 255;
}

struct ExitInfo {
    int status = -1;
    std::string signal;
    bool core = false;
    std::string message;
};

void on_exit_status(ssh_session, ssh_channel, int status, void* ud) { static_cast<ExitInfo*>(ud)->status = status; }
void on_exit_signal(ssh_session, ssh_channel, const char* sig, int core, const char* errmsg, const char*, void* ud) {
    auto* info = static_cast<ExitInfo*>(ud);
    info->signal = sig ? sig : "";
    info->core = core != 0;
    info->message = errmsg ? errmsg : "";
}

// The line saying which signal ended a command (its exit code says only a
// number, or nothing for a name unknown here).
std::string signal_line(const ExitInfo& info, int code) {
    const std::string name = sanitize_utf8(info.signal.substr(0, 64));
    // OpenSSH's name for a signal outside the few it names.
    std::string line = name.find('@') != std::string::npos
                           ? "The command was ended by a signal the server did not name (" + name + ")"
                           : "The command was ended by signal " + name;
    if (info.core) line += " (core dumped)";
    line += code == 255 && name.find('@') == std::string::npos
                ? "; no signal of that name is known here, so its exit code is 255."
                : "; exit code " + std::to_string(code) + ".";
    if (!info.message.empty()) line += " The server said: " + quote_text(sanitize_utf8(info.message.substr(0, 200)));
    return line;
}

}  // namespace

namespace {

struct RunSpec {
    std::string command;
    bool pty = true;
    bool realtime = true;
    std::optional<Seconds> timeout;
    // The time-out is the caller's own: it is also how long the server
    // has to open the channel and start the command.
    bool lifts_answer_limit = false;
    // The command, as errors name it.
    std::string what = "the command";
    std::optional<std::string> sudo_password;
    std::function<bool()> cancelled;
    // A caller's command: the channel for the next one is asked for when
    // it ends (Impl::ready_channel).
    bool asks_ahead = false;
};

// Ends a command's input, as `ssh host cmd </dev/null` does: nothing is
// ever sent to a command but a sudo password, so one that reads its input
// (read, cat, a confirmation prompt) ends instead of waiting for ever. A
// terminal has no half-close (sshd keeps its side open): the input is ended
// the way a user would, with Ctrl-D at the start of a line, once for each of
// the first END_OF_INPUT_READS reads (each Ctrl-D ends one; a script reads
// its input several times). The channel's EOF follows them: a server that
// grants a terminal without a line discipline (asyncssh, appliances) gives
// the bytes to the command as they are, and only the EOF ends its input.
// Nothing can be written after the EOF (`eof_sent`). Caller holds io_mu.
constexpr std::size_t END_OF_INPUT_READS = 32;
void end_input_locked(ssh_channel ch, bool pty, bool& eof_sent) {
    static const std::string ends(END_OF_INPUT_READS, '\x04');
    if (eof_sent) return;
    if (pty) ssh_channel_write(ch, ends.data(), static_cast<uint32_t>(ends.size()));
    ssh_channel_send_eof(ch);
    eof_sent = true;
}

}  // namespace

namespace {

// One command on a session, step by step: start() opens its channel and
// sends the requests, then each slice reads what came (read_slice), hands it
// to the output watch and gives the input what the watch asks
// (give_input), until the channel closes; finish() takes the exit status
// and frees the channel. A failure on the way stops the remote command and
// frees its channel (abandon).
class CommandRun {
public:
    CommandRun(SSHSession::Impl& s, const RunSpec& spec, const MessageSink& sink);
    CommandRun(const CommandRun&) = delete;
    CommandRun& operator=(const CommandRun&) = delete;
    void run();

private:
    void start();
    void check_limits();
    bool read_slice(std::string got[2]);
    void give_input(const CommandOutput::Input& input);
    void abandon(bool kill);
    int finish();
    void learn_pattern(const std::string& pattern);

    SSHSession::Impl& s_;
    const RunSpec& spec_;
    const MessageSink& sink_;
    const std::uint64_t g_;
    const bool has_deadline_;
    const Clock::time_point deadline_;
    ExitInfo exit_info_;
    ssh_channel_callbacks_struct cbs_{};
    // Every hold of io_mu ends by the command's time-out at the latest,
    // also a wait on a server that stopped answering.
    RequestDeadline request_deadline_;
    ssh_channel ch_ = nullptr;
    bool pty_;
    bool pty_refused_ = false;
    bool eof_sent_ = false;   // the channel's EOF went out: nothing more may be written
    bool abandoned_ = false;  // the channel is gone already
};

CommandRun::CommandRun(SSHSession::Impl& s, const RunSpec& spec, const MessageSink& sink)
    : s_(s),
      spec_(spec),
      sink_(sink),
      g_(s.gen.load()),
      has_deadline_(spec.timeout.has_value()),
      deadline_(Clock::now() + timeout_duration(spec.timeout.value_or(Seconds::zero()))),
      request_deadline_(has_deadline_ ? std::optional<Clock::time_point>(deadline_) : std::nullopt),
      pty_(spec.pty) {
    cbs_.userdata = &exit_info_;
    cbs_.channel_exit_status_function = on_exit_status;
    cbs_.channel_exit_signal_function = on_exit_signal;
    ssh_callbacks_init(&cbs_);
}

// The channel, a terminal unless the server refuses one (the command then
// runs without), agent forwarding, the command. Without a sudo password
// nothing will be sent: the input ends at once.
void CommandRun::start() {
    auto l = s_.lock_io(g_);
    // The command's own time-out, when it has one, is how long the server
    // has to answer here.
    const auto until = spec_.lifts_answer_limit && has_deadline_ ? std::optional<Clock::time_point>(deadline_)
                                                                 : std::nullopt;
    using Ready = SSHSession::Impl::ReadyTerminal;
    Ready asked = Ready::none;
    ch_ = s_.command_channel_locked(l, "run " + spec_.what, until, pty_ && !s_.no_pty.load() ? &asked : nullptr);
    ssh_add_channel_callbacks(ch_, &cbs_);
    l.await_answer("the request for a terminal to run " + spec_.what, "", until);
    int rc = SSH_OK;
    if (pty_ && s_.no_pty.load()) {
        pty_ = false;
        pty_refused_ = true;
    } else if (pty_) {
        // Asked for already: the same call takes its answer.
        const auto ask = [&] {
            return ssh_channel_request_pty_size(ch_, s_.pty_term.empty() ? "dumb" : s_.pty_term.c_str(), s_.pty_width,
                                                s_.pty_height);
        };
        rc = asked == Ready::granted ? SSH_OK : asked == Ready::asked ? ask() : request_then_answer(s_.ssh, ask);
        // A server that gives no terminal (PermitTTY no) still runs the
        // command on this channel without one.
        if (rc == SSH_ERROR && s_.io_cut.load() == CUT_NONE && transport_alive(s_.ssh) && ssh_channel_is_open(ch_)) {
            log().info("The server refused a terminal; commands run without one on this connection.");
            s_.no_pty = true;
            pty_ = false;
            pty_refused_ = true;
            rc = SSH_OK;
        }
    }
    if (rc == SSH_OK && s_.params.agent_forwarding) ssh_channel_request_auth_agent(ch_);
    if (rc == SSH_OK) {
        // A caller's command may run twice if it is simply asked again.
        l.await_answer("the request to run " + spec_.what,
                       spec_.lifts_answer_limit
                           ? " The command may have started there all the same: look before running it again."
                           : "",
                       until);
        rc = request_then_answer(s_.ssh, [&] { return ssh_channel_request_exec(ch_, spec_.command.c_str()); });
    }
    if (rc != SSH_OK) {
        std::string err = ssh_get_error(s_.ssh);
        ssh_remove_channel_callbacks(ch_, &cbs_);
        ssh_channel_close(ch_);
        ssh_channel_free(ch_);
        abandoned_ = true;
        if (rc == SSH_AGAIN) s_.throw_unanswered(err);
        if (s_.io_cut.load() != CUT_NONE || !transport_alive(s_.ssh)) s_.throw_lost(err);
        throw SSHError("EXEC_FAILED",
                       "Cannot start the command: " + (err.empty() ? std::string("the server refused it") : err));
    }
    const bool have_pw = spec_.sudo_password.has_value() && !spec_.sudo_password->empty();
    if (!have_pw) end_input_locked(ch_, pty_, eof_sent_);
}

void CommandRun::check_limits() {
    if (has_deadline_ && Clock::now() >= deadline_) {
        abandon(true);
        throw SSHError("TIMEOUT", "Command timed out after " + fmt_seconds(*spec_.timeout) + " seconds.");
    }
    if (spec_.cancelled && spec_.cancelled()) {
        abandon(true);
        throw SSHError("CANCELLED", "The command was stopped: its client went away.");
    }
}

// What the streams hold now; with nothing there, waits a little for the
// server. True once the channel closed with nothing left to read.
bool CommandRun::read_slice(std::string got[2]) {
    char buf[65536];
    auto l = s_.lock_io(g_);
    for (int i = 0; i < 2; ++i) {
        for (int rounds = 0; rounds < 8; ++rounds) {
            int n = ssh_channel_read_nonblocking(ch_, buf, sizeof buf, i);
            if (n == SSH_ERROR) s_.throw_lost(ssh_get_error(s_.ssh));
            if (n <= 0) break;
            got[i].append(buf, static_cast<size_t>(n));
        }
    }
    if (!s_.agent_relays.empty()) s_.pump_agents_locked();
    if (!got[0].empty() || !got[1].empty()) return false;
    if (ssh_channel_is_closed(ch_)) return true;
    // Also takes in the close, exit status and window changes that no read
    // would process after EOF.
    int rc = s_.event ? ssh_event_dopoll(s_.event, 20) : ssh_channel_poll_timeout(ch_, 20, 0);
    if (rc == SSH_ERROR || (ssh_get_status(s_.ssh) & (SSH_CLOSED | SSH_CLOSED_ERROR)))
        s_.throw_lost(ssh_get_error(s_.ssh));
    return false;
}

void CommandRun::give_input(const CommandOutput::Input& input) {
    auto l = s_.lock_io(g_);
    if (input.password) {
        const std::string answer = *spec_.sudo_password + "\n";
        ssh_channel_write(ch_, answer.data(), static_cast<uint32_t>(answer.size()));
    }
    if (input.end) end_input_locked(ch_, pty_, eof_sent_);
}

// Stops the remote command and frees the channel, if the connection still
// exists (a disconnect frees every channel itself).
void CommandRun::abandon(bool kill) {
    if (abandoned_) return;
    abandoned_ = true;
    if (s_.gen.load() != g_) return;
    std::lock_guard<std::mutex> l(s_.io_mu);
    if (s_.gen.load() != g_ || !s_.ssh) return;
    // The callbacks live in this object; libssh may keep a freed channel
    // until the server confirms the close, so they must go first.
    ssh_remove_channel_callbacks(ch_, &cbs_);
    if (kill) ssh_channel_request_send_signal(ch_, "KILL");
    ssh_channel_close(ch_);
    ssh_channel_free(ch_);
}

// A built-in pattern is learned only by a profile that has none: what the
// user set stays.
void CommandRun::learn_pattern(const std::string& pattern) {
    std::string server;
    SudoPatternSaver saver;
    {
        std::lock_guard<std::mutex> gl(s_.cfg_mu);
        if (!s_.learned_pattern.empty() || pattern == s_.sudo_pattern) return;
        s_.learned_pattern = pattern;
        server = s_.server_name;
        saver = s_.saver;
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

// The exit status (or the signal's code, said in a warning), the channel
// freed and the next command's channel asked for. A channel that ended
// without a status because the whole connection did (the server sent
// DISCONNECT, or its end closed): the command's fate is unknown, which is a
// lost connection, not a missing status.
int CommandRun::finish() {
    std::optional<std::string> lost;
    {
        std::lock_guard<std::mutex> l(s_.io_mu);
        if (s_.gen.load() == g_ && s_.ssh) {
            if (exit_info_.status < 0 && exit_info_.signal.empty()) {
                // A server may close the channel just before it ends the
                // connection: what follows the close is read for a moment,
                // until libssh has seen the end itself (and why).
                const auto until = Clock::now() + timeout_duration(no_status_settle(s_));
                while (s_.event && ssh_is_connected(s_.ssh) && Clock::now() < until)
                    if (ssh_event_dopoll(s_.event, 20) == SSH_ERROR) break;
                if (!transport_alive(s_.ssh)) lost = ssh_get_error(s_.ssh);
            }
            ssh_remove_channel_callbacks(ch_, &cbs_);
            ssh_channel_close(ch_);
            ssh_channel_free(ch_);
            abandoned_ = true;
            // The next command's channel, asked for in the flight of this
            // one's close (not on a connection that has ended); its
            // terminal too, later, when this one had one.
            if (spec_.asks_ahead && !lost) {
                s_.ahead_terminal = pty_;
                s_.ask_ready_channel_locked();
            }
        } else if (exit_info_.status < 0 && exit_info_.signal.empty()) {
            lost = "the connection closed";
        }
    }
    if (lost) s_.throw_lost(lost->empty() ? "the connection closed" : *lost);
    int code = exit_info_.status;
    if (code < 0 && !exit_info_.signal.empty()) {
        code = signal_exit_code(exit_info_.signal);
        sink_(json{{"type", "warning"}, {"message", signal_line(exit_info_, code)}});
    }
    return code;
}

void CommandRun::run() {
    start();
    CommandOutput::Setup setup;
    setup.pty = pty_;
    setup.realtime = spec_.realtime;
    setup.sudo_password = spec_.sudo_password;
    setup.own_patterns = [this] { return std::vector<std::string>{s_.sudo_pattern_copy(), s_.learned_pattern_copy()}; };
    setup.answered_by = [this](const std::string& pattern) { learn_pattern(pattern); };
    CommandOutput output(std::move(setup), sink_, Clock::now());
    try {
        if (pty_refused_ && !output.password().empty() && spec_.command.find("sudo") != std::string::npos)
            sink_(json{{"type", "warning"},
                       {"message", "The server gives no terminal (PermitTTY no), so the command runs without one; "
                                   "sudo cannot ask for the password there."}});
        bool done = false;
        while (!done) {
            check_limits();
            std::string got[2];
            done = read_slice(got);
            const CommandOutput::Input input = output.slice(got[0], got[1], done, Clock::now());
            if (input.any()) give_input(input);
        }
    } catch (const SSHError& e) {
        if (e.code != "TIMEOUT") abandon(true);
        throw;
    } catch (...) {
        abandon(true);
        throw;
    }
    output.finish(finish());
}

}  // namespace

static void run_command(SSHSession::Impl& s, const RunSpec& spec, const MessageSink& sink) {
    CommandRun(s, spec, sink).run();
}

std::pair<int, std::string> SSHSession::Impl::run_quiet(const std::string& command, Seconds timeout) {
    RunSpec spec;
    spec.command = command;
    spec.pty = false;
    spec.realtime = false;
    spec.timeout = timeout;
    spec.what = "a command the transfer needs";
    std::pair<int, std::string> out{-1, ""};
    run_command(*this, spec, [&](const json& m) {
        if (m.value("type", "") == "result") {
            out.first = m.value("exit_code", -1);
            out.second = m.value("stdout", "");
        }
    });
    return out;
}

std::optional<std::string> SSHSession::Impl::sudo_password_or_connected(const std::optional<std::string>& given) const {
    if (given && !given->empty()) return given;
    std::lock_guard<std::mutex> l(st_mu);
    return connected_sudo_password && !connected_sudo_password->empty() ? connected_sudo_password : given;
}

void SSHSession::execute(const std::string& command, const MessageSink& sink, const ExecOptions& opts) {
    if (impl_->ensure_ready()) sink(json{{"type", "reconnected"}});
    RunSpec spec;
    spec.command = command;
    spec.pty = true;
    spec.realtime = opts.realtime;
    spec.timeout = opts.timeout;
    spec.lifts_answer_limit = true;
    spec.asks_ahead = true;
    spec.sudo_password = impl_->sudo_password_or_connected(opts.sudo_password);
    spec.cancelled = opts.cancelled;
    run_command(*impl_, spec, sink);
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
                                std::optional<std::string> sudo_password, std::function<bool()> cancelled) {
    if (impl_->ensure_ready()) sink(json{{"type", "reconnected"}});
    RunSpec spec;
    spec.command = command;
    spec.pty = sudo_password.has_value() && !sudo_password->empty();
    spec.realtime = true;
    spec.timeout = timeout;
    spec.lifts_answer_limit = true;
    spec.asks_ahead = true;
    spec.sudo_password = std::move(sudo_password);
    spec.cancelled = std::move(cancelled);
    run_command(*impl_, spec, sink);
}

}  // namespace bf
