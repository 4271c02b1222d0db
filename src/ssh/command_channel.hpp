// The channel a command runs on, as its runner (CommandRun) uses it. The
// session implements it over libssh; tests drive the runner with a channel
// of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bf {

// How a command's channel said the command ended.
struct CommandExit {
    // Every exit status the server sent, in order (a status is 32 bits).
    std::vector<std::uint32_t> statuses;
    // The signal the server named instead, when it did.
    std::string signal{};
    bool core = false;
    std::string message{};
};

class CommandChannel {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~CommandChannel() = default;

    // Opens the channel for a command that will ask for a terminal, or not.
    // Throws SSHError when the server refuses it or the connection goes.
    // After a throw from open, pty or exec there is no channel to close.
    virtual void open(bool pty) = 0;
    // Asks for a terminal: false when the server gives none (the command
    // then runs without one). Throws SSHError when the connection goes.
    virtual bool pty() = 0;
    // Starts the command. Throws SSHError when it cannot start; the channel
    // is gone then.
    virtual void exec(const std::string& command) = 0;
    // Appends what the streams hold now; with nothing there, waits a little
    // for the server. True once the channel closed with nothing left to
    // read. Throws SSHError when the connection goes.
    virtual bool read(std::string& out, std::string& err) = 0;
    virtual void write(const std::string& bytes) = 0;
    // The end of the command's input: nothing can be written after it.
    virtual void eof() = 0;
    // Once read() said the channel closed: how the command ended, the
    // channel freed with it. Throws SSHError when the whole connection ended
    // instead (the command's fate is unknown).
    virtual CommandExit exit_status() = 0;
    // Frees the channel of a command that did not end by itself; `kill`
    // stops the command first.
    virtual void close(bool kill) = 0;
    // The time as this channel's waits count it.
    virtual Clock::time_point now() const { return Clock::now(); }
};

}  // namespace bf
