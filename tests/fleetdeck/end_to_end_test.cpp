// The session and daemon-control commands end to end: the real daemon
// program on a private HOME, the real test sshd.
#include "fleetdeck/cmds_test_util.hpp"

#include "ca/ca.hpp"
#include "core/fileio.hpp"
#include "startup/daemon_identity.hpp"
#include "servers/servers.hpp"
#include "servers/trustbook.hpp"
#include "startup/procmark.hpp"
#include "startup/daemon_lock.hpp"
#include "support/fake_keyring.hpp"
#include "support/process_fixture.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <future>
#include <set>
#include <thread>

using namespace bf;
using namespace bf::testing;
using namespace bf::fleetdeck;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace {

static ::testing::Environment* const sshd_env = ::testing::AddGlobalTestEnvironment(new SshdEnvironment);

class CmdsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(program_path("daemon"))) GTEST_SKIP() << "daemon program not built";
        if (const char* h = ::getenv("HOME")) old_home_ = h;
        if (const char* t = ::getenv("TMPDIR")) old_tmp_ = t;
        // The daemon, started from this process, inherits both.
        ::setenv("HOME", home_.path().c_str(), 1);
        std::filesystem::create_directories(tmp());
        ::setenv("TMPDIR", tmp().c_str(), 1);
        set_config_dir_for_tests(home_.path() / ".brackenfold");
    }
    void TearDown() override {
        for (pid_t pid : started_) {
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
        if (old_tmp_)
            ::setenv("TMPDIR", old_tmp_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    std::filesystem::path tmp() const { return home_.path() / "tmp"; }

    // Runs start-daemon (or restart) and remembers the daemon it reports.
    pid_t started_pid(const Outcome& o) {
        auto at = o.out.rfind("Daemon started (PID: ");
        if (at == std::string::npos) return -1;
        pid_t pid = std::stoi(o.out.substr(at + 21));
        started_.push_back(pid);
        return pid;
    }
    // Our own child: reaped once it has ended.
    static bool exits_within(pid_t pid, std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Daemon processes serving this HOME's socket.
    int daemons_on_our_socket() {
        int n = 0;
        for (auto& e : std::filesystem::directory_iterator("/proc")) {
            std::string name = e.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            try {
                auto cmdline = read_file(e.path() / "cmdline");
                if (!cmdline || cmdline->find(DEFAULT_SOCKET_PATH().string()) == std::string::npos) continue;
                if (pid_runs_program(std::stoll(name), "daemon") == ProgramMatch::Yes) ++n;
            } catch (const std::exception&) {
            }
        }
        return n;
    }

    TempDir home_;
    std::optional<std::string> old_home_, old_tmp_;
    std::vector<pid_t> started_;
    int port_ = free_port();
};

json start_args(int port) { return {{"port", port}, {"log_level", "INFO"}, {"foreground", false}, {"force", false}}; }

TEST_F(CmdsE2E, SessionLifecycle) {
    auto& s = sshd();
    auto o = run_cmd(cmd_status);
    EXPECT_EQ(o.out, "Daemon:     NOT RUNNING\n");
    EXPECT_EQ(run_cmd(cmd_ping).status, 3);

    o = run_cmd(cmd_start_daemon, start_args(port_));
    ASSERT_EQ(o.status, 0) << o.err;
    pid_t pid = started_pid(o);
    EXPECT_EQ(o.out, "Daemon started (PID: " + std::to_string(pid) + ")\n");
    EXPECT_EQ(get_pid(), pid);
    EXPECT_EQ(pid_runs_program(pid, "daemon"), ProgramMatch::Yes);
    EXPECT_TRUE(std::filesystem::is_empty(tmp())) << "start log left behind";

    o = run_cmd(cmd_start_daemon, start_args(port_));
    EXPECT_EQ(o.out, "Daemon is already running on port " + std::to_string(port_) + " (PID: " + std::to_string(pid) +
                         ").\n");
    o = run_cmd(cmd_ping);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "Daemon is alive.\n");

    add_server({.name = "lab", .host = s.host(), .port = s.port(), .username = s.user(), .password = s.password()});
    json cargs = {{"client_id", "agent-x"}, {"host", nullptr}, {"port", 22}, {"user", nullptr},
                  {"password", ""}, {"identity_file", nullptr}, {"hostkey", nullptr}, {"sudo_password", nullptr},
                  {"save", false}, {"store", false}, {"server_name", "lab"}, {"agent_forwarding", false}};
    o = run_cmd(cmd_connect, cargs);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string endpoint = s.host() + ":" + std::to_string(s.port());
    EXPECT_THAT(o.out, StartsWith("Connected to " + endpoint + " as " + s.user() + " (server: lab). Server key: "));
    // The host key was learned on first use.
    auto fp = lookup_host_key(s.host(), s.port());
    ASSERT_TRUE(fp);
    EXPECT_EQ(o.out.back(), '\n');
    EXPECT_THAT(o.out, HasSubstr(*fp));
    EXPECT_EQ(run_cmd(cmd_trustbook).out, "  " + endpoint + "  " + *fp + "\n");

    o = run_cmd(cmd_status);
    EXPECT_EQ(o.status, 0);
    EXPECT_THAT(o.out, StartsWith("Daemon:     RUNNING\n\n  [lab]\n  Connection: CONNECTED\n  Host:       " + endpoint +
                                  "\n  User:       " + s.user() + "\n  Server key: " + *fp + "\n  Since:      "));
    EXPECT_THAT(o.out, HasSubstr("\n  Uptime:     0m "));

    // Forgetting the key reaches the daemon on its socket: no note, and the
    // session on that key is marked stale.
    o = run_cmd(cmd_forget_host, {{"target", endpoint}});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "Removed host key for " + endpoint + ".\n");
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(lookup_host_key(s.host(), s.port()));
    std::string log = read_all(home_.path() / ".brackenfold" / "daemon.log");
    EXPECT_THAT(log, HasSubstr("invalidate_session host=" + s.host() + " port=" + std::to_string(s.port())));
    EXPECT_THAT(log, HasSubstr("lab"));

    o = run_cmd(cmd_disconnect, {{"client_id", "agent-x"}, {"server_name", "lab"}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Disconnected.\n");
    EXPECT_EQ(run_cmd(cmd_status).out, "Daemon:     RUNNING\nConnection: DISCONNECTED\n");

    o = run_cmd(cmd_done, {{"client_id", "agent-x"}, {"server_name", "lab"}, {"stop_daemon", true}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Session ended. SSH connection closed.\nDaemon (PID " + std::to_string(pid) +
                         ") sent SIGTERM.\nDaemon stopped.\n");
    ASSERT_TRUE(exits_within(pid, std::chrono::seconds(60)));
    o = run_cmd(cmd_ping);
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.out, "No response from daemon (cannot connect).\n");
    EXPECT_EQ(run_cmd(cmd_status).out, "Daemon:     NOT RUNNING\n");
    EXPECT_FALSE(std::filesystem::exists(PID_FILE()));
}

TEST_F(CmdsE2E, RestartAndForceLeaveExactlyOneDaemon) {
    auto o = run_cmd(cmd_start_daemon, start_args(port_));
    ASSERT_EQ(o.status, 0) << o.err;
    pid_t first = started_pid(o);

    o = run_cmd(cmd_restart_daemon, start_args(port_));
    ASSERT_EQ(o.status, 0) << o.err;
    pid_t second = started_pid(o);
    EXPECT_EQ(o.out, "Stopping daemon...\nDaemon (PID " + std::to_string(first) + ") sent SIGTERM.\nStarting daemon...\n"
                     "Daemon started (PID: " + std::to_string(second) + ")\n");
    EXPECT_NE(first, second);
    // The old one had ended before the new one was started: at most its
    // last steps of exiting are left.
    EXPECT_TRUE(exits_within(first, std::chrono::seconds(10)));
    EXPECT_EQ(daemons_on_our_socket(), 1);
    EXPECT_EQ(get_pid(), second);
    EXPECT_EQ(run_cmd(cmd_ping).status, 0);

    json force = start_args(port_);
    force["force"] = true;
    o = run_cmd(cmd_start_daemon, force);
    ASSERT_EQ(o.status, 0) << o.err;
    pid_t third = started_pid(o);
    EXPECT_EQ(o.out, "Stopping existing daemon (--force) ...\nDaemon (PID " + std::to_string(second) +
                         ") sent SIGTERM.\nDaemon started (PID: " + std::to_string(third) + ")\n");
    EXPECT_TRUE(exits_within(second, std::chrono::seconds(10)));
    EXPECT_EQ(daemons_on_our_socket(), 1);

    o = run_cmd(cmd_stop_daemon);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "Daemon (PID " + std::to_string(third) + ") sent SIGTERM.\n");
    ASSERT_TRUE(exits_within(third, std::chrono::seconds(60)));
    EXPECT_EQ(run_cmd(cmd_ping).status, 3);
    EXPECT_EQ(daemons_on_our_socket(), 0);
}

// Where a process's standard error points.
std::string stderr_target(pid_t pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/2", ec).string();
}

TEST_F(CmdsE2E, DetachedDaemonLeavesTheDeletedStartLog) {
    auto o = run_cmd(cmd_start_daemon, start_args(port_));
    ASSERT_EQ(o.status, 0) << o.err;
    pid_t pid = started_pid(o);
    EXPECT_TRUE(std::filesystem::is_empty(tmp())) << "start log left behind";
    // A request that the daemon logs (a refused secret is audited).
    auto sock = connect_to_daemon();
    ASSERT_TRUE(sock);
    send_message(*sock, json{{"type", "status"}, {"auth", "wrong"}, {"client_id", "x"}});
    auto reply = recv_message(*sock);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["code"], "AUTH_REQUIRED");
    sock->close();
    std::string target;
    EXPECT_TRUE(wait_until([&] { return (target = stderr_target(pid)) == "/dev/null"; })) << target;
    EXPECT_EQ(run_cmd(cmd_stop_daemon).status, 0);
    EXPECT_TRUE(exits_within(pid, std::chrono::seconds(60)));
}

TEST_F(CmdsE2E, ForegroundRunsTheDaemonUntilItEnds) {
    json args = start_args(port_);
    args["foreground"] = true;
    std::promise<Outcome> done;
    std::thread t([&] { done.set_value(run_cmd(cmd_start_daemon, args)); });
    auto result = done.get_future();
    // The daemon writes its own PID file once it runs.
    std::optional<std::int64_t> pid;
    struct EndDaemon {
        std::thread& t;
        std::optional<std::int64_t>& pid;
        ~EndDaemon() {
            if (!t.joinable()) return;
            if (pid) ::kill(static_cast<pid_t>(*pid), SIGKILL);
            t.join();
        }
    } end_daemon{t, pid};
    ASSERT_TRUE(wait_until([&] { return (pid = get_pid()).has_value(); })) << "the daemon did not start";
    // (Not through a command: its output capture is taken by the start.)
    auto answers = [] {
        auto sock = connect_to_daemon();
        return sock && ping_daemon(*sock);
    };
    EXPECT_TRUE(wait_until(answers));
    // The command is still waiting for its daemon.
    EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    ::kill(static_cast<pid_t>(*pid), SIGTERM);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    t.join();
    Outcome o = result.get();
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");  // no "Daemon started" line, no PID written by the command
    EXPECT_THAT(o.err, HasSubstr("Daemon ready"));
    EXPECT_TRUE(std::filesystem::is_empty(tmp())) << "a foreground start keeps no start log";
}

// After "ca sign --server" a profile logs in with its certificate: the
// clients connect it by name, so the daemon uses the profile's key and
// certificate (the test server trusts the CA whose key we take over).
TEST_F(CmdsE2E, CertificateProfileConnectsThroughTheClients) {
    auto& s = sshd();
    std::filesystem::create_directories(ca::CA_DIR());
    std::filesystem::copy_file(s.dir() + "/ca", ca::CA_KEY_FILE());
    std::filesystem::copy_file(s.dir() + "/ca.pub", ca::CA_PUB_FILE());
    std::filesystem::permissions(ca::CA_KEY_FILE(), std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write);
    auto o = run_cmd(cmd_start_daemon, start_args(port_));
    ASSERT_EQ(o.status, 0) << o.err;
    pid_t pid = started_pid(o);
    // No password: the certificate is the only way in.
    for (const char* name : {"cert-a", "cert-b"}) {
        add_server({.name = name, .host = s.host(), .port = s.port(), .username = s.user()});
        o = run_cmd(cmd_ca, {{"ca_action", "sign"}, {"principal", s.user()}, {"server_name", name}});
        ASSERT_EQ(o.status, 0) << o.err;
    }
    ASSERT_EQ(get_server("cert-a")->auth_mode, "certificate");

    std::map<std::string, std::optional<std::string>> env = {{"HOME", home_.path().string()},
                                                             {"TMPDIR", tmp().string()}};
    RunResult r = run_process({program_path("runbolt"), "--server", "cert-a", "--client-id", "x", "echo cert-$((6*7))"},
                              env, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("cert-42"));
    EXPECT_THAT(r.out, HasSubstr("(server: cert-a)"));

    json cargs = {{"client_id", "agent-x"}, {"host", nullptr}, {"port", 22}, {"user", nullptr},
                  {"password", ""}, {"identity_file", nullptr}, {"hostkey", nullptr}, {"sudo_password", nullptr},
                  {"save", false}, {"store", false}, {"server_name", "cert-b"}, {"agent_forwarding", false}};
    o = run_cmd(cmd_connect, cargs);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(o.out, StartsWith("Connected to " + s.host() + ":" + std::to_string(s.port()) + " as " + s.user() +
                                  " (server: cert-b). Server key: "));

    EXPECT_EQ(run_cmd(cmd_stop_daemon).status, 0);
    EXPECT_TRUE(exits_within(pid, std::chrono::seconds(60)));
}

// A profile whose passwords are in a keyring that takes longer to answer
// than the daemon keeps a connection open that has sent nothing: connect
// reads the profile before it opens its connection, and gets in with the
// profile's key.
TEST_F(CmdsE2E, ConnectWithAProfileWaitsForASlowKeyringBeforeItCallsTheDaemon) {
    // A keyring that never answers: the lookups end at their bound and the
    // connect goes on with the profile's key.
    FakeKeyring keyring(FakeKeyring::NEVER);
    if (!keyring.ok()) GTEST_SKIP() << "dbus-daemon not available";
    auto& s = sshd();
    auto o = run_cmd(cmd_start_daemon, start_args(port_));
    ASSERT_EQ(o.status, 0) << o.err;
    pid_t pid = started_pid(o);
    add_server({.name = "slow", .host = s.host(), .port = s.port(), .username = s.user(),
                .identity_file = s.get("SSHD_KEY_PLAIN")});
    {
        auto lock = _lock_store();
        json store = _load_all();
        store["slow"]["credentials_in_keyring"] = true;
        _save_all(store);
    }
    std::map<std::string, std::optional<std::string>> env = {
        {"HOME", home_.path().string()}, {"TMPDIR", tmp().string()}, {"DBUS_SESSION_BUS_ADDRESS", keyring.address()}};
    RunResult r = run_process({program_path("fleetdeck"), "connect", "--client-id", "a", "--server", "slow"}, env,
                              std::chrono::seconds(240));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("Connected to " + s.host() + ":" + std::to_string(s.port()) + " as " + s.user() +
                                  " (server: slow)."));
    // The keyring was asked, and the user told that it did not answer.
    EXPECT_GT(keyring.calls(), 0);
    EXPECT_THAT(r.err, HasSubstr("The OS keyring did not give the password of 'slow': no answer within 5 s"));
    EXPECT_EQ(run_cmd(cmd_stop_daemon).status, 0);
    EXPECT_TRUE(exits_within(pid, std::chrono::seconds(60)));
}

// With --daemon-port the clients look on TCP, while the daemon listens on its
// socket: the start reports that its clients cannot reach it (they could
// not, with the same option), and finds it running on the next start.
TEST_F(CmdsE2E, StartChecksReadinessWhereTheClientsConnect) {
    struct ClearOverride {
        ~ClearOverride() { set_cli_override(std::nullopt); }
    } clear;
    set_cli_override(std::make_pair(std::string("127.0.0.1"), port_));
    auto o = run_cmd(cmd_start_daemon, start_args(port_), port_);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    auto pid = get_pid();  // the daemon writes its own
    ASSERT_TRUE(pid);
    started_.push_back(static_cast<pid_t>(*pid));
    EXPECT_EQ(o.err, "Error: Daemon (PID " + std::to_string(*pid) + ") is running on socket " +
                         DEFAULT_SOCKET_PATH().string() + ", but does not answer at 127.0.0.1:" +
                         std::to_string(port_) + ", where this command's clients look for it.\n");
    EXPECT_EQ(run_cmd(cmd_ping).status, 3);  // what the user would see next

    // Never a second daemon beside it.
    o = run_cmd(cmd_start_daemon, start_args(port_), port_);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "Daemon is already running on port " + std::to_string(port_) + " (PID: " + std::to_string(*pid) +
                         ").\n");
    EXPECT_EQ(daemons_on_our_socket(), 1);
    EXPECT_EQ(run_cmd(cmd_stop_daemon).status, 0);
    EXPECT_EQ(daemons_on_our_socket(), 0);
}

