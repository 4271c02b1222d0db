#pragma once
#include "ssh/ssh_session.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace bf::testing {

inline ConnectParams password_params() {
    auto& d = sshd();
    ConnectParams p;
    p.host = d.host();
    p.port = d.port();
    p.username = d.user();
    p.password = d.password();
    return p;
}

// A session logged in with the password, trusting the server on first use.
inline std::unique_ptr<SSHSession> connected_session(std::shared_ptr<HostKeyStore> store = nullptr) {
    auto s = std::make_unique<SSHSession>();
    s->set_host_key_store(store ? store : std::make_shared<MemoryHostKeyStore>());
    s->connect(password_params());
    return s;
}

// The lower-case hex SHA-256 of `data`.
inline std::string sha256_hex(const std::string& data) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    std::string out;
    char b[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(b, sizeof b, "%02x", md[i]);
        out += b;
    }
    return out;
}

inline const json* find_type(const std::vector<json>& msgs, const std::string& type) {
    for (auto& m : msgs)
        if (m.value("type", "") == type) return &m;
    return nullptr;
}

// Output of a realtime run, all "output" chunks joined.
inline std::string joined_output(const std::vector<json>& msgs, const std::string& stream = "") {
    std::string out;
    for (auto& m : msgs)
        if (m.value("type", "") == "output" && (stream.empty() || m.value("stream", "") == stream))
            out += m.value("data", "");
    return out;
}

// Whether a process whose command line contains `needle` runs on this machine
// (the test server is local).
inline bool process_running(const std::string& needle) {
    // "[x]yz" keeps the shell running pgrep from matching itself.
    std::string cmd = "pgrep -f -- '[" + needle.substr(0, 1) + "]" + needle.substr(1) + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace bf::testing
