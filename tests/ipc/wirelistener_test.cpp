#include "ipc/wirelistener.hpp"

#include "core/protocol.hpp"
#include "support/process_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

using namespace bf;
using namespace bf::testing;
using namespace std::chrono_literals;

namespace {


// Echoes every message back with the peer text added.
void echo_handler(Socket& sock, const PeerAddress& addr) {
    MessageReader reader(sock);
    while (auto msg = reader.next()) {
        (*msg)["peer"] = peer_text(sock, addr);
        send_message(sock, *msg);
    }
}

json roundtrip(Socket& s, const json& msg) {
    send_message(s, msg);
    return recv_message(s).value();
}

}  // namespace

TEST(Listener, ModeAndDefaults) {
    struct Case {
        std::optional<std::string> path, host;
        std::optional<int> port;
        std::string mode, host_out;
        int port_out;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "tcp", "127.0.0.1", 19222},
        {std::string(""), std::string("127.0.0.2"), 5000, "tcp", "127.0.0.2", 5000},
        {std::nullopt, std::string(""), 0, "tcp", "127.0.0.1", 19222},
        {std::string("/tmp/x.sock"), std::nullopt, std::nullopt, "uds", "", 0},
    };
    for (const auto& c : cases) {
        IPCServer s(echo_handler, c.path, c.host, c.port);
        EXPECT_EQ(s.mode(), c.mode);
        EXPECT_EQ(s.host(), c.host_out);
        EXPECT_EQ(s.port(), c.port_out);
        EXPECT_FALSE(s.is_running());
    }
}

TEST(Listener, UdsServesConcurrentClientsAndStopsWithOneStillConnected) {
    TempDir dir;
    const std::string path = (dir / "d.sock").string();
    ScopedLogCapture logs;
    IPCServer server(echo_handler, path);
    server.start();
    EXPECT_TRUE(server.is_running());
    EXPECT_EQ(file_mode(path), 0140600u & 07777u);
    EXPECT_TRUE(logs->contains("IPCServer listening on UDS " + path));

    // Several clients at once, each on its own thread, each with its own id.
    constexpr int N = 8;
    std::vector<Socket> clients;
    for (int i = 0; i < N; ++i) clients.push_back(connect_unix(path, Seconds(2.0)));
    std::set<std::string> peers;
    for (int i = 0; i < N; ++i) {
        auto reply = roundtrip(clients[i], json{{"n", i}});
        EXPECT_EQ(reply["n"], i);
        peers.insert(reply["peer"].get<std::string>());
    }
    EXPECT_EQ(peers.size(), static_cast<std::size_t>(N));
    for (const auto& p : peers) EXPECT_EQ(p.rfind("uds-client-", 0), 0u);

    // Two requests in one write come back as two replies.
    clients[0].send_all("{\"a\":1}\n{\"a\":2}\n");
    EXPECT_EQ(recv_message(clients[0]).value()["a"], 1);
    EXPECT_EQ(recv_message(clients[0]).value()["a"], 2);

    // Stopping does not wait for the open connections (which stay open).
    auto t0 = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(server.is_running());
    // Open connections are still served after stop.
    EXPECT_EQ(roundtrip(clients[1], json{{"after", true}})["after"], true);
    server.stop();  // a second stop does nothing
    int stopped = 0;
    for (auto& r : logs->snapshot()) stopped += r.message == "IPCServer stopped.";
    EXPECT_EQ(stopped, 1);
}

TEST(Listener, StaleSocketIsReplacedButALiveOneOrARegularFileIsNot) {
    TempDir dir;
    const std::string path = (dir / "d.sock").string();
    ScopedLogCapture logs;
    {
        // Leave a socket file behind with nothing listening.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(fd);
    }
    IPCServer first(echo_handler, path);
    first.start();
    EXPECT_TRUE(logs->contains("Removed stale socket file: " + path));

    IPCServer second(echo_handler, path);
    try {
        second.start();
        FAIL() << "second listener started";
    } catch (const std::system_error& e) {
        EXPECT_STREQ(e.what(), ("Another daemon is already listening on " + path).c_str());
    }
    EXPECT_FALSE(second.is_running());
    Socket c = connect_unix(path, Seconds(2.0));
    EXPECT_EQ(roundtrip(c, json{{"x", 1}})["x"], 1);
    EXPECT_THROW(first.start(), std::runtime_error);
    first.stop();

    // A regular file at the socket path is somebody's data: refused, kept.
    write_all(path, "precious");
    IPCServer third(echo_handler, path);
    EXPECT_THROW(third.start(), std::system_error);
    EXPECT_EQ(read_all(path), "precious");
}

