#pragma once
// Request handling of the daemon: the per-connection request loop, the
// checks before dispatch and the handling of every request type.
#include "core/net.hpp"
#include "core/protocol.hpp"
#include "daemon/daemon_context.hpp"
#include "ipc/wirelistener.hpp"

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

// How long past an exec's time-out sending its output may still wait for a
// client that does not read.
inline constexpr Seconds EXEC_SEND_GRACE{5.0};

// Longest line read before a request on the connection has authenticated,
// unless its first bytes carry the secret, or it carries it elsewhere and
// the bytes past this fit PREAUTH_LINE_BUDGET (daemon_context.hpp).
inline constexpr std::size_t PREAUTH_MAX_MESSAGE_BYTES = 64 * 1024;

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
