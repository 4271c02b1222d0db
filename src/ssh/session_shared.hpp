#pragma once
// Helpers shared by the session's own sources (ssh_session.cpp and
// session_*.cpp).
#include "core/link_socket.hpp"
#include "core/timeutil.hpp"
#include "ssh/ssh_session.hpp"

#include <libssh/libssh.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace bf {

// The defaults given to every new connection (set_default_*), guarded by
// g_defaults_mu.
extern std::mutex g_defaults_mu;
extern std::shared_ptr<HostKeyStore> g_default_store;
extern SudoPatternSaver g_default_saver;

// How long a command's channel that closed without an exit status waits
// for what may follow (the server ending the whole connection); caller
// holds io_mu.
Seconds no_status_settle(SSHSession::Impl& s);
// A limit as libssh's SSH_OPTIONS_TIMEOUT takes it: whole seconds, the
// fraction dropped, yet never 0 for a positive limit.
long libssh_timeout(Seconds limit);
// Disconnects and frees a libssh session driving a duplicate of `sock`,
// then closes the socket (see LinkSocket::close).
void end_transport(ssh_session t, LinkSocket& sock);
// Whether the connection stands (libssh's view and the socket's).
bool transport_alive(ssh_session t);
// Ends a flight whose last packet is a request that waits for its answer
// with a small packet the server drops (SSH_MSG_IGNORE): a lost request is
// then seen missing as soon as the packet behind it is acknowledged, about
// a round trip later, instead of by the retransmission time-out (200 ms at
// the least) that a lone lost packet waits for.
void end_flight(ssh_session t);
// A channel request sent, end_flight behind it, and its answer taken:
// `request` is one libssh channel request call, called again for the
// answer (libssh's way for a request sent without waiting).
int request_then_answer(ssh_session t, const std::function<int()>& request);
// Opens and closes a channel; the time it took in `ms`, or why it failed
// in `err`. With `keep`, an opened channel is handed there open instead.
// Unanswered: the server said nothing within the session's time-out.
enum class Probe { opened, failed, unanswered };
Probe probe_channel(ssh_session t, std::string* err, double* ms, ssh_channel* keep = nullptr);
// libssh's callback for an agent channel the server opens (userdata: the
// session's Impl).
ssh_channel open_agent_channel(ssh_session session, void* userdata);
// Puts a session under the I/O watch, or takes it off.
void watch_session(SSHSession::Impl* s);
void unwatch_session(SSHSession::Impl* s);
// Takes the lock of `l` within `wait`, trying now and then.
bool lock_within(std::unique_lock<std::mutex>& l, Seconds wait);

}  // namespace bf
