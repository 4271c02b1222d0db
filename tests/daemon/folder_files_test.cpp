// The configuration folder's files with the built programs: a daemon at its
// connection cap is running, special files in the folder hold nothing up,
// and a keyring that answers but gives nothing loses no saved password.
#include "core/net.hpp"
#include "core/protocol.hpp"
#include "ipc/wirecaller.hpp"
#include "support/fake_keyring.hpp"
#include "support/process_fixture.hpp"
#include "support/test_support.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

namespace bf {
namespace {

namespace fs = std::filesystem;
using bf::testing::FakeKeyring;
using bf::testing::program_path;
using bf::testing::read_all;
using bf::testing::RunResult;
using bf::testing::run_process;
using bf::testing::TempDir;
using bf::testing::wait_until;
using bf::testing::write_all;
using Env = std::map<std::string, std::optional<std::string>>;

// A run that had to be killed at the end of its time.
constexpr int KILLED = 128 + SIGKILL;

bool alive(std::int64_t pid) {
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
    std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    auto paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

struct Folder {
    TempDir home;
    fs::path cfg = home / ".brackenfold";
    fs::path sock = cfg / "daemon.sock";
    std::optional<std::string> bus;  // a keyring's bus, else none at all

    Folder() { fs::create_directories(cfg); }
    // `launcher`: what the program runs under, if anything.
    RunResult run(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& launcher = {}) const {
        std::vector<std::string> argv = launcher;
        argv.push_back(program_path(program));
        argv.insert(argv.end(), args.begin(), args.end());
        Env env{{"HOME", home.path().string()}, {"DBUS_SESSION_BUS_ADDRESS", bus}, {"XDG_RUNTIME_DIR", std::nullopt}};
        return run_process(argv, env, std::chrono::seconds(120));
    }
    std::int64_t pid() const {
        try {
            return std::stoll(read_all(cfg / "daemon.pid"));
        } catch (const std::exception&) {
            return -1;
        }
    }
    std::int64_t start() const {
        RunResult r = run("fleetdeck", {"start-daemon", "--port", std::to_string(bf::testing::free_port())});
        EXPECT_EQ(r.status, 0) << r.err;
        return pid();
    }
    void stop(std::int64_t daemon) const {
        RunResult r = run("fleetdeck", {"stop-daemon"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(wait_until([&] { return !alive(daemon); }));
    }
};

// A daemon that can serve no more clients, at its cap of connections or
// out of descriptors, tells each further one so and is running, not
// wedged: a start finds it running and leaves it be.
TEST(FolderFiles, ADaemonThatCanServeNoMoreIsRunningNotWedged) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < 1200) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    struct Case {
        const char* what;
        std::vector<std::string> launcher;  // what the start runs under
        const char* refusal;
    } cases[] = {
        {"its cap of connections", {}, "serving its maximum of 512 client connections"},
        {"out of descriptors", {"/usr/bin/prlimit", "--nofile=128:128", "--"},
         "no descriptor left for another connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Folder f;
        RunResult r =
            f.run("fleetdeck", {"start-daemon", "--port", std::to_string(bf::testing::free_port())}, c.launcher);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::int64_t pid = f.pid();
        ASSERT_TRUE(alive(pid));
        const std::string secret = read_all(f.cfg / "ipc_secret");

        // Clients that proved the secret and stay, until one more is refused.
        std::vector<Socket> held;
        std::optional<std::string> refused;
        for (int i = 0; i < 600 && !refused; ++i) {
            Socket s = connect_unix(f.sock.string(), Seconds(5.0));
            s.set_timeout(Seconds(30.0));
            PingReply reply = ping_daemon_reply(s, Seconds(30.0), secret);
            ASSERT_TRUE(reply.pong || reply.refusal) << "client " << i << " got no answer";
            refused = reply.refusal;
            if (reply.pong) held.push_back(std::move(s));
        }
        ASSERT_TRUE(refused) << held.size() << " connections held, none refused";
        EXPECT_NE(refused->find(c.refusal), std::string::npos) << *refused;

        r = f.run("fleetdeck", {"start-daemon"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Daemon is already running (PID: " + std::to_string(pid) + ").\n") << r.err;
        r = f.run("fleetdeck", {"status"});
        EXPECT_EQ(r.out, "Daemon:     RUNNING\n  " + *refused + "\n");
        // The daemon's own check at start, with the socket it serves.
        r = f.run("daemon", {"--port", std::to_string(bf::testing::free_port()), "--socket-path", f.sock.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("already running (PID " + std::to_string(pid) + ")"), std::string::npos) << r.err;

        EXPECT_TRUE(alive(pid));
        EXPECT_EQ(f.pid(), pid);
        held.clear();
        EXPECT_TRUE(
            wait_until([&] { return f.run("fleetdeck", {"status"}).out.rfind("Daemon:     RUNNING", 0) == 0; }));
        f.stop(pid);
    }
}

// Its socket file removed, the daemon still runs but cannot be reached:
// the start says so instead of waiting for the new daemon it launched,
// which ended at once, and the stop still ends it.
TEST(FolderFiles, ARunningDaemonWithoutItsSocketIsNamed) {
    Folder f;
    const std::int64_t pid = f.start();
    ASSERT_TRUE(alive(pid));
    fs::remove(f.sock);
    RunResult r = f.run("fleetdeck", {"start-daemon"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: The running daemon (PID " + std::to_string(pid) + ") does not answer at socket " +
                         f.sock.string() + ". Stop it with stop-daemon, then start it again.\n");
    EXPECT_TRUE(alive(pid));
    f.stop(pid);
}

// Each row puts a FIFO (or a link) at one of the folder's names and runs
// what would have waited on it: every run ends, with a clear error where
// the file is needed.
TEST(FolderFiles, SpecialFilesInTheFolderHoldUpNoProgram) {
    auto fifo = [](const fs::path& p) {
        fs::remove(p);
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    };
    {
        SCOPED_TRACE("daemon.log");
        Folder f;
        fifo(f.cfg / "daemon.log");
        RunResult r = f.run("fleetdeck", {"start-daemon", "--port", std::to_string(bf::testing::free_port())});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Cannot open log file " + (f.cfg / "daemon.log").string() + ": not a regular file"),
                  std::string::npos)
            << r.err;
        fs::remove(f.cfg / "daemon.log");
        write_all(f.home / "elsewhere.log", "");
        fs::create_symlink(f.home / "elsewhere.log", f.cfg / "daemon.log");
        r = f.run("fleetdeck", {"start-daemon", "--port", std::to_string(bf::testing::free_port())});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("daemon.log: is a symbolic link"), std::string::npos) << r.err;
        EXPECT_EQ(read_all(f.home / "elsewhere.log"), "");
    }
    {
        SCOPED_TRACE("daemon.pid");
        Folder f;
        fifo(f.cfg / "daemon.pid");
        RunResult r = f.run("fleetdeck", {"stop-daemon"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: Could not find daemon PID. Is the daemon running?\n");
        const std::int64_t pid = f.start();
        EXPECT_TRUE(alive(pid));
        f.stop(pid);
    }
    {
        SCOPED_TRACE("daemon.port");
        Folder f;
        fifo(f.cfg / "daemon.port");
        const std::int64_t pid = f.start();  // its own port file replaces the FIFO
        ASSERT_TRUE(alive(pid));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(f.cfg / "daemon.port")));
        fifo(f.cfg / "daemon.port");
        RunResult r = f.run("fleetdeck", {"start-daemon", "--port", "1"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: Daemon already running on port unknown; use --force to restart on port 1, or run "
                         "stop-daemon first.\n");
        f.stop(pid);  // its shutdown leaves the FIFO alone
        EXPECT_TRUE(fs::is_fifo(f.cfg / "daemon.port"));
    }
    {
        SCOPED_TRACE("config.json");
        Folder f;
        fifo(f.cfg / "config.json");
        for (const auto& argv : {std::vector<std::string>{"fleetdeck", "status"},
                                 std::vector<std::string>{"runbolt", "--client-id", "t", "true"}}) {
            RunResult r = f.run(argv[0], {argv.begin() + 1, argv.end()});
            EXPECT_NE(r.status, 0) << argv[0];
            EXPECT_NE(r.status, KILLED) << argv[0];
            EXPECT_NE(r.err.find("config.json: not a regular file"), std::string::npos) << argv[0] << ": " << r.err;
        }
    }
    {
        SCOPED_TRACE("servers.json");
        Folder f;
        fifo(f.cfg / "servers.json");
        RunResult r = f.run("fleetdeck", {"server", "list"});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.status, KILLED);
        EXPECT_NE(r.err.find("servers.json cannot be read (not a regular file)"), std::string::npos) << r.err;
    }
}

// The saved connection settings keep their passwords in the keyring, which
// answers its ping but fails every lookup and store.
TEST(FolderFiles, AKeyringThatAnswersButGivesNothingGetsARefusal) {
    FakeKeyring keyring;
    if (!keyring.ok()) GTEST_SKIP() << "dbus-daemon not available";
    Folder f;
    f.bus = keyring.address();
    const std::string saved =
        R"({"connection": {"host": "h", "username": "u", "password": "", "sudo_password": null, )"
        R"("passwords_in_keyring": true}})";
    write_all(f.cfg / "config.json", saved);
    const std::vector<std::vector<std::string>> commands = {
        {"set-sudo-password", "new-sudo"},
        {"save-config", "-H", "h", "-u", "u", "-P", "new-pw"},
        {"save-config", "-H", "h", "-u", "u", "-P", "new-pw", "-s", "new-sudo"},
    };
    for (const auto& args : commands) {
        RunResult r = f.run("fleetdeck", args);
        EXPECT_EQ(r.status, 1) << args[0] << ": " << r.out << r.err;
        EXPECT_NE(r.err.find("Cannot save the passwords now"), std::string::npos) << r.err;
        EXPECT_EQ(read_all(f.cfg / "config.json"), saved) << args.size();
    }
    EXPECT_GT(keyring.calls(), 0);
}

}  // namespace
}  // namespace bf
