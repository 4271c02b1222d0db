// A stop of the daemon while one of its requests waits on a server that
// does not answer: the process still ends within a few seconds.
#include "servers/servers.hpp"
#include "support/process_fixture.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

using namespace bf;
using namespace bf::testing;
using namespace std::chrono_literals;

namespace {

// A TCP listener on 127.0.0.1 that accepts connections and never says a
// word (a server that hangs before its greeting). A client sends its own
// greeting first and then waits for the server's.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::lock_guard<std::mutex> l(mu_);
                held_.push_back(c);  // kept open, never written to
            }
        });
    }
    ~SilentListener() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (int c : held_) ::close(c);
    }
    int port() const { return port_; }
    // A client's whole greeting line has come: it waits for the server's.
    bool greeted() const {
        std::lock_guard<std::mutex> l(mu_);
        for (int c : held_) {
            char buf[256];
            const ssize_t n = ::recv(c, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find('\n') != std::string_view::npos)
                return true;
        }
        return false;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    mutable std::mutex mu_;
    std::vector<int> held_;
    std::thread thread_;
};

using bf::testing::read_all;
using bf::testing::wait_until;

struct StuckCase {
    const char* name;
    // Sets up the server profile "stuck" (in the daemon's configuration)
    // and returns when a request on it will hang; the condition says when
    // the daemon's worker has sent what the server never answers, so that
    // it is waiting on it.
    std::function<std::function<bool()>(const DaemonProcess&)> setup;
    // The program and its arguments after --server stuck; "@OUT" is a path
    // in the test's own folder.
    std::vector<std::string> client;
};

class StopWithStuckWorker : public ::testing::TestWithParam<StuckCase> {};

TEST_P(StopWithStuckWorker, TheDaemonEndsWithinSecondsOfSigterm) {
    TempDir home;
    DaemonProcess daemon(home.path());
    daemon.start();
    auto waiting = GetParam().setup(daemon);

    std::vector<std::string> argv = {program_path(GetParam().client.at(0)), "--client-id", "stuck", "--server", "stuck"};
    for (auto it = GetParam().client.begin() + 1; it != GetParam().client.end(); ++it)
        argv.push_back(*it == "@OUT" ? (home.path() / "out").string() : *it);
    const auto log = home.path() / "client.log";
    const pid_t client = start_process(argv, daemon.client_env(), log);
    ASSERT_TRUE(wait_until(waiting, 60s)) << "the request never reached the server\n" << read_all(log);

    const auto t0 = std::chrono::steady_clock::now();
    const int status = daemon.stop(30s);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(status, 0) << "the daemon had to be killed\n" << daemon.log_text();
    EXPECT_LT(took, 8s) << daemon.log_text();
    // The client learns the end of its request instead of waiting on.
    const int client_status = stop_process(client, 30s);
    EXPECT_NE(client_status, 0) << read_all(log);
}

const StuckCase kCases[] = {
    {"ServerSilentBeforeItsGreeting",
     [](const DaemonProcess& d) -> std::function<bool()> {
         static SilentListener* listener = nullptr;
         delete listener;
         listener = new SilentListener();
         set_config_dir_for_tests(d.config_dir());
         add_server({.name = "stuck", .host = "127.0.0.1", .port = listener->port(), .username = "nobody",
                     .password = "x"});
         return [] { return listener->greeted(); };
     },
     {"runbolt", "true"}},
    {"SftpSubsystemThatNeverAnswers",
     [](const DaemonProcess& d) -> std::function<bool()> {
         // Stopped (by its PID) and cleaned up when the program ends.
         static TestSshd silent("openssh-silentsftp");
         static TestSshd* server = &silent;
         server->start();
         set_config_dir_for_tests(d.config_dir());
         add_server({.name = "stuck", .host = server->host(), .port = server->port(), .username = server->user(),
                     .password = server->password()});
         // The start of SFTP (9 bytes) reached the subsystem.
         return [] {
             std::error_code ec;
             const auto size = std::filesystem::file_size(server->data_dir_local() + "/silent-sftp.in", ec);
             return !ec && size >= 9;
         };
     },
     {"shipcrate", "download", "/etc/hostname", "@OUT"}},
};

INSTANTIATE_TEST_SUITE_P(Servers, StopWithStuckWorker, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
