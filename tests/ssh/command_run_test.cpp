// A command's run over a channel without a server: the far end is a small
// program of the test's (a sudo that behaves as the real one does at a
// terminal, a command that never ends, one that ends by a signal), and
// seconds pass in no time.
#include "ssh/command_run.hpp"

#include "standin_channel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

namespace bf::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::milliseconds;
using Clock = CommandChannel::Clock;

const std::string PROMPT = "[sudo] password for ann: ";
const std::string RIGHT = "right-pw";

// sudo at a terminal, as Debian's does with use_pty: the prompt with echo
// off; a line read as the password, and what came with it after the line
// thrown away when it puts the terminal back; a refused password answered
// after a delay by "Sorry, try again." and the next prompt; the end of input
// at a prompt gives up. An accepted password starts the command behind a
// terminal of sudo's own a moment later: a Ctrl-D that comes before then
// reaches the command as a NUL byte, which its terminal echoes as "^@".
// Input that comes while sudo sees a command that ended without reading it
// is passed on afterwards, and sudo then waits for more for ever (Debian
// 12's sudo with use_pty). Without a terminal it cannot ask.
class StandinSudo : public FarEnd {
public:
    // What the command under sudo prints once it runs; it then reads its
    // input to its end and exits 0.
    std::string command_output = "uid=0(root)\r\n";
    // sudo's lecture before the first prompt.
    std::string lecture;
    // Credentials cached from an earlier prompt: no prompt, the command
    // started behind its terminal a moment later all the same.
    bool cached = false;
    // The command prints and ends without reading its input; sudo sees it
    // end a moment later.
    bool ends_at_once = false;

    int prompts = 0;
    std::vector<std::string> passwords;  // the lines read at its prompts
    int nuls = 0;                        // Ctrl-D bytes the command got as NUL

    void start(StandinChannel& ch) override {
        if (!ch.had_pty) {
            ch.print("sudo: a terminal is required to read the password; either use the -S option to read from "
                     "standard input or configure an askpass helper\n",
                     1);
            ch.end(CommandExit{{1}});
            return;
        }
        if (cached) {
            state_ = STARTING;
            due_ = ch.now() + milliseconds(100);
            return;
        }
        ch.print(lecture);
        ask(ch);
    }
    void input(StandinChannel& ch, const std::string& bytes) override {
        if (state_ == RUNNING) return to_command(ch, bytes);
        if (state_ == ENDING) {
            if (!bytes.empty()) state_ = HUNG;
            return;
        }
        if (state_ == STARTING) {
            for (char c : bytes) {
                if (c != '\x04') continue;
                ++nuls;
                ch.print("^@");
            }
            return;
        }
        buffer_ += bytes;
        if (state_ == ASKING) read_line(ch);
    }
    void tick(StandinChannel& ch) override {
        if (state_ == REFUSED && ch.now() >= due_) {
            ch.print("Sorry, try again.\r\n");
            ask(ch);
            read_line(ch);
        } else if (state_ == STARTING && ch.now() >= due_) {
            run_command(ch);
        } else if (state_ == ENDING && ch.now() >= due_) {
            finish(ch, 0);
        }
    }

private:
    enum { ASKING, REFUSED, STARTING, RUNNING, ENDING, HUNG, DONE } state_ = ASKING;

    void ask(StandinChannel& ch) {
        ++prompts;
        ch.print(PROMPT);
        state_ = ASKING;
    }
    void read_line(StandinChannel& ch) {
        if (buffer_.empty()) return;
        if (buffer_[0] == '\x04') {
            ch.print("\r\nsudo: no password was provided\r\n");
            if (!passwords.empty())
                ch.print("sudo: " + std::to_string(passwords.size()) + " incorrect password attempt\r\n");
            return finish(ch, 1);
        }
        const auto nl = buffer_.find('\n');
        if (nl == std::string::npos) return;
        passwords.push_back(buffer_.substr(0, nl));
        buffer_.clear();  // the rest goes when the terminal is put back
        ch.print("\r\n");
        if (passwords.back() == RIGHT) {
            state_ = STARTING;
            due_ = ch.now() + milliseconds(100);
        } else if (passwords.size() == 3) {
            ch.print("sudo: 3 incorrect password attempts\r\n");
            finish(ch, 1);
        } else {
            state_ = REFUSED;
            due_ = ch.now() + milliseconds(2000);
        }
    }
    void run_command(StandinChannel& ch) {
        state_ = RUNNING;
        ch.print(command_output);
        if (ends_at_once) {
            state_ = ENDING;
            due_ = ch.now() + milliseconds(50);
            return;
        }
        // What came while it started is its input.
        to_command(ch, std::exchange(buffer_, ""));
    }
    void to_command(StandinChannel& ch, const std::string& bytes) {
        for (char c : bytes) {
            if (state_ != RUNNING) return;
            if (c == '\x04') return finish(ch, 0);
        }
    }
    void finish(StandinChannel& ch, std::uint32_t status) {
        state_ = DONE;
        ch.end(CommandExit{{status}});
    }

