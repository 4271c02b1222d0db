#pragma once
// Whether this daemon should start at all, and on which TCP port: the PID
// file, the process it names, the port on 127.0.0.1 and a ping of whatever
// daemon answers there. Also the port file that tells clients the port.
#include "ipc/wirecaller.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace bf {

// "daemon.port" in the configuration directory: the port's decimal digits.
std::filesystem::path PORT_FILE();
void _write_port_file(int port);
// Never fails; a missing file is fine.
void _delete_port_file();

// The PID as written in the file (sign allowed, white space around it
// ignored); no value for a missing, unreadable, non-UTF-8 or non-numeric file.
std::optional<std::int64_t> _read_pid_file(const std::filesystem::path& path);
bool _process_alive(std::int64_t pid);

// Probe limits: connect and each read wait at most PROBE_TIMEOUT.
inline constexpr std::size_t PROBE_READ_SIZE = 4096;
// The whole reply must arrive within this time and size.
inline constexpr Seconds PROBE_DEADLINE{5.0};
inline constexpr std::size_t PROBE_MAX_REPLY = 64 * 1024;

// Pings 127.0.0.1:port (no secret needed for a ping); true only for a
// {"type": "pong"} object, or the daemon's refusal of a connection over its
// cap (a busy daemon answers). Never fails.
bool _ping_daemon(int port);
// The same over a Unix-domain socket.
bool _ping_daemon_uds(const std::string& socket_path);
// The listener on 127.0.0.1:port answers a status request made with the
// secret in this folder's secret file. Never fails.
bool _daemon_proves_secret(int port);
// A process of this user listens on the socket and answers a ping.
bool _our_daemon_on_socket(const std::string& socket_path);

// Whether `holder`, the folder's daemon listening at `socket_path`, is
// wedged and may be ended: it is stopped, or it took a connection and left
// a ping on it unanswered. A daemon that is slow to take connections (its
// accept waits for a descriptor, the machine is busy) answers once it gets
// to them, and is left alone.
bool _daemon_wedged(std::int64_t holder, const std::string& socket_path);

// SIGTERM, then up to 10 polls 0.2 s apart, then SIGKILL.
void _kill_process(std::int64_t pid);
// Bind test on 127.0.0.1 without address reuse.
bool _port_in_use(int port);
// First free port of [start, end), never past 65535.
std::optional<int> _find_free_port(int start, int end);
// Never fails.
void _cleanup_pid_file(const std::filesystem::path& path);

// File name of this process's executable: the program a PID must run before
// it is signalled as a stale daemon.
std::string own_program_name();

struct StartupState {
    std::string state;  // "already_running", "cleanup_and_start" or "start"
    int port = 0;
};

// Decides how to start. `socket_path` is the Unix socket this daemon will
// serve, where the platform has them: then only a daemon of this user
// answering there counts as running, never a listener on the TCP port.
// Without a socket a daemon answering on the TCP port counts only when it
// knows this folder's secret. A live PID is only ever ended when it is this
// folder's daemon (Yes of is_folder_daemon); otherwise its PID file is stale.
// Throws std::runtime_error when the port and all ten fallbacks are busy.
StartupState _resolve_startup_state(int port, const std::filesystem::path& pid_file,
                                    const std::optional<std::string>& socket_path = std::nullopt);

}  // namespace bf
