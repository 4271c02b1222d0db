/*
 * Checks how a client picks the daemon's endpoint, connects to it and pings it, and which messages
 * and exit status a failure gives. The endpoint comes from an override, the settings, the port
 * file or a default, and the tests set these one against another. The override and the switch for
 * Unix-socket support are process-wide, so guard objects reset them when a test ends. Each test
 * takes a configuration directory of its own, which keeps port files apart. Peers are real
 * loopback listeners served by a thread.
 */
#include "ipc/wirecaller.hpp"

#include "core/exit.hpp"
#include "core/protocol.hpp"
#include "core/fileio.hpp"
#include "support/process_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace bf;
using namespace bf::testing;

namespace {

// A TCP listener on an ephemeral loopback port that runs `serve` for one
// connection.
class OneShotServer {
public:
    explicit OneShotServer(std::function<void(int)> serve) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        // The address was bound with port 0, so the system chose a free port; it has to be read
        // back before a client can be told where to connect.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The socket already listens here, so a client may connect before the thread reaches
        // accept: the connection waits in the backlog. The handler is copied into the thread, but
        // whatever it captured by reference must outlive this object.
        th_ = std::thread([this, serve] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c >= 0) {
                serve(c);
                ::close(c);
            }
        });
    }
    // The shutdown wakes an accept that no client ever answered; without it the join could wait
    // forever. The listener is closed only after the join, so its descriptor number cannot be
    // reused while the thread still holds it. A handler that does not return blocks this
    // destructor.
    ~OneShotServer() {
        ::shutdown(fd_, SHUT_RDWR);
        th_.join();
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_;
    int port_;
    std::thread th_;
};


// Drops the process-wide override at the end of the scope, also when an ASSERT leaves the test
// early. A leftover override would turn later lookups that expect a Unix socket into TCP.
struct ClearOverride {
    ~ClearOverride() { set_cli_override(std::nullopt); }
};

}  // namespace

TEST(Endpoint, ResolutionPrecedence) {
    ScopedConfigDir cfg;
    ClearOverride clear;
    AppConfig c;
    c.daemon.tcp_host = "10.1.2.3";
    c.daemon.tcp_port = 4000;

    // Unix sockets here: the default path, whatever the TCP settings say.
    auto ep = get_connection_target(&c);
    EXPECT_EQ(ep.mode, "uds");
    EXPECT_EQ(ep.path, DEFAULT_SOCKET_PATH().string());
    c.daemon.socket_path = "/tmp/x.sock";
    EXPECT_EQ(get_connection_target(&c).path, "/tmp/x.sock");

    // An override is always TCP, and an argument beats the process-wide one.
    set_cli_override(std::make_pair(std::string("h1"), 1111));
    ep = get_connection_target(&c);
    EXPECT_EQ(ep.mode, "tcp");
    EXPECT_EQ(ep.text(), "h1:1111");
    ep = get_connection_target(&c, std::make_pair(std::string("h2"), 2222));
    EXPECT_EQ(ep.text(), "h2:2222");
    set_cli_override(std::nullopt);
    EXPECT_EQ(get_connection_target(&c).mode, "uds");
}

// The TCP branch, as on a platform without Unix-domain sockets.
struct WithoutUds {
    WithoutUds() { _set_supports_uds_for_tests(false); }
    // The forced answer is taken back with nullopt, not replaced by true, so it lasts no longer
    // than this scope.
    ~WithoutUds() { _set_supports_uds_for_tests(std::nullopt); }
};

// One row of inputs for the TCP choice. An empty tcp_host and a tcp_port of 0 stand for "not
// configured"; a port_file of nullopt means that no file is written at all.
struct TcpBranchCase {
    const char* name;
    std::string tcp_host;
    int tcp_port;
    std::optional<std::string> port_file;
    std::string expected;  // host:port
};

class TcpBranch : public ::testing::TestWithParam<TcpBranchCase> {};

TEST_P(TcpBranch, HostAndPort) {
    const TcpBranchCase& c = GetParam();
    ScopedConfigDir cfg;
    ClearOverride clear;
    WithoutUds tcp;
    make_dirs(cfg.dir());
    if (c.port_file) write_all(_PORT_FILE(), *c.port_file);
    AppConfig conf;
    conf.daemon.tcp_host = c.tcp_host;
    conf.daemon.tcp_port = c.tcp_port;
    // Set so that the test would notice if a configured socket path still won on the TCP branch.
    conf.daemon.socket_path = "/tmp/never-used.sock";
    Endpoint ep = get_connection_target(&conf);
    EXPECT_EQ(ep.mode, "tcp");
    EXPECT_EQ(ep.text(), c.expected);
}

