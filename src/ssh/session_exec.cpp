// Commands on a session: exec with or without a terminal, the output
// filter, sudo prompts and their password, the end of input, exit status
// and signals.
#include "core/jsonform.hpp"
#include "core/log.hpp"
#include "core/pyform.hpp"
#include "core/timeutil.hpp"
#include "ssh/output_filter.hpp"
#include "ssh/ssh_internal.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <libssh/callbacks.h>

#include <poll.h>

#include <algorithm>
#include <csignal>
#include <cstring>

namespace bf {

namespace {

Logger& log() { return get_logger("brackenfold.ssh"); }

// ---- sudo prompt patterns (PCRE2) ----

// sudo's own prompt, in any language: "[sudo] password for ann: ",
// "[sudo] Passwort für ann: ". Other prompts that end in "password:" (a
// script's read, ssh to a further host) never get the sudo password.
const char* const DEFAULT_SUDO_PATTERNS[] = {
    R"((^|\r)\[sudo\] [^\r\n]*:\s*$)",
};

// A line that asks for a secret, or sudo's: when nothing answers it and the
// command falls silent, it waits for input that will never come.
const char* const SECRET_PROMPT =
    R"((?i)(pass(word|phrase|wort|wd)?|mot de passe|contrase|senha|parola|wachtwoord|\x{043F}\x{0430}\x{0440}\x{043E}\x{043B}\x{044C}|\[sudo\])[^\r\n]*[:?\x{FF1A}]\s*$)";
// How long such a prompt must stand unanswered before it is reported.
constexpr auto UNANSWERED_PROMPT_WAIT = std::chrono::seconds(3);

class Pattern {
public:
    explicit Pattern(const std::string& text) : text_(text) {
        int err = 0;
        PCRE2_SIZE off = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), PCRE2_UTF | PCRE2_MATCH_INVALID_UTF,
                              &err, &off, nullptr);
        if (code_) md_ = pcre2_match_data_create_from_pattern(code_, nullptr);
    }
    ~Pattern() {
        if (md_) pcre2_match_data_free(md_);
        if (code_) pcre2_code_free(code_);
    }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
    bool ok() const { return code_ != nullptr; }
    bool search(const std::string& s) const {
        if (!code_) return false;
        int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md_, nullptr);
        return rc >= 0;
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
    pcre2_code* code_ = nullptr;
    pcre2_match_data* md_ = nullptr;
};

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
    std::optional<double> timeout;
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

static void run_command(SSHSession::Impl& s, const RunSpec& spec, const MessageSink& sink);

