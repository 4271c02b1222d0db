// One daemon per configuration folder and secrets only for this user's
// daemon, shown with the built programs (daemon, fleetdeck, runbolt) on
// private HOME folders: racing and failing starts, listeners of another
// user, a closed console, slow clients, passwords on the command line, a
// FIFO for the secret and an unreachable keyring.
#include "cli/argscrub.hpp"
#include "core/net.hpp"
#include "core/protocol.hpp"
#include "support/process_fixture.hpp"
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

namespace bf {
namespace {

namespace fs = std::filesystem;
using bf::testing::program_path;
using bf::testing::read_all;
using bf::testing::RunResult;
using bf::testing::run_process;
using bf::testing::TempDir;
using bf::testing::wait_until;
using bf::testing::write_all;
using Env = std::map<std::string, std::optional<std::string>>;

// A user id nobody on the test machine logs in as.
constexpr uid_t OTHER_UID = 65534;

bool port_free(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The first of `n` free consecutive ports (never 19222).
int free_ports(int n) {
    // Process id and clock are mixed into the seed so that test programs running side by side
    // begin at different bases.
    std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                     static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int i = 0; i < 500; ++i) {
        // The remainder lies in 0..24999, so a base lies in 30000..54999; with n = 11 the highest
        // port tried is 55009, and 19222 is out of reach.
        int base = 30000 + static_cast<int>(rng() % 25000);
        bool ok = true;
        // One taken port drops the whole base: with n = 11 and base + 4 taken, the loop ends after
        // five checks and a new base is drawn.
        for (int k = 0; k < n && ok; ++k) ok = port_free(base + k);
        if (ok) return base;
    }
    throw std::runtime_error("no free ports");
}

// Gives a listening loopback socket that the caller must close, or -1 on failure. Unlike port_free
// it sets SO_REUSEADDR, so connections in TIME_WAIT do not block the bind.
int listen_tcp(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The `||` keeps the order: listen runs only after a successful bind, and a failure of either
    // one closes the socket before -1 is returned.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A process of another user listening on 127.0.0.1 from `port` on, `count`
// ports. With `record`, what the first port receives goes to that file and
// every line is answered as a daemon would answer a ping.
class OtherUsersListener {
public:
    // Returns only when the whole range is listening: the child writes one byte to the pipe after
    // its last listen, and the parent blocks on that byte. A client started after construction
    // therefore finds the ports held.
    OtherUsersListener(int port, int count, const fs::path* record = nullptr) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        // Opened before the fork, with the rights of the test's own user; the child keeps the
        // descriptor after it has changed user. With O_CREAT the file exists, empty, even when
        // nothing is ever received.
        int rec = record ? ::open(record->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            // The socket's owner is who creates it: change user first.
            if (::setgid(OTHER_UID) != 0 || ::setuid(OTHER_UID) != 0) ::_exit(120);
            // The group had to change before the user, because a process that has given up root
            // may no longer set its group.
            std::vector<int> fds;
            for (int k = 0; k < count; ++k) {
                int fd = listen_tcp(port + k);
                if (fd < 0) ::_exit(121);
                fds.push_back(fd);
            }
            char ok = 1;
            (void)::write(ready[1], &ok, 1);
            // Only the first port is served, one connection at a time. The other sockets just stay
            // open to keep their ports occupied until the process is killed.
            for (;;) {
                int c = ::accept(fds[0], nullptr, nullptr);
                if (c < 0) continue;
                char buf[4096];
                ssize_t n;
                while ((n = ::read(c, buf, sizeof buf)) > 0) {
                    if (rec >= 0) (void)::write(rec, buf, static_cast<std::size_t>(n));
                    // One pong goes out per newline, not per read: a line split over two reads
                    // gets one answer, and two lines in one read get two. `sizeof pong - 1` leaves
                    // out the terminating zero.
                    for (ssize_t i = 0; i < n; ++i)
                        if (buf[i] == '\n') {
                            const char pong[] = "{\"type\": \"pong\"}\n";
                            (void)::send(c, pong, sizeof pong - 1, MSG_NOSIGNAL);
                        }
                }
                ::close(c);
            }
        }
        ::close(ready[1]);
        if (rec >= 0) ::close(rec);
        char ok = 0;
        // The parent's copy of the writing end is closed by now, so a child that exits early, with
        // 120 or 121, makes this read return 0 instead of blocking for good.
        ssize_t n = ::read(ready[0], &ok, 1);
        ::close(ready[0]);
        if (n != 1) throw std::runtime_error("the other user's listener did not start");
    }
    // The child loops without end, so it has to be killed; waiting for it afterwards means its
    // ports are released when the destructor returns.
    ~OtherUsersListener() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

// Signal 0 sends nothing and just asks whether the process can be signalled. Values of 0 and below
// are turned away first, because kill would take them as process groups. A zombie still accepts
// the signal, hence the look at its state.
bool alive(std::int64_t pid) {
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
    std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold a ')', so the last one counts. In
    // "12 (a) b) S 1" the state letter 'S' is two places after it.
    auto paren = stat.rfind(')');
    // Text without a state letter counts as alive; apart from a failed kill, only 'Z' means dead.
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

// stoll stops at the first character that is no digit, so "123\n" gives 123. Empty, non-numeric or
// too large text throws and becomes -1, which alive() turns down.
std::int64_t number_in(const std::string& text) {
    try {
        return std::stoll(text);
    } catch (const std::exception&) {
        return -1;
    }
}

// One configuration folder: HOME, its programs and its daemon's files.
struct Folder {
    // Must stay the first member: the paths below are initialised from it in the order of
    // declaration.
    TempDir home;
    fs::path cfg = home / ".brackenfold";
    fs::path pidf = cfg / "daemon.pid";
    fs::path secret = cfg / "ipc_secret";
    fs::path portf = cfg / "daemon.port";
    fs::path sock = cfg / "daemon.sock";

    Env extra;  // more for the programs' environment

    Env env() const {
        // No keyring: the tests must not depend on a desktop session.
        Env e{{"HOME", home.path().string()}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}};
        // Applied last, so a test's own value replaces one of the defaults above.
        for (const auto& [k, v] : extra) e[k] = v;
        return e;
    }
    // Blocks until the program has ended. It only reads the folder's fields, which is why two
    // threads may call it on one Folder at the same time.
    RunResult run(const std::string& program, const std::vector<std::string>& args) const {
        std::vector<std::string> argv{program_path(program)};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, env(), std::chrono::seconds(120));
    }
    std::int64_t pid() const { return fs::exists(pidf) ? number_in(read_all(pidf)) : -1; }
    // A status request made with the folder's secret, over its socket.
    std::string status_type() const {
        // Any exception, such as a missing socket or a lost connection, becomes "", so that
        // callers can poll this until the daemon is up. The secret is read anew on each call and
        // so belongs to the daemon running now.
        try {
            Socket s = connect_unix(sock.string(), Seconds(5.0));
            s.set_timeout(Seconds(60.0));
            send_message(s, json{{"type", "status"}, {"auth", read_all(secret)}});
            auto reply = recv_message(s);
            // A missing "type" gives the default ""; one that is not a string makes the json
            // library throw, which ends in "" as well.
            return reply && reply->is_object() ? reply->value("type", "") : "";
        } catch (const std::exception&) {
            return "";
        }
    }
    // Stops the daemon with stop-daemon and waits until its files are gone.
    void stop() const {
        // stop-daemon reports that it sent SIGTERM, which is not yet the end of the daemon; that
        // is why the files are polled after it.
        RunResult r = run("fleetdeck", {"stop-daemon"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(wait_until([&] { return !fs::exists(pidf) && !fs::exists(secret) && !fs::exists(sock); }));
    }
};

using bf::testing::count_of;

TEST(DaemonGuard, TwoStartsAtOnceLeaveOneDaemonWithItsOwnFiles) {
    const std::string port = std::to_string(free_ports(1));
    // A single race may happen to go well, so it is run four times, each round in a fresh folder
    // but on the same port.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Folder f;
        RunResult a, b;
        // Each thread writes its own result, and both are read only after the joins, so no lock is
        // needed.
        std::thread ta([&] { a = f.run("fleetdeck", {"start-daemon", "--port", port}); });
        std::thread tb([&] { b = f.run("fleetdeck", {"start-daemon", "--port", port}); });
        ta.join();
        tb.join();
        EXPECT_EQ(a.status, 0) << a.err;
        EXPECT_EQ(b.status, 0) << b.err;
        const std::string both = a.out + b.out;
        // The two outputs are searched as one text. The PID searched for below includes its
        // closing parenthesis, so 123 is not found in 1234, and a count of 2 needs both starts to
        // name it.
        EXPECT_LE(count_of(both, "Daemon started"), 1u) << both;
        const std::int64_t pid = f.pid();
        ASSERT_TRUE(alive(pid)) << both;
        // Both name the daemon that runs.
        EXPECT_EQ(count_of(both, "PID: " + std::to_string(pid) + ")"), 2u) << both;
        EXPECT_EQ(f.status_type(), "status");
        // rfind with position 0 matches at the very beginning only, so comparing with 0 is a
        // "starts with" test.
        EXPECT_EQ(f.run("fleetdeck", {"status"}).out.rfind("Daemon:     RUNNING", 0), 0u);
        f.stop();
        // The process can outlive its files for a moment; the next round wants the same port and
        // so waits for its real end.
        EXPECT_TRUE(wait_until([&] { return !alive(pid); }));
    }
}

TEST(DaemonGuard, AStartThatLosesOrFailsLeavesTheRunningDaemonsFiles) {
    Folder f;
    const std::string port = std::to_string(free_ports(1));
    RunResult r = f.run("fleetdeck", {"start-daemon", "--port", port});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::int64_t pid = f.pid();
    // Taken before the two further starts and compared after them, so a file rewritten in between
    // shows up.
    const std::string secret = read_all(f.secret), port_text = read_all(f.portf);

    // A daemon that could not even listen (its socket folder is missing).
    r = f.run("daemon", {"--port", std::to_string(free_ports(1)), "--socket-path",
                         (f.home / "missing" / "x.sock").string()});
    // Status 0 shows that the running daemon was found before the unusable socket path could
    // matter; the PID ties the message to the first daemon.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("already running (PID " + std::to_string(pid) + ")"), std::string::npos) << r.err;
    // start-daemon --force is the way to replace it; a plain one reports it.
    r = f.run("fleetdeck", {"start-daemon"});
    EXPECT_EQ(r.out, "Daemon is already running (PID: " + std::to_string(pid) + ").\n") << r.err;

    // Same PID, secret and port text as before. The status request goes further: it is answered
    // only if the secret on disk is still the one the daemon holds in memory.
    EXPECT_EQ(f.pid(), pid);
    EXPECT_EQ(read_all(f.secret), secret);
    EXPECT_EQ(read_all(f.portf), port_text);
    EXPECT_EQ(f.status_type(), "status");
    f.stop();
}

TEST(DaemonGuard, OnlyThisFoldersDaemonIsStartedOrStopped) {
    Folder a;
    ASSERT_EQ(a.run("fleetdeck", {"start-daemon", "--port", std::to_string(free_ports(1))}).status, 0);
    const std::int64_t pid = a.pid();
    const std::string secret = read_all(a.secret);

    // env.json of another folder points HOME at this one: its start-daemon
    // starts its own daemon and leaves this folder's files alone.
    Folder b;
    fs::create_directories(b.cfg);
    // If the programs took HOME from this file when choosing their folder, the start below would
    // find the first daemon and report it as already running.
    write_all(b.cfg / "env.json", json{{"HOME", a.home.path().string()}}.dump());
    RunResult r = b.run("fleetdeck", {"start-daemon", "--port", std::to_string(free_ports(1))});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Daemon started (PID: ", 0), 0u) << r.out;
    EXPECT_EQ(b.status_type(), "status");
    EXPECT_EQ(a.pid(), pid);
    EXPECT_EQ(read_all(a.secret), secret);

    // A folder with this daemon's PID and socket planted: stop-daemon there
    // does not stop it.
    Folder c;
    fs::create_directories(c.cfg);
    // The planted PID is that of a live daemon and the link leads to a socket that answers, so
    // neither a process check nor a ping could tell that it belongs to another folder.
    write_all(c.pidf, std::to_string(pid));
    fs::create_symlink(a.sock, c.sock);
    r = c.run("fleetdeck", {"stop-daemon"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not the daemon of this configuration folder"), std::string::npos) << r.err;
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(a.status_type(), "status");
    a.stop();
    b.stop();
}

TEST(DaemonGuard, ADaemonOfAnEarlierVersionWithoutTheLockIsStoppedOnlyInItsFolder) {
    // A program called "daemon" started for folder `mine` (HOME), holding no
    // folder lock, as a daemon of an earlier version would.
    Folder mine, other;
    for (Folder* f : {&mine, &other}) fs::create_directories(f->cfg);
    // Built before the fork and kept alive to the end of the test, because the child's environment
    // points into it.
    const std::string home = "HOME=" + mine.home.path().string();
    pid_t pid = ::fork();
    if (pid == 0) {
        // HOME is the whole environment of the child, so it alone links the process to `mine`.
        char* envp[] = {const_cast<char*>(home.c_str()), nullptr};
        ::execle("/bin/sh", "daemon", "-c", "while :; do sleep 1; done", static_cast<char*>(nullptr), envp);
        ::_exit(127);
    }
    // Until the exec is done, cmdline still shows the test program. Its first string is argv[0],
    // here "daemon", although /bin/sh is what runs.
    ASSERT_TRUE(wait_until([&] { return read_all("/proc/" + std::to_string(pid) + "/cmdline").rfind("daemon", 0) == 0; }));
    // Both folders name the same process, so the different outcomes below can come only from the
    // folder itself.
    for (Folder* f : {&other, &mine}) write_all(f->pidf, std::to_string(pid));
    // The refusal has to be tried first: once `mine` has stopped the program, there is nothing
    // left to refuse.
    RunResult r = other.run("fleetdeck", {"stop-daemon"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not the daemon of this configuration folder"), std::string::npos) << r.err;
    r = mine.run("fleetdeck", {"stop-daemon"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Daemon (PID " + std::to_string(pid) + ") sent SIGTERM.\n");
    int st = 0;
    EXPECT_EQ(::waitpid(pid, &st, 0), pid);
    // Ended by SIGTERM itself, so the PID really got the signal the output speaks of, and no
    // stronger one.
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
}

TEST(DaemonGuard, AListenerOfAnotherUserGetsNoSecretAndNoPassword) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    Folder f;
    fs::create_directories(f.cfg);
    const std::string secret(64, 'c');
    // With a secret in place the clients have something to give away; without it they might stop
    // before they look at the listener.
    write_all(f.secret, secret);
    ::chmod(f.secret.c_str(), 0600);
    const fs::path record = f.home / "received";
    const int port = free_ports(1);
    // It answers like a daemon, so the reply cannot give it away; what differs is the user who
    // owns the socket.
    OtherUsersListener other(port, 1, &record);
    const std::string p = std::to_string(port);

    struct Case {
        const char* program;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"runbolt", {"--daemon-port", p, "--client-id", "t", "-P", "sudo-pw-1", "true"}},
        {"fleetdeck",
         {"--daemon-port", p, "connect", "--client-id", "t", "-H", "h", "-u", "u", "-P", "login-pw-2", "-s",
          "sudo-pw-3"}},
        {"fleetdeck", {"--daemon-host", "127.0.0.1", "--daemon-port", p, "status"}},
    };
    for (const auto& c : cases) {
        // Reads the arguments at 2 and 3, so a new case needs at least four of them.
        SCOPED_TRACE(std::string(c.program) + " " + c.args[2] + " " + c.args[3]);
        RunResult r = f.run(c.program, c.args);
        EXPECT_NE(r.err.find("The listener at 127.0.0.1:" + p + " belongs to another user (uid " +
                             std::to_string(OTHER_UID) + ")"),
                  std::string::npos)
            << r.err;
        // The exit status is checked for runbolt alone, where 3 stands for a command that could
        // not be handed to the daemon.
        if (std::string(c.program) == "runbolt") {
            EXPECT_EQ(r.status, 3);
        }
    }
    // Refused before the first byte: not even a ping went out.
    EXPECT_EQ(read_all(record), "");
}

TEST(DaemonGuard, AUnixSocketDaemonStartsWhileAnotherUserHoldsTheTcpPorts) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    Folder f;
    // One busy port would just move the daemon to the next one, so the given port and the ten
    // after it are all held.
    const int port = free_ports(11);
    OtherUsersListener other(port, 11);
    RunResult r = f.run("fleetdeck", {"start-daemon", "--port", std::to_string(port)});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The daemon still starts, because its socket in the folder needs no TCP port; status_type
    // then reaches it over that socket.
    EXPECT_EQ(r.out.rfind("Daemon started (PID: ", 0), 0u) << r.out << r.err;
    EXPECT_EQ(f.status_type(), "status");
    f.stop();
}

// The daemon program itself, started by fork/exec with its standard error
// on a pipe whose reading end is already closed.
pid_t daemon_with_closed_stderr(const Folder& f) {
    // Once the parent has closed its copy and exec has closed the child's, the pipe has no reader,
    // so a write to standard error gives EPIPE, or SIGPIPE where that signal is not ignored.
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return -1;
    std::vector<std::string> argv{program_path("daemon"), "--port", std::to_string(free_ports(1)), "--log-level",
                                  "DEBUG"};
    std::vector<std::string> env{"HOME=" + f.home.path().string(), "PATH=/usr/bin:/bin"};
    // The pointers lead into the strings of `argv` and `env`, so both vectors must be complete
    // before they are taken. They are built before the fork to leave the child nothing but system
    // calls.
    std::vector<char*> av, ev;
    for (auto& s : argv) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : env) ev.push_back(s.data());
    ev.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        // The copies made by dup2 do not inherit O_CLOEXEC: descriptor 2 survives the exec while
        // both original pipe ends close.
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(p[1], 2);
        ::execve(av[0], av.data(), ev.data());
        ::_exit(127);
    }
    ::close(p[0]);
    ::close(p[1]);
    return pid;
}

TEST(DaemonGuard, AClosedConsoleNeverEndsTheDaemonAndAHangUpShutsItDown) {
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig == SIGHUP ? "SIGHUP" : "SIGTERM");
        Folder f;
        pid_t pid = daemon_with_closed_stderr(f);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_until([&] { return f.status_type() == "status"; }));
        // Every request logs lines on the closed console.
        for (int i = 0; i < 20; ++i) ASSERT_EQ(f.status_type(), "status") << i;
        ASSERT_EQ(::kill(pid, sig), 0);
        int st = 0;
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        // A daemon killed by SIGPIPE, SIGTERM or SIGHUP would fail WIFEXITED; status 0 means that
        // it ended through its own shutdown.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        EXPECT_FALSE(fs::exists(f.pidf));
        EXPECT_FALSE(fs::exists(f.secret));
        EXPECT_FALSE(fs::exists(f.sock));
        // The console is gone, so the log file is the place where the last line can be seen.
        EXPECT_NE(read_all(f.cfg / "daemon.log").find("Daemon exited cleanly."), std::string::npos);
    }
}

TEST(DaemonGuard, AClientThatProvedTheSecretMayTakeItsTimeBeforeItsFirstRequest) {
    Folder f;
    // Half a second idle for a connection that proved nothing, instead of 5 s.
    f.extra = {{"BRACKENFOLD_PREAUTH_LIMITS", "30,0.5"}};
    ASSERT_EQ(f.run("fleetdeck", {"start-daemon", "--port", std::to_string(free_ports(1))}).status, 0);
    const std::string secret = read_all(f.secret);
    Socket proved = connect_unix(f.sock.string(), Seconds(5.0)), unproved = connect_unix(f.sock.string(), Seconds(5.0));
    for (Socket* s : {&proved, &unproved}) s->set_timeout(Seconds(60.0));
    // One after the other, so that the proved connection is idle longer.
    send_message(proved, json{{"type", "ping"}, {"auth", secret}});
    // Without a reply, value_or gives a null json whose "type" is null, so the comparison fails
    // instead of reading an empty optional.
    EXPECT_EQ(recv_message(proved).value_or(json())["type"], "pong");
    send_message(unproved, json{{"type", "ping"}});
    EXPECT_EQ(recv_message(unproved).value_or(json())["type"], "pong");
    // The daemon ends the connection that proved nothing once it has idled
    // past the limit; the other has idled longer by then.
    bool closed = false;
    // An end of the stream and a socket error both count as closed. A SocketTimeout, after the 60
    // seconds set above, leaves `closed` false and fails the test.
    try {
        closed = !recv_message(unproved).has_value();
    } catch (const SocketTimeout&) {
    } catch (const SocketError&) {
        closed = true;
    }
    EXPECT_TRUE(closed) << "a connection that proved nothing was kept";
    send_message(proved, json{{"type", "status"}, {"auth", secret}});
    EXPECT_EQ(recv_message(proved).value_or(json())["type"], "status");
    f.stop();
}

// A Unix socket in the folder that accepts and never answers: the client
// waits there with its command line parsed.
struct SilentSocket {
    int fd = -1;
    // Raised by the accepting thread while the test polls it, hence atomic.
    std::atomic<int> accepted{0};
    std::vector<int> conns;
    std::thread th;
    explicit SilentSocket(const fs::path& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The structure starts zeroed and the copy leaves out the last byte, so the path is
        // terminated even when it fills the field.
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0)
            throw std::runtime_error("silent socket");
        // Started last, when the socket is already listening, so a client that connects right
        // after construction is not refused.
        th = std::thread([this] {
            for (;;) {
                int c = ::accept(fd, nullptr, nullptr);
                // This is how the thread ends: the shutdown in the destructor makes the blocked
                // accept fail.
                if (c < 0) return;
                conns.push_back(c);
                ++accepted;
            }
        });
    }
    ~SilentSocket() {
        ::shutdown(fd, SHUT_RDWR);
        // The join comes before the loop over `conns`, because the thread may add to that vector
        // until it has ended.
        th.join();
        ::close(fd);
        for (int c : conns) ::close(c);
    }
};

TEST(DaemonGuard, PasswordsOnTheCommandLineAreNotLeftInCmdline) {
    Folder f;
    fs::create_directories(f.cfg);
    // Clients read the secret before they connect; without this file they would not get as far as
    // the silent socket.
    write_all(f.secret, std::string(64, 'd'));
    struct Case {
        const char* program;
        std::vector<std::string> args;
        std::vector<std::string> kept;  // still readable, to show the rest stays
    };
    // The passwords all begin with "pw-", so one search covers every spelling, whether the value
    // stands alone, after '=' or directly behind the letter.
    const Case cases[] = {
        {"runbolt", {"--client-id", "t", "-P", "pw-one", "uptime"}, {"--client-id", "uptime"}},
        {"runbolt", {"--client-id", "t", "--sudo-password=pw-two", "uptime"}, {"--sudo-password="}},
        {"fleetdeck",
         {"connect", "--client-id", "t", "-H", "h", "-u", "u", "--password", "pw-three", "-spw-four"},
         {"connect", "-H"}},
        // Spellings the parser takes that no option list foresees: grouped
        // short options, the value attached after a flag.
        {"runbolt", {"--client-id", "t", "-fP", "pw-five", "uptime"}, {"-fP", "uptime"}},
        {"runbolt", {"--client-id", "t", "-fPpw-six", "uptime"}, {"-fP", "uptime"}},
        {"runbolt", {"--client-id", "t", "-sP", "pw-seven", "uptime"}, {"-sP", "uptime"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.args[2] + " " + c.args[3]);
        SilentSocket daemon(f.sock);
        std::vector<std::string> argv{program_path(c.program)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        pid_t pid = bf::testing::start_process(argv, f.env(), f.home / "client.log");
        ASSERT_TRUE(wait_until([&] { return daemon.accepted > 0; })) << read_all(f.home / "client.log");
        // Read while the client still waits for an answer, since /proc loses the command line when
        // the process ends.
        const std::string cmdline = read_all("/proc/" + std::to_string(pid) + "/cmdline");
        bf::testing::stop_process(pid);
        EXPECT_EQ(cmdline.find("pw-"), std::string::npos) << cmdline;
        for (const auto& k : c.kept) EXPECT_NE(cmdline.find(k), std::string::npos) << cmdline;
        // Closing a Unix socket leaves its path behind, and the next case could not bind there.
        fs::remove(f.sock);
    }
}

TEST(DaemonGuard, ArgumentScrubWipesOnlyPasswordValues) {
    struct Case {
        std::vector<std::string> in, out;
    };
    const std::vector<std::string> opts = {"-P", "--password", "-s", "--sudo-password"};
    // A separate value becomes empty and an attached one is cut behind its option, as "-Pa"
    // becomes "-P". The abbreviation "--pass" counts too, arguments after "--" stay, a last "-P"
    // has nothing to wipe, and of "g" and "h" only the one next to the command word goes.
    const Case cases[] = {
        {{"p", "-P", "a", "x"}, {"p", "-P", "", "x"}},
        {{"p", "-Pa", "--password=b", "--pass", "c", "-sd"}, {"p", "-P", "--password=", "--pass", "", "-s"}},
        {{"p", "--sudo-password", "e", "--", "-P", "f"}, {"p", "--sudo-password", "", "--", "-P", "f"}},
        {{"p", "set-sudo-password", "g", "h"}, {"p", "set-sudo-password", "", "h"}},
        {{"p", "-P"}, {"p", "-P"}},
    };
    for (const auto& c : cases) {
        // The scrub writes into the strings themselves, so it works on a copy and leaves `in`
        // intact for the failure message.
        std::vector<std::string> store = c.in;
        std::vector<char*> argv;
        for (auto& s : store) argv.push_back(s.data());
        cli::scrub_secret_args(static_cast<int>(argv.size()), argv.data(), opts, {"set-sudo-password"});
        std::vector<std::string> got;
        // Read back through the pointer, up to the first zero byte: the strings in `store` keep
        // their old length, so a wiped "-Pa" would still hold three characters there.
        for (char* a : argv) got.emplace_back(a);
        EXPECT_EQ(got, c.out) << c.in[1];
    }
}

TEST(DaemonGuard, AFifoAtTheSecretPathHoldsUpNoClient) {
    Folder f;
    fs::create_directories(f.cfg);
    // A plain open for reading would block here, since no process ever opens the writing end.
    ASSERT_EQ(::mkfifo(f.secret.c_str(), 0600), 0);
    RunResult r = f.run("fleetdeck", {"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Daemon:     NOT RUNNING\n");
    r = f.run("runbolt", {"--client-id", "t", "true"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("Cannot read IPC authentication secret"), std::string::npos) << r.err;
}

TEST(DaemonGuard, ASettingChangedWhileTheKeyringIsUnreachableKeepsThePasswords) {
    Folder f;
    fs::create_directories(f.cfg);
    // The flag says that the passwords are in the keyring, while the file holds an empty one and a
    // null. Folder::env takes away the session bus, so the keyring cannot be asked.
    const std::string saved =
        R"({"connection": {"host": "h", "username": "u", "password": "", "sudo_password": null, )"
        R"("passwords_in_keyring": true}})";
    write_all(f.cfg / "config.json", saved);
    RunResult r = f.run("fleetdeck", {"set-sudo-password", "new-sudo"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("credential store, which is not reachable"), std::string::npos) << r.err;
    // Compared as text: a rewritten file that lost the flag would also lose the hint where the
    // saved passwords are.
    EXPECT_EQ(read_all(f.cfg / "config.json"), saved);
}

}  // namespace
}  // namespace bf
