// What a local client without the secret, or one that asks for too much,
// can make the real daemon do: every wait and every buffer is bounded, and
// the owner's requests are still served and audited.
#include "core/fileio.hpp"
#include "core/protocol.hpp"
#include "ipc/wirecaller.hpp"
#include "ipc/wirelistener.hpp"
#include "ipc/wiregate.hpp"
#include "servers/servers.hpp"
#include "support/process_fixture.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace bf;
using namespace bf::testing;
using namespace std::chrono_literals;

namespace {

static ::testing::Environment* const sshd_env = ::testing::AddGlobalTestEnvironment(new SshdEnvironment);

using Clock = std::chrono::steady_clock;

// A number of /proc/PID/status: memory figures in KiB, "Threads".
// CPU seconds a process has used (user and system).
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void raise_descriptor_limit(rlim_t want) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < want && lim.rlim_max >= want) {
        lim.rlim_cur = want;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

class DaemonBounds : public ::testing::Test {
protected:
    void start(std::vector<std::string> args = {}, const std::string& config_json = "") {
        set_config_dir_for_tests(home.path() / ".brackenfold");
        if (!config_json.empty()) {
            std::filesystem::create_directories(home.path() / ".brackenfold");
            write_all(home.path() / ".brackenfold" / "config.json", config_json);
        }
        daemon = std::make_unique<DaemonProcess>(home.path(), std::move(args));
        daemon->start();
        secret = read_secret().value();
    }
    Socket client() {
        Socket s = connect_unix(daemon->socket_path(), Seconds(5.0));
        s.set_timeout(Seconds(60));
        return s;
    }
    json ask(Socket& s, const json& req) {
        send_message(s, req);
        auto reply = recv_message(s);
        return reply ? *reply : json{{"type", "connection closed"}};
    }
    json authed(json req) {
        req["auth"] = secret;
        req["client_id"] = "owner";
        return req;
    }
    // The whole log with its backups, oldest first.
    std::string all_logs() {
        std::string out;
        for (const char* suffix : {".3", ".2", ".1", ""})
            out += read_all(home.path() / ".brackenfold" / (std::string("daemon.log") + suffix));
        return out;
    }
    RunResult runbolt(std::vector<std::string> args) {
        args.insert(args.begin(), program_path("runbolt"));
        return run_process(args, daemon->client_env(), 120s);
    }

    TempDir home;
    std::unique_ptr<DaemonProcess> daemon;
    std::string secret;
};

// 512 connections that ping once and then idle hold every place only until
// the idle limit for connections without the secret; a real client is then
// served. While the places are taken, a client shows the daemon's refusal.
TEST_F(DaemonBounds, IdlePingersAreClosedAndARealClientIsServed) {
    raise_descriptor_limit(4096);
    start();
    std::vector<Socket> idle;
    for (int i = 0; i < MAX_CLIENT_CONNECTIONS; ++i) {
        Socket s = client();
        ASSERT_EQ(ask(s, json{{"type", "ping"}})["type"], "pong") << i;
        idle.push_back(std::move(s));
    }
    // Every one of them is closed by the daemon, none by us.
    const auto t0 = Clock::now();
    for (auto& s : idle) {
        std::optional<json> got;
        try {
            got = recv_message(s);
        } catch (const SocketError&) {
        }
        EXPECT_FALSE(got.has_value());
    }
    EXPECT_LT(Clock::now() - t0, 60s);
    Socket real = client();
    EXPECT_EQ(ask(real, authed({{"type", "status"}}))["type"], "status");
}

TEST_F(DaemonBounds, ARefusedClientShowsTheDaemonsOwnMessage) {
    raise_descriptor_limit(4096);
    start();
    // Authenticated connections stay as long as their client wants.
    std::vector<Socket> held;
    for (int i = 0; i < MAX_CLIENT_CONNECTIONS; ++i) {
        Socket s = client();
        ASSERT_EQ(ask(s, authed({{"type", "status"}}))["type"], "status") << i;
        held.push_back(std::move(s));
    }
    // Refusals in a burst: the log counts every one of them, also those
    // that came within a second of the line before and had none after.
    constexpr int kBurst = 3;
    for (int i = 0; i < kBurst; ++i) {
        Socket s = client();
        EXPECT_EQ(ping_daemon_reply(s).refusal.value_or("none").rfind("The daemon is serving its maximum", 0), 0u);
    }
    auto r = runbolt({"--client-id", "me", "echo hi"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("Error: The daemon is serving its maximum of 512 client connections."), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("did not respond"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Broken pipe"), std::string::npos) << r.err;
    auto refusals_logged = [&] {
        long n = 0;
        std::istringstream lines(all_logs());
        for (std::string line; std::getline(lines, line);)
            if (auto at = line.find("Refused "); at != std::string::npos) n += std::stol(line.substr(at + 8));
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return refusals_logged() == kBurst + 1; }, 30s)) << refusals_logged();
    held.clear();
    Socket real = client();
    EXPECT_EQ(ask(real, authed({{"type", "status"}}))["type"], "status");
}

// Pings whose names are a megabyte are refused as too long without being
// kept; names just under the cap are answered and kept nowhere either.
TEST_F(DaemonBounds, HugePingNamesLeaveMemoryNearIdle) {
    start();
    const long idle_kb = status_kb(daemon->pid(), "VmRSS");
    const long idle_threads = status_kb(daemon->pid(), "Threads");
    auto ping_line = [](std::size_t name_bytes, int i) {
        return json_wire(json{{"type", "ping"}, {"server", std::to_string(i) + std::string(name_bytes, 'n')}}) + "\n";
    };
    constexpr int kClients = 10;
    std::vector<std::thread> clients;
    std::atomic<int> refused{0}, answered{0};
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            Socket s;
            for (int i = 0; i < 1000 / kClients; ++i) {
                // A connection that proved nothing has a limited life: a
                // fresh one every ten pings, however slow the machine.
                if (i % 10 == 0) s = client();
                const bool huge = i % 2 == 0;
                s.send_all(ping_line(huge ? (1 << 20) : 60000, c * 1000 + i));
                auto reply = recv_message(s);
                if (!reply) return;
                if ((*reply)["type"] == "pong")
                    ++answered;
                else if ((*reply)["message"] == "Invalid request format.")
                    ++refused;
            }
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(refused.load(), 500);
    EXPECT_EQ(answered.load(), 500);
    // Once the connections' threads are gone, what they read is gone too
    // (a megabyte per ping kept for good was the fault).
    EXPECT_TRUE(wait_until([&] { return status_kb(daemon->pid(), "Threads") <= idle_threads; }, 30s));
    const long after_kb = status_kb(daemon->pid(), "VmRSS");
    if (kMemoryBoundsHold) {
        EXPECT_LT(after_kb, idle_kb + 24 * 1024) << "idle " << idle_kb << " KiB";
    }
    Socket real = client();
    EXPECT_EQ(ask(real, authed({{"type", "status"}}))["type"], "status");
}

// A line of 80,000 members: refused at once without the secret in its first
// bytes, and read in time linear in its length with it.
TEST_F(DaemonBounds, ManyMemberLinesAreRefusedOrReadInLinearTime) {
    start();
    std::string members;
    for (int i = 0; i < 80000; ++i) members += ",\"k" + std::to_string(i * 7919) + "\":" + std::to_string(i);
    const std::string unauthenticated = "{\"type\":\"status\"" + members + "}\n";
    const std::string authenticated = "{\"type\":\"status\",\"auth\":\"" + secret + "\"" + members + "}\n";
    Socket s = client();
    const double cpu0 = cpu_seconds(daemon->pid());
    s.send_all(unauthenticated);
    EXPECT_EQ(recv_message(s).value()["message"], "Invalid request format.");
    s.send_all(authenticated);
    // Every member is one the request model does not know.
    EXPECT_EQ(recv_message(s).value()["message"], "Invalid request format.");
    // Quadratic work took this daemon about ten CPU-seconds per such line.
    EXPECT_LT(cpu_seconds(daemon->pid()) - cpu0, 3.0 * kCpuSlowdown);
    EXPECT_EQ(ask(s, authed({{"type", "status"}}))["type"], "status");
}

// Failed authentications are audited one by one only up to a budget; the
// rest are counted. A record the owner made before 10,000 of them is still
// in the rotated log, and the count adds up.
TEST_F(DaemonBounds, FailedAuthenticationsCannotRotateTheOwnersRecordsAway) {
    start({}, R"({"log_max_bytes": 100000, "log_backup_count": 3})");
    Socket owner = client();
    ASSERT_EQ(ask(owner, authed({{"type", "disconnect"}, {"server", "owners-mark"}}))["type"], "disconnected");
    constexpr int kFailures = 10000;
    std::vector<std::thread> outsiders;
    constexpr int kOutsiders = 20;
    for (int c = 0; c < kOutsiders; ++c)
        outsiders.emplace_back([&] {
            Socket s = client();
            for (int i = 0; i < kFailures / kOutsiders; ++i) {
                send_message(s, json{{"type", "status"}, {"auth", "guess"}});
                if (recv_message(s).value()["code"] != "AUTH_REQUIRED") ADD_FAILURE() << "not refused";
            }
        });
    for (auto& t : outsiders) t.join();
    EXPECT_EQ(daemon->stop(), 0);
    const std::string log = all_logs();
    EXPECT_NE(log.find("\"server\": \"owners-mark\", \"event\": \"disconnect\""), std::string::npos);
    // One record each, or counted in a summary (written at shutdown the
    // latest): together exactly the failures.
    long audited = 0, counted = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"event\": \"auth_failed\"") != std::string::npos) ++audited;
        auto at = line.find("{\"count\": ");
        if (at != std::string::npos && line.find("\"event\": \"auth_failed_suppressed\"") != std::string::npos)
            counted += std::stol(line.substr(at + 10));
    }
    EXPECT_EQ(audited + counted, kFailures);
    EXPECT_LE(audited, 200);
}

