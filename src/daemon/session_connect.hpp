#pragma once
// The session a request works on: its pool name, and that session
// connected, one connect per server at a time.
#include "daemon/daemon_context.hpp"
#include "ipc/wireforms.hpp"
#include "ssh/ssh_session.hpp"

#include <memory>
#include <optional>
#include <string>

namespace bf {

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

}  // namespace bf
