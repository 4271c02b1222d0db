#include "daemon/handler.hpp"

#include "core/protocol.hpp"
#include "core/pyform.hpp"
#include "core/textutil.hpp"
#include "core/timeutil.hpp"
#include "daemon/audit.hpp"
#include "daemon/session_connect.hpp"
#include "daemon/session_lock.hpp"
#include "ipc/wiregate.hpp"
#include "ipc/wireforms.hpp"
#include "sync/sync_handler.hpp"

#include <malloc.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <map>
#include <mutex>

namespace bf {

namespace {

std::mutex _activity_lock;
std::map<std::string, double> _activity;

double mono_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string type_literal(const json& request) {
    auto it = request.find("type");
    if (it == request.end()) return quote_text("");
    return it->is_string() ? quote_text(it->get<std::string>()) : literal_form(*it);
}

std::string first_chars(const std::string& s, std::size_t n) {
    auto cps = decode_utf8(s);
    if (cps.size() <= n) return s;
    std::string out;
    for (std::size_t i = 0; i < n; ++i) append_utf8(out, cps[i]);
    return out;
}

long long elapsed_ms(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

std::string names_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += quote_text(names[i]);
    }
    return out + "]";
}

void send_busy(Socket& sock, const std::string& server_name, const SessionLock& lock) {
    auto info = lock.busy_info();
    std::string text;
    if (info)
        text = "Server " + server_name + " is locked by " + text_form((*info)["client_id"]) + " (since: " +
               text_form((*info)["since"]) + ")";
    else
        text = "Server " + server_name + " is busy with another operation. Try again.";
    send_message(sock, json{{"type", "error"}, {"code", "SESSION_BUSY"}, {"message", text}});
}


}  // namespace

const std::set<std::string> _CLIENT_ID_REQUIRED_TYPES = {"connect", "exec", "upload", "download", "disconnect", "sync"};

void _touch_activity(const std::string& server_name) {
    std::lock_guard<std::mutex> g(_activity_lock);
    // A name too long to be kept, or a new one in a full table, is left out
    // (and the least recently named server with it): such a server reads
    // the global time, never older than its own, so no session is cut early.
    if (server_name.size() <= MAX_ACTIVITY_NAME_BYTES) {
        auto it = _activity.find(server_name);
        if (it == _activity.end() && _activity.size() >= MAX_ACTIVITY_ENTRIES) {
            auto oldest = _activity.end();
            for (auto e = _activity.begin(); e != _activity.end(); ++e)
                if (e->first != "_global" && (oldest == _activity.end() || e->second < oldest->second)) oldest = e;
            if (oldest != _activity.end()) _activity.erase(oldest);
        }
        _activity[server_name] = mono_now();
    }
    _activity["_global"] = mono_now();
}

std::size_t _activity_entries() {
    std::lock_guard<std::mutex> g(_activity_lock);
    return _activity.size();
}

bool _activity_recorded(const std::string& server_name) {
    std::lock_guard<std::mutex> g(_activity_lock);
    return _activity.count(server_name) != 0;
}

double _seconds_since_activity(const std::string& server_name) {
    std::lock_guard<std::mutex> g(_activity_lock);
    double fallback = mono_now();
    double last = fallback;
    if (auto it = _activity.find(server_name); it != _activity.end())
        last = it->second;
    else if (auto g2 = _activity.find("_global"); g2 != _activity.end())
        last = g2->second;
    return std::max(0.0, mono_now() - last);
}

std::optional<std::string> _require_client_id(const json& request, const std::string& req_type) {
    std::string cid = member_text(request, "client_id");
    if (!_CLIENT_ID_REQUIRED_TYPES.count(req_type)) return cid;
    if (cid.empty()) return std::nullopt;
    return cid;
}

json _error_response(const std::string& code, const std::string& client_message, const std::string& log_detail) {
    if (!log_detail.empty()) get_logger("brackenfold.daemon").error("IPC error [" + code + "]: " + log_detail);
    return json{{"type", "error"}, {"code", code}, {"message", client_message}};
}


