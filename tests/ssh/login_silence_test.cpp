// A link that goes silent in each phase of a login: the server's side
// stops reaching the client once the client has sent a given packet. Each
// is a connection that timed out, never a refused login or channel.
#include "ssh_test_util.hpp"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace bf::testing {
namespace {

using ::testing::HasSubstr;

// Where the silence begins: after the client's n-th SSH packet of the clear
// phase (its greeting line not counted; 0: at once), or of the encrypted
// phase after its NEWKEYS.
struct SilentAfter {
    int clear = -1;
    int encrypted = -1;
};

// One connection relayed to the test server, read as the client's packet
// stream (AES-GCM: lengths in clear, a 16-byte tag). From the chosen packet
// on, nothing of the server's reaches the client; the TCP connection stays.
class SilencingRelay {
public:
    explicit SilencingRelay(SilentAfter at) : at_(at) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error(std::string("relay: ") + std::strerror(errno));
        port_ = ntohs(a.sin_port);
        silent_ = at_.clear == 0;
        thread_ = std::thread([this] { run(); });
    }
    ~SilencingRelay() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    bool went_silent() const { return silent_.load(); }

private:
    void run() {
        int client = -1;
        while (!stop_ && client < 0) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (client < 0) return;
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(sshd().port()));
        ::inet_pton(AF_INET, sshd().host().c_str(), &a.sin_addr);
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) pump(client, server);
        ::close(server);
        ::close(client);
    }

    void pump(int client, int server) {
        char buf[65536];
        while (!stop_) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0) continue;
            if (p[0].revents) {
                const ssize_t n = ::read(client, buf, sizeof buf);
                if (n <= 0) return;
                from_client_.append(buf, static_cast<std::size_t>(n));
                count_packets();
                if (::send(server, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
            }
            if (p[1].revents) {
                const ssize_t n = ::read(server, buf, sizeof buf);
                if (n <= 0) return;
                if (!silent_ && ::send(client, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
            }
        }
    }

    // Counts the client's whole packets so far; silent once the chosen one
    // is in (before it goes on, so that no answer to it gets through).
    void count_packets() {
        for (;;) {
            if (!greeted_) {
                const auto eol = from_client_.find('\n');
                if (eol == std::string::npos) return;
                from_client_.erase(0, eol + 1);
                greeted_ = true;
                continue;
            }
            if (from_client_.size() < 5) return;
            const auto* b = reinterpret_cast<const unsigned char*>(from_client_.data());
            const std::size_t len = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
            const std::size_t whole = 4 + len + (encrypted_ ? 16 : 0);
            if (from_client_.size() < whole) return;
            const bool newkeys = !encrypted_ && b[5] == 21;
            ++(encrypted_ ? encrypted_count_ : clear_count_);
            if ((!encrypted_ && clear_count_ == at_.clear) || (encrypted_ && encrypted_count_ == at_.encrypted))
                silent_ = true;
            from_client_.erase(0, whole);
            if (newkeys) encrypted_ = true;
        }
    }

    SilentAfter at_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false};
    std::string from_client_;
    bool greeted_ = false, encrypted_ = false;
    int clear_count_ = 0, encrypted_count_ = 0;
    std::thread thread_;
};

struct SilenceCase {
    const char* name;
    SilentAfter at;
    bool with_key;  // else the password
};

class LoginSilence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(LoginSilence, IsAConnectionThatTimedOut) {
    SilencingRelay relay(GetParam().at);
    SSHSession s;
    s.set_host_key_store(std::make_shared<MemoryHostKeyStore>());
    ConnectParams p = password_params();
    p.port = relay.port();
    p.connect_timeout = std::chrono::seconds(2);
    p.ciphers = "aes128-gcm@openssh.com";
    if (GetParam().with_key) {
        p.password.clear();
        p.identity_file = sshd().get("SSHD_KEY_PLAIN");
    }
    try {
        s.connect(p);
        FAIL() << "connected through a silent link";
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code, "CONN_FAILED") << e.message;
        EXPECT_THAT(e.message, HasSubstr("timed out"));
    }
    EXPECT_TRUE(relay.went_silent()) << "the login ended before the link went silent";
    EXPECT_FALSE(s.is_connected());
}

// The client's packets in order: KEXINIT, the key exchange's own, NEWKEYS;
// then (encrypted) the service request, the login, the first probe's
// channel open and close, the second probe's open.
INSTANTIATE_TEST_SUITE_P(EveryPhase, LoginSilence,
                         ::testing::Values(SilenceCase{"greeting", {.clear = 0}, true},
                                           SilenceCase{"key_exchange", {.clear = 1}, true},
                                           SilenceCase{"key_exchange_reply", {.clear = 2}, true},
                                           SilenceCase{"service_request", {.encrypted = 1}, true},
                                           SilenceCase{"login_by_key", {.encrypted = 2}, true},
                                           SilenceCase{"login_by_password", {.encrypted = 2}, false},
                                           SilenceCase{"first_channel", {.encrypted = 3}, true},
                                           SilenceCase{"second_channel", {.encrypted = 4}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bf::testing
