// The session's sudo rows against the system's own sudo (/usr/bin/sudo), on
// a server of the test's own that runs in a mount namespace with Debian's
// sudoers as shipped (use_pty on) and a sudoers.d of its own, where a row
// adds the options it needs (scripts/test-sshd.sh openssh-realsudo). The
// stand-in rows are in exec_test.cpp and command_run_test.cpp.
#include "ssh_test_util.hpp"

#include <gmock/gmock.h>

namespace bf::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

TestSshd& sudo_server() {
    static TestSshd server("openssh-realsudo");
    server.start();
    return server;
}

struct Ran {
    std::vector<json> msgs;
    std::string error;  // an SSHError instead of an end (a hang ends in the time-out)
    Clock::duration took{};

    std::string output() const {
        std::string out;
        for (const auto& m : msgs) {
            if (m.value("type", "") == "output") out += m.value("data", "");
            if (m.value("type", "") == "result") out += m.value("stdout", "") + m.value("stderr", "");
        }
        return out;
    }
    std::vector<std::string> warnings() const {
        std::vector<std::string> w;
        for (const auto& m : msgs)
            if (m.value("type", "") == "warning") w.push_back(m.value("message", ""));
        return w;
    }
    json exit_code() const { return msgs.empty() ? json() : msgs.back().value("exit_code", json()); }
};

Ran run(SSHSession& s, const std::string& command, const std::optional<std::string>& password, bool realtime,
        Seconds timeout = Seconds(90)) {
    Ran r;
    const auto t0 = Clock::now();
    try {
        r.msgs = s.execute(command, ExecOptions{.realtime = realtime, .timeout = timeout, .sudo_password = password});
    } catch (const SSHError& e) {
        r.error = e.code + ": " + e.what();
    }
    r.took = Clock::now() - t0;
    return r;
}

std::unique_ptr<SSHSession> session() {
    auto s = std::make_unique<SSHSession>();
    s->set_host_key_store(std::make_shared<MemoryHostKeyStore>());
    s->connect(password_params(sudo_server()));
    return s;
}

// What every row holds to: no Ctrl-D or NUL byte in the output (the end of
// input reaching the command as bytes), the password nowhere, and an end of
// its own well before the time-out.
void expect_clean(const Ran& r, const std::string& password) {
    EXPECT_TRUE(r.error.empty()) << r.error;
    const std::string out = r.output();
    EXPECT_EQ(out.find_first_of(std::string("\x04\0", 2)), std::string::npos) << out;
    EXPECT_THAT(out, Not(HasSubstr("^@")));
    EXPECT_THAT(out, Not(HasSubstr("^D")));
    if (!password.empty()) {
        EXPECT_THAT(out, Not(HasSubstr(password)));
    }
    EXPECT_LT(r.took, std::chrono::seconds(30));
}

// Each password case with sudo's terminal of its own (use_pty, as shipped)
// and without; a command under sudo that reads its input to the end.
// `sudo -K` first: each row meets the prompt afresh.
TEST(RealSudo, TheRightPasswordRunsTheCommandAndAWrongOneEndsAtOnce) {
    const std::string pw = sudo_server().password();
    const std::string accepted = "The sudo password was not accepted.";
    const std::string none = "sudo asked for a password, but none was given.";
    struct Case {
        const char* name;
        std::optional<std::string> password;
        const char* options;  // sudoers lines of the row
        int code;
        std::vector<std::string> warnings;
        std::vector<std::string> output;  // in the output, in order
    };
    const Case cases[] = {
        {"right", pw, "", 0, {}, {"root\n", "read:0\n"}},
        {"wrong", "not-the-password", "", 1, {accepted}, {"incorrect password attempt"}},
        {"empty", "", "", 1, {none}, {}},
        {"missing", std::nullopt, "", 1, {none}, {}},
        {"a lecture first", pw, "Defaults lecture=always", 0, {}, {"usual lecture", "root\n", "read:0\n"}},
    };
    auto s = session();
    for (const bool use_pty : {true, false}) {
        for (const auto& c : cases) {
            for (const bool realtime : {true, false}) {
                SCOPED_TRACE(std::string(c.name) + (use_pty ? ", use_pty" : ", !use_pty") +
                             (realtime ? ", realtime" : ", collected"));
                SudoersOptions opts(sudo_server(), std::string(use_pty ? "" : "Defaults !use_pty\n") + c.options);
                const Ran r = run(*s, "sudo -K; sudo sh -c 'id -un; cat; echo read:$?'", c.password, realtime);
                expect_clean(r, c.password.value_or(""));
                EXPECT_EQ(r.exit_code(), c.code);
                EXPECT_EQ(r.warnings(), c.warnings);
                const std::string out = r.output();
                std::size_t at = 0;
                for (const auto& piece : c.output) {
                    at = out.find(piece, at);
                    EXPECT_NE(at, std::string::npos) << piece << " in " << out;
                }
                // The prompt it answered is no output; a refused one that
                // went by with sudo's verdict in one read may be.
                if (c.password && !c.password->empty()) {
                    const std::string prompt = "[sudo] password for";
                    const auto first = out.find(prompt);
                    if (c.code == 0) {
                        EXPECT_EQ(first, std::string::npos) << out;
                    } else if (first != std::string::npos) {
                        EXPECT_EQ(out.find(prompt, first + 1), std::string::npos) << out;
                    }
                }
            }
        }
    }
}