TEST(Listener, TcpPeerTextHandlerFailureAndRestart) {
    ScopedLogCapture logs;
    const int port = free_port();
    std::atomic<int> calls{0};
    IPCServer server(
        [&](Socket& sock, const PeerAddress& addr) {
            if (calls++ == 0) throw std::runtime_error("boom");
            send_message(sock, json{{"host", addr.host}, {"port", addr.port}, {"peer", peer_text(sock, addr)}});
        },
        std::nullopt, std::string("127.0.0.1"), port);
    server.start();
    {
        // The failing handler: its connection is closed, nothing else breaks.
        Socket c = connect_tcp("127.0.0.1", port, Seconds(2.0));
        EXPECT_FALSE(recv_message(c).has_value());
    }
    Socket c = connect_tcp("127.0.0.1", port, Seconds(2.0));
    auto reply = recv_message(c).value();
    EXPECT_EQ(reply["host"], "127.0.0.1");
    EXPECT_EQ(reply["peer"], "127.0.0.1:" + std::to_string(reply["port"].get<int>()));
    EXPECT_FALSE(recv_message(c).has_value());  // closed by the listener
    EXPECT_TRUE(wait_until([&] { return logs->contains("Unhandled exception in client handler for 127.0.0.1:"); }));

    // A second listener on the same port fails with the bind error.
    IPCServer other(echo_handler, std::nullopt, std::string("127.0.0.1"), port);
    EXPECT_THROW(other.start(), std::system_error);
    EXPECT_FALSE(other.is_running());

    server.stop();
    server.start();  // a new socket and accept thread
    Socket again = connect_tcp("127.0.0.1", port, Seconds(2.0));
    EXPECT_TRUE(recv_message(again).has_value());
    server.stop();
}

TEST(Listener, FinishedClientThreadsArePruned) {
    TempDir dir;
    const std::string path = (dir / "d.sock").string();
    IPCServer server([](Socket&, const PeerAddress&) {}, path);
    server.start();
    auto one_client = [&] {
        Socket c = connect_unix(path, Seconds(2.0));
        char b;
        c.recv_some(&b, 1);  // wait for the listener to close it
    };
    for (int i = 0; i < 20; ++i) one_client();
    // Each new connection prunes the threads that have ended by then: once
    // they all have, only the last one or two are left.
    EXPECT_TRUE(wait_until([&] {
        one_client();
        return server.client_thread_count() <= 2;
    })) << server.client_thread_count();
    server.stop();
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST(Listener, EachConnectionHasANamedThreadAndStopLeavesNoThreadBehind) {
    TempDir dir;
    const std::string path = (dir / "d.sock").string();
    // A sanitizer's runtime may start a thread of its own along with the
    // process's first one: count once a thread has come and gone.
    std::thread([] {}).join();
    const std::size_t before = thread_count();
    IPCServer server(
        [](Socket& sock, const PeerAddress&) {
            char name[16] = {0};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            send_message(sock, json{{"thread", name}});
            char b;
            sock.recv_some(&b, 1);  // until the client hangs up
        },
        path);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first start" : "after a restart");
        server.start();
        // One after another, and two at once.
        for (int i = 0; i < 3; ++i) {
            Socket c = connect_unix(path, Seconds(2.0));
            EXPECT_EQ(recv_message(c).value()["thread"], "ipc-client-uds-");
        }
        Socket a = connect_unix(path, Seconds(2.0)), b = connect_unix(path, Seconds(2.0));
        EXPECT_EQ(recv_message(a).value()["thread"], "ipc-client-uds-");
        EXPECT_EQ(recv_message(b).value()["thread"], "ipc-client-uds-");
        a.close();
        b.close();
        server.stop();
        // No thread of the listener outlives its connections and the stop:
        // not the accept thread, nor one started for a connection to come.
        EXPECT_TRUE(wait_until([&] { return thread_count() <= before; })) << thread_count() << " > " << before;
    }
}

TEST(Listener, ConnectionsOverTheCapAreRefusedAtOnceWithAnErrorLine) {
    ScopedLogCapture logs;
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "uds");
        TempDir dir;
        const std::string path = (dir / "d.sock").string();
        const int port = free_port();
        IPCServer server(echo_handler, tcp ? std::nullopt : std::optional<std::string>(path),
                         std::string("127.0.0.1"), port);
        server.set_max_connections(2);
        server.start();
        auto connect = [&] { return tcp ? connect_tcp("127.0.0.1", port, Seconds(2.0)) : connect_unix(path, Seconds(2.0)); };
        Socket a = connect();
        Socket b = connect();
        EXPECT_EQ(roundtrip(a, json{{"n", 1}})["n"], 1);
        EXPECT_EQ(roundtrip(b, json{{"n", 2}})["n"], 2);
        {
            Socket over = connect();
            over.set_timeout(Seconds(30));
            auto reply = recv_message(over);
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ((*reply)["type"], "error");
            EXPECT_EQ((*reply)["code"], ERR_TOO_MANY_CONNECTIONS);
            EXPECT_EQ((*reply)["message"],
                      "The daemon is serving its maximum of 2 client connections. Try again when some of them have "
                      "finished.");
            EXPECT_FALSE(recv_message(over).has_value());  // and closed
        }
        EXPECT_EQ(server.active_connections(), 2);
        // Once one of the two has gone, a new client is served again.
        a.close();
        for (int i = 0; i < 1000 && server.active_connections() != 1; ++i) std::this_thread::sleep_for(10ms);
        Socket c = connect();
        EXPECT_EQ(roundtrip(c, json{{"n", 3}})["n"], 3);
        server.stop();
    }
    EXPECT_TRUE(logs->contains("Refused 1 client connection(s): 2 connections are open already."));
}
