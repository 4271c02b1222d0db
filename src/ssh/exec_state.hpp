#pragma once
// What the session keeps for its commands between them: the terminal they
// get, and the channel made ready for the next one.
#include <libssh/libssh.h>

#include <atomic>
#include <string>

namespace bf {

// The session's command state (a part of SSHSession::Impl), guarded by
// io_mu where not said otherwise.
struct ExecState {
    // The terminal a command gets, as the session was made.
    int pty_width = 0;
    int pty_height = 0;
    std::string pty_term;
    // The server of this connection refused a terminal: commands run
    // without one.
    std::atomic<bool> no_pty{false};
    // A session channel asked for when a command ends, ahead of the next
    // one: its request goes out without waiting, and its answer is taken by
    // command_channel_locked, so that a warm command waits for its terminal
    // and exec requests only. Freed with the connection; given back with
    // the idle SFTP channels to a server that refuses a channel.
    ssh_channel ready_channel = nullptr;
    // The ready channel's terminal, asked for once it opened when the
    // command before had one (SSHSession::prepare_next_command): its answer
    // still to be taken, or taken. Reset whenever ready_channel changes.
    // `ahead_terminal`: the last caller's command ran with a terminal.
    enum class ReadyTerminal { none, asked, granted };
    ReadyTerminal ready_terminal = ReadyTerminal::none;
    bool ahead_terminal = false;
};

}  // namespace bf
