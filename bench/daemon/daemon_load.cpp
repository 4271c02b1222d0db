// Load on one daemon: C clients at once, each on its own connection running
// M short commands, over P stored profiles (so several clients share each
// server and queue for its session lock with "wait"). The first requests
// of all clients race to connect their servers.
//
// Prints requests per second, latency percentiles, the number of errors,
// and the daemon's threads, descriptors and memory: idle before the run,
// after all clients have left, and after the sessions are disconnected.
//
// With "hostile" after P, the same load runs beside what local clients
// without the secret (and confused ones with it) can do at once: idle
// pingers holding connections (they reconnect when closed), lines of 80,000
// members, guessed secrets, and requests for server names that do not
// exist. The real requests must still see no errors; the hostile side's
// counts are printed too.
//
//   daemon_load SOCKET SECRET_FILE DAEMON_PID HOST PORT USER PASSWORD C M P [hostile]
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

// One reading of the daemon's resource use. The defaults stay where /proc gives nothing, so a
// wrong pid shows as zeros and empty texts rather than as an error.
struct ProcFigures {
    long threads = 0;
    long fds = 0;
    std::string rss;  // "1234 kB"
    std::string hwm;  // peak RSS
};

// Reads the status file line by line as key, value and unit, then counts the entries of the
// process's fd directory. The two are read one after the other, so a busy daemon may change in
// between.
ProcFigures figures(const std::string& pid) {
    ProcFigures f;
    std::ifstream st("/proc/" + pid + "/status");
    for (std::string line; std::getline(st, line);) {
        std::istringstream in(line);
        std::string key, v, unit;
        in >> key >> v >> unit;
        // This line has no unit, so `unit` stays empty; the memory lines give a number and "kB",
        // joined again with one space.
        if (key == "Threads:") f.threads = std::stol(v);
        if (key == "VmRSS:") f.rss = v + " " + unit;
        if (key == "VmHWM:") f.hwm = v + " " + unit;
    }
    // Listing another user's descriptors needs the rights to do so; without them opendir fails and
    // `fds` stays 0. Names that begin with a dot are the directory's own entries, not descriptors.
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
    // Returns as soon as the count is at or below `floor`. The limit is 300 rounds of 100 ms,
    // after which the last reading is returned even if it is still above.
    ProcFigures f = figures(pid);
    for (int i = 0; i < 300 && f.threads > floor; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        f = figures(pid);
    }
    return f;
}

// Takes the body by value and adds the secret and the client's name, replacing members of those
// names. The pingers and the guessers build their messages without it, since they must not send
// the real secret.
json request(const std::string& secret, const std::string& client_id, json body) {
    body["auth"] = secret;
    body["client_id"] = client_id;
    return body;
}

// What the hostile side did, and what the daemon made of it.
struct Hostile {
    // Set once by finish() and polled by every loop below. A thread blocked in a receive sees it
    // only after a reply, a closed connection or its timeout.
    std::atomic<bool> stop{false};
    // Many threads raise these counters at once, hence the atomics. finish() reads them after
    // joining, so the printed totals no longer move.
    std::atomic<long> pinger_connections{0}, pingers_closed_by_daemon{0}, refused_at_cap{0};
    std::atomic<long> big_lines{0}, big_lines_refused{0};
    std::atomic<long> guesses{0}, guesses_refused{0};
    std::atomic<long> ghosts{0}, ghosts_not_found{0};
    // The threads hold `this`, so the object must stay in place and outlive them: once start() has
    // run, finish() must run before it is destroyed.
    std::vector<std::thread> threads;

