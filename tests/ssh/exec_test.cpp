#include "ssh_test_util.hpp"

#include <gmock/gmock.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

namespace bf::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// A number that makes a remote process easy to find among others.
std::string unique_seconds() {
    static std::mt19937 rng(std::random_device{}());
    return "10" + std::to_string(rng() % 100000) + ".5";
}

class ExecTest : public ::testing::Test {
protected:
    void SetUp() override { session = connected_session(); }
    std::unique_ptr<SSHSession> session;
};

TEST_F(ExecTest, ExitCodesPassThrough) {
    struct Case {
        const char* command;
        int code;
    };
    const Case cases[] = {{"true", 0}, {"exit 3", 3}, {"false", 1}, {"kill -KILL $$", 128 + 9}, {"kill -TERM $$", 128 + 15}};
    for (const auto& c : cases) {
        for (bool realtime : {true, false}) {
            auto msgs = session->execute(c.command, ExecOptions{.realtime = realtime});
            ASSERT_FALSE(msgs.empty());
            const json& last = msgs.back();
            EXPECT_EQ(last["type"], realtime ? "done" : "result") << c.command;
            EXPECT_EQ(last["exit_code"], c.code) << c.command << " realtime=" << realtime;
        }
    }
}

// Nothing is ever sent to a command but a sudo password: one that reads its
// input gets its end and goes on to its own exit code, with a sudo
// password at hand too (then once the command is silent with no prompt).
TEST_F(ExecTest, CommandsReadingTheirInputGetItsEnd) {
    const std::string pw = sshd().get("SSHD_SUDO_PASSWORD");
    const struct {
        const char* command;
        const char* output;
        int code;
    } cases[] = {
        {"read x; echo \"read:$?\"; exit 7", "read:1\n", 7},
        {"head -c 10 | wc -c; exit 4", "0\n", 4},
        {"cat; echo cat-ended", "cat-ended\n", 0},
        // Each read sees the end, as with </dev/null.
        {"read a; read b; cat; head -c 1; echo \"ends:$?\"; exit 9", "ends:0\n", 9},
        {"touch f.$$; rm -i f.$$; [ -e f.$$ ] && echo kept; rm -f f.$$; exit 6", "kept\n", 6},
    };
    for (const auto& c : cases) {
        for (const std::optional<std::string>& sudo : {std::optional<std::string>(), std::optional<std::string>(pw)}) {
            SCOPED_TRACE(std::string(c.command) + (sudo ? " (with a sudo password)" : ""));
            // A command that waited for input would end in the time-out.
            auto msgs = session->execute(c.command, ExecOptions{.realtime = false, .timeout = Seconds(60), .sudo_password = sudo});
            ASSERT_FALSE(msgs.empty());
            EXPECT_THAT(msgs.back()["stdout"].get<std::string>(), HasSubstr(c.output));
            EXPECT_EQ(msgs.back()["exit_code"], c.code);
        }
    }
    // sudo still reads its password, and the command after it the end.
    auto msgs = session->execute("sudo sh -c 'read x; echo \"read:$?\"; exit 5'",
                                 ExecOptions{.realtime = false, .timeout = Seconds(60), .sudo_password = pw});
    EXPECT_THAT(msgs.back()["stdout"].get<std::string>(), HasSubstr("read:1"));
    EXPECT_EQ(msgs.back()["exit_code"], 5);
}