// A daemon whose start takes longer than the readiness schedule (a large
// policy folder) is waited for while it runs, and reported as started.
// Here it waits on the profile store's lock, which the test holds until the
// start has said that it keeps waiting.
TEST_F(CmdsE2E, StartWaitsForADaemonThatIsStillStarting) {
    if (!std::filesystem::exists(program_path("fleetdeck"))) GTEST_SKIP() << "fleetdeck program not built";
    std::filesystem::create_directories(home_.path() / ".brackenfold");
    auto held = std::make_unique<FileLock>(SERVERS_FILE().string() + ".lock");
    const auto log = home_.path() / "start.log";
    pid_t start = start_process({program_path("fleetdeck"), "start-daemon", "--port", std::to_string(port_)},
                                {{"HOME", home_.path().string()}, {"TMPDIR", tmp().string()}}, log);
    EXPECT_TRUE(wait_until([&] { return read_all(log).find("Notice: ") != std::string::npos; },
                           std::chrono::seconds(120)))
        << read_all(log);
    held.reset();
    int st = 0;
    ASSERT_EQ(::waitpid(start, &st, 0), start);
    const std::string text = read_all(log);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << text;
    auto pid = get_pid();
    ASSERT_TRUE(pid) << text;
    EXPECT_EQ(text, "Notice: Daemon (PID " + std::to_string(*pid) +
                        ") has not answered yet; waiting up to 60.0 seconds for it to finish starting.\n"
                        "Daemon started (PID: " +
                        std::to_string(*pid) + ")\n");
    EXPECT_EQ(run_cmd(cmd_ping).status, 0);
    EXPECT_EQ(run_cmd(cmd_stop_daemon).status, 0);
}

