#pragma once
// Client side of the daemon connection: where the daemon listens, connecting
// to it, the liveness ping and the secret on the client's behalf.
#include "core/config.hpp"
#include "core/net.hpp"
#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace bf {

struct Endpoint {
    std::string mode;  // "uds" or "tcp"
    std::string path;  // uds
    std::string host;  // tcp
    int port = 0;      // tcp
    // The socket path, or host:port.
    std::string text() const;
};

using Override = std::optional<std::pair<std::string, int>>;

std::filesystem::path DEFAULT_SOCKET_PATH();
std::filesystem::path _PORT_FILE();

// True where the platform offers Unix-domain stream sockets.
bool _supports_uds();

int _read_daemon_port();
void set_cli_override(const Override& override);
Endpoint get_connection_target(const AppConfig* config = nullptr, const Override& override = std::nullopt);
Override build_override(const std::optional<std::string>& daemon_host, const std::optional<int>& daemon_port,
                        const AppConfig* config = nullptr);

// Installs an explicit --daemon-host/--daemon-port as the process-wide
// endpoint and announces it on standard error; no value when neither was given.
Override install_cli_override(const std::optional<std::string>& daemon_host, const std::optional<int>& daemon_port,
                              const AppConfig* config = nullptr);

// Time allowed for the daemon's answer to a ping.
inline constexpr double PING_REPLY_TIMEOUT = 5.0;

Result<Socket> try_connect_to_daemon(double timeout = 3.0, const AppConfig* config = nullptr,
                                     const Override& override = std::nullopt);
std::optional<Socket> connect_to_daemon(double timeout = 3.0, const AppConfig* config = nullptr,
                                        const Override& override = std::nullopt);
// Ends the program with status 3 (after a hint on standard error) when the
// daemon cannot be reached.
Socket require_daemon(double timeout = 3.0, const AppConfig* config = nullptr, const Override& override = std::nullopt);
// True when the peer answers a ping with "pong" within PING_REPLY_TIMEOUT.
bool ping_daemon(Socket& sock, double reply_timeout = PING_REPLY_TIMEOUT);
std::optional<std::string> read_ipc_secret();

}  // namespace bf