    std::string buffer_;
    Clock::time_point due_{};
};

// Runs `far` to its end; the messages, and the error when it failed.
struct Ran {
    Ran(FarEnd& far, CommandSpec s, const std::function<void(StandinChannel&)>& prepare = {})
        : ch(far), spec(std::move(s)) {
        if (prepare) prepare(ch);
        if (spec.timeout) spec.deadline = ch.now() + timeout_duration(*spec.timeout);
        try {
            CommandRun(ch, spec, [this](const json& m) { msgs.push_back(m); }).run();
        } catch (const SSHError& e) {
            error = e;
        }
    }
    std::string output(const char* stream = "stdout") const {
        std::string all;
        for (const auto& m : msgs) {
            if (m["type"] == "output" && m["stream"] == stream) all += m["data"].get<std::string>();
            if (m["type"] == "result") all += m[stream].get<std::string>();
        }
        return all;
    }
    std::vector<std::string> warnings() const {
        std::vector<std::string> all;
        for (const auto& m : msgs)
            if (m["type"] == "warning") all.push_back(m["message"].get<std::string>());
        return all;
    }
    std::optional<std::int64_t> exit_code() const {
        if (msgs.empty() || !msgs.back().contains("exit_code")) return std::nullopt;
        return msgs.back()["exit_code"].get<std::int64_t>();
    }
    Clock::duration took() const { return ch.now() - ch.started(); }

    StandinChannel ch;
    CommandSpec spec;
    std::vector<json> msgs;
    std::optional<SSHError> error;
};

CommandSpec sudo_spec(std::optional<std::string> password, bool realtime = true) {
    CommandSpec spec;
    spec.command = "sudo id";
    spec.realtime = realtime;
    spec.timeout = Seconds(120);
    spec.sudo_password = std::move(password);
    return spec;
}

TEST(CommandRun, WithoutAPasswordSudosPromptEndsTheInputAndIsSaid) {
    StandinSudo sudo;
    Ran r(sudo, sudo_spec(std::nullopt));
    ASSERT_FALSE(r.error) << r.error->what();
    EXPECT_EQ(r.exit_code(), 1);
    EXPECT_THAT(r.warnings(), ::testing::Contains("sudo asked for a password, but none was given."));
    EXPECT_TRUE(sudo.passwords.empty());
    EXPECT_TRUE(r.ch.eof_sent);
    EXPECT_EQ(r.ch.written(), std::string(32, '\x04')) << "the end of input only";
}