// A signal the server names ends the command with 128 + its number, and a
// line says which; OpenSSH names only some, the others it leaves unnamed.
TEST_F(ExecTest, TheSignalThatEndedACommandIsNamed) {
    const struct {
        const char* command;
        int code;
        const char* line;
    } cases[] = {
        {"kill -USR1 $$", 128 + SIGUSR1, "The command was ended by signal USR1; exit code 138."},
        {"kill -XCPU $$", 255, "The command was ended by a signal the server did not name (SIG@openssh.com); exit code 255."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto msgs = session->execute(c.command, ExecOptions{.realtime = true, .timeout = Seconds(60)});
        EXPECT_EQ(msgs.back()["exit_code"], c.code);
        auto* w = find_type(msgs, "warning");
        ASSERT_NE(w, nullptr);
        EXPECT_EQ((*w)["message"], c.line);
    }
}

TEST_F(ExecTest, ResultCarriesOutputWithPlainLineFeeds) {
    auto msgs = session->execute("echo out; echo err >&2; printf 'a\\rb'", ExecOptions{.realtime = false});
    ASSERT_EQ(msgs.size(), 1u);
    // A terminal merges the two streams; a lone CR stays.
    EXPECT_EQ(msgs[0], json({{"type", "result"}, {"stdout", "out\nerr\na\rb"}, {"stderr", ""}, {"exit_code", 0}}));
}

TEST_F(ExecTest, StreamKeepsStandardErrorApart) {
    std::vector<json> msgs;
    session->execute_stream("echo out; echo err >&2; exit 4", [&](const json& m) { msgs.push_back(m); });
    EXPECT_EQ(joined_output(msgs, "stdout"), "out\n");
    EXPECT_EQ(joined_output(msgs, "stderr"), "err\n");
    EXPECT_EQ(msgs.back(), json({{"type", "done"}, {"exit_code", 4}}));
}

// Each command's reply readies the channel of the next, with a terminal
// asked for after one that had one: a command with a terminal gets it there,
// one without gets a channel of its own, whatever ran before. A terminal
// readied and not used is let go on the server (OpenSSH keeps one whose
// channel closes without running anything until the connection ends).
TEST_F(ExecTest, AChannelReadiedWithATerminalGoesOnlyToACommandThatHasOne) {
    const std::string pw = sshd().get("SSHD_SUDO_PASSWORD");
    enum Kind { TERMINAL, STREAM, STREAM_WITH_PASSWORD };
    const struct {
        Kind kind;
        const char* seen;
    } steps[] = {{TERMINAL, "tty"}, {TERMINAL, "tty"},  {STREAM, "no-tty"},
                 {STREAM, "no-tty"}, {TERMINAL, "tty"},  {STREAM_WITH_PASSWORD, "tty"},
                 {STREAM, "no-tty"}, {STREAM_WITH_PASSWORD, "tty"}, {TERMINAL, "tty"}};
    const std::string command = "tty -s && echo tty || echo no-tty";
    int step = 0;
    for (const auto& st : steps) {
        std::vector<json> msgs;
        if (st.kind == TERMINAL) {
            msgs = session->execute(command, ExecOptions{.realtime = false});
        } else {
            std::optional<std::string> sudo;
            if (st.kind == STREAM_WITH_PASSWORD) sudo = pw;
            session->execute_stream(command, [&](const json& m) { msgs.push_back(m); }, Seconds(30), sudo);
        }
        const json* end = find_type(msgs, st.kind == TERMINAL ? "result" : "done");
        ASSERT_NE(end, nullptr) << "step " << step;
        EXPECT_EQ((*end)["exit_code"], 0) << "step " << step;
        const std::string out = st.kind == TERMINAL ? (*end)["stdout"].get<std::string>() : joined_output(msgs);
        EXPECT_THAT(out, HasSubstr(std::string(st.seen) + "\n")) << "step " << step;
        EXPECT_THAT(out, Not(HasSubstr(st.kind == STREAM ? "\r" : "no-tty"))) << "step " << step;
        session->prepare_next_command();
        ++step;
    }
    // The connection's server process, asked by a command of its own, which
    // readies no terminal after it: none stays held there.
    const pid_t server = connection_server_pid(*session);
    const auto terminals = [server] {
        int n = 0;
        std::error_code ec;
        for (std::filesystem::directory_iterator it("/proc/" + std::to_string(server) + "/fd", ec), end;
             !ec && it != end; it.increment(ec)) {
            std::error_code rc;
            if (std::filesystem::read_symlink(it->path(), rc) == "/dev/ptmx") ++n;
        }
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return terminals() == 0; })) << terminals() << " terminals held";
}

