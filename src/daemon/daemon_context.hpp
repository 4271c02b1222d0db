#pragma once
// What request handling shares across connections: the pool, the daemon's
// configuration and secret, and the seams tests replace.
#include "core/config.hpp"
#include "core/log.hpp"
#include "core/protocol.hpp"
#include "core/timeutil.hpp"
#include "daemon/session_pool.hpp"
#include "servers/servers.hpp"
#include "sync/sync_handler.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace bf {

// What a sync runs against on a pooled session: its SSH session's SFTP
// channels; none when it has no SSH session.
std::unique_ptr<SyncTarget> session_sync_target(PooledSession& session);

// How long a connection may live before one of its requests authenticates.
inline constexpr Seconds FIRST_LINE_TIMEOUT{30.0};
// How long a connection without an authenticated request may sit idle
// between requests (a client pings and sends its next request at once).
inline constexpr Seconds PREAUTH_IDLE_TIMEOUT{5.0};

// How long a connect waits for the session lock of a server whose dropped
// connection an operation in progress is restoring.
inline constexpr Seconds CONNECT_LOCK_WAIT{30.0};

// What the lines of connections not yet proven may hold past their cap at
// once, all connections together: one request of the general limit.
inline constexpr std::size_t PREAUTH_LINE_BUDGET = MAX_MESSAGE_BYTES;

struct DaemonContext {
    SessionPool* pool = nullptr;
    const Logger* log = nullptr;
    const AppConfig* config = nullptr;
    std::string ipc_secret;
    // What a "sync" request runs against on the server's session.
    std::function<std::unique_ptr<SyncTarget>(PooledSession&)> sync_target = session_sync_target;
    // The "policies" member of the status reply.
    std::function<json()> policy_listing;
    std::function<std::optional<ServerProfile>(const std::string&)> resolve_server = bf::resolve_server;
    // How long a new connection has to authenticate, and to send its next
    // request until then.
    Seconds first_line_timeout = FIRST_LINE_TIMEOUT;
    Seconds preauth_idle_timeout = PREAUTH_IDLE_TIMEOUT;
    Seconds connect_lock_wait = CONNECT_LOCK_WAIT;
    // What the lines of all connections not yet proven hold past their cap.
    std::shared_ptr<SharedLineBudget> preauth_lines = std::make_shared<SharedLineBudget>(PREAUTH_LINE_BUDGET);
};

}  // namespace bf