// Credentials sudo remembers from the last prompt (one record for the
// account, whatever the terminal): a password at hand goes nowhere, the
// command runs and its input still ends.
TEST(RealSudo, RememberedCredentialsNeedNoPassword) {
    const std::string pw = sudo_server().password();
    SudoersOptions opts(sudo_server(), "Defaults timestamp_type=global");
    auto s = session();
    const Ran first = run(*s, "sudo -K; sudo true", pw, true);
    expect_clean(first, pw);
    ASSERT_EQ(first.exit_code(), 0) << first.output();
    for (const std::optional<std::string>& password : {std::optional<std::string>(pw), std::optional<std::string>()}) {
        SCOPED_TRACE(password ? "a password at hand" : "none");
        const Ran r = run(*s, "sudo sh -c 'id -un; cat; echo read:$?'", password, true);
        expect_clean(r, pw);
        EXPECT_EQ(r.exit_code(), 0);
        EXPECT_TRUE(r.warnings().empty()) << r.warnings().front();
        EXPECT_THAT(r.output(), HasSubstr("root\nread:0\n"));
    }
    EXPECT_EQ(run(*s, "sudo -K", std::nullopt, true).exit_code(), 0);
}

// A command that prints and ends at once (`sudo docker ps`), round after
// round, asked for the password or not: each ends with its own status. sudo's
// own terminal waits for ever once it reads input in the round that sees the
// command end, so nothing may be sent in answer to the output.
TEST(RealSudo, ACommandThatPrintsAndEndsAtOnceEndsEveryRound) {
    const std::string pw = sudo_server().password();
    SudoersOptions opts(sudo_server(), "Defaults timestamp_type=global");
    auto s = session();
    for (int round = 0; round < 20; ++round) {
        const bool asked = round % 2 == 0;
        SCOPED_TRACE("round " + std::to_string(round) + (asked ? ", asked" : ", remembered"));
        const Ran r = run(*s, std::string(asked ? "sudo -K; " : "") + "sudo echo '{\"ID\":\"c1\"}'", pw,
                          round % 4 < 2, Seconds(20));
        expect_clean(r, pw);
        EXPECT_EQ(r.exit_code(), 0);
        EXPECT_THAT(r.output(), HasSubstr("{\"ID\":\"c1\"}\n"));
    }
    EXPECT_EQ(run(*s, "sudo -K", std::nullopt, true).exit_code(), 0);
}

// A wrong password, round after round: each ends in sudo's own failure a
// few seconds on (its delay after a refusal), never in the time-out, and no
// end-of-input byte shows.
TEST(RealSudo, AWrongPasswordEndsEveryRound) {
    auto s = session();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Ran r = run(*s, "sudo -K; sudo id -un", "not-the-password", round % 2 == 0);
        expect_clean(r, "not-the-password");
        EXPECT_EQ(r.exit_code(), 1);
        EXPECT_THAT(r.warnings(), ::testing::ElementsAre("The sudo password was not accepted."));
        EXPECT_THAT(r.output(), HasSubstr("1 incorrect password attempt"));
    }
}

}  // namespace
}  // namespace bf::testing
