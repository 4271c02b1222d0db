#pragma once
// Logging in on a transport whose host key was checked, and the channels
// that show the login good for this session. Each wait is the session's
// time-out; a server that says nothing in it (a silent link) is a failed
// connection that timed out, never a refusal: only the server's own
// answer denies credentials or refuses a channel.
#include "ssh/ssh_session.hpp"

#include <libssh/libssh.h>

#include <string>

namespace bf {

// The credentials of `p` in turn (certificate, key, password and
// keyboard-interactive, else the agent) until one is accepted. Throws
// SSHError AUTH_FAILED when the server denied each, CONN_FAILED when it did
// not answer in time or the connection failed meanwhile. `who` names the
// login in messages.
void authenticate(ssh_session s, const ConnectParams& p, const std::string& who);

// Opens a channel and closes it, then opens another and hands it back open
// (a server may let a channel end only once the next is asked for). Throws
// SSHError CHANNEL_REFUSED when the server refused, or ended the
// connection after its first channel; CONN_FAILED when it did not answer
// in time or closed the connection. `where` names the server in messages.
ssh_channel probe_channels(ssh_session s, const ConnectParams& p, const std::string& where);

}  // namespace bf