// A daemon of this folder that lives on without answering (stopped here) is
// not left running beside a new one: the new daemon ends it at its start.
TEST_F(CmdsE2E, StartReplacesAWedgedDaemonInsteadOfRunningBesideIt) {
    auto o = run_cmd(cmd_start_daemon, start_args(port_));
    ASSERT_EQ(o.status, 0) << o.err;
    pid_t first = started_pid(o);
    ASSERT_EQ(::kill(first, SIGSTOP), 0);
    o = run_cmd(cmd_start_daemon, start_args(port_));
    ASSERT_EQ(o.status, 0) << o.err;
    pid_t second = started_pid(o);
    EXPECT_NE(second, first);
    EXPECT_TRUE(exits_within(first, std::chrono::seconds(60)));
    EXPECT_EQ(daemons_on_our_socket(), 1);
    EXPECT_EQ(get_pid(), second);
    EXPECT_EQ(run_cmd(cmd_ping).status, 0);
    EXPECT_EQ(run_cmd(cmd_stop_daemon).status, 0);
}

// The stop ends only this folder's daemon, and only reports success once it
// has gone.
TEST_F(CmdsE2E, StopEndsOnlyThisFoldersDaemonAndWaitsForIt) {
    // Another folder's daemon, its PID written into ours.
    TempDir other_home;
    DaemonProcess other(other_home.path());
    other.start();
    write_pid_atomically(other.pid(), PID_FILE());
    auto o = run_cmd(cmd_stop_daemon);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: Could not stop daemon (PID " + std::to_string(other.pid()) +
                         "): the process is not the daemon of this configuration folder (" + CONFIG_DIR().string() +
                         ")\n");

    // Programs that are merely called "daemon": one that holds this folder's
    // daemon lock (as this folder's daemon does) and will not end, one that
    // merely says it serves our socket.
    const std::string sock = DEFAULT_SOCKET_PATH().string();
    auto fake_daemon = [](std::vector<std::string> args, bool holds_lock) {
        const std::string lock_path = CONFIG_DIR().string();
        pid_t pid = ::fork();
        if (pid == 0) {
            // Ignored from before the exec: a shell's own trap would leave a
            // moment in which SIGTERM still ends it.
            ::signal(SIGTERM, SIG_IGN);
            if (holds_lock) {
                // The folder's lock outlives the exec while its descriptor stays open.
                int fd = ::open(lock_path.c_str(), O_RDONLY | O_DIRECTORY);
                if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(126);
            }
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv("/bin/sh", argv.data());
            ::_exit(127);
        }
        return pid;
    };
    const std::string stubborn = "while :; do sleep 1; done";
    pid_t named = fake_daemon({"daemon", "-c", stubborn}, true);
    pid_t unnamed = fake_daemon({"daemon", "-c", stubborn, "x", "--socket-path", sock}, false);
    struct Reap {
        std::vector<pid_t> pids;
        ~Reap() {
            for (pid_t p : pids) {
                ::kill(p, SIGKILL);
                ::waitpid(p, nullptr, 0);
            }
        }
    } reap{{named, unnamed}};
    for (pid_t p : {named, unnamed})
        ASSERT_TRUE(wait_until([&] { return pid_runs_program(p, "daemon") == ProgramMatch::Yes; }));

    write_pid_atomically(unnamed, PID_FILE());
    o = run_cmd(cmd_stop_daemon);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: Could not stop daemon (PID " + std::to_string(unnamed) +
                         "): the process is not the daemon of this configuration folder (" + CONFIG_DIR().string() +
                         ")\n");

    write_pid_atomically(named, PID_FILE());
    o = run_cmd(cmd_stop_daemon);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Daemon (PID " + std::to_string(named) + ") sent SIGTERM.\n");
    EXPECT_EQ(o.err, "Error: Daemon (PID " + std::to_string(named) + ") did not exit within 10 seconds.\n");
    for (pid_t p : {named, unnamed}) EXPECT_EQ(::waitpid(p, nullptr, WNOHANG), 0);  // both still run
    EXPECT_EQ(other.stop(), 0);  // and so did the other folder's daemon
    // The folder's lock goes with the process that holds it (and with the
    // shell's last sleep, which shares its descriptor).
    ::kill(named, SIGKILL);
    ::waitpid(named, nullptr, 0);
    ASSERT_TRUE(wait_until([] { return !folder_daemon_pid(); }));
    reap.pids = {unnamed};

    // Our own daemon: gone when the stop reports success.
    o = run_cmd(cmd_start_daemon, start_args(port_));
    ASSERT_EQ(o.status, 0) << o.err;
    pid_t ours = started_pid(o);
    o = run_cmd(cmd_stop_daemon);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Daemon (PID " + std::to_string(ours) + ") sent SIGTERM.\n");
    int st = 0;
    EXPECT_EQ(::waitpid(ours, &st, WNOHANG), ours) << "still running after the stop";
}

