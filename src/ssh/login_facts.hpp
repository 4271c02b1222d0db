#pragma once
// Facts of the login on the server, learned once per connection.
#include "ssh/ssh_session.hpp"

#include <cstdint>
#include <optional>

namespace bf {

// The login's numeric user id, asked of the server (a command); none when
// it does not tell.
std::optional<std::uint32_t> remote_login_uid(SSHSession::Impl& s);
// The login's uid as this connection knows it, else asked (remote_login_uid)
// and remembered; throws SftpIOError when the connection fails.
std::optional<std::uint32_t> ask_login_uid(SSHSession::Impl& s, std::uint64_t g);

}  // namespace bf
