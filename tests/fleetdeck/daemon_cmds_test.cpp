// start-daemon, stop-daemon and restart-daemon around the daemon's PID file
// and endpoint, without SSH.
#include "fleetdeck/cmds_common.hpp"
#include "fleetdeck/cmds_test_util.hpp"

#include "startup/procmark.hpp"
#include "support/process_fixture.hpp"
#include "support/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>


using namespace bf;
using namespace bf::testing;
using namespace bf::fleetdeck;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

class DaemonCmds : public ::testing::Test {
protected:
    ScopedConfigDir cfg_;
};

json start_args(json port = nullptr, std::string level = "INFO", bool force = false) {
    return {{"port", port}, {"log_level", level}, {"foreground", false}, {"force", force}};
}

// A child that is not the daemon, for PID files that name a stranger. It
// blocks every signal it can, so that one sent by mistake stays pending
// where the test sees it (SIGKILL ends it instead).
struct Stranger {
    pid_t pid = -1;
    Stranger() {
        pid = ::fork();
        if (pid == 0) {
            bf::testing::block_all_signals();
            ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Wait until it runs sleep, not a copy of this test program.
        bf::testing::wait_until([&] { return pid_runs_program(pid, "sleep") == ProgramMatch::Yes; });
    }
    ~Stranger() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    bool alive() const {
        int st;
        return ::waitpid(pid, &st, WNOHANG) == 0;
    }
    // No signal reached it: none is pending, and it neither ended nor
    // stopped (looked at in that order, so that one taken meanwhile shows).
    bool never_signalled() const { return bf::testing::never_signalled(pid) && alive(); }
};

TEST_F(DaemonCmds, StopRefusesMissingOrForeignPid) {
    auto o = run_cmd(cmd_stop_daemon);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: Could not find daemon PID. Is the daemon running?\n");

    o = run_cmd(cmd_restart_daemon, start_args());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Stopping daemon...\n");

    // A PID whose daemon is gone: the process no longer exists, or the PID
    // now belongs to another program (which is never signalled). Either way
    // the system's text for a missing process, and the stale file stays.
    Stranger s;
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    for (pid_t pid : {gone, s.pid}) {
        SCOPED_TRACE(pid == gone ? "process gone" : "PID reused");
        write_pid_atomically(pid, PID_FILE());
        o = run_cmd(cmd_stop_daemon);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "Error: Could not stop daemon (PID " + std::to_string(pid) + "): No such process\n");
        EXPECT_EQ(get_pid(), pid);
    }
    EXPECT_TRUE(s.never_signalled());
}

