// Start-up state resolution against real sockets and real child processes.
#include "daemon/startup_state.hpp"

#include "core/config.hpp"
#include "startup/procmark.hpp"
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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

using bf::testing::ScopedConfigDir;
using bf::testing::ScopedLogCapture;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int tcp_socket_on(int port, bool listening) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listening && ::listen(fd, 8) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int uds_listener(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A base port with `n` free ports from it on.
int free_port_block(int n) {
    std::mt19937 rng(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 200; ++attempt) {
        int base = 30000 + static_cast<int>(rng() % 25000);
        bool ok = true;
        for (int i = 0; i < n && ok; ++i) ok = !_port_in_use(base + i);
        if (ok) return base;
    }
    throw std::runtime_error("no free port block");
}

// A forked child process, reaped by a thread so that it does not linger as
// a zombie (which would still count as alive).
class Child {
public:
    template <class Body>
    explicit Child(Body body) {
        pid_ = ::fork();
        if (pid_ == 0) {
            body();
            ::_exit(0);
        }
        reaper_ = std::thread([this] {
            int st = 0;
            while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            status_ = st;
            done_ = true;
        });
    }
    // Runs another program; with `blocking`, one that keeps every signal it
    // can pending (see never_signalled).
    static Child exec(std::vector<std::string> argv, bool blocking = false) {
        // Built before the fork: the child only calls execv.
        auto keep = std::make_shared<std::vector<std::string>>(std::move(argv));
        auto a = std::make_shared<std::vector<char*>>();
        for (auto& s : *keep) a->push_back(const_cast<char*>(s.c_str()));
        a->push_back(nullptr);
        return Child([keep, a, blocking] {
            if (blocking) bf::testing::block_all_signals();
            ::execv((*a)[0], a->data());
            ::_exit(127);
        });
    }
    Child(Child&& o) = delete;
    ~Child() {
        if (!done_) ::kill(pid_, SIGKILL);
        reaper_.join();
    }
    pid_t pid() const { return pid_; }
    bool done() const { return done_; }
    int status() const { return status_; }
    bool wait_done(double seconds) const {
        auto t0 = Clock::now();
        while (!done_ && seconds_since(t0) < seconds) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done_;
    }

private:
    pid_t pid_ = -1;
    std::thread reaper_;
    std::atomic<bool> done_{false};
    std::atomic<int> status_{0};
};

enum class Reply { Pong, Split, Array, TwoObjects, Other, Close, Silent, Endless, Daemon };

// The secret a Reply::Daemon responder knows; tests write it into the
// configuration folder when the responder is to be that folder's daemon.
const char* const KNOWN_SECRET = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Reply::Daemon: a pong for a ping, a status reply for a status request
// that carries KNOWN_SECRET, an authentication error for anything else;
// request after request on one connection.
void answer_like_a_daemon(int c) {
    std::string buf;
    char chunk[512];
    for (;;) {
        auto nl = buf.find('\n');
        if (nl == std::string::npos) {
            ssize_t n = ::read(c, chunk, sizeof chunk);
            if (n <= 0) return;
            buf.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        const char* reply = "{\"type\": \"error\", \"code\": \"AUTH_REQUIRED\"}\n";
        if (line.find("\"ping\"") != std::string::npos)
            reply = "{\"type\": \"pong\"}\n";
        else if (line.find("\"status\"") != std::string::npos && line.find(KNOWN_SECRET) != std::string::npos)
            reply = "{\"type\": \"status\", \"sessions\": {}}\n";
        if (::write(c, reply, std::strlen(reply)) < 0) return;
    }
}

// Child body: answers every connection on `fd` as `mode` says (raw system
// calls only: this runs in a forked copy of a threaded process).
void serve(int fd, Reply mode) {
    for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        if (mode == Reply::Daemon) {
            answer_like_a_daemon(c);
            ::close(c);
            continue;
        }
        char buf[256];
        ::read(c, buf, sizeof buf);
        auto say = [&](const char* s) { ::write(c, s, std::strlen(s)); };
        switch (mode) {
            case Reply::Pong: say("{\"type\": \"pong\"}\n"); break;
            case Reply::Split:
                say("{\"type\"");
                ::usleep(200000);
                say(": \"pong\"}\n");
                break;
            case Reply::Array: say("[{\"type\": \"pong\"}]\n"); break;
            case Reply::TwoObjects: say("{\"type\": \"pong\"}{\"type\": \"pong\"}\n"); break;
            case Reply::Other: say("{\"type\": \"error\"}\n"); break;
            case Reply::Close:
            case Reply::Daemon: break;
            case Reply::Silent: ::sleep(600); break;  // far past the probe's deadline
            case Reply::Endless: {
                static char xs[4096];
                std::memset(xs, 'x', sizeof xs);
                for (;;)
                    if (::write(c, xs, sizeof xs) < 0) break;
                break;
            }
        }
        ::close(c);
    }
}

// A child answering on a TCP port.
std::unique_ptr<Child> responder_on(int port, Reply mode) {
    int fd = tcp_socket_on(port, true);
    if (fd < 0) throw std::runtime_error("cannot listen");
    auto child = std::make_unique<Child>([fd, mode] { serve(fd, mode); });
    ::close(fd);
    return child;
}

TEST(StartupProbe, OnlyOnePongObjectCountsAsAnswer) {
    struct Case {
        Reply mode;
        bool answers;
    } cases[] = {
        {Reply::Pong, true},         {Reply::Split, true},   {Reply::Array, false},  {Reply::TwoObjects, false},
        {Reply::Other, false},       {Reply::Close, false},
    };
    for (const auto& c : cases) {
        int port = free_port_block(1);
        auto child = responder_on(port, c.mode);
        EXPECT_EQ(_ping_daemon(port), c.answers) << "mode " << static_cast<int>(c.mode);
    }
    EXPECT_FALSE(_ping_daemon(free_port_block(1)));  // refused
}

TEST(StartupProbe, SilentOrFloodingPeerIsNoAnswerWithinDeadline) {
    for (Reply mode : {Reply::Silent, Reply::Endless}) {
        int port = free_port_block(1);
        auto child = responder_on(port, mode);
        auto t0 = Clock::now();
        EXPECT_FALSE(_ping_daemon(port));
        // Ended by the deadline, with room for a busy machine: the peer
        // itself would go on for minutes.
        EXPECT_LT(seconds_since(t0), PROBE_DEADLINE.count() + 60.0);
    }
}

TEST(StartupProbe, PingsOverUnixSocket) {
    bf::testing::TempDir tmp;
    const std::string path = (tmp / "d.sock").string();
    int fd = uds_listener(path);
    ASSERT_GE(fd, 0);
    Child child([fd] { serve(fd, Reply::Pong); });
    ::close(fd);
    EXPECT_TRUE(_ping_daemon_uds(path));
    EXPECT_FALSE(_ping_daemon_uds((tmp / "none.sock").string()));
}

TEST(StartupFiles, PidFileReading) {
    ScopedConfigDir cfg;
    bf::testing::TempDir tmp;
    struct Case {
        std::string content;
        std::optional<std::int64_t> pid;
    } cases[] = {
        {" 4321 \n", 4321}, {"+7", 7},    {"-5", -5},      {"0", 0},           {"abc", std::nullopt},
        {"", std::nullopt}, {"12x", std::nullopt}, {"\xff\xfe", std::nullopt}, {"1 2", std::nullopt},
    };
    for (const auto& c : cases) {
        bf::testing::write_all(tmp / "pid", c.content);
        EXPECT_EQ(_read_pid_file(tmp / "pid"), c.pid) << "content '" << c.content << "'";
    }
    EXPECT_EQ(_read_pid_file(tmp / "missing"), std::nullopt);
}

TEST(StartupFiles, PortFileHoldsDigitsOnly) {
    ScopedConfigDir cfg;
    _write_port_file(19222);
    EXPECT_EQ(bf::testing::read_all(cfg.dir() / "daemon.port"), "19222");
    _write_port_file(8);  // replaces the longer content
    EXPECT_EQ(bf::testing::read_all(PORT_FILE()), "8");
    _delete_port_file();
    EXPECT_FALSE(std::filesystem::exists(PORT_FILE()));
    _delete_port_file();  // already gone: fine
}

TEST(StartupFiles, FallbackSearchStaysWithinTcpPorts) {
    EXPECT_EQ(_find_free_port(65536, 65546), std::nullopt);
    auto p = _find_free_port(65530, 65546);
    if (p) {
        EXPECT_LE(*p, 65535);
    }
    EXPECT_TRUE(_port_in_use(70000));
}

class ResolveTest : public ::testing::Test {
protected:
    ScopedConfigDir cfg;
    ScopedLogCapture logs;
    std::filesystem::path pid_file = cfg.dir() / "daemon.pid";
    void SetUp() override { std::filesystem::create_directories(cfg.dir()); }
    void write_pid(const std::string& text) { bf::testing::write_all(pid_file, text); }
    bool pid_file_exists() const { return std::filesystem::exists(pid_file); }
};

TEST_F(ResolveTest, NoPidFreePortStartsQuietly) {
    int port = free_port_block(1);
    auto r = _resolve_startup_state(port, pid_file);
    EXPECT_EQ(r.state, "start");
    EXPECT_EQ(r.port, port);
    EXPECT_TRUE(logs->snapshot().empty());
}

TEST_F(ResolveTest, UnusablePidFiles) {
    struct Case {
        std::string content;
        bool deleted;
    } cases[] = {{"garbage", false}, {"", false}, {"0", true}, {"-3", true}};
    for (const auto& c : cases) {
        write_pid(c.content);
        int port = free_port_block(1);
        auto r = _resolve_startup_state(port, pid_file);
        EXPECT_EQ(r.state, "start");
        EXPECT_EQ(r.port, port);
        EXPECT_EQ(pid_file_exists(), !c.deleted) << c.content;
    }
}

TEST_F(ResolveTest, DeadPidIsCleanedUpSilently) {
    pid_t dead;
    {
        Child c([] {});
        ASSERT_TRUE(c.wait_done(60));
        dead = c.pid();
    }
    write_pid(std::to_string(dead));
    int port = free_port_block(1);
    auto r = _resolve_startup_state(port, pid_file);
    EXPECT_EQ(r.state, "start");
    EXPECT_FALSE(pid_file_exists());
    EXPECT_TRUE(logs->snapshot().empty());
}

TEST_F(ResolveTest, LiveAnsweringDaemonIsLeftAlone) {
    int port = free_port_block(1);
    bf::testing::write_all(cfg.dir() / "ipc_secret", KNOWN_SECRET);
    auto daemon = responder_on(port, Reply::Daemon);
    write_pid(std::to_string(daemon->pid()));
    auto r = _resolve_startup_state(port, pid_file);
    EXPECT_EQ(r.state, "already_running");
    EXPECT_EQ(r.port, port);
    EXPECT_TRUE(pid_file_exists());
    EXPECT_FALSE(daemon->done());
    EXPECT_TRUE(logs->contains("Brackenfold daemon already running (PID " + std::to_string(daemon->pid()) + ", port " +
                               std::to_string(port) + "). Start request ignored."));
}

TEST_F(ResolveTest, LiveDaemonAnsweringOnItsSocketIsLeftAlone) {
    // The daemon serves only its Unix socket; the TCP port is free.
    bf::testing::TempDir tmp;
    const std::string path = (tmp / "daemon.sock").string();
    int fd = uds_listener(path);
    ASSERT_GE(fd, 0);
    auto daemon = std::make_unique<Child>([fd] { serve(fd, Reply::Pong); });
    ::close(fd);
    int port = free_port_block(1);

    write_pid(std::to_string(daemon->pid()));
    EXPECT_EQ(_resolve_startup_state(port, pid_file, path).state, "already_running");
    EXPECT_FALSE(daemon->done());

    // Its PID file lost: still found through the socket.
    std::filesystem::remove(pid_file);
    EXPECT_EQ(_resolve_startup_state(port, pid_file, path).state, "already_running");
    EXPECT_TRUE(logs->contains("Brackenfold daemon already running (PID unknown, port " + std::to_string(port) + ")."));
    EXPECT_FALSE(daemon->done());
}

TEST_F(ResolveTest, HungDaemonIsEndedEvenWhenItIgnoresSigterm) {
    int port = free_port_block(1);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    Child hung([w = ready[1]] {
        ::signal(SIGTERM, SIG_IGN);
        (void)::write(w, "x", 1);
        for (;;) ::pause();
    });
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);  // it ignores SIGTERM now
    ::close(ready[0]);
    write_pid(std::to_string(hung.pid()));
    auto t0 = Clock::now();
    auto r = _resolve_startup_state(port, pid_file);
    EXPECT_EQ(r.state, "cleanup_and_start");
    EXPECT_FALSE(pid_file_exists());
    EXPECT_GE(seconds_since(t0), 1.9);  // ten polls before SIGKILL
    ASSERT_TRUE(hung.wait_done(60));
    EXPECT_TRUE(WIFSIGNALED(hung.status()) && WTERMSIG(hung.status()) == SIGKILL);
    auto recs = logs->snapshot();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.front().message, "Stale daemon (PID " + std::to_string(hung.pid()) + ") detected and cleaned up. Restarting.");
}