// sudo's password typed once into its prompt, and the input ended once the
// command is silent: the command runs and reads its input to the end, or
// sudo, told the end at its next prompt, gives up at once; a command that
// prints and ends gets nothing, and sudo does not wait for more. No Ctrl-D
// ever reaches the command as a byte, nor the output.
TEST(CommandRun, SudosPasswordIsTypedOnceAndTheInputEndsOnceTheCommandIsSilent) {
    struct Case {
        const char* name;
        std::optional<std::string> password;
        std::function<void(StandinSudo&)> setup;
        std::int64_t code;
        const char* warning;
        std::vector<std::string> typed;  // what sudo read at its prompts
        const char* output;              // in the output
        milliseconds within;
    };
    const Case cases[] = {
        {"right", RIGHT, {}, 0, nullptr, {RIGHT}, "uid=0(root)\n", milliseconds(4000)},
        {"right, a command that ends at once", RIGHT, [](StandinSudo& s) { s.ends_at_once = true; }, 0, nullptr,
         {RIGHT}, "uid=0(root)\n", milliseconds(1000)},
        {"right, a command that prints nothing", RIGHT, [](StandinSudo& s) { s.command_output = ""; }, 0, nullptr,
         {RIGHT}, "", milliseconds(4000)},
        {"wrong", "wrong", {}, 1, "The sudo password was not accepted.", {"wrong"}, "incorrect password attempt",
         milliseconds(3000)},
        {"none", std::nullopt, {}, 1, "sudo asked for a password, but none was given.", {}, "no password was provided",
         milliseconds(1000)},
        {"empty", "", {}, 1, "sudo asked for a password, but none was given.", {}, "no password was provided",
         milliseconds(1000)},
        {"a lecture first", RIGHT, [](StandinSudo& s) { s.lecture = "We trust you have received the usual lecture.\r\n\r\n"; },
         0, nullptr, {RIGHT}, "usual lecture.\n\nuid=0(root)\n", milliseconds(4000)},
        {"cached credentials", RIGHT, [](StandinSudo& s) { s.cached = true; }, 0, nullptr, {}, "uid=0(root)\n",
         milliseconds(4000)},
        {"cached credentials, no password", std::nullopt, [](StandinSudo& s) { s.cached = true; }, 0, nullptr, {},
         "uid=0(root)\n", milliseconds(4000)},
        {"cached credentials, a command that ends at once", std::nullopt,
         [](StandinSudo& s) {
             s.cached = true;
             s.ends_at_once = true;
         },
         0, nullptr, {}, "uid=0(root)\n", milliseconds(1000)},
    };
    for (const auto& c : cases) {
        for (bool realtime : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (realtime ? ", realtime" : ", collected"));
            StandinSudo sudo;
            if (c.setup) c.setup(sudo);
            Ran r(sudo, sudo_spec(c.password, realtime));
            ASSERT_FALSE(r.error) << r.error->what() << " (a hang ends in the time-out)";
            EXPECT_EQ(r.exit_code(), c.code);
            const auto w = r.warnings();
            if (c.warning) {
                EXPECT_THAT(w, ::testing::ElementsAre(c.warning));
            } else {
                EXPECT_TRUE(w.empty()) << w.front();
            }
            EXPECT_EQ(sudo.passwords, c.typed);
            const std::string out = r.output();
            EXPECT_THAT(out, HasSubstr(c.output));
            if (c.password && !c.password->empty()) {
                // The prompts it answered are no output (without a password
                // they are).
                EXPECT_THAT(out, Not(HasSubstr("[sudo]")));
                EXPECT_THAT(out, Not(HasSubstr(*c.password + "\n")));
            }
            EXPECT_EQ(out.find_first_of(std::string("\x04\0", 2)), std::string::npos);
            EXPECT_THAT(out, Not(HasSubstr("^@")));
            EXPECT_EQ(sudo.nuls, 0);
            EXPECT_LE(r.took(), c.within);
            EXPECT_FALSE(r.ch.write_after_eof);
        }
    }
}

// A server that gives no terminal: the command runs without one, its input
// ends with the channel's EOF alone, and a sudo that needs the password is
// said to be unable to ask.
TEST(CommandRun, ARefusedTerminalRunsTheCommandWithoutOne) {
    struct Case {
        std::optional<std::string> password;
        bool warned;
    };
    for (const Case& c : {Case{std::nullopt, false}, Case{RIGHT, true}}) {
        SCOPED_TRACE(c.password ? "with a password" : "without");
        StandinSudo sudo;
        Ran r(sudo, sudo_spec(c.password), [](StandinChannel& ch) { ch.grants_pty = false; });
        ASSERT_FALSE(r.error) << r.error->what();
        EXPECT_FALSE(r.ch.had_pty);
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_THAT(r.output("stderr"), HasSubstr("a terminal is required"));
        const auto w = r.warnings();
        EXPECT_EQ(w.size(), c.warned ? 1u : 0u);
        if (c.warned) {
            EXPECT_THAT(w[0], HasSubstr("gives no terminal"));
        }
        EXPECT_EQ(r.ch.eof_sent, !c.password) << "nothing to send: the input ends at once";
        EXPECT_EQ(r.ch.written().find('\x04'), std::string::npos) << "no Ctrl-D where no terminal reads it";
    }
}

