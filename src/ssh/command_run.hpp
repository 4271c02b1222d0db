// One command on a channel, step by step: start() opens the channel and
// starts the command, then each slice reads what came, hands it to the
// output watch (CommandOutput) and gives the input what the watch asks,
// until the channel closes; the exit status ends it. A failure on the way
// stops the remote command and frees its channel.
#pragma once

#include "ssh/command_channel.hpp"
#include "ssh/command_output.hpp"
#include "ssh/ssh_session.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bf {

struct CommandSpec {
    std::string command;
    bool pty = true;
    bool realtime = true;
    // The command's time-out, and when it runs out (by the channel's clock).
    std::optional<Seconds> timeout;
    std::optional<CommandChannel::Clock::time_point> deadline;
    std::optional<std::string> sudo_password;
    std::function<bool()> cancelled;
    // As for CommandOutput::Setup.
    std::function<std::vector<std::string>()> own_patterns;
    std::function<void(const std::string& pattern)> answered_by;
};

class CommandRun {
public:
    using Clock = CommandChannel::Clock;
    CommandRun(CommandChannel& channel, const CommandSpec& spec, const MessageSink& sink);
    CommandRun(const CommandRun&) = delete;
    CommandRun& operator=(const CommandRun&) = delete;
    // The whole command; its messages go to the sink, its failures are
    // thrown (SSHError).
    void run();

private:
    void start();
    void check_limits();
    void give_input(const CommandOutput::Input& input);
    void end_input();
    void abandon(bool kill);
    std::int64_t finish();

    CommandChannel& ch_;
    const CommandSpec& spec_;
    const MessageSink& sink_;
    bool pty_;
    bool pty_refused_ = false;
    bool eof_sent_ = false;   // the channel's EOF went out: nothing more may be written
    bool abandoned_ = false;  // the channel is gone already
};

// 128 + the number this system gives the signal a server named, as a shell
// reports it; 255 for a name no signal here has.
int signal_exit_code(const std::string& name);

}  // namespace bf
