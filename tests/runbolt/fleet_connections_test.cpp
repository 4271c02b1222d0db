// A fleet against a daemon that serves few connections at once: the workers
// wait for a place instead of failing, and a worker that never gets one
// reports the daemon's own refusal.
#include "core/config.hpp"
#include "core/protocol.hpp"
#include "ipc/wirecaller.hpp"
#include "ipc/wirelistener.hpp"
#include "runbolt/runbolt.hpp"
#include "servers/servers.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

using namespace bf;
using namespace bf::testing;

namespace {

// A listener on the configuration directory's socket whose connections
// answer ping, connect and exec at once.
class SmallDaemon {
public:
    explicit SmallDaemon(int max_connections)
        : server_(
              [this](Socket& sock, const PeerAddress&) {
                  int now = ++open_;
                  for (int seen = most_; now > seen && !most_.compare_exchange_weak(seen, now);) {
                  }
                  while (auto req = recv_message(sock)) {
                      const std::string type = (*req)["type"];
                      if (type == "ping")
                          send_message(sock, json{{"type", "pong"}});
                      else if (type == "connect")
                          send_message(sock, json{{"type", "connected"}, {"server", (*req)["server"]}});
                      else
                          send_message(sock, json{{"type", "result"}, {"stdout", "ok\n"}, {"exit_code", 0}});
                  }
                  --open_;
              },
              (CONFIG_DIR() / "daemon.sock").string()) {
        server_.set_max_connections(max_connections);
        server_.start();
    }
    ~SmallDaemon() { server_.stop(); }
    int most_at_once() const { return most_.load(); }

private:
    std::atomic<int> open_{0}, most_{0};
    IPCServer server_;
};

class FleetConnections : public ::testing::Test {
protected:
    void SetUp() override {
        set_config_dir_for_tests(home.path() / ".brackenfold");
        std::filesystem::create_directories(CONFIG_DIR());
    }
    std::vector<std::string> profiles(int n) {
        json store = json::object();
        std::vector<std::string> names;
        for (int i = 0; i < n; ++i) {
            names.push_back("s" + std::to_string(i));
            store[names.back()] = json{{"host", "h"}, {"username", "u"}};
        }
        _save_all(store);
        return names;
    }
    TempDir home;
};

TEST_F(FleetConnections, WorkersWaitForAPlaceAndAllComplete) {
    SmallDaemon daemon(3);
    const auto names = profiles(30);
    FleetResults results;
    std::mutex lock;
    FleetShared shared;
    for (auto& p : list_servers()) shared.profiles.emplace(p.name, p);
    std::vector<std::thread> workers;
    for (const auto& n : names)
        workers.emplace_back(
            [&, n] { _run_on_server(n, "true", "realtime", nullptr, nullptr, "me", results, lock, shared, "s"); });
    for (auto& w : workers) w.join();
    ASSERT_EQ(results.size(), names.size());
    for (const auto& n : names) EXPECT_EQ(results[n], (json{{"exit_code", 0}, {"stdout", "ok\n"}, {"stderr", ""}})) << n;
    EXPECT_LE(daemon.most_at_once(), 3);
}

TEST_F(FleetConnections, AWorkerThatNeverGetsAPlaceReportsTheRefusal) {
    SmallDaemon daemon(0);
    const auto names = profiles(4);
    FleetResults results;
    std::mutex lock;
    FleetShared shared;
    shared.refusal_retry = Seconds(0.3);
    for (const auto& n : names) _run_on_server(n, "true", "realtime", nullptr, nullptr, "me", results, lock, shared);
    for (const auto& n : names)
        EXPECT_EQ(results[n], (json{{"exit_code", 2},
                                    {"error", "The daemon is serving its maximum of 0 client connections. Try again "
                                              "when some of them have finished."}}))
            << n;
}

// A daemon that answers a ping only when the next request comes on the same
// connection, i.e. late: each worker leaves the connection its ping found
// silent and goes on on a fresh one, so no late pong is ever taken for the
// reply to its connect.
TEST_F(FleetConnections, APongThatComesLateIsNeverTakenForTheConnectReply) {
    std::atomic<int> pings{0};
    IPCServer late(
        [&](Socket& sock, const PeerAddress&) {
            bool pong_owed = false;
            while (auto req = recv_message(sock)) {
                const std::string type = (*req)["type"];
                if (type == "ping") {
                    ++pings;
                    pong_owed = true;
                    continue;
                }
                if (pong_owed) send_message(sock, json{{"type", "pong"}});
                pong_owed = false;
                if (type == "connect")
                    send_message(sock, json{{"type", "connected"}, {"server", (*req)["server"]}});
                else
                    send_message(sock, json{{"type", "result"}, {"stdout", "ok\n"}, {"exit_code", 0}});
            }
        },
        (CONFIG_DIR() / "daemon.sock").string());
    late.start();
    const auto names = profiles(6);
    FleetResults results;
    std::mutex lock;
    FleetShared shared;
    shared.ping_wait = Seconds(0.2);
    for (auto& p : list_servers()) shared.profiles.emplace(p.name, p);
    std::vector<std::thread> workers;
    for (const auto& n : names)
        workers.emplace_back(
            [&, n] { _run_on_server(n, "true", "realtime", nullptr, nullptr, "me", results, lock, shared, "s"); });
    for (auto& w : workers) w.join();
    late.stop();
    EXPECT_EQ(pings.load(), static_cast<int>(names.size()));
    for (const auto& n : names) EXPECT_EQ(results[n], (json{{"exit_code", 0}, {"stdout", "ok\n"}, {"stderr", ""}})) << n;
}

// The store is read once for the whole run; when it cannot be read, every
// server's report gives the reason.
TEST_F(FleetConnections, AStoreThatCannotBeReadIsReportedForEveryServer) {
    SmallDaemon daemon(8);
    profiles(3);
    write_all(CONFIG_DIR() / "servers.json", "{\"s0\": {\"host\": \"h\", \"port\": \"not a port\"}}");
    ::testing::internal::CaptureStderr();
    const int code = run_fleet({"s0", "s1"}, "true", "realtime", nullptr, nullptr, "me", "s");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 2);
    for (const char* n : {"s0", "s1"})
        EXPECT_NE(err.find(std::string("[") + n + "] Server profile 's0' has an invalid port"), std::string::npos)
            << err;
}

}  // namespace
