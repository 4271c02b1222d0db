// The daemon's pooled sessions when connections die: a server process
// killed under a command leaves every other server's session working, in
// a fleet too, and a link that goes silent under a command ends it and
// frees the session's lock for the clients waiting on it; over a delayed
// link, the status figures are the link's. This program runs
// in a network namespace of its own, where nftables drops stand for an
// outage; its daemons send keepalives every second, three unanswered ending
// a connection.
#include "core/fileio.hpp"
#include "core/net.hpp"
#include "core/protocol.hpp"
#include "ipc/wiregate.hpp"
#include "servers/servers.hpp"
#include "support/daemon_on_server.hpp"
#include "support/link_fixture.hpp"
#include "support/process_fixture.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

using namespace bf;
using namespace bf::testing;
using namespace std::chrono_literals;

namespace {

::testing::Environment* const own_network =
    ::testing::AddGlobalTestEnvironment(new OwnNetwork("brklostlink", [] { ::setenv("BRACKENFOLD_SSH_KEEPALIVE", "1,3", 1); }));

class LostLinks : public ::testing::Test {
protected:
    void start(int profiles) { d_.start(profiles); }
    void TearDown() override { d_.stop(); }
    // runbolt <args>, or fleetdeck <command> <args>, as client "lostlink".
    RunResult run(const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin() + (program == "fleetdeck" ? 1 : 0), {"--client-id", "lostlink"});
        args.insert(args.begin(), program_path(program));
        return run_process(args, d_.daemon->client_env(), 120s);
    }
    DaemonOnServer d_;
};

