// N clients on one server at once, each asking to wait for the server's
// session lock: the time until the last one is served, the longest and the
// median time a client waited for its reply, and of every two clients how
// often the one that asked first was served first (each client asks
// STAGGER_MS after the one before, so the order of asking is known).
//
//   queue_bench SOCKET SECRET_FILE SERVER N COMMAND [STAGGER_MS (default 5)]
#include "core/net.hpp"
#include "core/protocol.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace bf;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::cerr << "usage: queue_bench SOCKET SECRET_FILE SERVER N COMMAND [STAGGER_MS]\n";
        return 2;
    }
    const std::string sock_path = argv[1];
    std::ifstream sf(argv[2]);
    std::string secret;
    sf >> secret;
    const std::string server = argv[3];
    const int n = std::stoi(argv[4]);
    const std::string command = argv[5];
    const int stagger_ms = argc == 7 ? std::stoi(argv[6]) : 5;

    // Every client is connected before the first one asks.
    std::vector<Socket> socks;
    for (int i = 0; i < n; ++i) socks.push_back(connect_unix(sock_path, Seconds(5.0)));
    std::vector<double> waited(static_cast<std::size_t>(n), 0.0);
    std::mutex mu;
    std::vector<int> served;  // clients in the order their replies came
    std::atomic<int> failures{0};
    const auto start = Clock::now();
    auto worker = [&](int i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(i * stagger_ms));
        auto t0 = Clock::now();
        send_message(socks[static_cast<std::size_t>(i)],
                     json{{"type", "exec"}, {"auth", secret}, {"client_id", "queue" + std::to_string(i)},
                          {"server", server}, {"command", command}, {"realtime", false}, {"wait", true},
                          {"wait_timeout", 600}});
        auto reply = recv_message(socks[static_cast<std::size_t>(i)]);
        waited[static_cast<std::size_t>(i)] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!reply || (*reply)["type"] != "result") {
            ++failures;
            if (reply) std::cerr << reply->dump() << "\n";
            return;
        }
        std::lock_guard<std::mutex> g(mu);
        served.push_back(i);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back(worker, i);
    for (auto& t : threads) t.join();
    const double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::vector<double> sorted = waited;
    std::sort(sorted.begin(), sorted.end());
    // Of every two clients served, how often the one that asked first was
    // served first.
    long pairs = 0, in_order = 0;
    for (std::size_t a = 0; a < served.size(); ++a)
        for (std::size_t b = a + 1; b < served.size(); ++b) {
            ++pairs;
            in_order += served[a] < served[b];
        }
    std::printf("clients=%d failures=%d total_ms=%.1f longest_ms=%.1f median_ms=%.1f pairs_in_order=%ld/%ld\n", n,
                failures.load(), total, sorted.back(), sorted[sorted.size() / 2], in_order, pairs);
    return failures.load() == 0 ? 0 : 1;
}
