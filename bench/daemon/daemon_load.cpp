// Load on one daemon: C clients at once, each on its own connection running
// M short commands, over P stored profiles (so several clients share each
// server and queue for its session lock with "wait"). The first requests
// of all clients race to connect their servers.
//
// Prints requests per second, latency percentiles, the number of errors,
// and the daemon's threads, descriptors and memory: idle before the run,
// after all clients have left, and after the sessions are disconnected.
//
//   daemon_load SOCKET SECRET_FILE DAEMON_PID HOST PORT USER PASSWORD C M P
//
// HOME must be the daemon's: the profiles "load0" ... are written there.
#include "core/net.hpp"
#include "core/protocol.hpp"
#include "servers/servers.hpp"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace bf;
using Clock = std::chrono::steady_clock;

namespace {

struct ProcFigures {
    long threads = 0;
    long fds = 0;
    std::string rss;  // "1234 kB"
    std::string hwm;  // peak RSS
};

ProcFigures figures(const std::string& pid) {
    ProcFigures f;
    std::ifstream st("/proc/" + pid + "/status");
    for (std::string line; std::getline(st, line);) {
        std::istringstream in(line);
        std::string key, v, unit;
        in >> key >> v >> unit;
        if (key == "Threads:") f.threads = std::stol(v);
        if (key == "VmRSS:") f.rss = v + " " + unit;
        if (key == "VmHWM:") f.hwm = v + " " + unit;
    }
    if (DIR* d = ::opendir(("/proc/" + pid + "/fd").c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++f.fds;
        ::closedir(d);
    }
    return f;
}

void print(const char* when, const ProcFigures& f) {
    std::printf("  %-34s threads=%ld descriptors=%ld rss=%s\n", when, f.threads, f.fds, f.rss.c_str());
}

// The daemon's client threads end shortly after their clients close: wait
// (up to 30 s) until the thread count stops falling.
ProcFigures settled(const std::string& pid, long floor) {
    ProcFigures f = figures(pid);
    for (int i = 0; i < 300 && f.threads > floor; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        f = figures(pid);
    }
    return f;
}

json request(const std::string& secret, const std::string& client_id, json body) {
    body["auth"] = secret;
    body["client_id"] = client_id;
    return body;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 11) {
        std::cerr << "usage: daemon_load SOCKET SECRET_FILE DAEMON_PID HOST PORT USER PASSWORD CLIENTS COMMANDS "
                     "PROFILES\n";
        return 2;
    }
    const std::string sock_path = argv[1];
    std::string secret;
    std::ifstream(argv[2]) >> secret;
    const std::string pid = argv[3];
    const std::string host = argv[4];
    const int port = std::stoi(argv[5]);
    const std::string user = argv[6], password = argv[7];
    const int clients = std::stoi(argv[8]), commands = std::stoi(argv[9]), profiles = std::stoi(argv[10]);

    for (int p = 0; p < profiles; ++p)
        add_server({.name = "load" + std::to_string(p), .host = host, .port = port, .username = user,
                    .password = password});

    const ProcFigures idle = figures(pid);

    std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
    std::atomic<int> errors{0};
    std::mutex first_error_mu;
    std::string first_error;
    auto note_error = [&](const std::string& what) {
        ++errors;
        std::lock_guard<std::mutex> g(first_error_mu);
        if (first_error.empty()) first_error = what;
    };
    auto worker = [&](int i) {
        try {
            Socket s = connect_unix(sock_path, 30.0);
            const std::string server = "load" + std::to_string(i % profiles);
            const std::string client_id = "load-client-" + std::to_string(i);
            for (int k = 0; k < commands; ++k) {
                auto t0 = Clock::now();
                send_message(s, request(secret, client_id,
                                        json{{"type", "exec"}, {"server", server}, {"command", "true"},
                                             {"realtime", false}, {"wait", true}}));
                auto reply = recv_message(s);
                if (!reply || (*reply)["type"] != "result" || (*reply)["exit_code"] != 0) {
                    note_error(reply ? reply->dump() : "connection closed");
                    continue;
                }
                lat[static_cast<std::size_t>(i)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
        } catch (const std::exception& e) {
            note_error(e.what());
        }
    };
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) threads.emplace_back(worker, i);
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();

    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(p * (all.size() - 1))]; };
    std::printf("clients=%d commands_each=%d profiles=%d requests=%zu errors=%d wall_s=%.2f req_per_s=%.1f "
                "p50_ms=%.2f p99_ms=%.2f max_ms=%.2f\n",
                clients, commands, profiles, all.size(), errors.load(), secs, all.size() / secs, pct(0.5), pct(0.99),
                all.empty() ? 0.0 : all.back());
    if (!first_error.empty()) std::printf("first error: %s\n", first_error.c_str());

    const ProcFigures after = settled(pid, idle.threads);
    // Disconnecting the servers returns the descriptors their connections held.
    try {
        Socket s = connect_unix(sock_path, 30.0);
        for (int p = 0; p < profiles; ++p) {
            send_message(s, request(secret, "load-bench",
                                    json{{"type", "disconnect"}, {"server", "load" + std::to_string(p)}}));
            recv_message(s);
        }
    } catch (const std::exception& e) {
        std::printf("disconnect failed: %s\n", e.what());
    }
    const ProcFigures bare = settled(pid, idle.threads);
    std::printf("daemon figures:\n");
    print("idle, before the run:", idle);
    print("after all clients left:", after);
    print("after the sessions were closed:", bare);
    std::printf("  peak RSS: %s\n", bare.hwm.c_str());
    return errors.load() == 0 ? 0 : 1;
}
