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
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <filesystem>
#include <mutex>
#include <random>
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

std::string some_bytes(std::size_t n) {
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// Bytes in the regular files below `dir` (side copies come and go).
std::uintmax_t bytes_below(const std::filesystem::path& dir) {
    std::uintmax_t n = 0;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) n += it->file_size(ec);
    return n;
}

// The server 10 ms away each way, so that a transfer of a few tens of MB
// is still moving when the link goes down.
class LostLinksOverALink : public LostLinks {
protected:
    LostLinksOverALink() : link_(10, 0) {}
    void SetUp() override {
        if (!no_own_network().empty()) GTEST_SKIP() << no_own_network();
        if (!link_.unusable().empty()) GTEST_SKIP() << link_.unusable();
        d_.start(1, &link_);
    }
    DelayedLink link_;
    TempDir work_;
};

// What holds the session's lock when the link goes down.
struct HolderRow {
    const char* name;
    // Its arguments (program first), given this side's folder and the
    // server's folder here and there.
    std::vector<std::string> (*args)(const std::filesystem::path& work, const std::filesystem::path& there_local,
                                     const std::string& there);
    // True once it is under way.
    bool (*moving)(const std::filesystem::path& work, const std::filesystem::path& there_local);
    // The daemon's socket is also destroyed as the link goes down: a
    // socket error, not silence, ends the holder.
    bool socket_error = false;
};

constexpr std::size_t BIG = 64u << 20;

// A large file downloaded into this side's folder.
std::vector<std::string> download_args(const std::filesystem::path& work, const std::filesystem::path& there_local,
                                       const std::string& there) {
    write_all(there_local / "big.bin", some_bytes(BIG));
    ::chmod((there_local / "big.bin").c_str(), 0644);
    std::filesystem::create_directories(work / "dl");
    return {"shipcrate", "--server", "s0", "download", there + "/big.bin", (work / "dl" / "down.bin").string()};
}
bool download_moving(const std::filesystem::path& work, const std::filesystem::path&) {
    return bytes_below(work / "dl") >= 2u << 20;
}

const HolderRow HOLDER_ROWS[] = {
    {"command",
     [](const std::filesystem::path&, const std::filesystem::path&, const std::string& there) {
         return std::vector<std::string>{"runbolt", "--server", "s0", "--timeout", "200",
                                         "touch " + there + "/started; while :; do echo line; sleep 0.2; done"};
     },
     [](const std::filesystem::path&, const std::filesystem::path& there_local) {
         return std::filesystem::exists(there_local / "started");
     }},
    {"upload",
     [](const std::filesystem::path& work, const std::filesystem::path&, const std::string& there) {
         write_all(work / "up.bin", some_bytes(BIG));
         return std::vector<std::string>{"shipcrate", "--server", "s0", "upload", (work / "up.bin").string(), there + "/up.bin"};
     },
     [](const std::filesystem::path&, const std::filesystem::path& there_local) { return bytes_below(there_local) >= 2u << 20; }},
    {"download",
     download_args, download_moving},
    {"download-socket-error",
     download_args, download_moving,
     true},
};

