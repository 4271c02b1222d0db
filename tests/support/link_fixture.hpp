#pragma once
// Outages of a link for tests: the test program moves into a network
// namespace of its own (its own loopback, where its servers and daemon
// run), and nftables drops there stand for a link that is down.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace bf::testing {

// Moves the calling thread (call it from main's thread before any other
// starts: threads and processes started later inherit it) into a new
// network namespace with loopback up. Returns why it could not (no root,
// no namespaces, no nft), or the empty text.
std::string enter_own_network();

// The environment of a test program that runs in a network namespace of
// its own: before the first test it enters one (enter_own_network), with
// its test servers' account `user` unless BRK_TEST_SSH_USER names another,
// then runs `then` (its keepalive settings, say). Registered once, with
// ::testing::AddGlobalTestEnvironment.
class OwnNetwork : public ::testing::Environment {
public:
    explicit OwnNetwork(std::string user, std::function<void()> then = {})
        : user_(std::move(user)), then_(std::move(then)) {}
    void SetUp() override;

private:
    std::string user_;
    std::function<void()> then_;
};

// Why the program has no network of its own (its tests skip, saying so);
// empty once OwnNetwork has entered one.
const std::string& no_own_network();

// Kills (SIGKILL, by PID) every process below `server`: the connections a
// dead link left to a server, which would wait for their client's end of
// the connection for many minutes.
void end_server_connections(pid_t server);

class DelayedLink;

// Drops every packet to and from `port` while it lives (until end()):
// the link is down, nothing is refused or reset. Packets are dropped as
// they arrive, never as they leave (a local drop on the way out is an
// error to the sender, not a loss): on loopback, and with `link`, also on
// its client's side.
class Outage {
public:
    explicit Outage(int port, const DelayedLink* link = nullptr);
    ~Outage() { end(); }
    Outage(const Outage&) = delete;
    Outage& operator=(const Outage&) = delete;
    void end();

private:
    std::string client_side_;  // the command prefix that runs nft there
    bool on_ = true;
};

// Slows the link to and from `port` to about `kbytes_per_second` each way
// while it lives: what goes past the rate is dropped, as a slow link's
// queue would, and TCP paces itself by it. Loopback's segments are made
// the size of a real link's, so that the rate is not met by a few huge
// ones.
class Throttle {
public:
    Throttle(int port, int kbytes_per_second);
    ~Throttle();
    Throttle(const Throttle&) = delete;
    Throttle& operator=(const Throttle&) = delete;
};

// A link with a delay between the calling process's network namespace (the
// server's side, SERVER_ADDRESS) and a namespace of its own (the client's
// side): a tap on each side, joined by vde_switch (client side) and
// wirefilter (server side), which delays each direction by `one_way_ms`,
// `jitter_ms` either way. Call from a program in a network namespace of its
// own (enter_own_network). The hub and the filter get socket buffers and the
// taps queues of a router's size, so that the link drops nothing of its own
// under a fast transfer.
class DelayedLink {
public:
    static constexpr const char* SERVER_ADDRESS = "10.66.0.2";
    DelayedLink(int one_way_ms, int jitter_ms);
    ~DelayedLink();
    DelayedLink(const DelayedLink&) = delete;
    DelayedLink& operator=(const DelayedLink&) = delete;
    // Why the link could not be made (vde2 missing, say), or the empty text.
    const std::string& unusable() const { return unusable_; }
    // The network namespace of the client's side.
    const std::string& client_namespace() const { return name_; }

    // While it lives, the calling thread (and what it starts) is on the
    // client's side.
    class ClientSide {
    public:
        explicit ClientSide(const DelayedLink& link);
        ~ClientSide();
        ClientSide(const ClientSide&) = delete;
        ClientSide& operator=(const ClientSide&) = delete;

    private:
        int home_ = -1;
    };

private:
    std::string name_, dir_, unusable_;
};

}  // namespace bf::testing