// The order is the configured port, then the port file, then 19222. With 4000 configured, a file
// holding 5555 is ignored; with 0 configured, 5555 is taken. A file holding 0 counts as an answer
// here and gives port 0, while a file holding "abc" counts as none.
INSTANTIATE_TEST_SUITE_P(
    Endpoint, TcpBranch,
    ::testing::Values(
        TcpBranchCase{"configured_host_and_port_beat_the_port_file", "10.1.2.3", 4000, "5555", "10.1.2.3:4000"},
        TcpBranchCase{"no_port_configured_takes_the_port_file", "", 0, "5555\n", "127.0.0.1:5555"},
        TcpBranchCase{"port_file_holding_zero_gives_zero", "h", 0, "0", "h:0"},
        TcpBranchCase{"no_port_file_gives_the_default", "", 0, std::nullopt, "127.0.0.1:19222"},
        TcpBranchCase{"unreadable_number_gives_the_default", "", 0, "abc", "127.0.0.1:19222"},
        TcpBranchCase{"a_port_beyond_32_bits_stays_itself", "", 0, "4294967318", "127.0.0.1:4294967318"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Endpoint, PortOutOfRangeNeverReachesAnotherPort) {
    // 65558 and 4294967318 are 22 modulo 65536: the connection must fail,
    // not land on port 22.
    ScopedConfigDir cfg;
    // In 16 bits, -1 would become 65535, so a negative port must be refused as well.
    for (std::int64_t port : {std::int64_t{65558}, std::int64_t{4294967318}, std::int64_t{-1}}) {
        SCOPED_TRACE(port);
        EXPECT_THROW(connect_tcp("127.0.0.1", port, Seconds(1.0)), std::system_error);
        auto r = try_connect_to_daemon(Seconds(1.0), nullptr, std::make_pair(std::string("127.0.0.1"), port));
        EXPECT_FALSE(r.ok);
    }
}

TEST(Endpoint, PortFileReading) {
    ScopedConfigDir cfg;
    EXPECT_EQ(_read_daemon_port(), 19222);  // no file
    make_dirs(cfg.dir());
    struct Case {
        std::string content;
        std::int64_t port;
    };
    // Blanks around the number and leading zeros are accepted, and the sign is kept: "-7" comes
    // back as -7, not as the default. Text after the digits, as in "12x", spoils the whole value
    // and gives 19222. A single underscore may stand only between digits, and a number too large
    // for 64 bits stops at the largest value.
    const Case cases[] = {{"4242", 4242}, {"4242\n", 4242}, {" 007 ", 7}, {"-7", -7}, {"0", 0},
                          {"", 19222},    {"abc", 19222},   {"12x", 19222}, {"\xff", 19222},
                          // The shared integer grammar, and no 32-bit limit.
                          {"4_242", 4242}, {"\u0664\u0662\u0664\u0662", 4242}, {"4294967318", 4294967318},
                          {"1__0", 19222}, {"_1", 19222},
                          {"99999999999999999999999", std::numeric_limits<std::int64_t>::max()}};
    for (const auto& c : cases) {
        write_all(_PORT_FILE(), c.content);
        EXPECT_EQ(_read_daemon_port(), c.port) << c.content;
    }
}

TEST(Endpoint, BuildOverride) {
    ScopedConfigDir cfg;
    AppConfig c;
    // Without a host and without a port there is no override at all; giving either one makes an
    // override, and the other part is filled in.
    EXPECT_FALSE(build_override(std::nullopt, std::nullopt, &c).has_value());
    EXPECT_EQ(*build_override(std::nullopt, 5000, &c), std::make_pair(std::string("127.0.0.1"), std::int64_t{5000}));
    EXPECT_EQ(*build_override(std::string(""), std::nullopt, &c), std::make_pair(std::string(""), std::int64_t{19222}));
    make_dirs(cfg.dir());
    write_all(_PORT_FILE(), "0");  // a port file holding 0 falls through to the default here
    EXPECT_EQ(build_override(std::string("h"), std::nullopt, &c)->second, 19222);
    write_all(_PORT_FILE(), "5555");
    EXPECT_EQ(build_override(std::string("h"), std::nullopt, &c)->second, 5555);
    c.daemon.tcp_port = 6000;
    c.daemon.tcp_host = "cfg-host";
    // A port of 0 given as an argument is kept, although 6000 is configured and the port file
    // holds 5555.
    EXPECT_EQ(*build_override(std::nullopt, 0, &c), std::make_pair(std::string("cfg-host"), std::int64_t{0}));
    // The configured 6000 now beats the 5555 still in the port file.
    EXPECT_EQ(build_override(std::string("h"), std::nullopt, &c)->second, 6000);
}

TEST(Connect, FailuresBecomeErrResults) {
    ScopedConfigDir cfg;
    // Missing socket file.
    auto r = try_connect_to_daemon(Seconds(1.0));
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Daemon socket not found. Start with: fleetdeck start-daemon");
    EXPECT_FALSE(connect_to_daemon(Seconds(1.0)).has_value());

    // Nothing listening on the TCP port.
    int port = free_port();
    auto ovr = std::make_optional(std::make_pair(std::string("127.0.0.1"), port));
    r = try_connect_to_daemon(Seconds(1.0), nullptr, ovr);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Connection refused at 127.0.0.1:" + std::to_string(port) + ". Is the daemon running?");

    // A name that does not resolve.
    r = try_connect_to_daemon(Seconds(1.0), nullptr, std::make_pair(std::string("no-such-host.invalid"), 1));
    ASSERT_FALSE(r.ok);
    // Finding the prefix at position 0 means "starts with". The rest of the message is left open,
    // since the resolver's wording differs between systems.
    EXPECT_EQ(r.message.rfind("Cannot connect to daemon: ", 0), 0u) << r.message;
}

TEST(Connect, RequireDaemonHintsAndExits3) {
    ScopedConfigDir cfg;
    struct Case {
        Override ovr;
        std::string expected;
    };
    int port = free_port();
    const std::string where = "127.0.0.1:" + std::to_string(port);
    // Both rows end with status 3 and differ only in the hint: a host and port passed as an
    // argument get the advice to verify them, the default socket gets the start command.
    const Case cases[] = {
        {std::nullopt, "Error: Cannot connect to daemon at socket " + DEFAULT_SOCKET_PATH().string() +
                           ".\nStart it first with: fleetdeck start-daemon\n"},
        {std::make_pair(std::string("127.0.0.1"), port),
         "Error: Cannot connect to daemon at " + where +
             ". Verify the daemon is running and the host/port are correct.\n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        int status = run_program([&] {
            require_daemon(Seconds(1.0), nullptr, c.ovr);
            return 0;
        });
        EXPECT_EQ(status, 3);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected);
    }
    // The process-wide override without an argument gets the start hint.
    ClearOverride clear;
    // Set only after the loop, because the first row passes no override and would otherwise be
    // sent to this port instead of the socket.
    set_cli_override(std::make_pair(std::string("127.0.0.1"), port));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_program([] {
                  require_daemon(Seconds(1.0));
                  return 0;
              }),
              3);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Error: Cannot connect to daemon at " + where + ".\nStart it first with: fleetdeck start-daemon\n");
}

