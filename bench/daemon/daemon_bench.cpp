// N clients in parallel, each running M short commands on its own server
// through the daemon: requests per second and latency percentiles. With
// "upload LOCAL REMOTE" each request uploads LOCAL to REMOTE (suffixed with
// the client's number) instead.
//
//   daemon_bench SOCKET SECRET_FILE HOST PORT USER PASSWORD N M [upload LOCAL REMOTE]
#include "core/net.hpp"
#include "core/protocol.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

using namespace bf;
using Clock = std::chrono::steady_clock;

// Runs one thread per client and merges their latencies once all have been joined. Exit status is
// 2 for a usage error, 1 when a request or a connect failed, otherwise 0.
int main(int argc, char** argv) {
    // The program name, eight fixed arguments, the word "upload" and two paths make 12, so
    // argv[10] and argv[11] exist whenever `upload` is true.
    const bool upload = argc == 12 && std::string(argv[9]) == "upload";
    if (argc != 9 && !upload) {
        std::cerr << "usage: daemon_bench SOCKET SECRET_FILE HOST PORT USER PASSWORD N M [upload LOCAL REMOTE]\n";
        return 2;
    }
    const std::string sock_path = argv[1];
    std::ifstream sf(argv[2]);
    std::string secret;
    sf >> secret;
    const std::string host = argv[3];
    const int port = std::stoi(argv[4]);
    const std::string user = argv[5], password = argv[6];
    const int n = std::stoi(argv[7]), m = std::stoi(argv[8]);

    // One inner vector per client, made before the threads start: each worker appends to its own,
    // so no lock is needed.
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(n));
    std::atomic<int> failures{0};
    auto worker = [&](int i) {
        Socket s = connect_unix(sock_path, Seconds(5.0));
        const std::string server = "bench" + std::to_string(i);
        send_message(s, json{{"type", "connect"}, {"auth", secret}, {"client_id", "bench"}, {"server", server},
                             {"host", host}, {"port", port}, {"username", user}, {"password", password}});
        // A client refused here adds one failure and no latencies, so the printed request count
        // falls short of N * M by its M.
        auto r = recv_message(s);
        if (!r || (*r)["type"] != "connected") {
            ++failures;
            return;
        }
        for (int k = 0; k < m; ++k) {
            auto t0 = Clock::now();
            if (upload) {
                send_message(s, json{{"type", "upload"}, {"auth", secret}, {"client_id", "bench"}, {"server", server},
                                     {"local_path", argv[10]}, {"remote_path", argv[11] + std::to_string(i)},
                                     {"resume", false}, {"eol", "auto"}});
                std::optional<json> reply;
                // Skips progress reports, so the time runs to the final reply; a closed connection
                // ends the loop too, with `reply` empty.
                while ((reply = recv_message(s)) && (*reply)["type"] == "transfer_progress") {
                }
                if (!reply || (*reply)["type"] != "transfer_complete" || (*reply)["verified"] != true) ++failures;
            } else {
                send_message(s, json{{"type", "exec"}, {"auth", secret}, {"client_id", "bench"}, {"server", server},
                                     {"command", "true"}, {"realtime", false}});
                auto reply = recv_message(s);
                if (!reply || (*reply)["type"] != "result") ++failures;
            }
            // Failed requests are timed as well: `requests` counts attempts, not successes.
            lat[static_cast<std::size_t>(i)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
    };
    // The wall time takes in starting the threads and connecting the servers, while the latencies
    // leave both out.
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back(worker, i);
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    // Rounds the rank down: with 200 samples p95 is index 0.95 * 199 = 189.05, so 189. The empty
    // case comes first because size() - 1 would wrap around.
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(p * (all.size() - 1))]; };
    std::printf("clients=%d commands_each=%d requests=%zu failures=%d wall_s=%.4f req_per_s=%.1f "
                "p50_ms=%.2f p95_ms=%.2f\n",
                n, m, all.size(), failures.load(), secs, all.size() / secs, pct(0.5), pct(0.95));
    return failures.load() == 0 ? 0 : 1;
}
