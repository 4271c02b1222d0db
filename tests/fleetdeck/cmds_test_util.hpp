#pragma once
// Running fleetdeck command handlers in-process with captured output, and a
// scripted stand-in daemon on the client's Unix socket.
#include "cli/argparser.hpp"
#include "core/config.hpp"
#include "core/exit.hpp"
#include "core/net.hpp"
#include "core/protocol.hpp"
#include "fleetdeck/commands.hpp"
#include "ipc/wirecaller.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bf::testing {

// Store contents that cannot be read: which store, and what its message
// says after the store's path. Shared by the commands that must refuse them.
struct DamagedStore {
    const char* name;
    bool servers;  // else the group store
    std::string content;
    std::string expected;
    // "Profile store <path>" or "Server group file <path>"
    std::string store_text(const std::string& path) const {
        return (servers ? "Profile store " : "Server group file ") + path;
    }
};
inline std::vector<DamagedStore> damaged_stores() {
    return {
        {"profiles not JSON", true, "{\"web1\": {\"password\": hunter2}}",
         " is not valid JSON (parse error at line 1, column 23: syntax error while parsing value - invalid literal)"},
        {"profiles not an object", true, "[]", " does not hold a JSON object"},
        {"groups not JSON", false, "{\"prod\": [web1",
         " is not valid JSON: parse error at line 1, column 11: syntax error while parsing value - invalid literal"},
        {"groups not lists of names", false, "{\"prod\": [1]}", " holds group 'prod' that is not a list of names"},
    };
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Calls the handler as main would and returns its status and output.
inline Outcome run_cmd(const fleetdeck::CommandHandler& handler, json args = json::object(),
                       int daemon_port = 19222, const std::string& daemon_host = "127.0.0.1") {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = run_program([&] {
        handler(cli::ParsedArgs(std::move(args)), daemon_host, daemon_port);
        return 0;
    });
    std::cout.flush();
    std::cerr.flush();
    Outcome o;
    o.status = status;
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
}

// Listens on the client's Unix socket and answers each request with what
// `reply` returns: any number of messages, or none to close the connection
// without an answer. Records every request.
class FakeDaemon {
public:
    using Reply = std::function<std::vector<json>(const json& request)>;

    explicit FakeDaemon(Reply reply) : reply_(std::move(reply)) {
        std::string path = DEFAULT_SOCKET_PATH().string();
        std::filesystem::create_directories(DEFAULT_SOCKET_PATH().parent_path());
        ::unlink(path.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("fake daemon cannot listen on " + path);
        path_ = path;
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeDaemon() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }

    std::vector<json> requests() {
        std::lock_guard<std::mutex> g(mu_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            Socket s(c);
            try {
                while (auto req = recv_message(s)) {
                    {
                        std::lock_guard<std::mutex> g(mu_);
                        requests_.push_back(*req);
                    }
                    auto out = reply_(*req);
                    if (out.empty()) break;
                    for (auto& m : out) send_message(s, m);
                }
            } catch (const std::exception&) {
            }
        }
    }

    Reply reply_;
    int fd_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<json> requests_;
};

// Answers ping with pong and everything else with `other`.
inline FakeDaemon::Reply pong_then(std::function<std::vector<json>(const json&)> other) {
    return [other = std::move(other)](const json& req) -> std::vector<json> {
        if (req.value("type", "") == "ping") return {json{{"type", "pong"}}};
        return other(req);
    };
}

}  // namespace bf::testing
