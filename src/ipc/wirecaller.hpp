#pragma once
// Client side of the daemon connection: where the daemon listens, connecting
// to it, the liveness ping and the secret on the client's behalf.
#include "core/config.hpp"
#include "core/net.hpp"
#include "core/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace bf {

struct Endpoint {
    std::string mode;  // "uds" or "tcp"
    std::string path;  // uds
    std::string host;  // tcp
    std::int64_t port = 0;  // tcp (as found: a port file may hold any number)
    // The socket path, or host:port.
    std::string text() const;
};

using Override = std::optional<std::pair<std::string, std::int64_t>>;

std::filesystem::path DEFAULT_SOCKET_PATH();
std::filesystem::path _PORT_FILE();

// True where the platform offers Unix-domain stream sockets.
bool _supports_uds();
// Lets tests stand in for a platform without them (no value: the platform
// decides again). Process-wide.
void _set_supports_uds_for_tests(std::optional<bool> supported);

// The number in the port file (any integer the shared grammar reads, one
// beyond 64 bits held at the nearest 64-bit bound), or no value when the
// file is missing, unreadable, not UTF-8 or holds no integer.
std::optional<std::int64_t> _read_port_file();
// _read_port_file(), or the default port.
std::int64_t _read_daemon_port();
void set_cli_override(const Override& override);
Endpoint get_connection_target(const AppConfig* config = nullptr, const Override& override = std::nullopt);
Override build_override(const std::optional<std::string>& daemon_host, const std::optional<int>& daemon_port,
                        const AppConfig* config = nullptr);

// Installs an explicit --daemon-host/--daemon-port as the process-wide
// endpoint and announces it on standard error; no value when neither was given.
Override install_cli_override(const std::optional<std::string>& daemon_host, const std::optional<int>& daemon_port,
                              const AppConfig* config = nullptr);

// Time allowed for the daemon's answer to a ping.
inline constexpr Seconds PING_REPLY_TIMEOUT{5.0};
// A liveness probe of a daemon: its connect and each wait for its answer.
inline constexpr Seconds PROBE_TIMEOUT{3.0};

// Why the peer behind `sock`, reached at `ep`, must not receive the secret
// or any credential (it is not this user's daemon), as an "Error: " line's
// text; no value when it is this user's. Over TCP the listening socket must
// belong to this user; a peer on another machine cannot be vouched for.
std::optional<std::string> untrusted_peer(const Socket& sock, const Endpoint& ep);

// Connects and checks the peer with untrusted_peer: a peer that is not this
// user's is closed at once and given as an Untrusted error.
Result<Socket> try_connect_to_daemon(Seconds timeout = Seconds(3.0), const AppConfig* config = nullptr,
                                     const Override& override = std::nullopt);
// No value when the daemon cannot be reached; an untrusted peer's reason is
// written to standard error.
std::optional<Socket> connect_to_daemon(Seconds timeout = Seconds(3.0), const AppConfig* config = nullptr,
                                        const Override& override = std::nullopt);
// Ends the program with status 3 (after a hint on standard error) when the
// daemon cannot be reached.
Socket require_daemon(Seconds timeout = Seconds(3.0), const AppConfig* config = nullptr, const Override& override = std::nullopt);
// True when the peer answers a ping with "pong" within PING_REPLY_TIMEOUT.
bool ping_daemon(Socket& sock, Seconds reply_timeout = PING_REPLY_TIMEOUT);
// The same ping, telling a refusal apart: `refusal` holds the daemon's own
// message when it refused the connection for having too many open.
struct PingReply {
    bool pong = false;
    std::optional<std::string> refusal;
};
// With `auth` (the shared secret) the ping also proves the client, so the
// daemon's bound on connections that have not proved it no longer applies
// (a client may need a while before its first request). Send it only to a
// peer that try_connect_to_daemon accepted.
PingReply ping_daemon_reply(Socket& sock, Seconds reply_timeout = PING_REPLY_TIMEOUT, const std::string& auth = "");
// A program's first ping, proving it with `auth`: ends the program with
// status 2 when the daemon refuses or does not answer, and as interrupted
// on Ctrl-C (`fresh_line` as for exit_if_interrupted). `meanwhile`, when
// given, runs once the ping is out and before its answer is read: local
// work the next step needs, done while the daemon answers. It must not
// throw, and whatever it finds is acted on only after the pong.
void require_pong(Socket& sock, const std::string& auth, bool fresh_line = false,
                  const std::function<void()>& meanwhile = {});
std::optional<std::string> read_ipc_secret();

}  // namespace bf