// A command or a transfer holds the session when the link goes down and
// stays down: the holder is cut with the lost connection named; a status
// right after shows the session not connected, with no figures of a live
// link; the clients that waited for the lock (commands) each get an error
// saying why, never the bare "not connected". Once the link is back a
// command runs.
TEST_F(LostLinksOverALink, ACutSessionIsShownAsItIsAndItsWaitersAreToldWhy) {
    const std::filesystem::path remote_local = d_.server.data_dir_local();
    for (const HolderRow& row : HOLDER_ROWS) {
        SCOPED_TRACE(row.name);
        RunResult up = run("runbolt", {"--server", "s0", "--timeout", "60", "echo up"});
        ASSERT_EQ(up.status, 0) << up.out << up.err;
        const std::filesystem::path work = work_.path() / row.name, there = remote_local / row.name;
        std::filesystem::create_directories(work);
        std::filesystem::create_directories(there);
        std::filesystem::permissions(there, std::filesystem::perms::all);
        auto args = row.args(work, there, d_.server.data_dir() + "/" + row.name);
        const std::string program = args.front();
        args.erase(args.begin());
        auto holder = std::async(std::launch::async, [&, program, args] { return run(program, args); });
        ASSERT_TRUE(wait_until([&] { return row.moving(work, there); }, 120s)) << "the holder did not start";
        Outage outage(d_.server.port(), &link_);
        ASSERT_EQ(holder.wait_for(0s), std::future_status::timeout) << "the holder ended before the outage";
        if (row.socket_error) {
            RunResult killed = run_process({"/usr/sbin/ip", "netns", "exec", link_.client_namespace(), "/usr/bin/ss", "-nK",
                                            "state", "established", "dport", "= :" + std::to_string(d_.server.port())});
            ASSERT_NE(killed.out.find(":" + std::to_string(d_.server.port())), std::string::npos)
                << "no socket destroyed (ss -K): " << killed.out << killed.err;
        }
        // Commands asked to wait for the session's lock. (A connect meanwhile
        // is answered at once: the session is not known to be cut yet.)
        const std::string secret = read_secret().value();
        std::vector<std::future<std::string>> waiters;
        for (int i = 0; i < 3; ++i)
            waiters.push_back(std::async(std::launch::async, [&, i] {
                Socket s = connect_unix(d_.daemon->socket_path(), Seconds(5.0));
                json got = last_reply(s, {{"type", "exec"},
                                          {"auth", secret},
                                          {"client_id", "waiter" + std::to_string(i)},
                                          {"server", "s0"},
                                          {"wait", true},
                                          {"command", "echo waited"}});
                return got.value("type", "") == "error" ? got.value("message", "") : got.dump();
            }));
        RunResult held = holder.get();
        EXPECT_NE(held.status, 0) << held.out << held.err;
        // Cut by its keepalives, named so, or by the socket's error; never a
        // blank or stale reason.
        const auto lost = held.err.find("SSH connection lost: ");
        ASSERT_NE(lost, std::string::npos) << held.err;
        std::cerr << row.name << ": the holder was told: " << held.err.substr(lost);
        const std::string reason = held.err.substr(lost + 21);
        if (!row.socket_error) {
            EXPECT_EQ(reason.rfind("the server did not answer keepalives for ", 0), 0u) << held.err;
        }
        EXPECT_FALSE(reason.empty() || reason[0] == '\n' || reason.find("keepalive@openssh.com") != std::string::npos)
            << held.err;
        RunResult status = run_process({program_path("fleetdeck"), "status"}, d_.daemon->client_env(), 120s);
        EXPECT_EQ(status.status, 0) << status.out << status.err;
        EXPECT_NE(status.out.find("Connection: DISCONNECTED"), std::string::npos) << status.out << status.err;
        for (const char* live : {"Connection: CONNECTED", "Avg RTT", "Last RTT", "Jitter"})
            EXPECT_EQ(status.out.find(live), std::string::npos) << live << "\n" << status.out;
        // The link stays down until every waiter has its answer.
        for (auto& waiter : waiters) {
            const std::string why = waiter.get();
            std::cerr << row.name << ": a waiter was told: " << why << "\n";
            EXPECT_EQ(why.find("SSH session is not connected."), std::string::npos) << why;
            EXPECT_TRUE(why.find("keepalive") != std::string::npos || why.find("timed out") != std::string::npos ||
                        why.find("SSH connection lost: ") != std::string::npos)
                << why;
        }
        outage.end();
        RunResult after = run("runbolt", {"--server", "s0", "--timeout", "60", "echo after-$((6*7))"});
        EXPECT_EQ(after.status, 0) << after.out << after.err;
        EXPECT_NE(after.out.find("after-42"), std::string::npos) << after.out << after.err;
    }
}

}  // namespace