std::pair<int, std::string> SSHSession::Impl::run_quiet(const std::string& command, double timeout) {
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

static void run_command(SSHSession::Impl& s, const RunSpec& spec, const MessageSink& sink) {
    const std::uint64_t g = s.gen.load();
    const auto start = Clock::now();
    const bool has_deadline = spec.timeout.has_value();
    const auto deadline = start + timeout_duration(has_deadline ? *spec.timeout : 0);
    const std::string sudo_pw = spec.sudo_password.value_or("");
    const bool have_pw = spec.sudo_password.has_value() && !sudo_pw.empty();

    ExitInfo exit_info;
    ssh_channel_callbacks_struct cbs{};
    cbs.userdata = &exit_info;
    cbs.channel_exit_status_function = on_exit_status;
    cbs.channel_exit_signal_function = on_exit_signal;
    ssh_callbacks_init(&cbs);

    // Every hold of io_mu below ends by the command's time-out at the
    // latest, also a wait on a server that stopped answering.
    RequestDeadline request_deadline(has_deadline ? std::optional<Clock::time_point>(deadline) : std::nullopt);
    ssh_channel ch = nullptr;
    bool pty = spec.pty;
    bool pty_refused = false;
    bool eof_sent = false;  // the channel's EOF went out: nothing more may be written
    {
        auto l = s.lock_io(g);
        // The command's own time-out, when it has one, is how long the server
        // has to answer here.
        const auto until = spec.lifts_answer_limit && has_deadline ? std::optional<Clock::time_point>(deadline)
                                                                   : std::nullopt;
        ch = s.command_channel_locked(l, "run " + spec.what, until);
        ssh_add_channel_callbacks(ch, &cbs);
        l.await_answer("the request for a terminal to run " + spec.what, "", until);
        int rc = SSH_OK;
        if (pty && s.no_pty.load()) {
            pty = false;
            pty_refused = true;
        } else if (pty) {
            rc = ssh_channel_request_pty_size(ch, s.pty_term.empty() ? "dumb" : s.pty_term.c_str(), s.pty_width, s.pty_height);
            // A server that gives no terminal (PermitTTY no) still runs the
            // command on this channel without one.
            if (rc == SSH_ERROR && s.io_cut.load() == CUT_NONE && transport_alive(s.ssh) && ssh_channel_is_open(ch)) {
                log().info("The server refused a terminal; commands run without one on this connection.");
                s.no_pty = true;
                pty = false;
                pty_refused = true;
                rc = SSH_OK;
            }
        }
        if (rc == SSH_OK && s.params.agent_forwarding) ssh_channel_request_auth_agent(ch);
        if (rc == SSH_OK) {
            // A caller's command may run twice if it is simply asked again.
            l.await_answer("the request to run " + spec.what,
                           spec.lifts_answer_limit
                               ? " The command may have started there all the same: look before running it again."
                               : "",
                           until);
            rc = ssh_channel_request_exec(ch, spec.command.c_str());
        }
        if (rc != SSH_OK) {
            std::string err = ssh_get_error(s.ssh);
            ssh_remove_channel_callbacks(ch, &cbs);
            ssh_channel_close(ch);
            ssh_channel_free(ch);
            if (rc == SSH_AGAIN) s.throw_unanswered(err);
            if (s.io_cut.load() != CUT_NONE || !transport_alive(s.ssh)) s.throw_lost(err);
            throw SSHError("EXEC_FAILED", "Cannot start the command: " +
                                              (err.empty() ? std::string("the server refused it") : err));
        }
        // Without a sudo password nothing will be sent: the input ends now.
        if (!have_pw) end_input_locked(ch, pty, eof_sent);
    }
    bool input_ended = !have_pw;
    if (pty_refused && have_pw && spec.command.find("sudo") != std::string::npos)
        sink(json{{"type", "warning"},
                  {"message", "The server gives no terminal (PermitTTY no), so the command runs without one; sudo cannot "
                              "ask for the password there."}});

    // Stops the remote command and frees the channel, if the connection
    // still exists (a disconnect frees every channel itself).
    bool abandoned = false;
    auto abandon = [&](bool kill) {
        if (abandoned) return;  // the channel is gone already
        abandoned = true;
        if (s.gen.load() != g) return;
        std::lock_guard<std::mutex> l(s.io_mu);
        if (s.gen.load() != g || !s.ssh) return;
        // The callbacks live on this stack frame; libssh may keep a freed
        // channel until the server confirms the close, so they must go first.
        ssh_remove_channel_callbacks(ch, &cbs);
        if (kill) ssh_channel_request_send_signal(ch, "KILL");
        ssh_channel_close(ch);
        ssh_channel_free(ch);
    };

    // Compiled when the first line is looked at: most commands print none.
    std::vector<std::unique_ptr<Pattern>> patterns;
    bool compiled = false;
    auto sudo_patterns = [&]() -> std::vector<std::unique_ptr<Pattern>>& {
        if (compiled) return patterns;
        compiled = true;
        std::vector<std::string> texts;
        for (const std::string& own : {s.sudo_pattern_copy(), s.learned_pattern_copy()}) {
            if (own.empty() || std::find(texts.begin(), texts.end(), own) != texts.end()) continue;
            auto p = std::make_unique<Pattern>(own);
            if (p->ok()) {
                texts.push_back(own);
                patterns.push_back(std::move(p));
            } else {
                log().warning("Ignoring invalid sudo prompt pattern");
            }
        }
        for (auto* d : DEFAULT_SUDO_PATTERNS)
            if (std::find(texts.begin(), texts.end(), d) == texts.end()) patterns.push_back(std::make_unique<Pattern>(d));
        return patterns;
    };
    // Whether a line that ended, with `before` the unfinished line it
    // continues, was a sudo prompt; only each line's last 1024 bytes count.
    auto ended_line_is_prompt = [&](const std::string& before, const std::string& text) {
        for (std::size_t start = 0, at = text.find('\n'); at != std::string::npos;
             start = at + 1, at = text.find('\n', start)) {
            const std::size_t from = at - start > 1024 ? at - 1024 : start;
            const std::string_view seg(text.data() + from, at - from);
            // Only a line ending in ':' is looked at any closer.
            const std::string_view tail = seg.find_last_not_of(" \t\r") == std::string_view::npos && start == 0
                                              ? std::string_view(before)
                                              : seg;
            const auto last = tail.find_last_not_of(" \t\r");
            if (last == std::string_view::npos || tail[last] != ':') continue;
            const std::string candidate = (start == 0 ? before : std::string()) + std::string(seg);
            for (auto& p : sudo_patterns())
                if (p->search(candidate)) return true;
        }
        return false;
    };
    bool prompt_went_by = false;
    std::unique_ptr<Pattern> secret_prompt;
    bool prompt_reported = false;

    OutputFilter filt[2] = {OutputFilter(pty), OutputFilter(pty)};
    std::string acc[2];
    std::string line[2];  // the unfinished last line of each stream (after filtering)
    PromptHold held[2];   // held back while a sudo prompt may be forming
    bool watching = true;  // sudo prompts still looked for
    bool answered = false;
    auto last_data = Clock::now();
    static const char* names[2] = {"stdout", "stderr"};

    // Collected output stops where the one reply that carries it would pass
    // what a client reads; the command runs on, and its client is told.
    std::size_t acc_wire = 0;
    bool acc_full = false;
    auto emit = [&](int i, const std::string& text) {
        if (text.empty()) return;
        if (spec.realtime) {
            sink(json{{"type", "output"}, {"data", text}, {"stream", names[i]}});
            return;
        }
        if (acc_full) return;
        const std::size_t more = json_wire_text_size_bound(text);
        if (acc_wire + more > MAX_COLLECTED_OUTPUT_BYTES) {
            acc_full = true;
            sink(json{{"type", "warning"}, {"code", WARN_OUTPUT_TRUNCATED}, {"message", COLLECTED_OUTPUT_TRUNCATED}});
            return;
        }
        acc_wire += more;
        acc[i] += text;
    };

    try {
        char buf[65536];
        bool done = false;
        while (!done) {
            if (has_deadline && Clock::now() >= deadline) {
                abandon(true);
                throw SSHError("TIMEOUT", "Command timed out after " + fmt_seconds(*spec.timeout) + " seconds.");
            }
            if (spec.cancelled && spec.cancelled()) {
                abandon(true);
                throw SSHError("CANCELLED", "The command was stopped: its client went away.");
            }
            std::string got[2];
            enum { NONE, SEND_PW, SEND_EOF } action = NONE;
            {
                auto l = s.lock_io(g);
                for (int i = 0; i < 2; ++i) {
                    for (int rounds = 0; rounds < 8; ++rounds) {
                        int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, i);
                        if (n == SSH_ERROR) s.throw_lost(ssh_get_error(s.ssh));
                        if (n <= 0) break;
                        got[i].append(buf, static_cast<size_t>(n));
                    }
                }
                if (!s.agent_relays.empty()) s.pump_agents_locked();
                if (got[0].empty() && got[1].empty()) {
                    if (ssh_channel_is_closed(ch)) {
                        done = true;
                    } else {
                        // Also takes in the close, exit status and window
                        // changes that no read would process after EOF.
                        int rc = s.event ? ssh_event_dopoll(s.event, 20) : ssh_channel_poll_timeout(ch, 20, 0);
                        if (rc == SSH_ERROR || (ssh_get_status(s.ssh) & (SSH_CLOSED | SSH_CLOSED_ERROR)))
                            s.throw_lost(ssh_get_error(s.ssh));
                    }
                }
            }

            auto now = Clock::now();
            bool any = false;
            for (int i = 0; i < 2; ++i) {
                std::string text = done ? filt[i].feed(got[i]) + filt[i].flush() : filt[i].feed(got[i]);
                if (text.empty()) continue;
                any = true;
                auto nl = text.rfind('\n');
                // Without a password to send, a prompt may also be over by
                // the time it is read (the end of input answered it): the
                // lines that ended are looked at too, those ending in ':'.
                if (watching && !have_pw && !prompt_went_by && nl != std::string::npos)
                    prompt_went_by = ended_line_is_prompt(line[i], text);
                line[i] = nl == std::string::npos ? line[i] + text : text.substr(nl + 1);
                if (line[i].size() > 1024) line[i].erase(0, line[i].size() - 1024);
                if (watching && have_pw) {
                    emit(i, held[i].take(text));
                } else {
                    emit(i, text);
                }
            }
            if (any) last_data = now;

            if (watching && prompt_went_by) {
                action = SEND_EOF;
                watching = false;
                sink(json{{"type", "warning"}, {"message", "sudo asked for a password, but none was given."}});
            }
            if (watching) {
                for (int i = 0; i < 2 && action == NONE; ++i) {
                    if (line[i].empty()) continue;
                    for (auto& p : sudo_patterns()) {
                        if (!p->search(line[i])) continue;
                        if (!have_pw) {
                            action = SEND_EOF;
                            watching = false;
                            sink(json{{"type", "warning"}, {"message", "sudo asked for a password, but none was given."}});
                        } else if (!answered) {
                            action = SEND_PW;
                            answered = true;
                            held[i].drop();  // the prompt itself is not output
                            filt[i].expect_echo(sudo_pw);
                            // A built-in pattern is learned only by a profile
                            // that has none: what the user set stays.
                            bool learn = false;
                            std::string server;
                            SudoPatternSaver saver;
                            {
                                std::lock_guard<std::mutex> gl(s.cfg_mu);
                                if (s.learned_pattern.empty() && p->text() != s.sudo_pattern) {
                                    s.learned_pattern = p->text();
                                    server = s.server_name;
                                    saver = s.saver;
                                    learn = true;
                                }
                            }
                            if (learn) {
                                if (!saver) {
                                    std::lock_guard<std::mutex> gd(g_defaults_mu);
                                    saver = g_default_saver;
                                }
                                if (saver && !server.empty()) {
                                    try {
                                        saver(server, p->text());
                                    } catch (const std::exception& e) {
                                        log().warning(std::string("Could not save the sudo prompt pattern: ") + e.what());
                                    }
                                }
                            }
                        } else {
                            action = SEND_EOF;
                            watching = false;
                            held[i].drop();
                            sink(json{{"type", "warning"}, {"message", "The sudo password was not accepted."}});
                        }
                        line[i].clear();
                        break;
                    }
                }
            }
            // A prompt for a secret that nothing answers, with the command
            // silent since: said once, and the input ended, since no input
            // can come (instead of a silent wait for the time-out).
            if (action == NONE && !done && !prompt_reported && now - last_data >= UNANSWERED_PROMPT_WAIT) {
                for (int i = 0; i < 2 && action == NONE; ++i) {
                    if (line[i].empty()) continue;
                    if (!secret_prompt) secret_prompt = std::make_unique<Pattern>(SECRET_PROMPT);
                    if (!secret_prompt->search(line[i])) continue;
                    prompt_reported = true;
                    watching = false;
                    action = SEND_EOF;
                    sink(json{{"type", "warning"},
                              {"message", "The command waits for input at a prompt that is not answered: " +
                                              quote_text(sanitize_utf8(line[i])) + "; its input was ended."}});
                }
            }
            // An unfinished line that is no prompt is let out after a pause.
            if (!watching || done || (now - last_data > std::chrono::milliseconds(300))) {
                for (int i = 0; i < 2; ++i) emit(i, held[i].release());
            }
            // With a sudo password, the input ends once it was sent, or once
            // the command is silent with no prompt pending (sudo had the
            // login's credentials, or was not run).
            if (action == NONE && !done && !input_ended && !answered && now - last_data >= UNANSWERED_PROMPT_WAIT)
                action = SEND_EOF;
            if (action != NONE && !done) {
                auto l = s.lock_io(g);
                if (action == SEND_PW) {
                    std::string answer = sudo_pw + "\n";
                    ssh_channel_write(ch, answer.data(), static_cast<uint32_t>(answer.size()));
                    // A second prompt (a refused password) reads the end of
                    // input and fails, as it is told below.
                    if (!input_ended) end_input_locked(ch, pty, eof_sent);
                } else {
                    end_input_locked(ch, pty, eof_sent);
                }
                input_ended = true;
            }
        }
    } catch (const SSHError& e) {
        if (e.code != "TIMEOUT") abandon(true);
        throw;
    } catch (...) {
        abandon(true);
        throw;
    }

    // A channel that ended without a status because the whole connection
    // did (the server sent DISCONNECT, or its end closed): the command's
    // fate is unknown, which is a lost connection, not a missing status.
    std::optional<std::string> lost;
    {
        std::lock_guard<std::mutex> l(s.io_mu);
        if (s.gen.load() == g && s.ssh) {
            if (exit_info.status < 0 && exit_info.signal.empty()) {
                // A server may close the channel just before it ends the
                // connection: what follows the close is read for a moment,
                // until libssh has seen the end itself (and why).
                const auto until = Clock::now() + std::chrono::milliseconds(no_status_settle_ms(s));
                while (s.event && ssh_is_connected(s.ssh) && Clock::now() < until)
                    if (ssh_event_dopoll(s.event, 20) == SSH_ERROR) break;
                if (!transport_alive(s.ssh)) lost = ssh_get_error(s.ssh);
            }
            ssh_remove_channel_callbacks(ch, &cbs);
            ssh_channel_close(ch);
            ssh_channel_free(ch);
            // The next command's channel, asked for in the flight of this
            // one's close (not on a connection that has ended).
            if (spec.asks_ahead && !lost) s.ask_ready_channel_locked();
        } else if (exit_info.status < 0 && exit_info.signal.empty()) {
            lost = "the connection closed";
        }
    }
    if (lost) s.throw_lost(lost->empty() ? "the connection closed" : *lost);
    int code = exit_info.status;
    if (code < 0 && !exit_info.signal.empty()) {
        code = signal_exit_code(exit_info.signal);
        sink(json{{"type", "warning"}, {"message", signal_line(exit_info, code)}});
    }
    if (spec.realtime) sink(json{{"type", "done"}, {"exit_code", code}});
    else sink(json{{"type", "result"}, {"stdout", acc[0]}, {"stderr", acc[1]}, {"exit_code", code}});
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

std::vector<json> SSHSession::execute(const std::string& command, const ExecOptions& opts) {
    std::vector<json> out;
    execute(command, [&](const json& m) { out.push_back(m); }, opts);
    return out;
}

void SSHSession::execute_stream(const std::string& command, const MessageSink& sink, std::optional<double> timeout,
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
