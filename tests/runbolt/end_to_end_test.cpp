// runbolt against the real daemon and a real OpenSSH server on 127.0.0.1.
#include "core/config.hpp"
#include "groups/server_groups.hpp"
#include "servers/servers.hpp"
#include "support/process_fixture.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <glob.h>
#include <thread>

using namespace bf;
using namespace bf::testing;
using namespace std::chrono;

namespace {

// The test account is this program's own: test programs running in
// parallel each reset their account's password when their server starts.
struct RunboltSshdEnvironment : SshdEnvironment {
    void SetUp() override {
        ::setenv("BRK_TEST_SSH_USER", "brkrunbolt", 0);
        SshdEnvironment::SetUp();
    }
};
::testing::Environment* const sshd_env = ::testing::AddGlobalTestEnvironment(new RunboltSshdEnvironment);

// Remote script copies holding `marker` (the remote side is this machine).
// Tests of other processes run scripts at the same time, so each test looks
// only for its own.
std::vector<std::string> remote_scripts(const std::string& marker) {
    std::vector<std::string> out;
    glob_t g{};
    if (::glob("/tmp/_brkfold_script*", 0, nullptr, &g) == 0)
        for (std::size_t i = 0; i < g.gl_pathc; ++i)
            if (read_all(g.gl_pathv[i]).find(marker) != std::string::npos) out.push_back(g.gl_pathv[i]);
    ::globfree(&g);
    return out;
}

class RunboltE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new TempDir;
        TestSshd& s = sshd();
        s.start();
        daemon_ = new DaemonProcess(home_->path(), {"--max-sessions", "32"});
        daemon_->start();
        set_config_dir_for_tests(daemon_->config_dir());
        for (const char* n : {"t1", "t2", "t3", "t4", "busy", "slow"}) add_profile(n, s.port());
        add_profile("dead", free_port());
        add_group("g", {"t2", "t3", "t3"});
    }
    static void TearDownTestSuite() {
        delete daemon_;
        delete home_;
        daemon_ = nullptr;
        home_ = nullptr;
    }
    static void add_profile(const std::string& name, int port) {
        AddServerArgs a;
        a.name = name;
        a.host = "127.0.0.1";
        a.port = port;
        a.username = sshd().user();
        a.password = sshd().password();
        add_server(a);
    }
    static RunResult runbolt(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
                             seconds limit = seconds(60)) {
        args.insert(args.begin(), program_path("runbolt"));
        auto e = daemon_->client_env();
        e.insert(env.begin(), env.end());
        return run_process(args, e, limit);
    }
    // A daemon of its own, for runs that end abnormally: what they do to
    // the daemon must not spill into the other tests. Profile "solo".
    struct PrivateDaemon {
        TempDir home;
        DaemonProcess daemon{home.path()};
        PrivateDaemon() {
            daemon.start();
            set_config_dir_for_tests(daemon.config_dir());
            add_profile("solo", sshd().port());
            set_config_dir_for_tests(daemon_->config_dir());
        }
    };
    static TempDir* home_;
    static DaemonProcess* daemon_;
};
TempDir* RunboltE2E::home_ = nullptr;
DaemonProcess* RunboltE2E::daemon_ = nullptr;

TEST_F(RunboltE2E, PassesOutputAndExitCodeThrough) {
    RunResult r = runbolt({"--server", "t1", "--client-id", "x", "echo hi; exit 42"});
    EXPECT_EQ(r.status, 42) << r.err;
    EXPECT_NE(r.out.find("Connected to 127.0.0.1:"), std::string::npos);
    EXPECT_NE(r.out.find("hi"), std::string::npos);
}