TEST_F(ExecTest, RealtimeOutputArrivesBeforeTheCommandEnds) {
    // The command goes on only once its first output has reached us.
    RemoteGate gate;
    std::vector<json> msgs;
    session->execute("echo first; " + gate.wait_cmd() + " && echo second", [&](const json& m) {
        if (m["type"] == "output") gate.open();
        msgs.push_back(m);
    });
    EXPECT_EQ(joined_output(msgs), "first\nsecond\n");
    EXPECT_THAT(msgs.front()["data"].get<std::string>(), HasSubstr("first"));
    EXPECT_THAT(msgs.front()["data"].get<std::string>(), Not(HasSubstr("second")));
    EXPECT_EQ(msgs.back(), json({{"type", "done"}, {"exit_code", 0}}));
}

TEST_F(ExecTest, LargeOutputIsComplete) {
    auto msgs = session->execute("seq 1 200000", ExecOptions{.realtime = false});
    std::string out = msgs.back()["stdout"];
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 200000);
    EXPECT_THAT(out, ::testing::EndsWith("\n199999\n200000\n"));
}

TEST_F(ExecTest, InvalidUtf8OutputDoesNotThrow) {
    std::vector<json> msgs;
    ASSERT_NO_THROW(msgs = session->execute("printf 'ok \\377\\376 \\303\\251\\n'"));
    std::string wire;
    for (auto& m : msgs) ASSERT_NO_THROW(wire += json_wire(m));
    EXPECT_THAT(wire, HasSubstr("ok"));
    EXPECT_THAT(wire, HasSubstr("\xc3\xa9"));
}

TEST_F(ExecTest, TimeoutStopsTheRemoteCommand) {
    const std::string secs = unique_seconds();
    auto start = Clock::now();
    std::vector<json> msgs;
    try {
        session->execute("echo started; sleep " + secs + "; echo never", [&](const json& m) { msgs.push_back(m); },
                         ExecOptions{.timeout = Seconds(1.0)});
        FAIL() << "expected a time-out";
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code, "TIMEOUT");
    }
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(took, 1.0);
    // The command would run for days: ending at all shows the time-out.
    EXPECT_LT(took, 120.0);
    EXPECT_EQ(joined_output(msgs), "started\n");
    EXPECT_TRUE(wait_until([&] { return !process_running("sleep " + secs); }))
        << "the remote sleep survived the time-out";
    // The session stays usable.
    EXPECT_EQ(session->execute("echo again", ExecOptions{.realtime = false}).back()["stdout"], "again\n");
}

TEST_F(ExecTest, FailingConsumerStopsTheRemoteCommand) {
    const std::string secs = unique_seconds();
    EXPECT_THROW(session->execute("echo hello; sleep " + secs,
                                  [&](const json& m) {
                                      if (m["type"] == "output") throw std::runtime_error("client went away");
                                  }),
                 std::runtime_error);
    EXPECT_TRUE(wait_until([&] { return !process_running("sleep " + secs); }));
    EXPECT_EQ(session->execute("echo next", ExecOptions{.realtime = false}).back()["stdout"], "next\n");
}