TEST_F(ResolveTest, HungDaemonEndingOnSigtermIsPolledOnce) {
    int port = free_port_block(1);
    // Answers nothing: a TCP listener that never replies would cost the
    // probe its time-out, so this one just sleeps.
    Child hung([] {
        for (;;) ::pause();
    });
    write_pid(std::to_string(hung.pid()));
    EXPECT_EQ(_resolve_startup_state(port, pid_file).state, "cleanup_and_start");
    ASSERT_TRUE(hung.wait_done(60));
    // Gone with the SIGTERM: the polling saw it end and sent no SIGKILL.
    EXPECT_TRUE(WIFSIGNALED(hung.status()) && WTERMSIG(hung.status()) == SIGTERM);
}

TEST_F(ResolveTest, PidOfAnotherProgramIsNeverSignalled) {
    auto other = Child::exec({"/bin/sleep", "30"}, true);
    ASSERT_TRUE(bf::testing::wait_until([&] { return pid_runs_program(other.pid(), "sleep") == ProgramMatch::Yes; }));
    write_pid(std::to_string(other.pid()));
    int port = free_port_block(1);
    auto r = _resolve_startup_state(port, pid_file);
    EXPECT_EQ(r.state, "start");
    EXPECT_EQ(r.port, port);
    EXPECT_FALSE(pid_file_exists());
    EXPECT_TRUE(bf::testing::never_signalled(other.pid()));
    EXPECT_FALSE(logs->contains("Stale daemon"));
}