TEST_F(RunboltE2E, TheSudoPasswordGoesToSudoOnly) {
    const std::string pw = sshd().get("SSHD_SUDO_PASSWORD");
    // sudo's own prompt is answered ...
    RunResult ok = runbolt({"--server", "t1", "--client-id", "x", "--sudo-password", pw, "sudo id -un"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.out.find(sshd().user()), std::string::npos) << ok.out;
    // ... a script's "password:" prompt gets nothing, and says it waits.
    RunResult other = runbolt({"--server", "t1", "--client-id", "x", "--sudo-password", pw,
                               "printf 'Enter password: '; read x; echo \"got:[$x]\""});
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_NE(other.out.find("got:[]"), std::string::npos) << other.out;
    EXPECT_NE(other.err.find("Warning: The command waits for input at a prompt that is not answered"),
              std::string::npos)
        << other.err;
    for (const auto* r : {&ok, &other}) {
        EXPECT_EQ(r->out.find(pw), std::string::npos);
        EXPECT_EQ(r->err.find(pw), std::string::npos);
    }
}

// A command's own output holding the sudo password's text arrives as it
// was printed, in every mode; only sudo's prompt and its answer's echo go.
TEST_F(RunboltE2E, OutputHoldingTheSudoPasswordTextArrivesUnchanged) {
    const std::string pw = sshd().get("SSHD_SUDO_PASSWORD");
    const std::string own = "printf '%s\\n' '" + pw + "fs' '/x" + pw + "/'";
    const std::vector<std::string> lines = {pw + "fs", "/x" + pw + "/"};
    const struct {
        std::vector<std::string> options;
        std::string prefix;  // of each output line
    } modes[] = {
        {{"--server", "t1"}, ""},
        {{"--server", "t1", "-o", "aggregated"}, ""},
        {{"--servers", "t1,t2"}, "[t1] "},
    };
    for (const auto& m : modes) {
        for (const std::string& command : {own, "sudo id -un; " + own}) {
            SCOPED_TRACE(m.options.back() + ": " + command);
            std::vector<std::string> args = m.options;
            args.insert(args.end(), {"--client-id", "x", "--sudo-password", pw, command});
            RunResult r = runbolt(args);
            EXPECT_EQ(r.status, 0) << r.err;
            std::string out;
            for (char ch : r.out)
                if (ch != '\r') out += ch;
            for (const auto& l : lines) EXPECT_NE(out.find(m.prefix + l + "\n"), std::string::npos) << out;
            EXPECT_EQ(out.find("[sudo]"), std::string::npos) << out;
            std::size_t times = 0;
            for (auto at = out.find(pw); at != std::string::npos; at = out.find(pw, at + 1)) ++times;
            EXPECT_EQ(times, lines.size() * (m.prefix.empty() ? 1 : 2)) << out;
            EXPECT_EQ(r.err.find(pw), std::string::npos) << r.err;
        }
    }
}

// A sudo password saved for the connection settings never goes first to a
// server whose profile has one of its own (single and fleet runs).
TEST_F(RunboltE2E, AProfilesOwnSudoPasswordGoesBeforeTheSavedOne) {
    AppConfig config = load_config();
    const AppConfig before = config;
    config.connection.sudo_password = "saved-for-another-host";
    save_config(config);
    struct Restore {
        AppConfig c;
        ~Restore() { save_config(c); }
    } restore{before};
    for (const std::vector<std::string>& servers :
         {std::vector<std::string>{"--server", "t1"}, std::vector<std::string>{"--servers", "t1,t2"}}) {
        SCOPED_TRACE(servers[0]);
        std::vector<std::string> args = servers;
        args.insert(args.end(), {"--client-id", "x", "sudo id -un"});
        RunResult r = runbolt(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(sshd().user()), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("incorrect password"), std::string::npos) << r.err;
    }
}

// Which password each path types, read by a prompt that looks like sudo's
// and writes down the line it reads ("(none)" at the end of input). The
// session was connected by its profile's name, whose password of its own
// goes first whoever asks: before the saved connection's password (sent by
// a run that names no server), and for no -P at all; a -P given goes as
// given, an empty one types nothing. Alone and in a fleet.
TEST_F(RunboltE2E, ALoggingPromptReadsThePasswordEachPathTypes) {
    PrivateDaemon d;
    set_config_dir_for_tests(d.daemon.config_dir());
    AddServerArgs a;
    a.name = "solo";
    a.host = "127.0.0.1";
    a.port = sshd().port();
    a.username = sshd().user();
    a.password = sshd().password();
    a.sudo_password = "profile-own";
    add_server(a);
    AppConfig config = load_config();
    config.connection.sudo_password = "saved-for-another-host";
    save_config(config);
    set_config_dir_for_tests(daemon_->config_dir());

    const std::string typed = sshd().data_dir_local() + "/typed-password";
    const std::string prompt = "printf '[sudo] password for %s: ' \"$(id -un)\"; stty -echo 2>/dev/null; "
                               "if IFS= read -r pw; then r=\"$pw\"; else r='(none)'; fi; stty echo 2>/dev/null; "
                               "echo; printf '%s' \"$r\" > " + sshd().data_dir() + "/typed-password";
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), program_path("runbolt"));
        args.insert(args.end(), {"--client-id", "logp", prompt});
        std::filesystem::remove(typed);
        RunResult r = run_process(args, d.daemon.client_env(), seconds(60));
        return std::make_pair(r, read_all(typed));
    };
    // The session: connected by the profile's name.
    ASSERT_EQ(run({"--server", "solo"}).first.status, 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* typed;
    };
    const Case cases[] = {
        {"no server named: the saved one is sent, the session's own goes", {}, "profile-own"},
        {"-P given", {"-P", "given-here"}, "given-here"},
        {"-P empty", {"-P", ""}, "(none)"},
        {"-P empty, server named", {"--server", "solo", "-P", ""}, "(none)"},
        {"--follow, no server named", {"-f"}, "profile-own"},
        {"--follow, -P empty", {"-f", "-P", ""}, "(none)"},
        {"fleet", {"--servers", "solo"}, "profile-own"},
        {"fleet, -P empty", {"--servers", "solo", "-P", ""}, "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [r, got] = run(c.args);
        EXPECT_EQ(got, c.typed) << r.out << r.err;
        for (const char* secret : {"profile-own", "given-here", "saved-for-another-host"}) {
            EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
        }
    }
}