// Only sudo's prompt and the echo of its answer go: the password's text in
// the command's own output is output like any other byte.
TEST_F(ExecTest, SudoPromptIsAnsweredAndOnlyItsEchoGoes) {
    const std::string pw = sshd().get("SSHD_SUDO_PASSWORD");
    std::vector<std::pair<std::string, std::string>> saved;
    session->set_server_name("box");
    session->set_sudo_pattern_saver([&](const std::string& server, const std::string& pattern) {
        saved.emplace_back(server, pattern);
    });
    const std::string own = "printf '%s\\n' '" + pw + "fs' '/x" + pw + "/'";
    const std::string own_out = pw + "fs\n/x" + pw + "/\n";
    for (bool realtime : {true, false}) {
        SCOPED_TRACE(realtime ? "realtime" : "collected");
        auto msgs = session->execute("sudo id -un; " + own,
                                     ExecOptions{.realtime = realtime, .timeout = Seconds(120), .sudo_password = pw});
        const std::string out = realtime ? joined_output(msgs) : msgs.back()["stdout"].get<std::string>();
        EXPECT_THAT(out, Not(HasSubstr("[sudo] password for")));
        EXPECT_THAT(out, HasSubstr(sshd().user() + "\n" + own_out));
        // Twice, as the command printed it: the answer's echo is gone.
        std::size_t times = 0;
        for (auto at = out.find(pw); at != std::string::npos; at = out.find(pw, at + 1)) ++times;
        EXPECT_EQ(times, 2u) << out;
        EXPECT_EQ(msgs.back()["exit_code"], 0);
        // No prompt came: nothing is answered and nothing removed.
        msgs = session->execute(own, ExecOptions{.realtime = realtime, .timeout = Seconds(120), .sudo_password = pw});
        EXPECT_EQ(realtime ? joined_output(msgs) : msgs.back()["stdout"].get<std::string>(), own_out);
    }
    // The pattern that matched was learned once, for this server.
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].first, "box");
    EXPECT_THAT(saved[0].second, HasSubstr("sudo"));
}

// With a sudo password at hand, a line with no end still goes out as it
// comes, in pieces, and the command's exit code follows.
TEST_F(ExecTest, AnEndlessLineWithASudoPasswordIsStreamed) {
    const std::string pw = sshd().get("SSHD_SUDO_PASSWORD");
    const std::size_t size = 20'000'000;
    std::size_t got = 0, largest = 0;
    bool other = false;
    int code = -1;
    session->execute("head -c " + std::to_string(size) + " /dev/zero | tr '\\0' a; exit 3",
                     [&](const json& m) {
                         if (m["type"] == "output") {
                             const std::string& d = m["data"].get_ref<const std::string&>();
                             got += d.size();
                             largest = std::max(largest, d.size());
                             other = other || d.find_first_not_of('a') != std::string::npos;
                         } else if (m["type"] == "done") {
                             code = m["exit_code"];
                         }
                     },
                     ExecOptions{.realtime = true, .timeout = Seconds(600), .sudo_password = pw});
    EXPECT_EQ(got, size);
    EXPECT_FALSE(other);
    EXPECT_LT(largest, size / 4) << "held whole";
    EXPECT_EQ(code, 3);
}

TEST_F(ExecTest, RejectedOrMissingSudoPasswordDoesNotHang) {
    struct Case {
        std::optional<std::string> password;
        const char* warning;
    };
    const Case cases[] = {{"not-the-password", "not accepted"}, {std::nullopt, "none was given"}};
    for (const auto& c : cases) {
        // A hang would end in the time-out (an SSHError), not in a result.
        auto msgs = session->execute("sudo id -un", ExecOptions{.realtime = true, .timeout = Seconds(120), .sudo_password = c.password});
        auto* w = find_type(msgs, "warning");
        ASSERT_NE(w, nullptr);
        EXPECT_THAT((*w)["message"].get<std::string>(), HasSubstr(c.warning));
        EXPECT_NE(msgs.back()["exit_code"], 0);
        if (c.password) {
            EXPECT_THAT(joined_output(msgs), Not(HasSubstr(*c.password)));
        }
    }
}