    // Starts the pingers plus 4 + 4 + 8 = 16 other threads and returns without waiting for them.
    // main subtracts the same 16 when it works out `pingers`, so a change in one place needs the
    // other.
    void start(const std::string& sock_path, const std::string& secret, int pingers) {
        for (int i = 0; i < pingers; ++i)
            threads.emplace_back([this, sock_path] {
                while (!stop) {
                    try {
                        Socket s = connect_unix(sock_path, Seconds(30.0));
                        // Short, so that the idle loop below wakes about once a second to look at
                        // `stop`.
                        s.set_timeout(Seconds(1.0));
                        send_message(s, json{{"type", "ping"}});
                        auto r = recv_message(s);
                        // An error in answer to the first ping is counted as a refusal at the
                        // connection cap. The pause before the next try keeps refused pingers from
                        // spinning.
                        if (r && (*r)["type"] == "error") {
                            ++refused_at_cap;
                            std::this_thread::sleep_for(std::chrono::milliseconds(100));
                            continue;
                        }
                        ++pinger_connections;
                        // Idle until the daemon closes the connection.
                        while (!stop) {
                            try {
                                // An empty result means the daemon closed the connection: leave
                                // the idle loop and let the outer one connect again. A timeout
                                // only means that nothing came, and is ignored.
                                if (!recv_message(s)) {
                                    ++pingers_closed_by_daemon;
                                    break;
                                }
                            } catch (const SocketTimeout&) {
                            }
                        }
                    } catch (const std::exception&) {
                        // Without the pause a daemon that cannot be reached would be retried in a
                        // tight loop.
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    }
                }
            });
        std::string members;
        // The keys differ from each other and do not come in steps of one: i = 2 adds ,"k15838":2.
        // The largest product, 79999 * 7919 = 633512081, still fits an int.
        for (int i = 0; i < 80000; ++i) members += ",\"k" + std::to_string(i * 7919) + "\":" + std::to_string(i);
        // Built once as raw text and copied into each of the four threads, so the loop spends its
        // time sending, not building JSON. The newline ends the message, and it carries no secret.
        const std::string big = "{\"type\":\"status\"" + members + "}\n";
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([this, sock_path, big] {
                while (!stop) {
                    try {
                        Socket s = connect_unix(sock_path, Seconds(30.0));
                        s.set_timeout(Seconds(30.0));
                        // After 20 lines the connection is dropped and a new one opened, so
                        // connecting is part of this load too.
                        for (int k = 0; k < 20 && !stop; ++k) {
                            s.send_all(big);
                            ++big_lines;
                            auto r = recv_message(s);
                            if (!r) break;
                            // Any other reply is left uncounted, so a gap between the two printed
                            // numbers shows lines that were answered differently or not at all.
                            if ((*r)["message"] == "Invalid request format.") ++big_lines_refused;
                        }
                    } catch (const std::exception&) {
                    }
                }
            });
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([this, sock_path] {
                while (!stop) {
                    try {
                        Socket s = connect_unix(sock_path, Seconds(30.0));
                        s.set_timeout(Seconds(30.0));
                        // Each connection goes through "guess0" to "guess499"; the next one starts
                        // over with the same texts.
                        for (int k = 0; k < 500 && !stop; ++k) {
                            send_message(s, json{{"type", "status"}, {"auth", "guess" + std::to_string(k)}});
                            ++guesses;
                            auto r = recv_message(s);
                            if (!r) break;
                            if ((*r)["code"] == "AUTH_REQUIRED") ++guesses_refused;
                        }
                    } catch (const std::exception&) {
                    }
                }
            });
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([this, sock_path, secret, i] {
                // Declared outside the reconnect loop, so a name does not come up twice: thread 3
                // asks for ghost-3-0, ghost-3-1 and so on, and carries on from there after a lost
                // connection.
                long n = 0;
                while (!stop) {
                    try {
                        Socket s = connect_unix(sock_path, Seconds(30.0));
                        s.set_timeout(Seconds(30.0));
                        while (!stop) {
                            send_message(s, request(secret, "confused-" + std::to_string(i),
                                                    json{{"type", "exec"},
                                                         {"server", "ghost-" + std::to_string(i) + "-" +
                                                                        std::to_string(n++)},
                                                         {"command", "true"}}));
                            // Counted once sent, before the reply is known, so a connection lost
                            // in between leaves this count one ahead.
                            ++ghosts;
                            auto r = recv_message(s);
                            if (!r) break;
                            if ((*r)["code"] == "CONN_FAILED") ++ghosts_not_found;
                        }
                    } catch (const std::exception&) {
                    }
                }
            });
    }
    // Stops and joins all threads before printing. This can take as long as a receive timeout, 30
    // s for the threads that wait for replies.
    void finish() {
        stop = true;
        for (auto& t : threads) t.join();
        std::printf("hostile side: pinger connections=%ld (closed by the daemon: %ld, refused at the cap: %ld); "
                    "80,000-member lines=%ld (refused: %ld); guessed secrets=%ld (refused: %ld); "
                    "unknown names=%ld (not found: %ld)\n",
                    pinger_connections.load(), pingers_closed_by_daemon.load(), refused_at_cap.load(),
                    big_lines.load(), big_lines_refused.load(), guesses.load(), guesses_refused.load(),
                    ghosts.load(), ghosts_not_found.load());
    }
};

}  // namespace