// Against the system's own sudo (a server of its own in a mount namespace,
// scripts/test-sshd.sh openssh-realsudo): the right password runs the
// command; a wrong one ends the run a few seconds on, its refusal said and
// sudo's own status passed on, alone and in a fleet. No byte of the end of
// input shows.
TEST_F(RunboltE2E, TheSystemsOwnSudoTakesTheRightPasswordAndEndsAtAWrongOne) {
    static TestSshd real("openssh-realsudo");
    real.start();
    add_profile("realsudo", real.port());
    const std::string command = "sudo -K; sudo sh -c 'id -un; cat; echo read:$?'";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* shown;  // in the output or on standard error
    };
    const Case cases[] = {
        {"right", {"--server", "realsudo", "-P", real.password()}, 0, "root"},
        {"wrong", {"--server", "realsudo", "-P", "not-the-password"}, 1, "The sudo password was not accepted."},
        {"right, aggregated", {"--server", "realsudo", "-o", "aggregated", "-P", real.password()}, 0, "read:0"},
        {"wrong, in a fleet", {"--servers", "realsudo", "-P", "not-the-password"}, 1,
         "The sudo password was not accepted."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--client-id", "x", command});
        const auto t0 = steady_clock::now();
        const RunResult r = runbolt(args, {}, seconds(90));
        EXPECT_LT(steady_clock::now() - t0, seconds(45)) << "not a hang";
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.shown), std::string::npos) << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find_first_of(std::string("\x04\0", 2)), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("^@"), std::string::npos) << r.out;
    }
}

// One line longer than a reply may be, with a sudo password set: it goes
// out in pieces, whole, and the run ends with the command's code.
TEST_F(RunboltE2E, AnEndlessLineWithASudoPasswordArrivesWhole) {
    const std::string pw = sshd().get("SSHD_SUDO_PASSWORD");
    RunResult r = runbolt({"--server", "t1", "--client-id", "x", "--sudo-password", pw,
                           "head -c 20000000 /dev/zero | tr '\\0' a; exit 3"},
                          {}, seconds(240));
    EXPECT_EQ(r.status, 3) << r.err.substr(0, 2000);
    const auto first = r.out.find("aaaa");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(r.out.find_first_not_of('a', first), std::string::npos);
    EXPECT_EQ(r.out.size() - first, 20000000u);
}

TEST_F(RunboltE2E, OutputModes) {
    struct Case {
        std::vector<std::string> options;
        std::string command;
        int status;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"-o", "aggregated"}, "echo one; echo two; exit 3", 3, "one\r\ntwo\r\n"},
        {{"-f"}, "for i in 1 2 3; do echo l$i; sleep 0.1; done", 0, "l1\r\nl2\r\nl3\r\n"},
        {{}, "printf 'a b'", 0, "a b"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--server", "t1", "--client-id", "x", c.command});
        RunResult r = runbolt(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::string body = r.out.substr(r.out.find('\n') + 1);  // after the connect line
        // The remote side runs on a terminal, so line ends may be \r\n.
        std::string plain = body;
        std::string want = c.expected;
        for (auto* s : {&plain, &want}) {
            std::string t;
            for (char ch : *s)
                if (ch != '\r') t += ch;
            *s = t;
        }
        EXPECT_EQ(plain, want) << body;
    }
}