// A command that never ends on its own: its time-out, or its client going
// away, stops it (killed, the channel freed) and says which.
TEST(CommandRun, ATimeOutOrAClientThatGoesStopsTheCommand) {
    struct Never : FarEnd {
        void start(StandinChannel& ch) override { ch.print("working\n"); }
        void input(StandinChannel&, const std::string&) override {}
    };
    struct Case {
        const char* name;
        std::optional<Seconds> timeout;
        std::optional<milliseconds> client_goes_after;
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {"time-out", Seconds(5), std::nullopt, "TIMEOUT", "Command timed out after 5 seconds."},
        {"half a second", Seconds(0.5), std::nullopt, "TIMEOUT", "Command timed out after 0.5 seconds."},
        {"client goes", std::nullopt, milliseconds(1500), "CANCELLED", "The command was stopped: its client went away."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Never never;
        StandinChannel* channel = nullptr;
        CommandSpec spec;
        spec.command = "sleep infinity";
        spec.timeout = c.timeout;
        if (c.client_goes_after)
            spec.cancelled = [&channel, &c] { return channel && channel->now() - channel->started() >= *c.client_goes_after; };
        StandinChannel ch(never);
        channel = &ch;
        if (spec.timeout) spec.deadline = ch.now() + timeout_duration(*spec.timeout);
        std::vector<json> msgs;
        try {
            CommandRun(ch, spec, [&](const json& m) { msgs.push_back(m); }).run();
            ADD_FAILURE() << "ended by itself";
        } catch (const SSHError& e) {
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_TRUE(ch.closed);
        EXPECT_TRUE(ch.killed);
        EXPECT_FALSE(ch.exit_taken);
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(msgs.front()["data"], "working\n") << "what came before went out";
    }
}

// How the channel said the command ended is its exit code; a signal is
// 128 + its number here, and said.
TEST(CommandRun, TheExitCodeIsWhatTheChannelSaid) {
    struct Ends : FarEnd {
        CommandExit how;
        void start(StandinChannel& ch) override { ch.end(how); }
        void input(StandinChannel&, const std::string&) override {}
    };
    struct Case {
        const char* name;
        CommandExit how;
        std::int64_t code;
        const char* warning;  // in the one warning, if any
    };
    const Case cases[] = {
        {"status", {{7}}, 7, nullptr},
        {"zero", {{0}}, 0, nullptr},
        {"signal", {{}, "TERM", false, ""}, 128 + SIGTERM, "ended by signal TERM; exit code 143."},
        {"signal with core", {{}, "SEGV", true, "boom"}, 128 + SIGSEGV, "(core dumped); exit code 139. The server said"},
        {"unknown signal", {{}, "NOSUCH", false, ""}, 255, "no signal of that name is known here"},
        {"unnamed signal", {{}, "XCPU@openssh.com", false, ""}, 255, "a signal the server did not name"},
        {"a second status", {{3, 0}}, 3, "another exit status (0) after the command's first (3); the first holds."},
        {"a status and a signal", {{4}, "TERM", false, ""}, 4, nullptr},
        // Not a code, yet no missing status either: the client says so.
        {"the largest status", {{4294967295u}}, 4294967295, nullptr},
        {"nothing", {}, -1, nullptr},
    };
    for (const auto& c : cases) {
        for (bool realtime : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (realtime ? " realtime" : " collected"));
            Ends ends;
            ends.how = c.how;
            CommandSpec spec;
            spec.command = "x";
            spec.realtime = realtime;
            Ran r(ends, spec);
            ASSERT_FALSE(r.error) << r.error->what();
            EXPECT_EQ(r.msgs.back()["type"], realtime ? "done" : "result");
            EXPECT_EQ(r.exit_code(), c.code);
            const auto w = r.warnings();
            ASSERT_EQ(w.size(), c.warning ? 1u : 0u);
            if (c.warning) {
                EXPECT_THAT(w[0], HasSubstr(c.warning));
            }
        }
    }
}

TEST(CommandRun, ACommandThatCannotStartLeavesNoChannelToClose) {
    StandinSudo sudo;
    StandinChannel ch(sudo);
    ch.refuse_exec = "the server refused it";
    CommandSpec spec = sudo_spec(RIGHT);
    try {
        CommandRun(ch, spec, [](const json&) {}).run();
        ADD_FAILURE() << "started";
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code, "EXEC_FAILED");
    }
    EXPECT_FALSE(ch.closed);
    EXPECT_TRUE(ch.writes.empty());
}

}  // namespace
}  // namespace bf::testing