// The order of the steps is what gives the figures their meaning: store the profiles, read the
// idle daemon, start the hostile side, run the clients, read again, stop the hostile side, then
// read after the clients have left and after the sessions are closed.
int main(int argc, char** argv) {
    const bool hostile = argc == 12 && std::string(argv[11]) == "hostile";
    if (argc != 11 && !hostile) {
        std::cerr << "usage: daemon_load SOCKET SECRET_FILE DAEMON_PID HOST PORT USER PASSWORD CLIENTS COMMANDS "
                     "PROFILES [hostile]\n";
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

    // Done before any client starts, because the workers ask for their servers by these names
    // alone.
    for (int p = 0; p < profiles; ++p)
        add_server({.name = "load" + std::to_string(p), .host = host, .port = port, .username = user,
                    .password = password});

    // Read before the hostile side starts: its thread count is the floor both later calls of
    // settled() wait for.
    const ProcFigures idle = figures(pid);
    Hostile hostile_side;
    // Idle pingers take most places, leaving room for the real clients.
    if (hostile) {
        // The 16 are the hostile threads that are not pingers. With 100 clients this gives 480 -
        // 100 - 16 = 364 pingers; from 464 clients on it gives none.
        hostile_side.start(sock_path, secret, std::max(0, 480 - clients - 16));
        // Gives the hostile side time to connect and get going, so that the first timed requests
        // already run beside it.
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }

    std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
    std::atomic<int> errors{0};
    std::mutex first_error_mu;
    std::string first_error;
    // Counts every error but keeps only the first text, as one cause tends to repeat. The count is
    // atomic; the text needs the mutex.
    auto note_error = [&](const std::string& what) {
        ++errors;
        std::lock_guard<std::mutex> g(first_error_mu);
        if (first_error.empty()) first_error = what;
    };
    auto worker = [&](int i) {
        try {
            Socket s = connect_unix(sock_path, Seconds(30.0));
            // Spreads the clients evenly: with 4 profiles, clients 1, 5 and 9 share "load1".
            // PROFILES must be at least 1 for the modulo.
            const std::string server = "load" + std::to_string(i % profiles);
            const std::string client_id = "load-client-" + std::to_string(i);
            for (int k = 0; k < commands; ++k) {
                auto t0 = Clock::now();
                send_message(s, request(secret, client_id,
                                        json{{"type", "exec"}, {"server", server}, {"command", "true"},
                                             {"realtime", false}, {"wait", true}}));
                auto reply = recv_message(s);
                // The exit code is checked as well, so a command that ran but failed is an error.
                // Errors leave no latency behind: `requests` counts successes only.
                if (!reply || (*reply)["type"] != "result" || (*reply)["exit_code"] != 0) {
                    note_error(reply ? reply->dump() : "connection closed");
                    continue;
                }
                lat[static_cast<std::size_t>(i)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
        } catch (const std::exception& e) {
            // An exception ends this client, and its remaining commands are not sent: one error
            // here can stand for many requests missing from the total.
            note_error(e.what());
        }
    };
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) threads.emplace_back(worker, i);
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // Read before finish(), so with "hostile" these figures include that side's connections.
    const ProcFigures during = figures(pid);
    if (hostile) hostile_side.finish();

    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    // Rounds the rank down: with 1000 samples p99 is index 0.99 * 999 = 989.01, so 989.
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(p * (all.size() - 1))]; };
    std::printf("clients=%d commands_each=%d profiles=%d requests=%zu errors=%d wall_s=%.2f req_per_s=%.1f "
                "p50_ms=%.2f p99_ms=%.2f max_ms=%.2f\n",
                clients, commands, profiles, all.size(), errors.load(), secs, all.size() / secs, pct(0.5), pct(0.99),
                all.empty() ? 0.0 : all.back());
    if (!first_error.empty()) std::printf("first error: %s\n", first_error.c_str());

    // The hostile side has been joined by now, so the thread count can fall back towards the idle
    // one.
    const ProcFigures after = settled(pid, idle.threads);
    // Disconnecting the servers returns the descriptors their connections held.
    try {
        // The socket lives only inside this block, so that the last reading does not have to
        // include its own connection.
        Socket s = connect_unix(sock_path, Seconds(30.0));
        for (int p = 0; p < profiles; ++p) {
            send_message(s, request(secret, "load-bench",
                                    json{{"type", "disconnect"}, {"server", "load" + std::to_string(p)}}));
            // Waiting for the reply keeps the disconnects one at a time; what it says is not
            // looked at.
            recv_message(s);
        }
    } catch (const std::exception& e) {
        // Only reported: the exit status depends on the load's errors alone.
        std::printf("disconnect failed: %s\n", e.what());
    }
    const ProcFigures bare = settled(pid, idle.threads);
    std::printf("daemon figures:\n");
    print("idle, before the run:", idle);
    print("at the end of the run:", during);
    print("after all clients left:", after);
    print("after the sessions were closed:", bare);
    // The kernel keeps the peak for the life of the process, so the last reading covers the whole
    // run, and anything the daemon did before it.
    std::printf("  peak RSS: %s\n", bare.hwm.c_str());
    return errors.load() == 0 ? 0 : 1;
}
