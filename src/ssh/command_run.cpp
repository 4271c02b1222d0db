#include "ssh/command_run.hpp"

#include "core/jsonform.hpp"
#include "core/pyform.hpp"

#include <csignal>
#include <cstring>

namespace bf {

int signal_exit_code(const std::string& name) {
    // Servers name any signal (XCPU, SYS, ...), some with the "SIG" prefix.
    std::string n = name.rfind("SIG", 0) == 0 && name.size() > 3 ? name.substr(3) : name;
    for (int sig = 1; sig < NSIG; ++sig) {
        const char* abbrev = ::sigabbrev_np(sig);
        if (abbrev && n == abbrev) return 128 + sig;
    }
    return 255;
}

namespace {

// The line saying which signal ended a command (its exit code says only a
// number, or nothing for a name unknown here).
std::string signal_line(const CommandExit& info, int code) {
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

// Ends a command's input, as `ssh host cmd </dev/null` does: nothing is
// ever sent to a command but a sudo password, so one that reads its input
// (read, cat, a confirmation prompt) ends instead of waiting for ever. A
// terminal has no half-close (sshd keeps its side open): the input is ended
// the way a user would, with Ctrl-D at the start of a line, once for each of
// the first END_OF_INPUT_READS reads (each Ctrl-D ends one; a script reads
// its input several times). The channel's EOF follows them: a server that
// grants a terminal without a line discipline (asyncssh, appliances) gives
// the bytes to the command as they are, and only the EOF ends its input.
constexpr std::size_t END_OF_INPUT_READS = 32;

}  // namespace

CommandRun::CommandRun(CommandChannel& channel, const CommandSpec& spec, const MessageSink& sink)
    : ch_(channel), spec_(spec), sink_(sink), pty_(spec.pty) {}

// The channel, a terminal unless the server refuses one (the command then
// runs without), the command.
void CommandRun::start() {
    try {
        ch_.open(pty_);
        if (pty_ && !ch_.pty()) {
            pty_ = false;
            pty_refused_ = true;
        }
        ch_.exec(spec_.command);
    } catch (...) {
        abandoned_ = true;  // the channel went with the failure
        throw;
    }
}

void CommandRun::check_limits() {
    if (spec_.deadline && ch_.now() >= *spec_.deadline) {
        abandon(true);
        throw SSHError("TIMEOUT", "Command timed out after " + fmt_seconds(*spec_.timeout) + " seconds.");
    }
    if (spec_.cancelled && spec_.cancelled()) {
        abandon(true);
        throw SSHError("CANCELLED", "The command was stopped: its client went away.");
    }
}

void CommandRun::end_input() {
    static const std::string ends(END_OF_INPUT_READS, '\x04');
    if (eof_sent_) return;
    if (pty_) ch_.write(ends);
    ch_.eof();
    eof_sent_ = true;
}

void CommandRun::give_input(const CommandOutput::Input& input) {
    if (input.password) ch_.write(*spec_.sudo_password + "\n");
    if (input.end) end_input();
}

void CommandRun::abandon(bool kill) {
    if (abandoned_) return;
    abandoned_ = true;
    ch_.close(kill);
}

// The exit status, or the signal's code, said in a warning. The first
// status a server sent holds; one sent after it is said, not taken. A
// status is any 32-bit number: one beyond an exit code's range is passed on
// as it came, for the client to say so.
std::int64_t CommandRun::finish() {
    abandoned_ = true;  // exit_status() frees the channel, also when it throws
    const CommandExit exit = ch_.exit_status();
    if (!exit.statuses.empty()) {
        const std::uint32_t first = exit.statuses.front();
        for (std::size_t i = 1; i < exit.statuses.size(); ++i)
            sink_(json{{"type", "warning"},
                       {"message", "The server sent another exit status (" + std::to_string(exit.statuses[i]) +
                                       ") after the command's first (" + std::to_string(first) +
                                       "); the first holds."}});
        return first;
    }
    if (exit.signal.empty()) return -1;
    const int code = signal_exit_code(exit.signal);
    sink_(json{{"type", "warning"}, {"message", signal_line(exit, code)}});
    return code;
}

void CommandRun::run() {
    start();
    CommandOutput::Setup setup;
    setup.pty = pty_;
    setup.realtime = spec_.realtime;
    setup.sudo_password = spec_.sudo_password;
    setup.own_patterns = spec_.own_patterns;
    setup.answered_by = spec_.answered_by;
    CommandOutput output(std::move(setup), sink_, ch_.now());
    if (output.input_ended()) end_input();
    try {
        if (pty_refused_ && !output.password().empty() && spec_.command.find("sudo") != std::string::npos)
            sink_(json{{"type", "warning"},
                       {"message", "The server gives no terminal (PermitTTY no), so the command runs without one; "
                                   "sudo cannot ask for the password there."}});
        bool done = false;
        while (!done) {
            check_limits();
            std::string got[2];
            done = ch_.read(got[0], got[1]);
            const CommandOutput::Input input = output.slice(got[0], got[1], done, ch_.now());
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

}  // namespace bf
