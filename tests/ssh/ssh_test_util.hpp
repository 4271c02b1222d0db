#pragma once
#include "ssh/ssh_session.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <cstdio>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

namespace bf::testing {

inline ConnectParams password_params(const TestSshd& d = sshd()) {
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

// The client port of the session's connection, as the server sees it.
inline int client_port(SSHSession& session) {
    auto r = session.execute("echo $SSH_CLIENT", ExecOptions{.realtime = false});
    std::istringstream in(r.back()["stdout"].get<std::string>());
    std::string host;
    int port = 0;
    in >> host >> port;
    return port;
}

// Whether a line of the server's log names the client port `port`.
inline bool names_port(const std::string& line, int port) {
    const std::string key = "port " + std::to_string(port);
    for (auto at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) {
        const auto end = at + key.size();
        if (end == line.size() || !std::isdigit(static_cast<unsigned char>(line[end]))) return true;
    }
    return false;
}

// SFTP channels the server started for the last connection from `port`,
// counted in its log once the connection's end is there too (the server logs
// a connection's lines in order), so that none is still on its way. An
// earlier connection from the same port ends before the last one logs in.
inline int sftp_channels_of(int port) {
    int count = -1;
    const bool ended = wait_until([&] {
        std::istringstream log(sshd().log_text());
        int n = 0;
        bool end = false;
        for (std::string line; std::getline(log, line);) {
            if (!names_port(line, port)) continue;
            if (line.rfind("Accepted ", 0) == 0) {
                n = 0;
                end = false;
            } else if (line.rfind("Starting session: subsystem 'sftp'", 0) == 0) {
                ++n;
            } else if (line.rfind("Disconnected from ", 0) == 0 || line.rfind("Connection closed by ", 0) == 0) {
                end = true;
                count = n;
            }
        }
        return end;
    });
    EXPECT_TRUE(ended) << "the server did not log the end of the connection from port " << port;
    return count;
}

// The sshd process serving this session's connection: the parent of the
// session's commands.
inline pid_t connection_server_pid(SSHSession& session) {
    auto r = session.execute("echo $PPID", ExecOptions{.realtime = false});
    return static_cast<pid_t>(std::stol(r.back()["stdout"].get<std::string>()));
}

// The processes whose parent is `pid` now (a connection's SFTP server, say).
inline std::vector<pid_t> child_pids(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(") ");
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        long parent = 0;
        if (rest >> state >> parent && parent == pid && state != "Z")
            out.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
    }
    return out;
}

// SIGKILL, then waits until the process is gone or a zombie: its connection is cut.
inline void kill_and_wait(pid_t pid) {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pid_text, comm, state;
        if (!(stat >> pid_text >> comm >> state) || state == "Z") return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "process " << pid << " did not end";
}

}  // namespace bf::testing