namespace {

void handle_status(DaemonContext& ctx, Socket& sock) {
    json policies = ctx.policy_listing ? ctx.policy_listing() : json::object();
    send_message(sock, json{{"type", "status"}, {"sessions", ctx.pool->all_status()}, {"policies", policies}});
}

void handle_connect(DaemonContext& ctx, Socket& sock, const RequestRecord& request, const std::string& client_id,
                    const std::string& server_name) {
    auto t0 = std::chrono::steady_clock::now();
    auto session = _resolve_and_connect(ctx, server_name, _direct_details(request), client_id);
    json status = session->get_status();
    _audit("connect", {{"client_id", client_id},
                       {"server", server_name},
                       {"host", member_or_null(status, "host")},
                       {"port", member_or_null(status, "port")},
                       {"user", member_or_null(status, "username")},
                       {"duration_ms", elapsed_ms(t0)}});
    send_message(sock, json{{"type", "connected"},
                            {"server", server_name},
                            {"host", member_or_null(status, "host")},
                            {"port", member_or_null(status, "port")},
                            {"username", member_or_null(status, "username")},
                            {"server_hostkey", member_or_null(status, "server_hostkey")}});
}

// The lock of the pool entry that holds `session`. Between session
// resolution and here another client may have disconnected the server and
// removed its entry; the operation must not run on that dead session (nor
// create a fresh, unconnected entry just for its lock).
std::shared_ptr<SessionLock> lock_of(DaemonContext& ctx, const std::string& name,
                                     const std::shared_ptr<PooledSession>& session) {
    auto entry = ctx.pool->get(name);
    if (!entry || entry->session != session) throw SSHError("NOT_CONNECTED", "SSH session is not connected.");
    return entry->lock;
}

// Once the lock is held, the entry must still be the one that was resolved.
void check_still_pooled(DaemonContext& ctx, const std::string& name, const std::shared_ptr<PooledSession>& session,
                        SessionLock& lock) {
    auto entry = ctx.pool->get(name);
    if (!entry || entry->session != session) {
        lock.release();
        throw SSHError("NOT_CONNECTED", "SSH session is not connected.");
    }
}

// With the lock taken and nothing run yet: a client that has hung up
// meanwhile (it gave up waiting, and may well try again) gets nothing run.
bool gone_before_start(DaemonContext& ctx, const Socket& sock, SessionLock& lock, const std::string& req_type,
                       const std::string& client_id, const std::string& name) {
    if (!peer_hung_up(sock)) return false;
    lock.release();
    ctx.log->info("Client " + client_id + " hung up before its " + req_type + " on " + name +
                  " could start; nothing was run.");
    return true;
}

// How an operation takes the server's session lock: one try, or waiting
// for it (without a time-out: until it is free).
struct LockTaking {
    bool wait = false;
    std::optional<Seconds> timeout;
};

// An operation on a server's connected session, run with its lock held;
// what it returns is sent once the lock is free.
using Operation = std::function<DeferredReply(const std::shared_ptr<PooledSession>& session)>;

// The one place operations run: resolves and connects the server's
// session, takes its lock (a SESSION_BUSY reply when it cannot), runs the
// operation, lets go of the lock, and only then sends the final reply. A
// deadline the operation put on the socket lasts until that reply is out.
void run_operation(DaemonContext& ctx, Socket& sock, const RequestRecord& request, const std::string& client_id,
                   const std::string& server_name, const LockTaking& taking, const Operation& operation) {
    const std::string name = _session_name(ctx, server_name, std::nullopt, client_id);
    auto session = _resolve_and_connect(ctx, name, std::nullopt, client_id);
    auto lock = lock_of(ctx, name, session);
    const bool acquired =
        taking.wait ? lock->acquire_wait(client_id, taking.timeout) : lock->try_acquire(client_id);
    if (!acquired) {
        send_busy(sock, server_name, *lock);
        return;
    }
    check_still_pooled(ctx, name, session, *lock);
    if (gone_before_start(ctx, sock, *lock, request.text("type"), client_id, name)) return;
    struct DeadlineReset {
        Socket& sock;
        ~DeadlineReset() { sock.set_deadline(std::nullopt); }
    } deadline_reset{sock};
    DeferredReply reply;
    {
        LockRelease release{*lock};
        reply = operation(session);
    }
    reply.send(sock);
}

DeferredReply exec_operation(Socket& sock, const RequestRecord& request, const std::string& client_id,
                             const std::string& server_name, PooledSession& session) {
    const std::string command = request.text("command");
    const bool realtime = request.boolean("realtime");
    const bool stream = request.boolean("stream");
    const auto timeout = request.optional_seconds("timeout");
    const auto sudo = request.optional_text("sudo_password");
    const bool sudo_saved = request.boolean("sudo_password_saved");
    auto t0 = std::chrono::steady_clock::now();
    json exit_code = nullptr;
    auto audit = [&] {
        _audit("exec", {{"client_id", client_id},
                        {"server", server_name},
                        {"command", first_chars(command, 200)},
                        {"exit_code", exit_code},
                        {"stream", stream},
                        {"duration_ms", elapsed_ms(t0)}});
    };
    DeferredReply final_reply;
    MessageSink sink = [&](const json& msg) {
        auto type = msg.find("type");
        if (type != msg.end() && (*type == "done" || *type == "result")) {
            auto ec = msg.find("exit_code");
            exit_code = ec == msg.end() ? json(-1) : *ec;
            final_reply = DeferredReply(msg);
            return;
        }
        send_message(sock, msg);
    };
    // A client that has hung up cannot receive anything: its command is
    // stopped instead of holding the server until it ends. Only a full
    // hang-up counts, never a half-close by a client that still reads.
    std::function<bool()> client_gone = [&sock] { return peer_hung_up(sock); };
    // A command with a time-out ends by it even when its client stops
    // reading: sending its output gives up a little after that time.
    if (timeout && std::isfinite(timeout->count()))
        sock.set_deadline(t0 + timeout_duration(*timeout + EXEC_SEND_GRACE));
    try {
        if (stream)
            session.execute_stream(command, sink, timeout, sudo, client_gone, sudo_saved);
        else
            session.execute(command, sink, ExecOptions{realtime, timeout, sudo, client_gone, sudo_saved});
    } catch (...) {
        audit();
        throw;
    }
    audit();
    // The reply is out: the link's idle moment readies the next command.
    final_reply.once_sent([&session] { session.prepare_next_command(); });
    return final_reply;
}

void handle_exec(DaemonContext& ctx, Socket& sock, const RequestRecord& request, const std::string& client_id,
                 const std::string& server_name) {
    const LockTaking taking{request.boolean("wait"), request.optional_seconds("wait_timeout")};
    run_operation(ctx, sock, request, client_id, server_name, taking,
                  [&](const std::shared_ptr<PooledSession>& session) {
                      return exec_operation(sock, request, client_id, server_name, *session);
                  });
}

void handle_transfer(DaemonContext& ctx, Socket& sock, const RequestRecord& request, const std::string& client_id,
                     const std::string& server_name, bool upload) {
    run_operation(ctx, sock, request, client_id, server_name, {}, [&](const std::shared_ptr<PooledSession>& session) {
        auto t0 = std::chrono::steady_clock::now();
        const std::string local_path = request.text("local_path");
        const std::string remote_path = request.text("remote_path");
        const bool resume = request.boolean("resume");
        const std::string eol = request.text("eol");
        DeferredReply final_reply;
        MessageSink sink = [&](const json& msg) {
            if (msg.value("type", "") == "transfer_complete") {
                final_reply = DeferredReply(msg);
                return;
            }
            send_message(sock, msg);
        };
        if (upload) {
            session->upload(local_path, remote_path, sink, resume, eol, client_id);
            _audit("upload", {{"client_id", client_id},
                              {"server", server_name},
                              {"local_path", local_path},
                              {"remote_path", remote_path},
                              {"eol", eol},
                              {"duration_ms", elapsed_ms(t0)}});
        } else {
            session->download(remote_path, local_path, sink, resume, eol, client_id);
            _audit("download", {{"client_id", client_id},
                                {"server", server_name},
                                {"remote_path", remote_path},
                                {"local_path", local_path},
                                {"eol", eol},
                                {"duration_ms", elapsed_ms(t0)}});
        }
        return final_reply;
    });
}

void handle_sync(DaemonContext& ctx, Socket& sock, const RequestRecord& request, const std::string& client_id,
                 const std::string& server_name) {
    run_operation(ctx, sock, request, client_id, server_name, {}, [&](const std::shared_ptr<PooledSession>& session) {
        auto t0 = std::chrono::steady_clock::now();
        std::unique_ptr<SyncTarget> target = ctx.sync_target(*session);
        if (!target)
            throw SSHError("NOT_CONNECTED", "Server " + server_name + " has no SSH session for directory sync.");
        DeferredReply final_reply = run_sync_request(sock, *target, request, server_name, *ctx.log);
        _audit("sync", {{"client_id", client_id},
                        {"server", server_name},
                        {"local_dir", request.text("local_dir")},
                        {"remote_dir", request.text("remote_dir")},
                        {"direction", request.text("direction")},
                        {"dry_run", request.boolean("dry_run")},
                        {"duration_ms", elapsed_ms(t0)}});
        // What the sync held (both trees, its plan, its writers' memory)
        // goes back to the system once its reply is out.
        final_reply.afterwards([] { ::malloc_trim(0); });
        return final_reply;
    });
}

// Any whole number is kept as it is (saturated to 64 bits), so that a port
// beyond the range of ports never matches a session's port.
long long port_of(const json& request) {
    auto it = request.find("port");
    if (it == request.end()) return 22;
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(u);
    }
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number_float()) {
        const double d = std::trunc(it->get<double>());
        if (!std::isfinite(d)) return 22;
        if (d >= 9.2e18) return LLONG_MAX;
        if (d <= -9.2e18) return LLONG_MIN;
        return static_cast<long long>(d);
    }
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    if (it->is_string()) {
        const std::string s = strip_ascii_ws(it->get<std::string>());
        if (s.empty()) return 22;
        std::size_t pos = 0;
        try {
            long long v = std::stoll(s, &pos, 10);
            if (pos == s.size()) return v;
        } catch (const std::exception&) {
        }
    }
    return 22;
}

