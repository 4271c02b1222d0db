#include "daemon/startup_state.hpp"

#include "core/config.hpp"
#include "core/fileio.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/protocol.hpp"
#include "core/pyform.hpp"
#include "core/sockowner.hpp"
#include "core/textutil.hpp"
#include "core/unique_fd.hpp"
#include "ipc/wiregate.hpp"
#include "startup/daemon_identity.hpp"
#include "startup/liveness.hpp"
#include "startup/procmark.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

namespace bf {

namespace fs = std::filesystem;

fs::path PORT_FILE() { return CONFIG_DIR() / "daemon.port"; }

void _write_port_file(int port) {
    make_dirs(CONFIG_DIR());
    // Replaced whole: whatever is at the name (a link, a FIFO) is never
    // opened or written through.
    atomic_write(PORT_FILE(), std::to_string(port), 0644);
}

void _delete_port_file() {
    try {
        ::unlink(PORT_FILE().c_str());
    } catch (...) {
    }
}

namespace {

}  // namespace

std::optional<std::int64_t> _read_pid_file(const fs::path& path) {
    std::optional<std::string> data;
    try {
        data = read_regular_file(path, NUMBER_FILE_MAX);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!data || !is_valid_utf8(*data)) return std::nullopt;
    std::string t = strip_ascii_ws(*data);
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    if (i == t.size()) return std::nullopt;
    std::int64_t v = 0;
    for (; i < t.size(); ++i) {
        char c = t[i];
        if (c < '0' || c > '9') return std::nullopt;
        if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;  // no process id is that large
        v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

bool _process_alive(std::int64_t pid) { return is_alive(pid); }

namespace {

using Clock = std::chrono::steady_clock;

// A daemon that refuses the connection for having too many open answers
// too: it is busy, not wedged.
bool ping_over(Socket& sock) {
    sock.set_timeout(PROBE_TIMEOUT);
    try {
        send_message(sock, json{{"type", "ping"}});
    } catch (const ConnectionRefusedByPeer&) {
        return true;
    }
    const auto deadline = Clock::now() + timeout_duration(PROBE_DEADLINE);
    std::string buf;
    char chunk[PROBE_READ_SIZE];
    while (buf.find('\n') == std::string::npos) {
        const Seconds left = deadline - Clock::now();
        if (left <= Seconds::zero()) return false;
        sock.set_timeout(std::min(PROBE_TIMEOUT, left));
        std::size_t n = sock.recv_some(chunk, sizeof chunk);
        if (n == 0) break;
        buf.append(chunk, n);
        if (buf.size() > PROBE_MAX_REPLY) return false;
    }
    std::string text = strip_ascii_ws(buf);
    if (text.empty()) return false;
    json reply;
    try {
        reply = json_parse(text);
    } catch (const json::exception&) {
        return false;
    }
    if (!reply.is_object()) return false;
    auto it = reply.find("type");
    return (it != reply.end() && *it == "pong") || connection_refusal(reply).has_value();
}

}  // namespace

bool _ping_daemon(int port) {
    try {
        Socket sock = connect_tcp("127.0.0.1", port, PROBE_TIMEOUT);
        return ping_over(sock);
    } catch (...) {
        return false;
    }
}

bool _ping_daemon_uds(const std::string& socket_path) {
    try {
        Socket sock = connect_unix(socket_path, PROBE_TIMEOUT);
        return ping_over(sock);
    } catch (...) {
        return false;
    }
}

bool _daemon_wedged(std::int64_t holder, const std::string& socket_path) {
    if (process_stopped(holder)) return true;
    try {
        Socket sock = connect_unix(socket_path, PROBE_TIMEOUT);
        if (ping_over(sock)) return false;
        // Asked while the probe's connection is still open: one that waits
        // in the queue was never taken.
        return unix_sockets_named(socket_path).waiting == 0;
    } catch (...) {
        // Its queue is full, say: it is not taking connections as fast as
        // they come, which is no sign of a wedge.
        return false;
    }
}

void _kill_process(std::int64_t pid) {
    if (pid <= 0 || pid > INT_MAX) return;
    if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return;
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (!_process_alive(pid)) return;
    }
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

bool _port_in_use(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return true;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool in_use = port < 0 || port > 65535 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
    return in_use;
}

std::optional<int> _find_free_port(int start, int end) {
    for (int p = start; p < end && p <= 65535; ++p)
        if (p > 0 && !_port_in_use(p)) return p;
    return std::nullopt;
}

void _cleanup_pid_file(const fs::path& path) { ::unlink(path.c_str()); }

std::string own_program_name() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "daemon";
    std::string exe(buf, static_cast<std::size_t>(n));
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    return fs::path(exe).filename().string();
}

bool _daemon_proves_secret(int port) {
    try {
        Socket sock = connect_tcp("127.0.0.1", port, PROBE_TIMEOUT);
        // The secret goes only to a listener of this user.
        if (peer_owner(sock).kind != PeerOwner::Mine) return false;
        return proves_secret(sock, read_secret().value_or(""), PROBE_DEADLINE);
    } catch (...) {
        return false;
    }
}

bool _our_daemon_on_socket(const std::string& socket_path) {
    try {
        Socket sock = connect_unix(socket_path, PROBE_TIMEOUT);
        auto peer = unix_socket_peer(sock);
        if (!peer || peer->uid != ::getuid()) return false;
        return ping_over(sock);
    } catch (...) {
        return false;
    }
}

StartupState _resolve_startup_state(int port, const fs::path& pid_file, const std::optional<std::string>& socket_path) {
    const Logger& log = get_logger("brackenfold.daemon");
    // Where Unix sockets serve, this folder's daemon is the one on its
    // socket; anyone may answer a ping on a TCP port of 127.0.0.1, so an
    // answer there counts only with the folder's secret.
    auto answers = [&] { return socket_path ? _our_daemon_on_socket(*socket_path) : _daemon_proves_secret(port); };

    auto pid = _read_pid_file(pid_file);
    if (pid && _process_alive(*pid)) {
        if (answers()) {
            log.info("Brackenfold daemon already running (PID " + std::to_string(*pid) + ", port " +
                     std::to_string(port) + "). Start request ignored.");
            return {"already_running", port};
        }
        // The PID may have been reused by an unrelated program since the
        // file was written, or name another folder's daemon: only this
        // folder's daemon is ended.
        const ProgramMatch ours = socket_path ? is_folder_daemon(*pid, own_program_name(), *socket_path)
                                              : pid_runs_program(*pid, own_program_name());
        if (ours == ProgramMatch::Yes) {
            log.info("Stale daemon (PID " + std::to_string(*pid) + ") detected and cleaned up. Restarting.");
            _kill_process(*pid);
            _cleanup_pid_file(pid_file);
            return {"cleanup_and_start", port};
        }
        log.info("PID file names process " + std::to_string(*pid) +
                 ", which is not this folder's Brackenfold daemon; removing the stale PID file.");
    }
    if (pid) _cleanup_pid_file(pid_file);

    // A daemon on our socket whose PID file is gone is still a running daemon.
    if (socket_path && _our_daemon_on_socket(*socket_path)) {
        log.info("Brackenfold daemon already running (PID unknown, port " + std::to_string(port) +
                 "). Start request ignored.");
        return {"already_running", port};
    }
    if (_port_in_use(port)) {
        if (!socket_path && _daemon_proves_secret(port)) {
            log.info("Brackenfold daemon already running (PID unknown, port " + std::to_string(port) +
                     "). Start request ignored.");
            return {"already_running", port};
        }
        auto fallback = _find_free_port(port + 1, port + 11);
        if (!fallback && socket_path) {
            // This daemon serves its socket, not the port: ports that anyone
            // on the machine may hold must not keep it from starting.
            log.info("Port " + std::to_string(port) + " and the ten after it are in use by other programs; "
                     "serving the Unix socket only.");
            return {"start", port};
        }
        if (!fallback) {
            int last = std::min(port + 10, 65535);
            throw std::runtime_error("Port " + std::to_string(port) + " in use and no free port in range " +
                                     std::to_string(port + 1) + "-" + std::to_string(last));
        }
        log.info("Default port " + std::to_string(port) + " in use by another program. Using port " +
                 std::to_string(*fallback) + " instead.");
        return {"start", *fallback};
    }
    return {"start", port};
}

}  // namespace bf
