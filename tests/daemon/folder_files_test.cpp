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

// An older backup of the folder copied back over a running daemon: the
// whole folder (its socket then a dead node), or its files but the socket
// (an older secret). Status, a start and a client each name the case, and
// the restart they advise gets the folder served again.
TEST(FolderFiles, ABackupCopiedBackOverARunningDaemonIsNamed) {
    struct Case {
        const char* what;
        const char* copied;  // from the backup: "." for all of it
        const char* status_first;
    } cases[] = {
        {"the whole folder", ".", "Daemon:     NOT RESPONDING"},
        {"its files but the socket", "ipc_secret", "Daemon:     RUNNING"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Folder f;
        const fs::path backup = f.home / "backup";
        std::int64_t pid = f.start();
        ASSERT_EQ(run_process({"/bin/cp", "-a", f.cfg.string() + "/.", backup.string()}).status, 0);
        ASSERT_TRUE(fs::is_socket(backup / "daemon.sock"));
        f.stop(pid);
        pid = f.start();
        ASSERT_TRUE(alive(pid));
        ASSERT_EQ(run_process({"/bin/cp", "-a", (backup / c.copied).string() + (c.copied[0] == '.' ? "/." : ""),
                               c.copied[0] == '.' ? f.cfg.string() : (f.cfg / c.copied).string()})
                      .status,
                  0);

        const std::string words =
            c.copied[0] == '.'
                ? "The daemon (PID " + std::to_string(pid) + ") holds the folder but does not answer at its socket " +
                      f.sock.string() + " (the file there was removed or replaced): restart it with: fleetdeck "
                                        "restart-daemon"
                : "The daemon (PID " + std::to_string(pid) + ") answers but refuses this folder's secret (" +
                      (f.cfg / "ipc_secret").string() + "): restart it with: fleetdeck restart-daemon";
        RunResult r = f.run("fleetdeck", {"status"});
        EXPECT_EQ(r.out, std::string(c.status_first) + "\n  " + words + "\n");
        r = f.run("fleetdeck", {"start-daemon"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: " + words + "\n");
        r = f.run("runbolt", {"--client-id", "t", "true"});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.copied[0] == '.' ? words : "answers but refuses this folder's secret: restart it"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("version"), std::string::npos) << r.err;
        EXPECT_TRUE(alive(pid));

        r = f.run("fleetdeck", {"restart-daemon"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(wait_until([&] { return !alive(pid); }));
        EXPECT_EQ(f.run("fleetdeck", {"status"}).out.rfind("Daemon:     RUNNING\n", 0), 0u);
        f.stop(f.pid());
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
    EXPECT_EQ(r.err, "Error: The daemon (PID " + std::to_string(pid) +
                         ") holds the folder but does not answer at its socket " + f.sock.string() +
                         " (the file there was removed or replaced): restart it with: fleetdeck restart-daemon\n");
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
        // A listing, and a lookup by name, which never calls the profile
        // missing.
        const std::int64_t pid = f.start();
        for (const auto& argv : {std::vector<std::string>{"fleetdeck", "server", "list"},
                                 std::vector<std::string>{"runbolt", "--client-id", "t", "--server", "x", "true"}}) {
            RunResult r = f.run(argv[0], {argv.begin() + 1, argv.end()});
            EXPECT_NE(r.status, 0) << argv[0];
            EXPECT_NE(r.status, KILLED) << argv[0];
            EXPECT_NE(r.err.find("Profile store " + (f.cfg / "servers.json").string() +
                                 " cannot be read (not a regular file)"),
                      std::string::npos)
                << argv[0] << ": " << r.err;
            EXPECT_EQ(r.err.find("not found"), std::string::npos) << argv[0] << ": " << r.err;
        }
        f.stop(pid);
    }
}

// Whatever became of the files a stop could read, the daemon holding the
// folder's lock is the one it stops.
TEST(FolderFiles, ADamagedFileInTheFolderKeepsNoDaemonFromBeingStopped) {
    auto folder_at = [](const fs::path& p) {
        fs::remove(p);
        fs::create_directory(p);
    };
    struct Case {
        const char* what;
        std::function<void(const fs::path& cfg)> damage;
        const char* warning;  // what the stop says first, if anything
    } cases[] = {
        {"an unreadable config.json", [&](const fs::path& cfg) { folder_at(cfg / "config.json"); },
         "Warning: Cannot read configuration: "},
        {"a folder at daemon.pid", [&](const fs::path& cfg) { folder_at(cfg / "daemon.pid"); }, nullptr},
        {"a daemon.pid of 1 GB",
         [](const fs::path& cfg) {
             fs::resize_file(cfg / "daemon.pid", std::uintmax_t{1} << 30);
         },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Folder f;
        const std::int64_t pid = f.start();
        ASSERT_TRUE(alive(pid));
        c.damage(f.cfg);
        RunResult r = f.run("fleetdeck", {"stop-daemon"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Daemon (PID " + std::to_string(pid) + ") sent SIGTERM.\n");
        if (c.warning)
            EXPECT_EQ(r.err.rfind(c.warning, 0), 0u) << r.err;
        else
            EXPECT_EQ(r.err, "");
        EXPECT_TRUE(wait_until([&] { return !alive(pid); }));
    }
}

// A daemon in a PID namespace of its own (a container's), held still, and a
// start from a sibling namespace, where the PID in the file names another
// process and the lock's holder shows no PID: the file stays the daemon's.
TEST(FolderFiles, AStartBesideAContainerKeepsItsDaemonsPidFile) {
    if (run_process({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/true"}).status != 0)
        GTEST_SKIP() << "no PID namespaces here";
    Folder f;
    const std::vector<std::string> in_namespace{"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child"};
    std::vector<std::string> argv = in_namespace;
    for (const std::string& a : {program_path("daemon"), std::string("--port"),
                                 std::to_string(bf::testing::free_port())})
        argv.push_back(a);
    const pid_t unshare = bf::testing::start_process(argv, {{"HOME", f.home.path().string()}}, f.home / "ns.log");
    ASSERT_TRUE(wait_until([&] { return fs::exists(f.sock) && f.pid() == 1; })) << read_all(f.home / "ns.log");
    // The daemon, process 1 of its namespace, is the child of unshare.
    pid_t daemon = -1;
    ASSERT_TRUE(wait_until([&] {
        std::string kids = read_all("/proc/" + std::to_string(unshare) + "/task/" + std::to_string(unshare) +
                                    "/children");
        daemon = kids.empty() ? -1 : std::stoi(kids);
        return daemon > 0;
    }));
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);

    RunResult r = f.run("fleetdeck", {"start-daemon"}, in_namespace);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: A daemon of another PID namespace (a container, say) holds this folder and does not "
                     "answer at socket " +
                         f.sock.string() + ". Stop it where it runs, then start it again.\n");
    EXPECT_EQ(read_all(f.cfg / "daemon.pid"), "1");

    // unshare itself ignores SIGTERM while its child runs.
    ::kill(daemon, SIGTERM);
    ::kill(daemon, SIGCONT);
    bf::testing::stop_process(unshare);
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