void handle_invalidate(DaemonContext& ctx, Socket& sock, const json& request) {
    std::string host = member_text(request, "host");
    const long long port = port_of(request);
    std::vector<std::string> marked;
    for (auto& [name, session] : ctx.pool->snapshot()) {
        try {
            if (session->host() == host && session->port() == port) {
                session->mark_stale();
                marked.push_back(name);
            }
        } catch (const std::exception& e) {
            ctx.log->warning("invalidate_session: failed for " + name + " — " + e.what());
        }
    }
    ctx.log->info("invalidate_session host=" + host + " port=" + std::to_string(port) + " marked=" + names_list(marked));
    send_message(sock, json{{"type", "invalidate_session_ok"}, {"marked", marked}});
}

std::string disconnect_busy_text(const std::string& names) {
    return "Server " + names + " is locked by another operation. Disconnect timed out waiting for the session lock.";
}

// Closes the pooled session once no operation runs on it (waiting up to
// 30 seconds for that); false when it stayed busy.
bool close_session(DaemonContext& ctx, const std::string& name, const std::string& client_id,
                   const PoolEntry& entry) {
    if (!entry.lock->acquire_wait(client_id, Seconds(30.0))) return false;
    LockRelease release{*entry.lock};
    entry.session->disconnect();
    ctx.pool->remove_if_holds(name, entry.session);
    return true;
}