// Without a password, sudo's prompt may be over (answered by the end of
// input) before it is read: it still says none was given.
TEST_F(ExecTest, AMissingSudoPasswordIsSaidAlsoWhenThePromptWentBy) {
    for (bool realtime : {true, false}) {
        auto msgs = session->execute(
            "printf '[sudo] password for %s: \\nsudo: 1 incorrect password attempts\\n' \"$(id -un)\"; exit 1",
            ExecOptions{.realtime = realtime, .timeout = Seconds(120)});
        auto* w = find_type(msgs, "warning");
        ASSERT_NE(w, nullptr);
        EXPECT_EQ((*w)["message"], "sudo asked for a password, but none was given.");
        EXPECT_EQ(msgs.back()["exit_code"], 1);
    }
    // A line that only mentions such a prompt is no prompt.
    auto msgs = session->execute("echo '[sudo] password for x: is what sudo asks'", ExecOptions{.realtime = true});
    EXPECT_EQ(find_type(msgs, "warning"), nullptr);
}

TEST_F(ExecTest, PasswordPromptsOfOtherProgramsGetNothing) {
    const std::string pw = sshd().get("SSHD_SUDO_PASSWORD");
    std::vector<std::string> saved;
    session->set_server_name("box");
    session->set_sudo_pattern_saver([&](const std::string&, const std::string& p) { saved.push_back(p); });
    // Prompts that end in "password:" but are not sudo's: a script asking,
    // and ssh asking for the password of a further host.
    const struct {
        const char* command;
        bool realtime;
    } cases[] = {
        {"printf 'Enter password: '; read x; echo \"got:[$x]\"", true},
        {"printf \"%s@otherhost's password: \" \"$(id -un)\"; read x; echo \"got:[$x]\"", false},
        {"printf 'Password: '; read x; echo \"got:[$x]\"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // A prompt that waited silently would end in the time-out.
        auto msgs = session->execute(c.command, ExecOptions{.realtime = c.realtime, .timeout = Seconds(120), .sudo_password = pw});
        std::string all;
        for (auto& m : msgs) all += json_wire(m);
        EXPECT_THAT(all, Not(HasSubstr(pw)));
        EXPECT_THAT(all, HasSubstr("got:[]"));
        auto* w = find_type(msgs, "warning");
        ASSERT_NE(w, nullptr);
        EXPECT_THAT((*w)["message"].get<std::string>(), HasSubstr("waits for input at a prompt that is not answered"));
        EXPECT_EQ(msgs.back()["exit_code"], 0);
    }
    EXPECT_TRUE(saved.empty()) << "nothing learned from prompts that are not sudo's";
}

// A prompt of the server's own sudo set-up that the user configured: it
// keeps working after sudo's standard prompt was answered and learned.
TEST(ExecSudoPatterns, AConfiguredPatternIsNeverReplacedByALearnedOne) {
    const std::string pw = sshd().get("SSHD_SUDO_PASSWORD");
    const std::string pwfile = sshd().dir() + "/sudo_password";
    // Checks the password it reads like sudo does, silently.
    const std::string custom =
        "printf 'Kennwort f\xc3\xbcr %s: ' \"$(id -un)\"; stty -echo 2>/dev/null; IFS= read -r x; stty echo 2>/dev/null; "
        "echo; [ \"$x\" = \"$(cat '" + pwfile + "')\" ] && echo custom-ok";
    struct Case {
        const char* what;
        std::string learned;  // the profile's pattern
        bool saves;
    } cases[] = {
        {"a profile that learned nothing yet", "", true},
        {"a profile with a pattern of its own", R"(Passphrase:\s*$)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SSHSession session(200, 50, "dumb", R"(Kennwort f\x{00FC}r [^:]*:\s*$)", "box");
        session.set_host_key_store(std::make_shared<MemoryHostKeyStore>());
        if (!c.learned.empty()) session.set_sudo_pattern(c.learned);
        std::vector<std::string> saved;
        session.set_sudo_pattern_saver([&](const std::string&, const std::string& p) { saved.push_back(p); });
        session.connect(password_params());
        for (const std::string& command : {std::string("sudo id -un"), custom, std::string("sudo id -un"), custom}) {
            auto msgs = session.execute(command, ExecOptions{.realtime = false, .timeout = Seconds(120), .sudo_password = pw});
            EXPECT_EQ(msgs.back()["exit_code"], 0) << command << ": " << msgs.back().dump();
            EXPECT_EQ(find_type(msgs, "warning"), nullptr) << command << ": " << msgs.back().dump();
        }
        EXPECT_EQ(saved.size(), c.saves ? 1u : 0u);
        if (c.saves) {
            EXPECT_THAT(saved[0], HasSubstr("sudo"));
        }
    }
}

TEST_F(ExecTest, DisconnectFromAnotherThreadEndsARunningCommand) {
    const std::string secs = unique_seconds();
    std::atomic<bool> started{false};
    std::thread closer([&] {
        wait_until([&] { return started && process_running("sleep " + secs); });
        // Status never waits on the running command (which would run for
        // days): it answers while the command runs.
        auto status = std::async(std::launch::async, [&] {
            return std::make_pair(session->get_status()["connected"] == true, session->is_connected());
        });
        ASSERT_EQ(status.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(status.get(), std::make_pair(true, true));
        session->disconnect();
    });
    try {
        // A command that is not cut off ends in the time-out instead.
        session->execute("echo go; sleep " + secs, [&](const json& m) {
            if (m["type"] == "output") started = true;
        }, ExecOptions{.timeout = Seconds(120)});
        ADD_FAILURE() << "the command should have been cut off";
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code, "DISCONNECTED");
    }
    closer.join();
    EXPECT_FALSE(session->is_connected());
    EXPECT_TRUE(wait_until([&] { return !process_running("sleep " + secs); }));
}

TEST(ExecParallel, SeparateSessionsRunAtTheSameTime) {
    // Each command opens the other's gate and waits at its own: both pass
    // only when they run at the same time.
    auto a = connected_session(), b = connected_session();
    RemoteGate gate_a, gate_b;
    std::vector<json> msgs_a, msgs_b;
    std::thread ta([&] { msgs_a = a->execute(gate_b.open_cmd() + "; " + gate_a.wait_cmd()); });
    std::thread tb([&] { msgs_b = b->execute(gate_a.open_cmd() + "; " + gate_b.wait_cmd()); });
    ta.join();
    tb.join();
    ASSERT_FALSE(msgs_a.empty());
    ASSERT_FALSE(msgs_b.empty());
    EXPECT_EQ(msgs_a.back(), json({{"type", "done"}, {"exit_code", 0}}));
    EXPECT_EQ(msgs_b.back(), json({{"type", "done"}, {"exit_code", 0}}));
}

}  // namespace
}  // namespace bf::testing

namespace bf::testing {
namespace {

TEST(AgentForwarding, RemoteCommandsSeeTheLocalAgent) {
    LocalAgent agent;
    ASSERT_TRUE(agent.ok());
    const char* old = std::getenv("SSH_AUTH_SOCK");
    std::string saved = old ? old : "";
    ::setenv("SSH_AUTH_SOCK", agent.sock().c_str(), 1);

    for (bool forward : {true, false}) {
        SSHSession s;
        s.set_host_key_store(std::make_shared<MemoryHostKeyStore>());
        auto p = password_params();
        p.agent_forwarding = forward;
        s.connect(p);
        auto msgs = s.execute("ssh-add -l", ExecOptions{.realtime = false, .timeout = Seconds(120)});
        const json& r = msgs.back();
        if (forward) {
            EXPECT_EQ(r["exit_code"], 0) << r.dump();
            EXPECT_THAT(r["stdout"].get<std::string>(), HasSubstr("plain"));
        } else {
            EXPECT_NE(r["exit_code"], 0);
        }
    }
    if (old) ::setenv("SSH_AUTH_SOCK", saved.c_str(), 1);
    else ::unsetenv("SSH_AUTH_SOCK");
}

}  // namespace
}  // namespace bf::testing