TEST_F(DaemonCmds, StartFindsRunningDaemon) {
    FakeDaemon d([](const json&) { return std::vector<json>{json{{"type", "pong"}}}; });
    auto port_file = _PORT_FILE();
    struct Case {
        const char* name;
        std::optional<std::string> port_file_text;
        bool pid_file;
        json port;
        int status;
        std::string out, err;
    };
    const std::string me = std::to_string(::getpid());
    const std::vector<Case> cases = {
        {"no --port, another port, no PID file", "4711", false, nullptr, 0,
         "Daemon is already running (PID: unknown).\n", ""},
        {"no --port, PID file", std::nullopt, true, nullptr, 0, "Daemon is already running (PID: " + me + ").\n", ""},
        {"same port", " 4711\n", true, 4711, 0, "Daemon is already running on port 4711 (PID: " + me + ").\n", ""},
        {"other port", "4711", false, 4712, 1, "",
         "Error: Daemon already running on port 4711; use --force to restart on port 4712, or run stop-daemon "
         "first.\n"},
        {"port file garbled", "47x1", false, 4711, 1, "",
         "Error: Daemon already running on port unknown; use --force to restart on port 4711, or run stop-daemon "
         "first.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(port_file);
        std::filesystem::remove(PID_FILE());
        if (c.port_file_text) write_all(port_file, *c.port_file_text);
        if (c.pid_file) write_pid_atomically(::getpid(), PID_FILE());
        auto o = run_cmd(cmd_start_daemon, start_args(c.port), 4711);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }
    // --force against a daemon whose PID file is missing: the stop fails.
    std::filesystem::remove(PID_FILE());
    auto o = run_cmd(cmd_start_daemon, start_args(nullptr, "INFO", true), 4711);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Stopping existing daemon (--force) ...\n");
    EXPECT_EQ(o.err,
              "Error: Could not find daemon PID. Is the daemon running?\n"
              "Error: Restart failed: could not stop existing daemon. Check ~/.brackenfold/daemon.log.\n");
}

TEST_F(DaemonCmds, ChildCommandLine) {
    auto cmd = _build_daemon_cmd(4000, "DEBUG", std::string("/s/d.sock"));
    ASSERT_EQ(cmd.size(), 7u);
    EXPECT_EQ(std::filesystem::path(cmd[0]).filename(), "daemon");
    EXPECT_EQ(std::filesystem::path(cmd[0]).parent_path(), std::filesystem::path(program_path("x")).parent_path());
    EXPECT_EQ(std::vector<std::string>(cmd.begin() + 1, cmd.end()),
              (std::vector<std::string>{"--port", "4000", "--log-level", "DEBUG", "--socket-path", "/s/d.sock"}));
    EXPECT_EQ(_build_daemon_cmd(1, "INFO", std::nullopt).size(), 5u);
}

TEST_F(DaemonCmds, StartReportsChildThatExitsAtOnce) {
    if (!std::filesystem::exists(program_path("daemon"))) GTEST_SKIP() << "daemon program not built";
    // An invalid log level makes the daemon's own parser refuse to start.
    int port = free_port();
    auto o = run_cmd(cmd_start_daemon, start_args(port, "BOGUS"), 4711);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, StartsWith("Error: Daemon child process exited with code 2 before binding port " +
                                  std::to_string(port) + ".\n--- child stderr ---\n"));
    EXPECT_THAT(o.err, HasSubstr("BOGUS"));
    auto at = o.err.find("(full log retained at: ");
    ASSERT_NE(at, std::string::npos);
    std::string path = o.err.substr(at + 23, o.err.size() - at - 23 - 2);
    EXPECT_THAT(std::filesystem::path(path).filename().string(), StartsWith("brackenfold-daemon-stderr-"));
    EXPECT_EQ(std::filesystem::path(path).extension(), ".log");
    EXPECT_TRUE(std::filesystem::exists(path));
    std::filesystem::remove(path);
    EXPECT_FALSE(std::filesystem::exists(PID_FILE()));
}

TEST_F(DaemonCmds, StartClearsThePidFileOfALiveProcessThatDoesNotAnswer) {
    if (!std::filesystem::exists(program_path("daemon"))) GTEST_SKIP() << "daemon program not built";
    // The launch fails (the daemon refuses the level), so what the start did
    // to the PID file before it is left to see.
    Stranger s;
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    struct Case {
        const char* what;
        pid_t pid;
        bool kept;
    } cases[] = {{"live process, no daemon answers: cleared, left alone", s.pid, false},
                 {"process gone: kept until a new PID replaces it", gone, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_pid_atomically(c.pid, PID_FILE());
        auto o = run_cmd(cmd_start_daemon, start_args(free_port(), "BOGUS"), 4711);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(std::filesystem::exists(PID_FILE()), c.kept);
        auto at = o.err.find("(full log retained at: ");
        if (at != std::string::npos) std::filesystem::remove(o.err.substr(at + 23, o.err.size() - at - 23 - 2));
    }
    EXPECT_TRUE(s.never_signalled());
}

TEST_F(DaemonCmds, ForegroundEndsWithZeroWhateverTheDaemonsStatus) {
    if (!std::filesystem::exists(program_path("daemon"))) GTEST_SKIP() << "daemon program not built";
    json args = start_args(free_port(), "BOGUS");
    args["foreground"] = true;
    auto o = run_cmd(cmd_start_daemon, args, 4711);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, HasSubstr("BOGUS"));  // the daemon's own words, on our standard error
    EXPECT_FALSE(std::filesystem::exists(PID_FILE()));
}

}  // namespace