// A disconnect naming no server closes the sessions its client opened, and
// its reply says which ("closed"); other clients' sessions stay.
void disconnect_own_sessions(DaemonContext& ctx, Socket& sock, const std::string& client_id) {
    std::vector<std::string> closed, busy;
    for (const auto& name : ctx.pool->opened_by(client_id)) {
        auto entry = ctx.pool->get(name);
        if (!entry || entry->opened_by != client_id) continue;  // gone, or another client's since
        (close_session(ctx, name, client_id, *entry) ? closed : busy).push_back(name);
    }
    for (const auto& name : closed) _audit("disconnect", {{"client_id", client_id}, {"server", name}});
    if (closed.empty()) _audit("disconnect", {{"client_id", client_id}, {"server", ""}});
    if (!busy.empty()) {
        std::string text = disconnect_busy_text(joined_text(busy));
        if (!closed.empty()) text += " Closed: " + joined_text(closed) + ".";
        send_message(sock, json{{"type", "error"}, {"code", "SESSION_BUSY"}, {"message", text}, {"closed", closed}});
        return;
    }
    send_message(sock, json{{"type", "disconnected"}, {"server", ""}, {"closed", closed}});
}

void handle_disconnect(DaemonContext& ctx, Socket& sock, const std::string& client_id, const std::string& server_name) {
    if (server_name.empty()) {
        disconnect_own_sessions(ctx, sock, client_id);
        return;
    }
    if (auto entry = ctx.pool->get(server_name)) {
        if (!close_session(ctx, server_name, client_id, *entry)) {
            send_message(sock, json{{"type", "error"},
                                    {"code", "SESSION_BUSY"},
                                    {"message", disconnect_busy_text(server_name)}});
            return;
        }
    }
    _audit("disconnect", {{"client_id", client_id}, {"server", server_name}});
    send_message(sock, json{{"type", "disconnected"}, {"server", server_name}});
}

}  // namespace

