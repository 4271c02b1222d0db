/*
 * Works out where the daemon listens, connects, checks who owns the other end, and runs the
 * opening ping. The target comes from the caller's override, then the process-wide one, then the
 * configuration, where a Unix socket is taken before TCP if the platform has it.
 * try_connect_to_daemon joins these steps and hands out a socket after the peer check;
 * connect_to_daemon and require_daemon differ in what they do when it fails. The pings run on a
 * socket that is already open, so one that carries the secret must come after that check.
 */
#include "ipc/wirecaller.hpp"

#include "startup/daemon_identity.hpp"
#include "startup/daemon_lock.hpp"
#include "startup/procmark.hpp"

#include "core/fileio.hpp"
#include "core/interrupt.hpp"
#include "core/lineout.hpp"
#include "core/protocol.hpp"
#include "core/pyform.hpp"
#include "core/sockowner.hpp"
#include "core/textclass.hpp"
#include "core/textutil.hpp"
#include "core/exit.hpp"
#include "ipc/wiregate.hpp"
#include "startup/daemon_lock.hpp"
#include "startup/procmark.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <limits>
#include <mutex>

namespace bf {

namespace {

// Guards g_cli_override. Readers copy the value under the lock and then work on the copy.
std::mutex g_override_mu;
Override g_cli_override;



// The timeout is tested first so that it gets these fixed words even if it is also a system error.
// For other system errors the code's message is used, without any prefix that what() may carry.
std::string describe(const std::exception& e) {
    if (dynamic_cast<const SocketTimeout*>(&e)) return "timed out";
    if (auto se = dynamic_cast<const std::system_error*>(&e)) return se->code().message();
    return e.what();
}

}  // namespace

std::string Endpoint::text() const { return mode == "uds" ? path : host + ":" + std::to_string(port); }

std::filesystem::path DEFAULT_SOCKET_PATH() { return CONFIG_DIR() / "daemon.sock"; }
std::filesystem::path _PORT_FILE() { return CONFIG_DIR() / "daemon.port"; }

static std::atomic<int> g_uds_for_tests{-1};  // -1: the platform decides

bool _supports_uds() {
    if (int v = g_uds_for_tests.load(); v >= 0) return v != 0;
#ifdef AF_UNIX
    return true;
#else
    return false;
#endif
}

std::optional<std::int64_t> _read_port_file() {
    try {
        auto data = read_regular_file(_PORT_FILE(), NUMBER_FILE_MAX);
        if (!data || !is_valid_utf8(*data)) return std::nullopt;
        auto n = textclass::read_int(*data);
        if (!n) return std::nullopt;
        // to_int64 gives no value when the integer does not fit, and the sign then picks the
        // bound: a file holding 99999999999999999999 reads as 9223372036854775807. Nothing here
        // limits the result to valid port numbers.
        if (auto v = n->to_int64()) return *v;
        return n->negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void _set_supports_uds_for_tests(std::optional<bool> supported) {
    g_uds_for_tests = supported ? static_cast<int>(*supported) : -1;
}

std::int64_t _read_daemon_port() { return _read_port_file().value_or(DEFAULT_DAEMON_PORT); }

void set_cli_override(const Override& override) {
    std::lock_guard<std::mutex> g(g_override_mu);
    g_cli_override = override;
}

// An override, from the argument or else the process-wide one, forces TCP even where Unix sockets
// are supported, and the configuration is then not loaded.
Endpoint get_connection_target(const AppConfig* config, const Override& override) {
    Override ovr = override;
    if (!ovr) {
        std::lock_guard<std::mutex> g(g_override_mu);
        ovr = g_cli_override;
    }
    if (ovr) return Endpoint{"tcp", "", ovr->first, ovr->second};
    AppConfig loaded;
    if (!config) {
        loaded = load_config();
        config = &loaded;
    }
    if (_supports_uds()) {
        std::string path = config->daemon.socket_path.empty() ? DEFAULT_SOCKET_PATH().string() : config->daemon.socket_path;
        return Endpoint{"uds", path, "", 0};
    }
    std::string host = config->daemon.tcp_host.empty() ? DEFAULT_DAEMON_HOST : config->daemon.tcp_host;
    // A configured port of 0 counts as unset, so the port file is asked next and the default port
    // last.
    std::int64_t port = config->daemon.tcp_port != 0 ? config->daemon.tcp_port : _read_daemon_port();
    return Endpoint{"tcp", "", host, port};
}

// When one of the two is given, the other is filled in from the configuration and then the
// defaults: port 9000 alone, with no tcp_host configured, gives DEFAULT_DAEMON_HOST and 9000. When
// neither is given, the configuration is not touched.
Override build_override(const std::optional<std::string>& daemon_host, const std::optional<int>& daemon_port,
                        const AppConfig* config) {
    if (!daemon_host && !daemon_port) return std::nullopt;
    AppConfig loaded;
    if (!config) {
        loaded = load_config();
        config = &loaded;
    }
    std::string host = daemon_host ? *daemon_host
                       : !config->daemon.tcp_host.empty() ? config->daemon.tcp_host
                                                          : std::string(DEFAULT_DAEMON_HOST);
    std::int64_t port;
    if (daemon_port) {
        port = *daemon_port;
    } else if (config->daemon.tcp_port != 0) {
        port = config->daemon.tcp_port;
    } else {
        std::int64_t file_port = _read_daemon_port();
        // The port file may hold 0, which _read_daemon_port passes on as found; it is replaced
        // here.
        port = file_port != 0 ? file_port : DEFAULT_DAEMON_PORT;
    }
    return std::make_pair(host, port);
}

Override install_cli_override(const std::optional<std::string>& daemon_host, const std::optional<int>& daemon_port,
                              const AppConfig* config) {
    Override override = build_override(daemon_host, daemon_port, config);
    if (override) {
        set_cli_override(override);
        std::cerr << "Connecting to daemon at " << override->first << ":" << override->second << std::endl;
    }
    return override;
}

namespace {

// Over TCP any program of this user can listen on a free port: only the
// process holding this folder's daemon lock, which the PID file names too,
// and holding the listening socket reached, is the daemon.
std::optional<std::string> not_this_folders_daemon(const Socket& sock) {
    const std::optional<std::int64_t> holder = folder_daemon_pid();
    if (!holder) return std::string("no daemon holds this configuration folder's lock");
    std::optional<std::int64_t> named;
    try {
        named = read_pid(PID_FILE());
    } catch (const std::exception&) {
        // A PID file that cannot be read names nobody. The empty value differs from holder, which
        // has a value by now, so the comparison below refuses it.
        named.reset();
    }
    if (named != holder)
        return "the PID file does not name process " + std::to_string(*holder) + ", which holds the folder's lock";
    if (!process_holds_socket(*holder, peer_listener_inodes(sock)))
        return "the listening socket is not held by the daemon (PID " + std::to_string(*holder) + ")";
    return std::nullopt;
}

}  // namespace

// Returns a reason for refusal, so no value means accepted. For a Unix socket the right user is
// enough; over TCP the listener must also pass not_this_folders_daemon.
std::optional<std::string> untrusted_peer(const Socket& sock, const Endpoint& ep) {
    const PeerOwner owner = peer_owner(sock);
    const std::string where = ep.mode == "uds" ? "socket " + ep.path : ep.host + ":" + std::to_string(ep.port);
    if (owner.kind == PeerOwner::Mine) {
        if (ep.mode == "uds") return std::nullopt;
        const auto why = not_this_folders_daemon(sock);
        if (!why) return std::nullopt;
        return "The listener at " + where + " is not this configuration folder's daemon (" + *why +
               "); refusing to send the IPC secret or any credential to it.";
    }
    if (owner.kind == PeerOwner::Other)
        return "The listener at " + where + " belongs to another user (uid " + std::to_string(owner.uid) +
               "), not to this user's daemon; refusing to send the IPC secret or any credential to it.";
    // Every kind other than Mine and Other ends here, so an owner that could not be established is
    // refused.
    return "Cannot confirm that the listener at " + where +
           " is this user's daemon (only a socket of this user on this machine is trusted); refusing to send the "
           "IPC secret or any credential to it.";
}

// The target is resolved outside the try block, so an error from loading the configuration reaches
// the caller instead of turning into a connection error.
Result<Socket> try_connect_to_daemon(Seconds timeout, const AppConfig* config, const Override& override) {
    Endpoint ep = get_connection_target(config, override);
    try {
        Socket s = ep.mode == "uds" ? connect_unix(ep.path, timeout) : connect_tcp(ep.host, ep.port, timeout);
        if (auto why = untrusted_peer(s, ep)) return Result<Socket>::Untrusted(*why);
        // Replaces the connect timeout, so that it does not cut short later exchanges;
        // receive_pong sets its own limit for the ping's answer.
        s.set_timeout(Seconds(-1));
        return Result<Socket>::Ok(std::move(s));
    } catch (const std::system_error& e) {
        // The errno constants are compared with generic codes alone. A code from another category
        // becomes 0, matches neither test and gets the general message.
        int err = e.code().category() == std::generic_category() ? e.code().value() : 0;
        if (err == ECONNREFUSED)
            return Result<Socket>::Err("Connection refused at " + get_connection_target(config, override).text() +
                                       ". Is the daemon running?");
        if (err == ENOENT && ep.mode == "uds")
            return Result<Socket>::Err("Daemon socket not found. Start with: fleetdeck start-daemon");
        return Result<Socket>::Err("Cannot connect to daemon: " + describe(e));
    }
}

std::optional<Socket> connect_to_daemon(Seconds timeout, const AppConfig* config, const Override& override) {
    auto r = try_connect_to_daemon(timeout, config, override);
    if (r.untrusted) write_lines(2, "Error: " + r.message + "\n");
    if (!r.ok) return std::nullopt;
    return std::move(r.value);
}

Socket require_daemon(Seconds timeout, const AppConfig* config, const Override& override) {
    auto r = try_connect_to_daemon(timeout, config, override);
    if (r.ok) return std::move(r.value);
    if (r.untrusted) {
        write_lines(2, "Error: " + r.message + "\n");
        request_exit(3);
    }
    Endpoint ep = get_connection_target(config, override);
    // Fleet workers report this at the same time: whole lines only.
    const auto holder = ep.mode == "uds" ? folder_daemon_pid() : std::nullopt;
    // Over TCP holder is empty, so it is not dereferenced. Over a Unix socket, a daemon that still
    // holds the lock but has lost its socket gets its own words instead of the start hint below.
    if (holder && lost_its_socket(*holder, ep.path))
        write_lines(2, "Error: " + lost_socket_words(*holder, ep.path) + "\n");
    else if (ep.mode == "uds")
        write_lines(2, "Error: Cannot connect to daemon at socket " + ep.path +
                           ".\nStart it first with: fleetdeck start-daemon\n");
    else if (override)
        write_lines(2, "Error: Cannot connect to daemon at " + ep.host + ":" + std::to_string(ep.port) +
                           ". Verify the daemon is running and the host/port are correct.\n");
    else
        write_lines(2, "Error: Cannot connect to daemon at " + ep.host + ":" + std::to_string(ep.port) +
                           ".\nStart it first with: fleetdeck start-daemon\n");
    request_exit(3);
}

namespace {

void send_ping_line(Socket& sock, const std::string& auth) {
    json ping{{"type", "ping"}};
    if (!auth.empty()) ping["auth"] = auth;
    send_message(sock, ping);
}

// The answer to a ping sent: a peer that accepts and never answers is not
// a daemon; it is not waited for forever.
PingReply receive_pong(Socket& sock, Seconds reply_timeout) {
    // Stays at no pong and no refusal on a timeout, a protocol error or no message at all. Other
    // socket errors pass through to the caller; require_pong relies on that for its interrupt
    // check.
    PingReply out;
    const Seconds old = sock.timeout();
    sock.set_timeout(reply_timeout);
    std::optional<json> reply;
    try {
        reply = recv_message(sock);
    } catch (const SocketTimeout&) {
        sock.set_timeout(old);
        return out;
    } catch (const ProtocolError&) {
        sock.set_timeout(old);
        return out;
    }
    sock.set_timeout(old);
    if (!reply) return out;
    out.refusal = connection_refusal(*reply);
    auto it = reply->find("type");
    out.pong = it != reply->end() && it->is_string() && *it == "pong";
    return out;
}

// A refusal can show up in two ways: as an exception while sending, turned into a reply here, or
// as a message read by receive_pong. In the first case meanwhile does not run.
PingReply ping_then_pong(Socket& sock, Seconds reply_timeout, const std::string& auth,
                         const std::function<void()>& meanwhile) {
    try {
        send_ping_line(sock, auth);
    } catch (const ConnectionRefusedByPeer& e) {
        PingReply out;
        out.refusal = e.what();
        return out;
    }
    if (meanwhile) meanwhile();
    return receive_pong(sock, reply_timeout);
}

}  // namespace

PingReply ping_daemon_reply(Socket& sock, Seconds reply_timeout, const std::string& auth) {
    return ping_then_pong(sock, reply_timeout, auth, {});
}

bool ping_daemon(Socket& sock, Seconds reply_timeout) { return ping_daemon_reply(sock, reply_timeout).pong; }

void require_pong(Socket& sock, const std::string& auth, bool fresh_line, const std::function<void()>& meanwhile) {
    InterruptWatch watch(sock);
    PingReply pong;
    try {
        pong = ping_then_pong(sock, PING_REPLY_TIMEOUT, auth, meanwhile);
    } catch (const SocketError&) {
        // A socket error may be the mere effect of Ctrl-C, so the interrupt is checked before the
        // error goes on.
        exit_if_interrupted(fresh_line);
        throw;
    }
    // Checked again ahead of the messages below, so that an interrupted wait is not reported as a
    // daemon that did not answer.
    exit_if_interrupted(fresh_line);
    if (pong.refusal) {
        std::cerr << "Error: " << *pong.refusal << std::endl;
        request_exit(2);
    }
    if (!pong.pong) {
        std::cerr << "Error: Daemon did not respond to ping." << std::endl;
        request_exit(2);
    }
}

std::optional<std::string> read_ipc_secret() { return read_secret(); }

}  // namespace bf
