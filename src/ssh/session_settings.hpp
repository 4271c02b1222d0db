#pragma once
// What a session was told to use: the sudo prompt, the server's name, the
// host key store, the SFTP client's bounds.
#include "ssh/ssh_session.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace bf {

// The session's settings (a part of SSHSession::Impl), guarded by cfg_mu.
struct SessionSettings {
    mutable std::mutex cfg_mu;
    std::string sudo_pattern;    // configured by the user: never replaced
    std::string learned_pattern;  // the profile's, learned on an earlier connection
    std::string server_name;
    std::shared_ptr<HostKeyStore> store;
    SudoPatternSaver saver;
    SftpLimits sftp_limits;
    std::string sudo_pattern_copy() const;
    std::string learned_pattern_copy() const;
};

}  // namespace bf
