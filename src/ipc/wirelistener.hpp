#pragma once
// The daemon's listening endpoint: a Unix-domain socket or TCP on loopback,
// an accept thread and one thread per client connection.
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/protocol.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace bf {

// The peer as accept reported it: host and port on TCP, the (normally
// empty) bound path of the peer on a Unix socket.
struct PeerAddress {
    bool is_tcp = false;
    std::string host;
    int port = 0;
    std::string path;
};

// "127.0.0.1:5555" on TCP, "uds-client-N" on a Unix socket (N unique among
// open connections).
std::string peer_text(const Socket& sock, const PeerAddress& addr);

// Called once per connection on its own thread; the listener closes the
// socket after it returns.
using ClientHandler = std::function<void(Socket& sock, const PeerAddress& addr)>;

inline constexpr Seconds _ACCEPT_TIMEOUT{1.0};
// Client connections served at once; one more is answered with an error
// line and closed at once, without a thread of its own.
inline constexpr int MAX_CLIENT_CONNECTIONS = 512;

class IPCServer {
public:
    explicit IPCServer(ClientHandler handler, std::optional<std::string> socket_path = std::nullopt,
                       std::optional<std::string> host = std::nullopt, std::optional<int> port = std::nullopt);
    ~IPCServer();
    IPCServer(const IPCServer&) = delete;
    IPCServer& operator=(const IPCServer&) = delete;

    const std::string& mode() const { return mode_; }
    const std::string& socket_path() const { return socket_path_; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }

    // Throws std::system_error when the endpoint cannot be set up, and
    // std::runtime_error when already running.
    void start();
    bool is_running() const;
    // Stops accepting and removes the socket file; open connections go on.
    void stop();
    // Client threads recorded at the last connection (for diagnostics).
    std::size_t client_thread_count() const;
    // Connections whose handler has not ended yet.
    int active_connections() const;
    // The cap on connections served at once (MAX_CLIENT_CONNECTIONS unless set).
    void set_max_connections(int n);

    struct State;

private:
    int create_uds_socket();
    int create_tcp_socket();
    void cleanup_stale_socket();

    std::shared_ptr<State> st_;
    std::string mode_;
    std::string socket_path_;
    std::string host_;
    int port_ = 0;
};

}  // namespace bf
