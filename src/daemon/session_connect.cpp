#include "daemon/session_connect.hpp"

#include "core/textutil.hpp"
#include "daemon/session_lock.hpp"
#include "servers/profile_connect.hpp"

#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace bf {

namespace {

// The name a connection made from a request's own details is filed under
// when nothing else names it: its target, user@host:port.
std::string direct_session_name(const ConnectParams& direct) {
    std::string host = direct.host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return (direct.username.empty() ? "" : direct.username + "@") + host + ":" + std::to_string(direct.port);
}

// The stored profile a request without connection details connects with;
// CONN_FAILED when there is none.
ServerProfile profile_for(DaemonContext& ctx, const std::string& name) {
    auto profile = ctx.resolve_server(name);
    if (!profile)
        throw SSHError("CONN_FAILED", "Server profile '" + name + "' not found and no connection details provided.");
    return std::move(*profile);
}

// Connects `session` with the request's own details when it gave them,
// otherwise with the stored profile of `name`.
void connect_session(DaemonContext& ctx, PooledSession& session, const std::string& name,
                     const std::optional<ConnectParams>& direct, std::optional<ServerProfile> profile) {
    if (direct) {
        session.connect(*direct);
        return;
    }
    if (!profile) profile = profile_for(ctx, name);
    if (!profile->sudo_prompt_pattern.empty()) session.set_sudo_pattern(profile->sudo_prompt_pattern);
    session.set_server_name(name);
    session.connect(connect_params_of(*profile));
}

// A connected session that a connect giving its own details may be handed:
// one reaching the same host and port as the same user. Another is refused,
// naming both: the client would be told it reached a server it did not.
void check_same_target(const std::string& name, const PooledSession& session, const ConnectParams& direct) {
    const json status = session.get_status();
    const std::string host = member_text(status, "host"), user = member_text(status, "username");
    const json port = member_or_null(status, "port");
    if (host == direct.host && port == json(direct.port) && user == direct.username) return;
    ConnectParams held;
    held.host = host;
    held.port = port.is_number_integer() ? port.get<int>() : 0;
    held.username = user;
    throw SSHError("CONN_FAILED", "Server '" + name + "' is connected to " + direct_session_name(held) + ", not to " +
                                      direct_session_name(direct) + ". Disconnect it first to connect it elsewhere.");
}

bool still_pooled(DaemonContext& ctx, const std::string& name, const PoolEntry& entry) {
    auto current = ctx.pool->get(name);
    return current && current->session == entry.session;
}

}  // namespace

std::optional<ConnectParams> _direct_details(const RequestRecord& request) {
    if (&request.model() != &ConnectRequest) return std::nullopt;
    ConnectParams p;
    p.host = request.text("host");
    if (p.host.empty()) return std::nullopt;
    p.port = static_cast<int>(request.integer("port"));
    p.username = request.text("username");
    p.password = request.text("password");
    p.hostkey_fingerprint = request.optional_text("hostkey_fingerprint");
    p.sudo_password = request.optional_text("sudo_password");
    p.identity_file = request.optional_text("identity_file");
    return p;
}

std::string _session_name(DaemonContext& ctx, const std::string& server_name,
                          const std::optional<ConnectParams>& direct, const std::string& client_id) {
    if (!server_name.empty()) return server_name;
    // A connection given by its details is filed under its target, default
    // server or not: it never takes over another server's name, so the next
    // request for that server still goes there.
    if (direct) return direct_session_name(*direct);
    if (!ctx.config->default_server.empty()) return ctx.config->default_server;
    // Without a default, a request that names nothing works on the session
    // its client opened, when that is one.
    auto own = ctx.pool->opened_by(client_id);
    if (own.size() == 1) return own.front();
    std::string message = "Missing 'server' field and no default server configured.";
    if (!own.empty())
        message += " Client '" + client_id + "' has " + std::to_string(own.size()) +
                   " sessions open; name one of them: " + joined_text(own) + ".";
    throw SSHError("PROTOCOL_ERROR", message);
}

std::shared_ptr<PooledSession> _resolve_and_connect(DaemonContext& ctx, const std::string& server_name,
                                                    const std::optional<ConnectParams>& direct,
                                                    const std::string& client_id) {
    const std::string name = _session_name(ctx, server_name, direct, client_id);
    const bool by_profile = !direct;
    for (;;) {
        // A name without a profile never takes a place in the pool, not
        // even while it is looked up: the look-up comes first.
        std::optional<PoolEntry> pooled = ctx.pool->get(name);
        auto reuse = [&](const std::shared_ptr<PooledSession>& session) {
            if (direct) check_same_target(name, *session, *direct);
            return session;
        };
        if (pooled && pooled->session->is_connected()) return reuse(pooled->session);
        std::optional<ServerProfile> profile;
        if (by_profile) profile = profile_for(ctx, name);
        PoolEntry entry = pooled ? *pooled : ctx.pool->get_or_create(name);
        if (entry.session->is_connected()) return reuse(entry.session);

        // One connect per server at a time; requests that arrive meanwhile
        // wait for it and use its outcome.
        ConnectGate& gate = *entry.gate;
        const std::uint64_t seen = gate.attempts.load();
        std::unique_lock<std::mutex> one_connect(gate.mu);
        if (gate.attempts.load() != seen && gate.last_failure) {
            if (gate.last_failure->ssh) throw SSHError(gate.last_failure->code, gate.last_failure->message);
            throw std::runtime_error(gate.last_failure->message);
        }
        if (!still_pooled(ctx, name, entry)) continue;  // disconnected meanwhile: a fresh entry
        if (entry.session->is_connected()) return reuse(entry.session);

        // Connecting tears the old connection down first, so it waits until
        // no operation runs on the session (one in progress reconnects by
        // itself, and must not lose its connection under it), for a bounded
        // time: a connect must not hang behind a long operation.
        if (!entry.lock->acquire_wait(client_id, ctx.connect_lock_wait))
            throw SSHError("SESSION_BUSY", "Server " + name +
                                               " is locked by another operation. Connect timed out waiting for the "
                                               "session lock.");
        LockRelease release{*entry.lock};
        if (!still_pooled(ctx, name, entry)) continue;
        if (entry.session->is_connected()) return reuse(entry.session);
        try {
            connect_session(ctx, *entry.session, name, direct, std::move(profile));
        } catch (const std::exception& e) {
            const auto* ssh = dynamic_cast<const SSHError*>(&e);
            gate.last_failure = ssh ? ConnectGate::Failure{true, ssh->code, ssh->message}
                                    : ConnectGate::Failure{false, "", e.what()};
            gate.attempts.fetch_add(1);
            // A server that was never reached keeps no place in the pool.
            if (!gate.ever_connected) ctx.pool->remove_if_holds(name, entry.session);
            throw;
        }
        gate.last_failure.reset();
        gate.ever_connected = true;
        gate.attempts.fetch_add(1);
        ctx.pool->set_opened_by(name, entry.session, client_id);
        return entry.session;
    }
}

}  // namespace bf