TEST(Ping, AnswersDecideLiveness) {
    ScopedConfigDir cfg;
    struct Case {
        std::string reply;  // what the peer writes after reading the ping
        bool alive;
    };
    const Case cases[] = {
        {"{\"type\": \"pong\"}\n", true},
        {"{\"type\": \"error\", \"code\": \"X\"}\n", false},
        {"", false},  // closes without answering
        {"[1, 2]\n", false},
    };
    for (const auto& c : cases) {
        std::atomic<bool> saw_ping{false};
        OneShotServer srv([&](int fd) {
            char buf[256];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            std::string got(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
            // Stored before the reply or the close that lets ping_daemon return, so the check
            // after the ping sees it. The comparison is exact: compact JSON and one line feed.
            saw_ping = got == "{\"type\":\"ping\"}\n";
            // MSG_NOSIGNAL makes a send to a client that has already gone fail with an error; a
            // SIGPIPE would end the whole test process.
            if (!c.reply.empty()) ::send(fd, c.reply.data(), c.reply.size(), MSG_NOSIGNAL);
        });
        // The ping alone: this peer is no folder's daemon, which the
        // connect would refuse.
        Socket s = connect_tcp("127.0.0.1", srv.port(), Seconds(2.0));
        EXPECT_EQ(ping_daemon(s), c.alive) << c.reply;
        EXPECT_TRUE(saw_ping);
    }
}

TEST(Ping, SilentPeerDoesNotHangTheCaller) {
    ScopedConfigDir cfg;
    // Declared before the server, so it outlives the thread that polls it.
    std::atomic<bool> done{false};
    OneShotServer srv([&](int) {
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    Socket s = connect_tcp("127.0.0.1", srv.port(), Seconds(2.0));
    auto t0 = std::chrono::steady_clock::now();
    // An EXPECT, not an ASSERT: leaving early would skip setting the flag below, and the server's
    // destructor would wait forever for its handler.
    EXPECT_FALSE(ping_daemon(s, Seconds(0.3)));
    // The peer stays silent until told: returning at all is the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    // Lets the handler return, so that the join in the server's destructor can finish.
    done = true;
}