TEST_F(ResolveTest, BusyPortAnsweredByDaemonWithoutPid) {
    // Anyone may listen on a TCP port of 127.0.0.1: only a listener that
    // knows this folder's secret is taken for a running daemon; a pong
    // alone is just another program holding the port.
    bf::testing::write_all(cfg.dir() / "ipc_secret", KNOWN_SECRET);
    struct Case {
        const char* what;
        Reply mode;
        bool running;
    } cases[] = {{"daemon with the secret", Reply::Daemon, true}, {"a bare pong", Reply::Pong, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int port = free_port_block(2);
        auto daemon = responder_on(port, c.mode);
        auto r = _resolve_startup_state(port, pid_file);
        EXPECT_EQ(r.state, c.running ? "already_running" : "start");
        EXPECT_EQ(r.port, c.running ? port : port + 1);
        EXPECT_EQ(logs->contains("Brackenfold daemon already running (PID unknown, port " + std::to_string(port) +
                                 "). Start request ignored."),
                  c.running);
    }
}

TEST_F(ResolveTest, WithASocketOnlyTheSocketTellsARunningDaemon) {
    // Where the daemon serves a Unix socket, nothing on the TCP port makes
    // it "already running", not even a listener with the secret.
    bf::testing::TempDir tmp;
    const std::string path = (tmp / "daemon.sock").string();
    bf::testing::write_all(cfg.dir() / "ipc_secret", KNOWN_SECRET);
    for (Reply mode : {Reply::Pong, Reply::Daemon}) {
        int port = free_port_block(2);
        auto foreign = responder_on(port, mode);
        auto r = _resolve_startup_state(port, pid_file, path);
        EXPECT_EQ(r.state, "start");
        EXPECT_EQ(r.port, port + 1);
    }
    EXPECT_FALSE(logs->contains("already running"));
}

TEST_F(ResolveTest, HungDaemonOnOurSocketIsEnded) {
    // Listens on this folder's socket but never answers: this folder's
    // daemon, hung, and ended like any stale daemon.
    bf::testing::TempDir tmp;
    const std::string path = (tmp / "daemon.sock").string();
    // The listener is made by the child itself: the kernel names the
    // process that listens, as it would name a daemon.
    auto hung = std::make_unique<Child>([path] {
        int fd = uds_listener(path);
        if (fd >= 0) serve(fd, Reply::Silent);
    });
    ASSERT_TRUE(bf::testing::wait_until([&] { return std::filesystem::exists(path); }));
    write_pid(std::to_string(hung->pid()));
    EXPECT_EQ(_resolve_startup_state(free_port_block(1), pid_file, path).state, "cleanup_and_start");
    EXPECT_TRUE(hung->wait_done(60));
    EXPECT_FALSE(pid_file_exists());
}

TEST_F(ResolveTest, LivePidThatIsNotThisFoldersDaemonIsNotEnded) {
    // The same program, but neither on this folder's socket nor started for
    // it (another folder's daemon, say): its PID file entry is stale, the
    // process is left alone.
    bf::testing::TempDir tmp;
    Child other([] {
        bf::testing::block_all_signals();
        for (;;) ::pause();
    });
    write_pid(std::to_string(other.pid()));
    auto r = _resolve_startup_state(free_port_block(1), pid_file, (tmp / "daemon.sock").string());
    EXPECT_EQ(r.state, "start");
    EXPECT_FALSE(pid_file_exists());
    EXPECT_TRUE(bf::testing::never_signalled(other.pid()));
    EXPECT_FALSE(logs->contains("Stale daemon"));
}

TEST_F(ResolveTest, BusyPortMovesToFirstFreeFallback) {
    int base = free_port_block(11);
    struct Case {
        int busy_count;  // base .. base+busy_count-1 held
        std::optional<int> expected_offset;
    } cases[] = {{1, 1}, {10, 10}, {11, std::nullopt}};
    for (const auto& c : cases) {
        std::vector<int> held;
        for (int i = 0; i < c.busy_count; ++i) held.push_back(tcp_socket_on(base + i, false));
        write_pid("999999999");  // no such process: removed on the way
        if (c.expected_offset) {
            auto r = _resolve_startup_state(base, pid_file);
            EXPECT_EQ(r.state, "start");
            EXPECT_EQ(r.port, base + *c.expected_offset);
            EXPECT_TRUE(logs->contains("Default port " + std::to_string(base) + " in use by another program. Using port " +
                                       std::to_string(base + *c.expected_offset) + " instead."));
        } else {
            try {
                _resolve_startup_state(base, pid_file);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "Port " + std::to_string(base) + " in use and no free port in range " +
                                                     std::to_string(base + 1) + "-" + std::to_string(base + 10));
            }
        }
        EXPECT_FALSE(pid_file_exists());
        for (int fd : held) ::close(fd);
    }
}

}  // namespace
}  // namespace bf