// A non-real-time command that prints 200 MB: its reply carries what a
// client can read, with a warning first; the daemon's memory stays bounded.
TEST_F(DaemonBounds, CollectedOutputStopsWhereAReplyEnds) {
    start();
    auto& sshd = bf::testing::sshd();
    add_server({.name = "srv", .host = sshd.host(), .port = sshd.port(), .username = sshd.user(),
                .password = sshd.password()});
    const long peak0 = status_kb(daemon->pid(), "VmHWM");
    // Sanitizer builds move it too slowly for 200 MB; 40 MB still pass the cap.
    const std::string bytes = kMemoryBoundsHold ? "200000000" : "40000000";
    auto r = runbolt({"--client-id", "me", "--server", "srv", "-o", "aggregated", "-t", "300",
                      "yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c " + bytes + "; echo done >&2; exit 3"});
    EXPECT_EQ(r.status, 3) << r.err.substr(0, 2000);
    EXPECT_NE(r.err.find("Warning: The command's output passed 16 MiB"), std::string::npos) << r.err.substr(0, 2000);
    EXPECT_GT(r.out.size(), 15u << 20);
    EXPECT_LE(r.out.size(), 16u << 20);
    // The connect line, then the output from its start.
    const auto first_line = r.out.find('\n');
    EXPECT_EQ(r.out.rfind("Connected to ", 0), 0u);
    EXPECT_EQ(r.out.compare(first_line + 1, 37, "0123456789abcdefghijklmnopqrstuvwxyz\n"), 0);
    const long peak = status_kb(daemon->pid(), "VmHWM");
    if (kMemoryBoundsHold) {
        EXPECT_LT(peak - peak0, 160 * 1024) << "peak grew from " << peak0 << " KiB";
    }
}