void _dispatch(DaemonContext& ctx, Socket& sock, const json& request, const std::string& req_type,
               const std::string& client_id, const std::string& server_name) {
    // The handlers of modelled requests read the validated record: its
    // fields are of their declared types, absent ones at their defaults.
    std::optional<RequestRecord> record;
    try {
        record = validate_request(request);
    } catch (const ValidationError& e) {
        const auto& v = e.first();
        ctx.log->warning("IPC validation error type=" + type_literal(request) + " field=" + loc_text(v.loc) +
                         " msg=" + v.msg);
        json reply = _error_response("PROTOCOL_ERROR", "Invalid request format.",
                                     "type=" + type_literal(request) + " field=" + loc_text(v.loc) + " msg=" + v.msg);
        try {
            send_message(sock, reply);
        } catch (const SocketError&) {
        }
        return;
    }
    if (req_type == "ping") {
        send_message(sock, json{{"type", "pong"}});
    } else if (req_type == "status") {
        handle_status(ctx, sock);
    } else if (req_type == "connect") {
        handle_connect(ctx, sock, record.value(), client_id, server_name);
    } else if (req_type == "exec") {
        handle_exec(ctx, sock, record.value(), client_id, server_name);
    } else if (req_type == "upload") {
        handle_transfer(ctx, sock, record.value(), client_id, server_name, true);
    } else if (req_type == "download") {
        handle_transfer(ctx, sock, record.value(), client_id, server_name, false);
    } else if (req_type == "sync") {
        handle_sync(ctx, sock, record.value(), client_id, server_name);
    } else if (req_type == "invalidate_session") {
        handle_invalidate(ctx, sock, request);
    } else if (req_type == "disconnect") {
        handle_disconnect(ctx, sock, client_id, server_name);
    } else {
        send_message(sock, json{{"type", "error"},
                                {"code", "PROTOCOL_ERROR"},
                                {"message", "Unknown request type: " + type_literal(request)}});
    }
}

namespace {

// A client of the folder that sends the folder's secret is refused when
// the file no longer holds this daemon's (restored from a backup, say).
std::string auth_refused_message() {
    return "IPC authentication failed: the daemon (PID " + std::to_string(::getpid()) +
           ") answers but refuses this folder's secret: restart it with: fleetdeck restart-daemon";
}

}  // namespace

Admission _admit_request(const DaemonContext& ctx, const std::string& peer, const json& request) {
    Admission a;
    a.req_type = member_text(request, "type");
    ctx.log->debug("Request from " + peer + ": type=" + type_literal(request));
    if (a.req_type != "ping") {
        if (!validate_secret(request, ctx.ipc_secret)) {
            _audit_auth_failed(peer, request.contains("auth"));
            a.refusal = json{{"type", "error"},
                             {"code", "AUTH_REQUIRED"},
                             {"message", auth_refused_message()}};
            return a;
        }
        a.authenticated = true;
    } else if (request.contains("auth") && validate_secret(request, ctx.ipc_secret)) {
        // A ping needs no secret, but one that carries it proves the client
        // like any other request: the bound on unproven connections is off.
        a.authenticated = true;
    }
    auto client_id = _require_client_id(request, a.req_type);
    if (!client_id) {
        a.refusal = json{{"type", "error"},
                         {"code", "PROTOCOL_ERROR"},
                         {"message",
                          "Missing required field 'client_id'. Identify yourself with your Agent ID or "
                          "username (e.g. 'my-deploy-agent' or 'pim')."}};
        return a;
    }
    a.client_id = std::move(*client_id);
    a.server_name = request.contains("server")        ? member_text(request, "server")
                    : request.contains("server_name") ? member_text(request, "server_name")
                                                      : std::string();
    // Someone without the secret leaves nothing behind, not even a time.
    if (a.authenticated && a.req_type != "ping") _touch_activity(a.server_name.empty() ? "_global" : a.server_name);
    return a;
}

