#pragma once
// Request handling of the daemon: the per-connection request loop, session
// resolution and dispatch of every request type.
#include "core/config.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/protocol.hpp"
#include "daemon/session_pool.hpp"
#include "ipc/wireforms.hpp"
#include "ipc/wirelistener.hpp"
#include "servers/servers.hpp"
#include "sync/sync_handler.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace bf {

// Activity table: last request time per server name and "_global". Only
// authenticated requests are recorded; the table keeps at most
// MAX_ACTIVITY_ENTRIES names of at most MAX_ACTIVITY_NAME_BYTES bytes.
inline constexpr std::size_t MAX_ACTIVITY_ENTRIES = 4096;
inline constexpr std::size_t MAX_ACTIVITY_NAME_BYTES = 1024;
void _touch_activity(const std::string& server_name = "_global");
double _seconds_since_activity(const std::string& server_name = "_global");
std::size_t _activity_entries();
bool _activity_recorded(const std::string& server_name);

extern const std::set<std::string> _CLIENT_ID_REQUIRED_TYPES;
std::optional<std::string> _require_client_id(const json& request, const std::string& req_type);
// {"type": "error", "code", "message"}; a non-empty detail goes to the log only.
json _error_response(const std::string& code, const std::string& client_message, const std::string& log_detail = "");

// What a sync runs against on a pooled session: its SSH session's SFTP
// channels; none when it has no SSH session.
std::unique_ptr<SyncTarget> session_sync_target(PooledSession& session);

// How long a connection may live before one of its requests authenticates.
inline constexpr Seconds FIRST_LINE_TIMEOUT{30.0};
// How long a connection without an authenticated request may sit idle
// between requests (a client pings and sends its next request at once).
inline constexpr Seconds PREAUTH_IDLE_TIMEOUT{5.0};

// How long past an exec's time-out sending its output may still wait for a
// client that does not read.
inline constexpr Seconds EXEC_SEND_GRACE{5.0};

// How long a connect waits for the session lock of a server whose dropped
// connection an operation in progress is restoring.
inline constexpr Seconds CONNECT_LOCK_WAIT{30.0};

// Longest line read before a request on the connection has authenticated,
// unless its first bytes carry the secret, or it carries it elsewhere and
// the bytes past this fit PREAUTH_LINE_BUDGET.
inline constexpr std::size_t PREAUTH_MAX_MESSAGE_BYTES = 64 * 1024;
// What such lines past PREAUTH_MAX_MESSAGE_BYTES may hold at once, all
// connections together: one request of the general limit.
inline constexpr std::size_t PREAUTH_LINE_BUDGET = MAX_MESSAGE_BYTES;

// What request handling shares across connections.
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

// The connection details a "connect" request gives of its own (it names a
// host), or no value: the server is then connected by its stored profile.
std::optional<ConnectParams> _direct_details(const RequestRecord& request);
// The pool name a request works on: the server it names; else, for a
// connection given by its details, its target user@host:port; else the
// default server; without a default, a request naming nothing takes the
// one session its client opened. PROTOCOL_ERROR when nothing fits.
std::string _session_name(DaemonContext& ctx, const std::string& server_name,
                          const std::optional<ConnectParams>& direct, const std::string& client_id);
// The pooled session of the server, connected (with `direct`, when given;
// a session connected already is handed to such a connect only when it
// reaches the same host and port as the same user, else CONN_FAILED).
// `client_id` owns the server's session lock while a connect runs.
std::shared_ptr<PooledSession> _resolve_and_connect(DaemonContext& ctx, const std::string& server_name,
                                                    const std::optional<ConnectParams>& direct,
                                                    const std::string& client_id);
// The request loop's steps for one request before dispatch: the type, the
// secret check (audited when it fails), the client id, the server name and
// the activity record. A refusal is the reply to send instead of dispatching.
struct Admission {
    std::string req_type;
    bool authenticated = false;  // not "ping", and the right secret
    std::optional<json> refusal;
    std::string client_id;
    std::string server_name;
};
Admission _admit_request(const DaemonContext& ctx, const std::string& peer, const json& request);
void _dispatch(DaemonContext& ctx, Socket& sock, const json& request, const std::string& req_type,
               const std::string& client_id, const std::string& server_name);
// The listener's handler, bound to the context (which must outlive it).
ClientHandler _make_handler(DaemonContext& ctx);


}  // namespace bf
