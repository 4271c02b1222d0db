// The daemon program end to end: a real process with HOME in a temporary
// folder, reached over its Unix socket.
#include "daemon/startup_state.hpp"

#include "core/net.hpp"
#include "core/protocol.hpp"
#include "startup/procmark.hpp"
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>

namespace bf {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bf::testing::read_all;
using bf::testing::write_all;

// Uses the steady clock, so a change of the system time neither shortens nor stretches the
// timeouts built on it.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Asks the daemon's own _port_in_use for `n` ports in a row. Tests that expect the daemon to move
// on to the next port pass 2, so that this neighbour is free as well.
int free_port(int n = 1) {
    std::mt19937 rng(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    for (int i = 0; i < 200; ++i) {
        int base = 30000 + static_cast<int>(rng() % 25000);
        bool ok = true;
        for (int k = 0; k < n && ok; ++k) ok = !_port_in_use(base + k);
        if (ok) return base;
    }
    throw std::runtime_error("no free port");
}

// One run of the daemon binary.
class DaemonProc {
public:
    // `nofile`: the descriptor limits (soft, hard) the daemon starts with.
    DaemonProc(const fs::path& home, std::vector<std::string> args,
               std::optional<std::pair<rlim_t, rlim_t>> nofile = std::nullopt)
        : home_(home) {
        // Shared by all runs, so a second daemon in the same folder writes to out2.txt and
        // err2.txt and does not truncate the output of the first.
        static int counter = 0;
        out_ = home / ("out" + std::to_string(++counter) + ".txt");
        // Uses the number already raised in the line above, so both files of a run carry the same
        // one.
        err_ = home / ("err" + std::to_string(counter) + ".txt");
        std::vector<std::string> argv{BRK_DAEMON_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        // This is the complete environment: nothing of the test's own session, such as a desktop
        // bus, reaches the daemon.
        std::vector<std::string> env{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
        // The pointers lead into `argv` and `env`, which must not change from here to the exec.
        std::vector<char*> av, ev;
        for (auto& s : argv) av.push_back(s.data());
        av.push_back(nullptr);
        for (auto& s : env) ev.push_back(s.data());
        ev.push_back(nullptr);
        int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Set in the child, so the limit applies to the daemon and leaves the test program's
            // own alone. Exit status 126 tells a refused limit from 127, a failed exec.
            if (nofile) {
                rlimit lim{nofile->first, nofile->second};
                if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(126);
            }
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execve(av[0], av.data(), ev.data());
            ::_exit(127);
        }
        ::close(out);
        ::close(err);
    }
    ~DaemonProc() {
        // Once the status is known the process has been reaped and its PID may belong to another
        // program, so it must not be signalled again.
        if (!status_) {
            ::kill(pid_, SIGKILL);
            wait(120);
        }
    }
    pid_t pid() const { return pid_; }
    // Exit status, or no value when still running after `seconds`.
    std::optional<int> wait(double seconds) {
        auto t0 = Clock::now();
        // A status once collected is kept, because a second waitpid for the same child would fail.
        // Later calls return it at once, and the destructor relies on it too.
        while (!status_) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            // A death by signal is told apart by adding 128, as shells do: SIGKILL, number 9,
            // gives 137.
            if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            else if (since(t0) > seconds) break;
            else std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_;
    }
    std::string out() const { return read_all(out_); }
    std::string err() const { return read_all(err_); }

private:
    fs::path home_, out_, err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

class DaemonProcessTest : public ::testing::Test {
protected:
    // Declared first because the paths below are built from it; each test gets its own folder.
    bf::testing::TempDir home;
    fs::path cfg = home / ".brackenfold";
    fs::path sock = cfg / "daemon.sock";
    fs::path secret = cfg / "ipc_secret";
    fs::path portf = cfg / "daemon.port";
    fs::path pidf = cfg / "daemon.pid";

    // Waits for the first answer to a ping; checks that every file that
    // clients rely on exists by then.
    bool wait_ready(DaemonProc& d, double seconds = 60) {
        // Polls every 20 ms. The files are checked at the moment of the first pong, because a
        // client that finds the socket goes on to read them right away.
        auto t0 = Clock::now();
        while (since(t0) < seconds) {
            if (_ping_daemon_uds(sock.string())) {
                EXPECT_TRUE(fs::exists(secret));
                EXPECT_TRUE(fs::exists(portf));
                EXPECT_TRUE(fs::exists(pidf));
                return true;
            }
            // A daemon that has already ended will not answer any more, so the wait is cut short.
            // With 0 seconds, wait() just looks and leaves a running daemon alone.
            if (d.wait(0)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Opens a new connection for each request. If the daemon closes without a reply the result is
    // null, and the comparisons in the tests then fail instead of crashing.
    json request(const json& req) {
        Socket s = connect_unix(sock.string(), Seconds(3.0));
        s.set_timeout(Seconds(60.0));
        send_message(s, req);
        auto reply = recv_message(s);
        return reply ? *reply : json();
    }
    // Looks at the entries without following links, so a dangling link at one of the paths would
    // count as left behind.
    std::vector<fs::path> daemon_files() const {
        std::vector<fs::path> present;
        for (const auto& f : {sock, secret, portf, pidf})
            if (fs::exists(fs::symlink_status(f))) present.push_back(f);
        return present;
    }
};

// Gives the nine permission bits of the entry itself, not of a link's target. The structure starts
// zeroed, so a missing file gives 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST_F(DaemonProcessTest, StartSecondStartAndOrderedShutdown) {
    const int port = free_port();
    DaemonProc d1(home.path(), {"--port", std::to_string(port), "--log-level", "DEBUG"});
    ASSERT_TRUE(wait_ready(d1)) << d1.err();

    const std::string token = read_all(secret);
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(mode_of(secret), 0600u);
    EXPECT_EQ(mode_of(sock), 0600u);
    EXPECT_EQ(read_all(portf), std::to_string(port));
    // An exact comparison: the PID file holds the bare number, without a line end.
    EXPECT_EQ(read_all(pidf), std::to_string(d1.pid()));

    json status = request({{"type", "status"}, {"auth", token}});
    EXPECT_EQ(status["type"], "status");
    EXPECT_EQ(status["policies"], json::object());
    EXPECT_EQ(request({{"type", "status"}, {"auth", "wrong"}})["code"], "AUTH_REQUIRED");

    // A second start finds it over the socket, with and without a PID file.
    for (bool lose_pid_file : {false, true}) {
        // In the second round the socket is the only trace left of the running daemon.
        if (lose_pid_file) fs::remove(pidf);
        DaemonProc d2(home.path(), {"--port", std::to_string(port)});
        // Finding a running daemon is a success and not an error; the checks that follow show that
        // the late start left secret, port file and first daemon as they were.
        ASSERT_EQ(d2.wait(120), 0) << d2.err();
        EXPECT_NE(d2.err().find("Brackenfold daemon already running (PID "), std::string::npos) << d2.err();
        EXPECT_EQ(read_all(secret), token);
        EXPECT_EQ(read_all(portf), std::to_string(port));
        EXPECT_EQ(request({{"type", "ping"}})["type"], "pong");
        // No status yet means that the first daemon is still running.
        EXPECT_FALSE(d1.wait(0));
    }

    ASSERT_EQ(::kill(d1.pid(), SIGTERM), 0);
    ASSERT_EQ(d1.wait(120), 0);
    EXPECT_TRUE(daemon_files().empty());
    const std::string err = d1.err();
    // Each search begins where the previous line was found, so the lines must appear in this order
    // and not just somewhere in the output.
    std::size_t at = 0;
    for (const char* line : {"Received SIGTERM \u2014 shutting down \u2026", "Stopping IPC server \u2026",
                             "Disconnecting all SSH sessions \u2026", "IPC secret file deleted.", "Daemon exited cleanly."}) {
        auto pos = err.find(line, at);
        ASSERT_NE(pos, std::string::npos) << line << "\n" << err;
        at = pos;
    }
    // Neither limit was given on the command line and the folder has no configuration, so 10 and
    // 1800 are the defaults.
    EXPECT_NE(err.find("Daemon ready on UDS " + sock.string() + ". Max sessions: 10. Inactivity timeout: 1800s."),
              std::string::npos);
}

TEST_F(DaemonProcessTest, FailedListenerStartLeavesNoFilesOfItsOwn) {
    // Someone else serves the socket path (and never answers a ping).
    fs::create_directories(cfg);
    const fs::path other = home / "other.sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, other.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The kernel completes connections up to the backlog without an accept, so a ping can be sent
    // here but gets no answer.
    ASSERT_EQ(::listen(fd, 8), 0);

    DaemonProc d(home.path(), {"--port", std::to_string(free_port()), "--socket-path", other.string(),
                               "--max-sessions", "3", "--inactivity-timeout", "0"});
    EXPECT_EQ(d.wait(120), 1) << d.err();
    EXPECT_NE(d.err().find("Failed to start IPC server: "), std::string::npos) << d.err();
    // The daemon has to take back whatever it had written before the listener failed, while the
    // socket at `other`, which it did not create, stays.
    EXPECT_TRUE(daemon_files().empty());
    EXPECT_TRUE(fs::exists(other));
    ::close(fd);
}

TEST_F(DaemonProcessTest, UnopenableLogFileEndsTheStart) {
    fs::create_directories(cfg / "daemon.log");  // a directory where the log belongs
    DaemonProc d(home.path(), {"--port", std::to_string(free_port())});
    EXPECT_EQ(d.wait(30), 1) << d.err();
    EXPECT_NE(d.err().find("Cannot open log file " + (cfg / "daemon.log").string()), std::string::npos) << d.err();
    // The start must end before the daemon reports itself ready, not carry on without a log.
    EXPECT_EQ(d.err().find("Daemon ready"), std::string::npos) << d.err();
    EXPECT_TRUE(daemon_files().empty());
}

TEST_F(DaemonProcessTest, MandatoryPolicyFailureEndsWithStatusTwo) {
    fs::create_directories(cfg / "policies");
    // One file exists with content that cannot be loaded and the other does not exist; both count,
    // which gives the 2 in the messages below.
    write_all(cfg / "config.json", json{{"mandatory_policies", {"base.policy.enc", "gone.json"}}}.dump());
    write_all(cfg / "policies" / "base.policy.enc", "opaque");
    DaemonProc d(home.path(), {"--port", std::to_string(free_port())});
    // Status 2 keeps this failure apart from the other failed starts in these tests, which end
    // with 1.
    ASSERT_EQ(d.wait(120), 2) << d.err();
    const std::string err = d.err();
    EXPECT_NE(err.find("Mandatory policy enforcement failed \u2014 2 file(s):"), std::string::npos) << err;
    // The reason appears twice on standard error: as the log line above and as this plain message.
    EXPECT_NE(err.find("Error: Mandatory policy enforcement failed \u2014 daemon cannot start.\n"
                       "  2 mandatory policy file(s) could not be loaded.\n"
                       "  Check daemon.log for details.\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(daemon_files().empty());
}

TEST_F(DaemonProcessTest, StalePidOfAnotherProgramAndBusyPort) {
    pid_t other = ::fork();
    if (other == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Until the exec is done the child is still a copy of the test program, and its PID would not
    // yet stand for "sleep".
    ASSERT_TRUE(bf::testing::wait_until([&] { return pid_runs_program(other, "sleep") == ProgramMatch::Yes; }));
    fs::create_directories(cfg);
    // The PID is alive but belongs to another program, so a check for mere existence would wrongly
    // find a daemon.
    write_all(pidf, std::to_string(other));
    const int port = free_port(2);
    int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound but not listening: that is enough to make the port unusable for the daemon.
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    DaemonProc d(home.path(), {"--port", std::to_string(port)});
    ASSERT_TRUE(wait_ready(d)) << d.err();
    // The daemon moves on by one port, and the port file names the port really used, not the one
    // asked for.
    EXPECT_EQ(read_all(portf), std::to_string(port + 1));
    EXPECT_EQ(read_all(pidf), std::to_string(d.pid()));
    // With WNOHANG, 0 means that the child exists and has not ended; a killed one would give its
    // PID.
    EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0);  // the other program still runs
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    ::kill(d.pid(), SIGINT);
    EXPECT_EQ(d.wait(120), 0);
    EXPECT_NE(d.err().find("Received SIGINT"), std::string::npos);
    ::close(held);
}

TEST_F(DaemonProcessTest, AForeignPongOnThePortDoesNotStopTheStart) {
    // Another local user's listener on the default-style port answers every
    // connection with a pong: it is no daemon of this folder.
    const int port = free_port(2);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening starts before the fork, so connections queue from here on and the test need not
    // wait for the child to be ready.
    ASSERT_EQ(::listen(fd, 16), 0);
    pid_t fake = ::fork();
    if (fake == 0) {
        for (;;) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) continue;
            char buf[512];
            (void)::read(c, buf, sizeof buf);
            const char pong[] = "{\"type\": \"pong\"}\n";
            (void)::write(c, pong, sizeof pong - 1);
            ::close(c);
        }
    }
    ::close(fd);
    // A failed ASSERT returns from the test at once, and this destructor still ends the child. It
    // is declared before the daemon and so runs after the daemon's destructor.
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{fake};

    DaemonProc d(home.path(), {"--port", std::to_string(port)});
    ASSERT_TRUE(wait_ready(d)) << d.err();
    EXPECT_EQ(d.err().find("already running"), std::string::npos) << d.err();
    // The pong was not taken as a sign of a daemon of this folder; the port counts as merely busy
    // and the next one is used.
    EXPECT_NE(d.err().find("Default port " + std::to_string(port) + " in use by another program. Using port " +
                           std::to_string(port + 1) + " instead."),
              std::string::npos)
        << d.err();
    EXPECT_EQ(request({{"type", "status"}, {"auth", read_all(secret)}})["type"], "status");
    ::kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.wait(120), 0);
}

// "Max open files  <soft>  <hard>  files" of a process.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
    std::istringstream in(read_all("/proc/" + std::to_string(pid) + "/limits"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Max open files", 0) != 0) continue;
        // The label "Max open files" is 14 characters long; what follows is padded with spaces,
        // which `>>` skips. The values stay text because a limit may read "unlimited".
        std::istringstream fields(line.substr(14));
        std::string soft, hard;
        fields >> soft >> hard;
        return {soft, hard};
    }
    // Two empty strings, which match no expected limit, when the line is missing.
    return {};
}

TEST_F(DaemonProcessTest, RunningOutOfDescriptorsNeverStopsTheListener) {
    DaemonProc d(home.path(), {"--port", std::to_string(free_port())}, std::make_pair(rlim_t{32}, rlim_t{64}));
    ASSERT_TRUE(wait_ready(d)) << d.err();
    // The soft limit was raised to the hard one at start.
    EXPECT_EQ(open_file_limits(d.pid()), std::make_pair(std::string("64"), std::string("64")));

    // More clients than the daemon has descriptors for: each one it has no
    // descriptor for is told so and closed, never left waiting unanswered.
    const std::string auth = read_all(secret);
    // Keeps the answered connections open, so that each one goes on using up a descriptor of the
    // daemon.
    std::vector<Socket> clients;
    int refused = 0;
    // With a hard limit of 64 descriptors, some of them needed by the daemon itself, 80 clients
    // cannot all be served.
    for (int i = 0; i < 80; ++i) {
        Socket s = connect_unix(sock.string(), Seconds(5.0));
        s.set_timeout(Seconds(30.0));
        // The secret goes along with the ping, so that these connections count as proved and are
        // not ended for idling while the loop runs.
        const PingReply reply = ping_daemon_reply(s, Seconds(30.0), auth);
        ASSERT_TRUE(reply.pong || reply.refusal) << "client " << i << " got no answer";
        if (reply.pong) {
            clients.push_back(std::move(s));
            continue;
        }
        ++refused;
        EXPECT_NE(reply.refusal->find("no descriptor left for another connection"), std::string::npos)
            << *reply.refusal;
    }
    EXPECT_GT(refused, 0);
    // The bounds are loose because the number of descriptors the daemon needs for itself is not
    // fixed: some clients must be refused, and more than ten served.
    EXPECT_GT(clients.size(), 10u);
    // Polled, because the log line may be written later than the refusal that the client has
    // already read.
    EXPECT_TRUE(bf::testing::wait_until([&] {
        return d.err().find("client connection(s): the daemon is out of descriptors (Too many open files).") !=
               std::string::npos;
    })) << d.err();
    clients.clear();

    // Once they have gone, the daemon answers again.
    bool answered = false;
    const auto t0 = Clock::now();
    // The daemon has to notice the closed connections before it has descriptors again, so an early
    // ping may still fail and is repeated for up to 30 seconds.
    while (!answered && since(t0) < 30) {
        answered = _ping_daemon_uds(sock.string());
        if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(answered) << d.err();
    EXPECT_EQ(request({{"type", "status"}, {"auth", read_all(secret)}})["type"], "status");
    EXPECT_EQ(d.err().find("Unexpected error in accept loop."), std::string::npos) << d.err();
    EXPECT_FALSE(d.wait(0));
}

TEST_F(DaemonProcessTest, ShutdownRemovesOnlySecretFilesThatAreStillItsOwn) {
    const fs::path tmp = cfg / "ipc_secret.tmp";
    for (bool still_ours : {true, false}) {
        SCOPED_TRACE(still_ours ? "still ours" : "rewritten by another daemon");
        DaemonProc d(home.path(), {"--port", std::to_string(free_port()), "--log-level", "DEBUG"});
        ASSERT_TRUE(wait_ready(d)) << d.err();
        // Put there while the daemon runs, as an interrupted write of the secret might leave it.
        write_all(tmp, "left over");
        // The new text has the same length as a real secret, so the daemon can tell by the content
        // alone that the file is no longer its own.
        if (!still_ours) write_all(secret, std::string(64, 'b'));
        ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
        ASSERT_EQ(d.wait(15), 0);
        EXPECT_EQ(fs::exists(secret), !still_ours);
        // The temporary file shares the fate of the secret: it is removed with it, and left alone
        // when the secret belongs to someone else.
        EXPECT_EQ(fs::exists(tmp), !still_ours);
        const std::string deleted = "DEBUG     brackenfold.wiregate  IPC secret file deleted: " + secret.string();
        EXPECT_EQ(d.err().find(deleted) != std::string::npos, still_ours) << d.err();
        // The shutdown says it deleted the file only when it did.
        EXPECT_EQ(d.err().find("IPC secret file deleted.") != std::string::npos, still_ours) << d.err();
        EXPECT_EQ(d.err().find("IPC secret file not deleted: it no longer holds this daemon's secret.") !=
                      std::string::npos,
                  !still_ours)
            << d.err();
        // In the second round both files are still there and would be in the way of the next
        // start; removing a file that is already gone is no error.
        fs::remove(secret);
        fs::remove(tmp);
    }
    // Removed by someone else: said so, not blamed on another daemon.
    DaemonProc d(home.path(), {"--port", std::to_string(free_port())});
    ASSERT_TRUE(wait_ready(d)) << d.err();
    fs::remove(secret);
    ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
    ASSERT_EQ(d.wait(15), 0);
    EXPECT_NE(d.err().find("IPC secret file was already gone."), std::string::npos) << d.err();
    EXPECT_EQ(d.err().find("no longer holds"), std::string::npos) << d.err();
}

TEST_F(DaemonProcessTest, AgentHelpWritesNothing) {
    DaemonProc d(home.path(), {"-?"});
    ASSERT_EQ(d.wait(120), 0);
    EXPECT_EQ(d.out().rfind("=== Brackenfold daemon v", 0), 0u);
    // Not even the configuration folder is created, so asking for help has no effect on the home
    // folder.
    EXPECT_FALSE(fs::exists(cfg));
}

}  // namespace
}  // namespace bf