// Three rounds: a command kills its own server process (kill -9 $PPID);
// then a fleet over every session, the lost one among them, runs on each.
TEST_F(LostLinks, AFleetAfterALostConnectionRunsOnEveryServer) {
    constexpr int N = 8;
    start(N);
    std::string all;
    for (int i = 0; i < N; ++i) all += (i ? ",s" : "s") + std::to_string(i);
    // Every session connected first, so that the numbers freed later are
    // taken by the others' sockets and clients.
    RunResult first = run("runbolt", {"--servers", all, "--timeout", "60", "echo up"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string victim = "s" + std::to_string(round * 3 % N);
        RunResult killed = run("runbolt", {"--server", victim, "--timeout", "60", "kill -9 $PPID; sleep 5"});
        EXPECT_EQ(killed.status, 2) << killed.out << killed.err;
        EXPECT_NE(killed.err.find("SSH connection lost"), std::string::npos) << killed.err;
        for (int pass = 0; pass < 2; ++pass) {
            RunResult fleet = run("runbolt", {"--servers", all, "--timeout", "60", "echo ok-$((6*7))"});
            EXPECT_EQ(fleet.status, 0) << fleet.out << fleet.err;
            for (int i = 0; i < N; ++i) {
                const std::string name = "s" + std::to_string(i);
                EXPECT_NE(fleet.out.find("[" + name + "] ok-42\n"), std::string::npos) << name << "\n" << fleet.out;
                EXPECT_NE(fleet.out.find("[" + name + "] exit_code=0\n"), std::string::npos) << name << "\n"
                                                                                              << fleet.out << fleet.err;
            }
        }
    }
}

// A command runs when the link goes down: its keepalives go unanswered, it
// ends with the lost connection named, and the clients waiting for the
// session's lock (connects) get it; a status meanwhile shows the session
// not connected; once the link is back they connect and commands run.
TEST_F(LostLinks, ADeadLinkEndsTheHolderAndFreesTheLock) {
    if (!no_own_network().empty()) GTEST_SKIP() << no_own_network();
    start(1);
    RunResult up = run("runbolt", {"--server", "s0", "--timeout", "60", "echo up"});
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    const std::string marker = "sleep 97." + std::to_string(::getpid());
    auto holder = std::async(std::launch::async, [&] {
        return run("runbolt", {"--server", "s0", "--timeout", "200", "echo started; " + marker});
    });
    const bool running = wait_until(
        [&] { return std::system(("pgrep -f -- '[s]leep 97." + std::to_string(::getpid()) + "' >/dev/null").c_str()) == 0; },
        60s);
    ASSERT_TRUE(running) << "the holder's command did not start";
    Outage outage(d_.server.port());
    std::vector<std::future<RunResult>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(std::async(std::launch::async, [&] { return run("fleetdeck", {"connect", "--server", "s0"}); }));
    RunResult held = holder.get();
    EXPECT_EQ(held.status, 2) << held.out << held.err;
    EXPECT_NE(held.err.find("SSH connection lost: the server did not answer keepalives for "), std::string::npos)
        << held.err;
    // Still in the outage: the cut connection is shown as not connected.
    RunResult status = run_process({program_path("fleetdeck"), "status"}, d_.daemon->client_env(), 120s);
    EXPECT_NE(status.out.find("Connection: DISCONNECTED"), std::string::npos) << status.out << status.err;
    EXPECT_EQ(status.out.find("Connection: CONNECTED"), std::string::npos) << status.out << status.err;
    // The link is back; every waiter gets the session and connects again.
    outage.end();
    for (auto& waiter : waiters) {
        RunResult w = waiter.get();
        EXPECT_EQ(w.status, 0) << w.out << w.err;
    }
    RunResult after = run("runbolt", {"--server", "s0", "--timeout", "60", "echo after-$((6*7))"});
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_NE(after.out.find("after-42"), std::string::npos) << after.out << after.err;
}

// The link goes down under a command; a disconnect of that server waits
// for the lock, which the dead link's end frees, and proceeds.
TEST_F(LostLinks, ADisconnectOfADeadLinksServerProceeds) {
    if (!no_own_network().empty()) GTEST_SKIP() << no_own_network();
    start(1);
    RunResult up = run("runbolt", {"--server", "s0", "--timeout", "60", "echo up"});
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    const std::string marker = "sleep 98." + std::to_string(::getpid());
    auto holder = std::async(std::launch::async, [&] {
        return run("runbolt", {"--server", "s0", "--timeout", "200", "echo started; " + marker});
    });
    const bool running = wait_until(
        [&] { return std::system(("pgrep -f -- '[s]leep 98." + std::to_string(::getpid()) + "' >/dev/null").c_str()) == 0; },
        60s);
    ASSERT_TRUE(running) << "the holder's command did not start";
    Outage outage(d_.server.port());
    RunResult gone = run("fleetdeck", {"disconnect", "--server", "s0"});
    EXPECT_EQ(gone.status, 0) << gone.out << gone.err;
    RunResult held = holder.get();
    EXPECT_EQ(held.status, 2) << held.out << held.err;
    outage.end();
    RunResult again = run("runbolt", {"--server", "s0", "--timeout", "60", "echo again"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
}

// The figure after `label` in `fleetdeck status` ("Avg RTT:    20.1 ms"),
// or a negative one.
double figure_after(const std::string& text, const std::string& label) {
    const auto at = text.find(label);
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + label.size());
}

// The quality figures of `fleetdeck status` come from the link itself: on a
// link delaying each direction 10 ms (1 ms either way) between the daemon's
// network namespace and the server's, the round trip is about 20 ms and the
// jitter a few, not what a channel's opening costs the server on top, nor
// the time the server held back its acknowledgements of a command's small
// packets while that command printed a line every half second, nor the
// moment it takes to pick up the answer of a keepalive sent earlier.
TEST(DelayedLinkStatus, RoundTripAndJitterComeFromTheLink) {
    if (!no_own_network().empty()) GTEST_SKIP() << no_own_network();
    DelayedLink link(10, 1);
    if (!link.unusable().empty()) GTEST_SKIP() << link.unusable();
    ::setenv("BRK_TEST_SSHD_ALSO_LISTEN", DelayedLink::SERVER_ADDRESS, 1);
    TestSshd server("openssh");
    server.start();
    ::unsetenv("BRK_TEST_SSHD_ALSO_LISTEN");
    struct Row {
        std::string label;
        std::vector<std::string> commands;
    };
    const std::vector<Row> rows = {
        {"quick commands", {"echo ran-0", "echo ran-1", "echo ran-2", "echo ran-3", "echo ran-4"}},
        {"a slowly printing command", {"for i in 1 2 3 4 5 6 7 8 9 10; do echo line-$i; sleep 0.5; done"}},
        // Keepalives go out under it, their answers left for the status to take.
        {"a command quiet for three keepalive intervals", {"sleep 3.5; echo done"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        TempDir home;
        set_config_dir_for_tests(home.path() / ".brackenfold");
        add_server({.name = "s0",
                    .host = DelayedLink::SERVER_ADDRESS,
                    .port = server.port(),
                    .username = server.user(),
                    .password = server.password(),
                    .identity_file = server.get("SSHD_KEY_PLAIN")});
        DaemonProcess daemon(home.path());
        {
            DelayedLink::ClientSide client(link);
            daemon.start();
        }
        for (const auto& command : row.commands) {
            RunResult r = run_process(
                {program_path("runbolt"), "--client-id", "delayed", "--server", "s0", "--timeout", "60", command},
                daemon.client_env(), 120s);
            ASSERT_EQ(r.status, 0) << r.out << r.err;
        }
        RunResult status = run_process({program_path("fleetdeck"), "status"}, daemon.client_env(), 120s);
        ASSERT_EQ(status.status, 0) << status.out << status.err;
        SCOPED_TRACE(status.out);
        const double rtt = figure_after(status.out, "Avg RTT:");
        const double jitter = figure_after(status.out, "Jitter:");
        EXPECT_GT(rtt, 15.0);
        EXPECT_LT(rtt, 35.0);
        EXPECT_GE(jitter, 0.0);
        EXPECT_LT(jitter, 10.0);
        daemon.stop(30s);
    }
    end_server_connections(server.pid());
    server.stop();
}

// The answers of one request, up to its last (an error, a result, the end
// of a transfer or sync, a status), on a connection of `daemon`.
json last_reply(Socket& s, const json& request) {
    send_message(s, request);
    while (auto m = recv_message(s)) {
        const std::string type = (*m)["type"];
        if (type != "output" && type != "transfer_progress" && type != "sync_progress" && type != "warning") return *m;
    }
    return json{{"type", "connection closed"}};
}

// Clients polling status while another works on the server over a link of
// 20 ms: every exec, upload and sync of the worker runs (none is refused
// as busy while a status times the link), and no status ever shows a
// status as the session's holder.
TEST(DelayedLinkStatus, StatusPollingBesideWorkRefusesNothing) {
    if (!no_own_network().empty()) GTEST_SKIP() << no_own_network();
    DelayedLink link(10, 0);
    if (!link.unusable().empty()) GTEST_SKIP() << link.unusable();
    ::setenv("BRK_TEST_SSHD_ALSO_LISTEN", DelayedLink::SERVER_ADDRESS, 1);
    TestSshd server("openssh");
    server.start();
    ::unsetenv("BRK_TEST_SSHD_ALSO_LISTEN");
    TempDir home;
    set_config_dir_for_tests(home.path() / ".brackenfold");
    add_server({.name = "s0",
                .host = DelayedLink::SERVER_ADDRESS,
                .port = server.port(),
                .username = server.user(),
                .password = server.password(),
                .identity_file = server.get("SSHD_KEY_PLAIN")});
    DaemonProcess daemon(home.path());
    {
        DelayedLink::ClientSide client(link);
        daemon.start();
    }
    const std::string secret = read_secret().value();
    auto request = [&](json r, const std::string& client_id) {
        r["auth"] = secret;
        r["client_id"] = client_id;
        r["server"] = "s0";
        return r;
    };
    TempDir local;
    write_all(local / "up.bin", std::string(70000, 'u'));
    fs::create_directories(local / "tree/sub");
    write_all(local / "tree/a.txt", "a");
    write_all(local / "tree/sub/b.txt", "b");
    const std::string remote = server.data_dir() + "/poll";
    Socket w = connect_unix(daemon.socket_path(), Seconds(5.0));
    ASSERT_EQ(last_reply(w, request({{"type", "connect"}}, "worker"))["type"], "connected");

    std::atomic<bool> working{true};
    std::atomic<int> statuses{0};
    std::mutex odd_mu;
    std::vector<std::string> odd_holders;
    std::vector<std::thread> monitors;
    for (int m = 0; m < 2; ++m)
        monitors.emplace_back([&, m] {
            Socket s = connect_unix(daemon.socket_path(), Seconds(5.0));
            json ask{{"type", "status"}, {"auth", secret}};
            while (working) {
                json st = last_reply(s, ask);
                ++statuses;
                const json& rec = st["sessions"]["s0"];
                if (rec.contains("lock_holder") && rec["lock_holder"]["client_id"] != "worker") {
                    std::lock_guard<std::mutex> g(odd_mu);
                    odd_holders.push_back(rec["lock_holder"].dump());
                }
                if (m == 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    std::vector<std::string> refused;
    auto expect = [&](const json& r, const char* last_type) {
        json got = last_reply(w, request(r, "worker"));
        if (got["type"] != last_type) refused.push_back(r["type"].get<std::string>() + ": " + got.dump());
    };
    for (int i = 0; i < 300; ++i) {
        expect({{"type", "exec"}, {"command", "true"}}, "done");
        if (i % 30 == 0)
            expect({{"type", "upload"}, {"local_path", (local / "up.bin").string()}, {"remote_path", remote + "-up.bin"}},
                   "transfer_complete");
        if (i % 30 == 15)
            expect({{"type", "sync"}, {"local_dir", (local / "tree").string()}, {"remote_dir", remote + "-tree"}},
                   "sync_complete");
    }
    working = false;
    for (auto& t : monitors) t.join();
    EXPECT_TRUE(refused.empty()) << refused.size() << " refused, the first: " << refused.front();
    EXPECT_TRUE(odd_holders.empty()) << odd_holders.size() << " replies name " << odd_holders.front();
    EXPECT_GT(statuses.load(), 20);
    daemon.stop(30s);
    end_server_connections(server.pid());
    server.stop();
}

}  // namespace
