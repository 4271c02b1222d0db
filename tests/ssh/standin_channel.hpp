#pragma once
// A command's channel without a server: the far end is a small program of
// the test's, driven by a clock of the channel's own that moves on only
// while the runner waits for data (20 ms a wait), so seconds of a command's
// life pass in no time.
#include "ssh/command_channel.hpp"
#include "ssh/ssh_session.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bf::testing {

class StandinChannel;

// What runs at the far end.
class FarEnd {
public:
    virtual ~FarEnd() = default;
    // The command started on `ch` (with a terminal or not).
    virtual void start(StandinChannel& ch) = 0;
    // Bytes the runner wrote, as one write.
    virtual void input(StandinChannel& ch, const std::string& bytes) = 0;
    // The channel's EOF.
    virtual void eof(StandinChannel&) {}
    // The clock moved on: anything due now.
    virtual void tick(StandinChannel&) {}
};

class StandinChannel final : public CommandChannel {
public:
    explicit StandinChannel(FarEnd& far) : far_(far) {}

    // Set before the run.
    bool grants_pty = true;
    std::optional<std::string> refuse_exec;  // the command cannot start, with this text

    // What happened, for the test to look at.
    bool opened = false;
    bool had_pty = false;
    std::string command;
    std::vector<std::string> writes;
    bool eof_sent = false;
    bool write_after_eof = false;
    bool closed = false;
    bool killed = false;
    bool exit_taken = false;

    // For the far end.
    void print(const std::string& text, int stream = 0) { pending_[stream] += text; }
    void end(CommandExit how) {
        exit_ = std::move(how);
        ended_ = true;
    }
    bool ended() const { return ended_; }
    Clock::time_point started() const { return t0_; }

    void open(bool) override { opened = true; }
    bool pty() override { return had_pty = grants_pty; }
    void exec(const std::string& cmd) override {
        if (refuse_exec) throw SSHError("EXEC_FAILED", "Cannot start the command: " + *refuse_exec);
        command = cmd;
        far_.start(*this);
    }
    bool read(std::string& out, std::string& err) override {
        far_.tick(*this);
        if (!pending_[0].empty() || !pending_[1].empty()) {
            out += pending_[0];
            err += pending_[1];
            pending_[0].clear();
            pending_[1].clear();
            return false;
        }
        if (ended_) return true;
        now_ += std::chrono::milliseconds(20);
        return false;
    }
    void write(const std::string& bytes) override {
        if (eof_sent) write_after_eof = true;
        writes.push_back(bytes);
        far_.input(*this, bytes);
    }
    void eof() override {
        eof_sent = true;
        far_.eof(*this);
    }
    CommandExit exit_status() override {
        exit_taken = true;
        return exit_;
    }
    void close(bool kill) override {
        closed = true;
        killed = kill;
    }
    Clock::time_point now() const override { return now_; }

    // Everything written, in order.
    std::string written() const {
        std::string all;
        for (const auto& w : writes) all += w;
        return all;
    }

private:
    FarEnd& far_;
    const Clock::time_point t0_ = Clock::now();
    Clock::time_point now_ = t0_;
    std::string pending_[2];
    CommandExit exit_;
    bool ended_ = false;
};

}  // namespace bf::testing