// Names of the sessions `fleetdeck status` shows as connected.
std::set<std::string> connected_sessions(const std::string& status_out) {
    std::set<std::string> names;
    std::istringstream lines(status_out);
    std::string line, name;
    while (std::getline(lines, line)) {
        if (line.size() > 4 && line.rfind("  [", 0) == 0 && line.back() == ']') name = line.substr(3, line.size() - 4);
        if (line == "  Connection: CONNECTED") names.insert(name);
    }
    return names;
}

// Both quick starts of the agent help, run as written with the real
// programs: only the example host (plus -p for the test port), account and
// password are this test server's. Meanwhile another agent has a session
// of its own, which my-agent's done leaves open.
TEST_F(CmdsE2E, TheQuickStartWorksAsWrittenAndDoneSaysWhatItClosed) {
    for (const char* p : {"fleetdeck", "runbolt"})
        if (!std::filesystem::exists(program_path(p))) GTEST_SKIP() << p << " program not built";
    auto& s = sshd();
    std::map<std::string, std::optional<std::string>> env = {
        {"HOME", home_.path().string()}, {"TMPDIR", tmp().string()}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
    // start-daemon without --port listens where the configuration says.
    make_dirs(CONFIG_DIR());
    write_all(CONFIG_FILE(), "{\"daemon\": {\"tcp_port\": " + std::to_string(port_) + "}}\n");
    auto run = [&](std::vector<std::string> args) {
        args[0] = program_path(args[0]);
        return run_process(args, env, std::chrono::seconds(120));
    };
    struct StopDaemon {
        std::function<void()> stop;
        ~StopDaemon() { stop(); }
    } stop_daemon{[&] { run({"fleetdeck", "stop-daemon"}); }};
    auto connected = [&] { return connected_sessions(run({"fleetdeck", "status"}).out); };

    const std::string help = run({"fleetdeck", "-?"}).out;
    // The steps under a heading, as argument lists; an optional part in
    // brackets is given.
    auto quick_start = [&](const std::string& heading) {
        std::vector<std::vector<std::string>> steps;
        const auto start = help.find(heading + "\n");
        if (start == std::string::npos) {
            ADD_FAILURE() << heading << " missing:\n" << help;
            return steps;
        }
        std::istringstream lines(help.substr(start, help.find("\n\n", start) - start));
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            EXPECT_THAT(line, MatchesRegex("  [0-9]\\. .*"));
            std::vector<std::string> words;
            std::string word;
            bool in_word = false;
            char quote = 0;
            for (char c : line.substr(5)) {
                if (quote) {
                    if (c == quote) quote = 0; else word += c;
                } else if (c == '\'' || c == '"') {
                    quote = c;
                    in_word = true;
                } else if (c == ' ') {
                    if (in_word) words.push_back(word);
                    word.clear();
                    in_word = false;
                } else {
                    word += c;
                    in_word = true;
                }
            }
            if (in_word) words.push_back(word);
            std::vector<std::string> args;
            for (std::string w : words) {
                if (w.size() > 2 && w.front() == '[' && w.back() == ']') w = w.substr(1, w.size() - 2);
                if (w == "192.168.1.50")
                    args.insert(args.end(), {s.host(), "-p", std::to_string(s.port())});
                else
                    args.push_back(w == "deploy" ? s.user() : w == "s3cret" ? s.password() : w);
            }
            steps.push_back(args);
        }
        return steps;
    };
    auto run_step = [&](const std::vector<std::string>& step) {
        std::string shown;
        for (const auto& a : step) shown += a + " ";
        SCOPED_TRACE(shown);
        RunResult r = run(step);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        if (step[0] == "runbolt") {
            EXPECT_THAT(r.out, HasSubstr("Linux"));
        }
        return r;
    };
    const std::string port = std::to_string(s.port());

    // With server profiles, on an installation without a default server.
    auto steps = quick_start("QUICK START (with server profiles):");
    ASSERT_EQ(steps.size(), 5u) << help;
    run_step(steps[0]);
    run_step(steps[1]);
    // Another agent's own session.
    ASSERT_EQ(run({"fleetdeck", "server", "add", "--name", "other", "-H", s.host(), "-p", port, "-u", s.user(), "-P",
                   s.password()})
                  .status,
              0);
    ASSERT_EQ(run({"fleetdeck", "connect", "--client-id", "other-agent", "--server", "other"}).status, 0);
    run_step(steps[2]);
    run_step(steps[3]);
    EXPECT_EQ(run_step(steps[4]).out, "Session ended. SSH connection closed: web1.\n");
    EXPECT_EQ(connected(), (std::set<std::string>{"other"}));

    // The direct connection: filed under its target.
    steps = quick_start("QUICK START (direct connection):");
    ASSERT_EQ(steps.size(), 4u) << help;
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) run_step(steps[i]);
    const std::string direct = s.user() + "@" + s.host() + ":" + port;
    EXPECT_EQ(connected(), (std::set<std::string>{"other", direct}));
    EXPECT_EQ(run_step(steps.back()).out, "Session ended. SSH connection closed: " + direct + ".\n");
    EXPECT_EQ(connected(), (std::set<std::string>{"other"}));

    // Nothing of my-agent's is left open: done says so, and closes nothing.
    RunResult done = run({"fleetdeck", "done", "--client-id", "my-agent"});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, "Session ended. No SSH connection was closed: no --server given and no session opened by "
                        "client 'my-agent' is open.\n");
    EXPECT_EQ(connected(), (std::set<std::string>{"other"}));
    done = run({"fleetdeck", "disconnect", "--client-id", "other-agent"});
    EXPECT_EQ(done.out, "Disconnected: other.\n") << done.err;
    EXPECT_TRUE(connected().empty());
}

