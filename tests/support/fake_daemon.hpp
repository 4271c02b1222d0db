#pragma once
// A stand-in daemon on the Unix socket of a private HOME (or on a TCP port
// of 127.0.0.1): answers "ping" itself and every other request with the
// replies a test scripts, so that the client's handling of each reply shape
// can be checked exactly.
#include "core/jsonform.hpp"
#include "core/net.hpp"
#include "core/protocol.hpp"
#include "support/process_fixture.hpp"
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace bf::testing {

inline const std::string FAKE_SECRET(64, 'a');

class FakeDaemon {
public:
    // Replies to one request; an empty list with `hang_up` closes the
    // connection without answering.
    struct Answer {
        std::vector<json> replies;
        bool hang_up = false;
    };
    using Responder = std::function<Answer(const json& request)>;
    enum class Listen { UnixSocket, Tcp };

    explicit FakeDaemon(Responder responder, Listen where = Listen::UnixSocket)
        : responder_(std::move(responder)) {
        fs::create_directories(dir());
        write_all(dir() / "ipc_secret", FAKE_SECRET);
        if (where == Listen::Tcp) {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // port 0: the system picks a free one
            socklen_t len = sizeof a;
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
                ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
                throw std::runtime_error("fake daemon cannot listen on TCP");
            tcp_port_ = ntohs(a.sin_port);
        } else {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::string path = (dir() / "daemon.sock").string();
            std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
                throw std::runtime_error("fake daemon cannot listen on " + path);
        }
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~FakeDaemon() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        accept_thread_.join();
        std::vector<std::thread> ts;
        {
            std::lock_guard<std::mutex> g(mu_);
            for (int c : clients_) ::shutdown(c, SHUT_RDWR);
            ts.swap(threads_);
        }
        for (auto& t : ts) t.join();
        for (int c : clients_) ::close(c);
        ::close(fd_);
        if (lock_fd_ >= 0) ::close(lock_fd_);
    }

    const fs::path& home() const { return home_.path(); }
    fs::path dir() const { return home_.path() / ".brackenfold"; }
    std::map<std::string, std::optional<std::string>> env() const { return {{"HOME", home().string()}}; }

    // Every request but "ping", in arrival order.
    std::vector<json> requests() {
        std::lock_guard<std::mutex> g(mu_);
        return requests_;
    }
    int connections() const { return connections_.load(); }
    // Runs one of this project's programs ("runbolt", ...) with this
    // daemon's HOME.
    RunResult run(const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), program_path(program));
        return run_process(args, env(), std::chrono::seconds(120));
    }
    // The TCP port it listens on (Listen::Tcp only).
    int tcp_port() const { return tcp_port_; }
    // Holds the folder's daemon lock and writes the PID file, naming
    // `pid_file_pid` (this process when 0), as the daemon does: a client
    // reaching it over TCP takes it for the folder's daemon only when both
    // name the process holding the listening socket.
    void act_as_folder_daemon(pid_t pid_file_pid = 0) {
        lock_fd_ = ::open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("fake daemon cannot lock");
        write_all(dir() / "daemon.pid", std::to_string(pid_file_pid ? pid_file_pid : ::getpid()));
    }
    // Every message read, "ping" included.
    int messages() const { return messages_.load(); }
    // Later connection attempts find no socket, as if the daemon had gone.
    void vanish_after_first_connection() { vanish_after_first_ = true; }
    // Pings are answered with `reply` instead of a pong.
    void answer_pings_with(json reply) {
        std::lock_guard<std::mutex> g(mu_);
        ping_reply_ = std::move(reply);
    }

private:
    void accept_loop() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stopping_) return;
                continue;
            }
            if (++connections_ == 1 && vanish_after_first_) ::unlink((dir() / "daemon.sock").c_str());
            std::lock_guard<std::mutex> g(mu_);
            clients_.push_back(c);
            threads_.emplace_back([this, c] { serve(c); });
        }
    }
    void serve(int c) {
        Socket s(::dup(c));
        try {
            while (auto req = recv_message(s)) {
                ++messages_;
                if ((*req)["type"] == "ping") {
                    std::unique_lock<std::mutex> g(mu_);
                    const json reply = ping_reply_;
                    g.unlock();
                    send_message(s, reply);
                    continue;
                }
                {
                    std::lock_guard<std::mutex> g(mu_);
                    requests_.push_back(*req);
                }
                Answer a = responder_(*req);
                for (const auto& r : a.replies) send_message(s, r);
                if (a.hang_up) break;
            }
        } catch (const std::exception&) {
        }
        s.close();
        ::shutdown(c, SHUT_RDWR);
    }

    TempDir home_;
    Responder responder_;
    int fd_ = -1;
    int tcp_port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> vanish_after_first_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> messages_{0};
    int lock_fd_ = -1;
    std::thread accept_thread_;
    std::mutex mu_;
    std::vector<int> clients_;
    std::vector<std::thread> threads_;
    std::vector<json> requests_;
    json ping_reply_{{"type", "pong"}};
};

}  // namespace bf::testing