ClientHandler _make_handler(DaemonContext& ctx) {
    return [&ctx](Socket& sock, const PeerAddress& addr) {
        using Clock = std::chrono::steady_clock;
        const Logger& log = *ctx.log;
        const std::string peer = peer_text(sock, addr);
        log.debug("Handling requests from " + peer);
        // Until a request on this connection authenticates, lines are capped
        // well below the general limit; a longer one passes when it carries
        // the secret: at once when its first bytes do, else once it is whole,
        // its bytes past the cap held meanwhile on a budget all unproven
        // connections share.
        MessageReader reader(sock, PREAUTH_MAX_MESSAGE_BYTES);
        reader.set_long_line_gate(
            [&ctx](std::string_view head) { return line_head_holds_secret(head, ctx.ipc_secret); });
        reader.set_line_allowance([budget = ctx.preauth_lines](std::ptrdiff_t more) { return budget->change(more); });
        // Until then the connection also has a deadline: it lives at most
        // first_line_timeout in all and sits idle between requests at most
        // preauth_idle_timeout, so that connections of someone without the
        // secret cannot hold the connection slots.
        bool authenticated = false;
        const auto first_deadline = Clock::now() + timeout_duration(ctx.first_line_timeout);
        sock.set_deadline(first_deadline);
        auto unauthenticated_request_done = [&] {
            if (!authenticated)
                sock.set_deadline(std::min(first_deadline, Clock::now() + timeout_duration(ctx.preauth_idle_timeout)));
        };
        auto send_guarded = [&](const json& reply) {
            try {
                send_message(sock, reply);
            } catch (const SocketError&) {
            }
        };
        for (;;) {
            std::optional<json> request;
            try {
                request = reader.next();
            } catch (const ProtocolError& e) {
                if (authenticated || _unauthenticated_line_allowed())
                    log.warning("Malformed request from " + peer + ": " + e.what());
                unauthenticated_request_done();
                send_guarded(_error_response("PROTOCOL_ERROR", "Invalid request format."));
                continue;
            } catch (const SocketTimeout&) {
                if (_unauthenticated_line_allowed())
                    log.info("Closing the connection of " + peer + ": no authenticated request in time.");
                return;
            } catch (const SocketError& e) {
                log.debug("Socket closed for " + peer + ": " + e.code().message());
                return;
            }
            if (!request) return;
            Admission a = _admit_request(ctx, peer, *request);
            if (a.authenticated && !authenticated) {
                authenticated = true;
                reader.set_max_bytes(MAX_MESSAGE_BYTES);
                sock.set_deadline(std::nullopt);
            }
            unauthenticated_request_done();
            if (a.refusal) {
                send_guarded(*a.refusal);
                continue;
            }
            try {
                _dispatch(ctx, sock, *request, a.req_type, a.client_id, a.server_name);
            } catch (const SocketError& e) {
                // The client went away while its replies were being sent:
                // nobody is left to answer.
                log.info("Client " + peer + " [" + a.client_id + "] went away during " + type_literal(*request) +
                         ": " + e.what());
                return;
            } catch (const SSHError& e) {
                log.warning("SSHError handling " + type_literal(*request) + " from " + peer + " [" + a.client_id +
                            "]: [" + e.code + "] " + e.message);
                json reply = {{"type", "error"}, {"code", e.code}, {"message", e.message}};
                if (e.code == "TIMEOUT") reply["reason"] = "timeout";
                send_guarded(reply);
            } catch (const std::exception& e) {
                log.exception(LOG_ERROR, "Unexpected error handling " + type_literal(*request) + " from " + peer +
                                             " [" + a.client_id + "]");
                send_guarded(_error_response(ERR_INTERNAL_ERROR,
                                             "An internal error occurred. Check the daemon log for details.",
                                             "req_type=" + type_literal(*request) + " client=" + a.client_id +
                                                 " err=" + e.what()));
            }
        }
    };
}

}  // namespace bf