// The installed program, as users run it.
TEST_F(CmdsE2E, FleetdeckProgram) {
    if (!std::filesystem::exists(program_path("fleetdeck"))) GTEST_SKIP() << "fleetdeck program not built";
    std::map<std::string, std::optional<std::string>> env = {{"HOME", home_.path().string()},
                                                             {"TMPDIR", tmp().string()}};
    auto fd = [&](std::vector<std::string> args) {
        args.insert(args.begin(), program_path("fleetdeck"));
        return run_process(args, env, std::chrono::seconds(120));
    };
    auto r = fd({"start-daemon", "--port", std::to_string(port_)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, MatchesRegex("Daemon started \\(PID: [0-9]+\\)\n"));
    pid_t pid = std::stoi(r.out.substr(21));
    r = fd({"ping"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Daemon is alive.\n");
    r = fd({"status"});
    EXPECT_EQ(r.out, "Daemon:     RUNNING\nConnection: DISCONNECTED\n");
    r = fd({"stop-daemon"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Daemon (PID " + std::to_string(pid) + ") sent SIGTERM.\n");
    // Not our child: wait for the process to go away.
    EXPECT_TRUE(wait_until([&] { return pid_runs_program(pid, "daemon") != ProgramMatch::Yes; }));
    r = fd({"ping"});
    EXPECT_EQ(r.status, 3);
}

}  // namespace
