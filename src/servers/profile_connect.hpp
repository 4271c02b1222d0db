#pragma once
// A stored profile as the connection details of an SSH session.
#include "servers/servers.hpp"
#include "ssh/ssh_session.hpp"

#include <optional>
#include <string>

namespace bf {

// Every detail the profile holds; an empty text stands for none.
inline ConnectParams connect_params_of(const ServerProfile& profile) {
    auto opt = [](const std::string& s) -> std::optional<std::string> {
        if (s.empty()) return std::nullopt;
        return s;
    };
    ConnectParams p;
    p.host = profile.host;
    p.port = profile.port;
    p.username = profile.username;
    p.password = profile.password;
    p.hostkey_fingerprint = opt(profile.hostkey_fingerprint);
    p.sudo_password = opt(profile.sudo_password);
    p.identity_file = opt(profile.identity_file);
    p.cert_key_path = opt(profile.cert_key_path);
    p.agent_forwarding = profile.agent_forwarding;
    return p;
}

}  // namespace bf
