// Transfer windows sized to the link: how much is kept in flight for a
// round trip, and the channel window that lets the server send that much
// ahead of the reader.
#include "ssh/link_window.hpp"
#include "ssh_test_util.hpp"

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <chrono>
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