TEST_F(RunboltE2E, TimeOutEndsWithTheTimeOutCode) {
    // Its own server: the session whose command timed out is used for
    // nothing else. The command outlasts the run's limit by far, so only
    // the time-out can end the run within it.
    RunResult r = runbolt({"--server", "slow", "--client-id", "x", "-t", "1", "sleep 120"});
    EXPECT_EQ(r.status, 124) << r.err;
    EXPECT_NE(r.err.find("Error: "), std::string::npos);
}

TEST_F(RunboltE2E, HugeTimeOutMeansNoLimit) {
    for (const char* t : {"10000000000", "9223372036854775807"}) {
        RunResult r = runbolt({"--server", "t1", "--client-id", "x", "-t", t, "echo ok"});
        EXPECT_EQ(r.status, 0) << t << "\n" << r.err;
        EXPECT_NE(r.out.find("ok"), std::string::npos) << t;
    }
}

TEST_F(RunboltE2E, ScriptModeMatchesALocalRunAndLeavesNothingBehind) {
    const std::string script =
        "x=\"two  words\"; echo \"$x\" | tr a-z A-Z | sed 's/W/w/'\n"
        "echo 'single $x' \"double $x\"; printf '%s;' a b | wc -c\n"
        "for i in 1 2; do echo \"n=$i\"; done | grep -v 1";
    TempDir tmp;
    RunResult local = run_process({"/bin/bash", "-c", script});
    ASSERT_EQ(local.status, 0);
    auto before = remote_scripts("two  words");
    RunResult r = runbolt({"-s", "-o", "aggregated", "--server", "t2", "--client-id", "x", script},
                          {{"TMPDIR", tmp.path().string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string body = r.out.substr(r.out.find('\n') + 1), plain;
    for (char ch : body)
        if (ch != '\r') plain += ch;
    EXPECT_EQ(plain, local.out);
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "local script copy left behind";
    EXPECT_EQ(remote_scripts("two  words"), before) << "remote script left behind";
}

TEST_F(RunboltE2E, ScriptIsPrivateToTheRemoteUserWhileItRuns) {
    RunResult r = runbolt({"-s", "--server", "t1", "--client-id", "x", "stat -c '%a %U' \"$0\"; exit 9"});
    EXPECT_EQ(r.status, 9) << r.err;
    EXPECT_NE(r.out.find("600 " + sshd().user()), std::string::npos) << r.out;
}

TEST_F(RunboltE2E, BrokenStandardOutputEndsTheRunAndStillCleansUp) {
    PrivateDaemon own;
    auto before = remote_scripts("seq 1 2000000");
    std::string cmd = "'" + program_path("runbolt") +
                      "' -s --server solo --client-id x 'seq 1 2000000' | head -c 10 >/dev/null; echo ${PIPESTATUS[0]}";
    auto env = own.daemon.client_env();
    RunResult r = run_process({"/bin/bash", "-c", cmd}, env, seconds(120));
    EXPECT_EQ(r.out, "141\n") << r.err;
    // The daemon may still be finishing the clean-up's exec.
    std::vector<std::string> after;
    EXPECT_TRUE(wait_until([&] {
        after = remote_scripts("seq 1 2000000");
        return after == before;
    }));
    for (const auto& f : after)
        if (std::find(before.begin(), before.end(), f) == before.end()) fs::remove(f);
}

TEST_F(RunboltE2E, InterruptEndsTheRunThroughItsCleanUp) {
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer holds asynchronous signals back until the blocked
    // read returns, so the interruption cannot be observed in time there.
    GTEST_SKIP() << "signal delivery is deferred under ThreadSanitizer";
#endif
    // The remote script waits at a gate that opens right after the
    // interrupt, so that the daemon's session is free for the clean-up.
    PrivateDaemon own;
    RemoteGate gate;
    const std::string script = gate.arrive_cmd() + "; " + gate.wait_cmd();
    auto before = remote_scripts(script);
    std::string bin = program_path("runbolt");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", own.home.path().c_str(), 1);
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execl(bin.c_str(), bin.c_str(), "-s", "--server", "solo", "--client-id", "x", script.c_str(), nullptr);
        ::_exit(127);
    }
    // Interrupt once the remote script runs (a slow machine may take a
    // while to get there).
    const bool arrived = gate.wait_arrived();
    ::kill(pid, SIGINT);
    gate.open();
    int st = 0;
    const bool ended = wait_until([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, seconds(120));
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
    }
    ASSERT_TRUE(arrived);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 130);
    EXPECT_EQ(remote_scripts(script), before);
}

TEST_F(RunboltE2E, FleetReportsEveryServerAndTheHighestCode) {
    RunResult r = runbolt({"--client-id", "x", "--servers", "t1, ghost,,dead", "--group", "g",
                           "printf 'l1\\nl2'; exit 4"});
    EXPECT_EQ(r.status, 4) << r.err;
    for (const char* s : {"t1", "t2", "t3"}) {
        std::string n = s;
        std::string block = "[" + n + "] l1\r\n[" + n + "] l2\n[" + n + "] exit_code=4\n";
        std::string block_lf = "[" + n + "] l1\n[" + n + "] l2\n[" + n + "] exit_code=4\n";
        EXPECT_TRUE(r.out.find(block) != std::string::npos || r.out.find(block_lf) != std::string::npos)
            << n << "\n" << r.out;
    }
    // List order: t1, ghost, dead, then the group's t2, t3 (once).
    EXPECT_LT(r.out.find("[t1] exit_code"), r.out.find("[t2] exit_code"));
    EXPECT_LT(r.out.find("[t2] exit_code"), r.out.find("[t3] exit_code"));
    EXPECT_EQ(r.out.find("[t3] exit_code"), r.out.rfind("[t3] exit_code"));
    EXPECT_NE(r.err.find("[ghost] Error: Server profile 'ghost' not found\n"), std::string::npos) << r.err;
    // A failed connect leaves its server no result; the daemon's own
    // account of it follows on a line of its own (it was also printed,
    // unprefixed, as it happened).
    const auto dead = r.err.find("[dead] Error: No result\n[dead] Connect failed: Cannot connect to 127.0.0.1:");
    ASSERT_NE(dead, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Connection refused\n", dead), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("[dead] exit_code"), std::string::npos);
    EXPECT_EQ(r.out.find("[ghost] exit_code"), std::string::npos);
}

// More output than one reply carries: the daemon keeps the first part, and
// the report says so for that server, as a single-server run does.
TEST_F(RunboltE2E, FleetOutputCutShortIsReported) {
    RunResult r = runbolt({"--client-id", "x", "--servers", "t1,t2",
                           "head -c 17000000 /dev/zero | tr '\\0' x | fold -w 999; echo END"},
                          {}, seconds(240));
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
    for (const char* s : {"t1", "t2"}) {
        const std::string n = s;
        EXPECT_NE(r.err.find("[" + n + "] Warning: The command's output passed 16 MiB"), std::string::npos)
            << r.err.substr(0, 2000);
        EXPECT_NE(r.out.find("[" + n + "] exit_code=0\n"), std::string::npos);
        EXPECT_EQ(r.out.find("[" + n + "] END"), std::string::npos) << "the cut part cannot be there";
    }
    RunResult whole = runbolt({"--client-id", "x", "--servers", "t1", "echo small"});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.err.find("Warning:"), std::string::npos) << whole.err;
}

TEST_F(RunboltE2E, FleetOfHealthyServersSucceeds) {
    RunResult r = runbolt({"--client-id", "x", "--servers", "t1,t2,t3,t4", "exit 0"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* s : {"t1", "t2", "t3", "t4"})
        EXPECT_NE(r.out.find(std::string("[") + s + "] exit_code=0\n"), std::string::npos) << r.out;
}

TEST_F(RunboltE2E, TwoRunsOnOneServerMeetTheSessionLock) {
    // The first run holds the server until the second has been refused.
    RemoteGate gate;
    auto first = std::async(std::launch::async, [&] {
        return runbolt({"--server", "busy", "--client-id", "first", gate.arrive_cmd() + "; " + gate.wait_cmd() + "; echo done"});
    });
    const bool arrived = gate.wait_arrived();
    RunResult second = runbolt({"--server", "busy", "--client-id", "second", "echo second"});
    gate.open();
    RunResult r1 = first.get();
    ASSERT_TRUE(arrived) << r1.err;
    EXPECT_EQ(r1.status, 0) << r1.err;
    EXPECT_EQ(second.status, 2);
    EXPECT_NE(second.err.find("Error: Server busy is locked by first (since: "), std::string::npos) << second.err;
}

}  // namespace