// A command with a time-out ends by it although its client reads nothing
// of its output; the server is free again afterwards.
TEST_F(DaemonBounds, AnExecTimeOutHoldsWhileTheClientDoesNotRead) {
    start();
    auto& sshd = bf::testing::sshd();
    add_server({.name = "srv", .host = sshd.host(), .port = sshd.port(), .username = sshd.user(),
                .password = sshd.password()});
    Socket stalled = client();
    ASSERT_EQ(ask(stalled, authed({{"type", "connect"}, {"server", "srv"}}))["type"], "connected");
    send_message(stalled, authed({{"type", "exec"}, {"server", "srv"}, {"command", "yes"}, {"timeout", 2}}));
    // Not one byte is read from `stalled` from here on.
    Socket other = client();
    bool freed = wait_until(
        [&] {
            json r = ask(other, authed({{"type", "exec"}, {"server", "srv"}, {"command", "true"}}));
            return r["type"] != "error";
        },
        60s);
    EXPECT_TRUE(freed);
}

// A fleet larger than the daemon's connection cap, most of it pointing at a
// port that accepts and never answers: it ends, and every server is
// reported with its own error.
TEST_F(DaemonBounds, AFleetLargerThanTheConnectionCapReportsEveryServer) {
    raise_descriptor_limit(8192);
    // Accepts connections (into its backlog) and never answers.
    int hole = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(hole, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(hole, 4096), 0);
    socklen_t len = sizeof addr;
    ::getsockname(hole, reinterpret_cast<sockaddr*>(&addr), &len);
    const int hole_port = ntohs(addr.sin_port);
    const int closed_port = free_port();

    set_config_dir_for_tests(home.path() / ".brackenfold");
    constexpr int kServers = 600;
    json store = json::object();
    std::vector<std::string> names;
    for (int i = 0; i < kServers; ++i) {
        const std::string name = "s" + std::to_string(i);
        store[name] = json{{"host", "127.0.0.1"}, {"port", i % 10 == 9 ? closed_port : hole_port}, {"username", "u"}};
        names.push_back(name);
    }
    _save_all(store);
    start({"--max-sessions", "16"});
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ",") + n;
    const auto t0 = Clock::now();
    auto r = runbolt({"--client-id", "me", "--servers", list, "true"});
    ::close(hole);
    EXPECT_LT(Clock::now() - t0, 120s);
    EXPECT_TRUE(r.status == 1 || r.status == 2) << r.status;
    // A server's error; for a failed connect ("No result"), the reason on
    // the line after it.
    std::istringstream err(r.err);
    std::map<std::string, std::string> reported;
    for (std::string line; std::getline(err, line);) {
        if (line.empty() || line[0] != '[') continue;
        for (const std::string mark : {"] Error: ", "] Connect failed: "}) {
            const auto close = line.find(mark);
            if (close == std::string::npos) continue;
            std::string& error = reported[line.substr(1, close - 1)];
            if (error.empty() || error == "No result") error = line.substr(close + mark.size());
        }
    }
    EXPECT_EQ(reported.size(), static_cast<std::size_t>(kServers));
    for (const auto& [name, error] : reported) {
        EXPECT_FALSE(error.empty()) << name;
        EXPECT_NE(error, "No result") << name;
        EXPECT_EQ(error.find("Broken pipe"), std::string::npos) << name << ": " << error;
    }
}

}  // namespace
