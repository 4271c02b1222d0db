#pragma once
// What a session's status tells of its connection without waiting on it.
#include "ssh/session_link.hpp"

#include <mutex>
#include <string>

namespace bf {

// Snapshot for get_status (a part of SSHSession::Impl), guarded by st_mu;
// never waits on I/O. st_mu also guards the round trips (SessionLink) and
// the login facts (LoginFacts).
struct SessionStatus {
    mutable std::mutex st_mu;
    bool connected = false;
    std::string connected_at;
    Clock::time_point connected_since{};
    std::string host;
    int port = 0;
    std::string username;
    std::string hostkey;
    int reconnect_count = 0;
};

}  // namespace bf
