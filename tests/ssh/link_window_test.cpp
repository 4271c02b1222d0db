// Transfer windows sized to the link: how much is kept in flight for a
// round trip, and the channel window that lets the server send that much
// ahead of the reader.
#include "ssh/link_window.hpp"
#include "ssh_test_util.hpp"

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

namespace bf::testing {
namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * 1024;

TEST(LinkWindow, BytesInFlightFillTheRoundTripWithinTheirBounds) {
    struct Case {
        double rtt_ms;
        std::size_t floor;
        std::size_t want;
    } cases[] = {
        {0, 512 * KiB, 512 * KiB},             // not measured: what fills a short link
        {0.05, 512 * KiB, 512 * KiB},          // loopback
        {20, 512 * KiB, 2500 * 1000},          // 1 Gbit/s over 20 ms
        {100, 4 * MiB, 12500 * 1000},          // over 100 ms
        {1000, 512 * KiB, LINK_MAX_IN_FLIGHT}, // the memory bound
        {-3, 512 * KiB, 512 * KiB},            // a clock that went back
        {5, 32 * MiB, 32 * MiB},               // a floor above the bound is kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rtt_ms);
        EXPECT_EQ(link_bytes_in_flight(c.rtt_ms, c.floor), c.want);
    }
}

TEST(LinkWindow, TheSendBufferIsAskedOnlyWhereItHoldsMoreThanTheKernelGrowsTo) {
    constexpr std::size_t autotune = 4 * MiB;  // net.ipv4.tcp_wmem's maximum, as shipped
    struct Case {
        const char* what;
        std::size_t bytes, current, wmem_max, tcp_wmem_max;
        std::size_t ask;
    } cases[] = {
        {"loopback: what the kernel grows to is plenty", 12 * KiB, 16 * KiB, 4 * MiB, autotune, 0},
        {"a LAN's round trip", 1 * MiB, 1 * MiB, 4 * MiB, autotune, 0},
        {"100 ms: as much as the system lets", 12500 * 1000, autotune, 4 * MiB, autotune, 4 * MiB},
        {"20 ms: the link's bytes", 2500 * 1000, 2 * MiB, 4 * MiB, autotune, 2500 * 1000},
        {"a system whose cap is below the grown size: never smaller", 12500 * 1000, autotune, 208 * KiB, autotune, 0},
        {"a cap that gives no more than growing would", 12500 * 1000, 1 * MiB, 2 * MiB, autotune, 0},
        {"already set as large", 12500 * 1000, 8 * MiB, 4 * MiB, autotune, 0},
        {"a larger set buffer is never narrowed", 2500 * 1000, 8 * MiB, 4 * MiB, autotune, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(send_buffer_for(c.bytes, c.current, c.wmem_max, c.tcp_wmem_max), c.ask);
    }
}

// On this machine's own bounds: a socket fitted for a long link ends with a
// buffer no smaller than the kernel would have grown it to, or as it was.
TEST(LinkWindow, AFittedSocketNeverHoldsLessThanItCouldHaveGrownTo) {
    auto proc_max = [](const char* path) {
        std::ifstream in(path);
        std::size_t v = 0, last = 0;
        while (in >> v) last = v;
        return last;
    };
    const std::size_t tcp_wmem_max = proc_max("/proc/sys/net/ipv4/tcp_wmem");
    for (const std::size_t bytes : {std::size_t{64 * KiB}, std::size_t{2500 * 1000}, std::size_t{12500 * 1000}}) {
        SCOPED_TRACE(bytes);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        auto sndbuf = [fd] {
            int v = 0;
            socklen_t len = sizeof v;
            EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &len), 0);
            return static_cast<std::size_t>(v);
        };
        const std::size_t before = sndbuf();
        fit_send_buffer(fd, bytes);
        const std::size_t after = sndbuf();
        if (after != before) {
            EXPECT_GT(after, tcp_wmem_max);
        }
        if (bytes <= tcp_wmem_max / 2) {
            EXPECT_EQ(after, before);  // the kernel's own growth is kept
        }
        ::close(fd);
    }
}

TEST(LinkWindow, TheRoundTripIsTheShortestMeasured) {
    EXPECT_EQ(link_rtt_ms({}), 0.0);
    EXPECT_EQ(link_rtt_ms({31.5, 20.25, 48.0}), 20.25);
}

// A raw libssh session on the test server, logged in with the password.
struct RawSession {
    ssh_session s = ssh_new();
    RawSession() {
        const int port = sshd().port();
        ssh_options_set(s, SSH_OPTIONS_HOST, sshd().host().c_str());
        ssh_options_set(s, SSH_OPTIONS_PORT, &port);
        ssh_options_set(s, SSH_OPTIONS_USER, sshd().user().c_str());
        const char* none = "/dev/null";
        ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, none);
        ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, none);
    }
    ~RawSession() {
        ssh_disconnect(s);
        ssh_free(s);
    }
};

// libssh keeps a channel's window near 1.2 MB: a server sending more waits
// for the reader. Widened, the server sends ahead up to the window while
// nothing is read.
TEST(LinkWindow, AWidenedChannelLetsTheServerSendAheadOfTheReader) {
    RawSession raw;
    ASSERT_EQ(ssh_connect(raw.s), SSH_OK) << ssh_get_error(raw.s);
    ASSERT_EQ(ssh_userauth_password(raw.s, nullptr, sshd().password().c_str()), SSH_AUTH_SUCCESS) << ssh_get_error(raw.s);
    ssh_channel ch = ssh_channel_new(raw.s);
    ASSERT_NE(ch, nullptr);
    ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK) << ssh_get_error(raw.s);
    ASSERT_EQ(ssh_channel_request_exec(ch, "head -c 12000000 /dev/zero"), SSH_OK) << ssh_get_error(raw.s);

    constexpr std::uint32_t window = 8 * MiB;
    std::unique_ptr<char[]> sink(new char[window]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int buffered = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        widen_channel_window(ch, window, sink.get());
        buffered = ssh_channel_poll_timeout(ch, 100, 0);
        ASSERT_GE(buffered, 0) << ssh_get_error(raw.s);
        if (static_cast<std::uint32_t>(buffered) >= window - 64 * KiB) break;
    }
    EXPECT_GE(static_cast<std::uint32_t>(buffered), window - 64 * KiB);
    // Never more than the window, however often it is widened, but for
    // what arrives between the look at what is buffered and the widening
    // (at most what the window in force then still allowed).
    for (int i = 0; i < 20; ++i) widen_channel_window(ch, window, sink.get());
    EXPECT_LE(static_cast<std::uint32_t>(ssh_channel_poll_timeout(ch, 200, 0)), window + 1 * MiB);

    // What was sent ahead arrives whole and in order.
    std::size_t total = 0;
    bool zeros = true;
    std::unique_ptr<char[]> buf(new char[64 * KiB]);
    while (true) {
        const int n = ssh_channel_read_timeout(ch, buf.get(), 64 * KiB, 0, 30000);
        ASSERT_GE(n, 0) << ssh_get_error(raw.s);
        if (n == 0) break;
        for (int i = 0; i < n; ++i) zeros = zeros && buf[i] == 0;
        total += static_cast<std::size_t>(n);
        widen_channel_window(ch, window, sink.get());
    }
    EXPECT_EQ(total, 12000000u);
    EXPECT_TRUE(zeros);
    ssh_channel_close(ch);
    ssh_channel_free(ch);
}

}  // namespace
}  // namespace bf::testing
