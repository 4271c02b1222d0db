#pragma once
// Facts of the login on the server, learned once per connection.
#include "ssh/ssh_session.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace bf {

// The login's numeric user id, asked of the server (a command); none when
// it does not tell.
std::optional<std::uint32_t> remote_login_uid(SSHSession::Impl& s);
// The login's uid as this connection knows it, else asked (remote_login_uid)
// and remembered; throws SftpIOError when the connection fails.
std::optional<std::uint32_t> ask_login_uid(SSHSession::Impl& s, std::uint64_t g);

// What the session knows of its login (a part of SSHSession::Impl),
// guarded by the session's st_mu.
struct LoginFacts {
    // A fact of the login on the server (its user id, its umask), once an
    // upload has learned it: for the connection of generation `gen` only.
    struct LoginFact {
        std::optional<std::uint32_t> value;
        std::uint64_t gen = 0;
    };
    LoginFact login_uid, login_umask;
    // The sudo password this server was connected with, for commands whose
    // caller gives none.
    std::optional<std::string> connected_sudo_password;
};

}  // namespace bf
