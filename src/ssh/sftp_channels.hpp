#pragma once
// The SFTP channels of a session: leased to one operation at a time, and
// what a batch left owed on them.
#include "ssh/sftp_codec.hpp"
#include "ssh/ssh_session.hpp"

#include <libssh/sftp.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bf {

// An SFTP server's VERSION: its protocol version and the extensions it
// offers (name, version).
struct SftpExtensions {
    std::uint32_t version = 0;
    std::vector<std::pair<std::string, std::string>> offered;
};

// The session's SFTP channel in the hands of one operation. An operation
// that finds it held by another (a second thread) gets a channel of its own
// for its duration. Throws SSHError when the connection of generation `g`
// is gone or no channel opens.
class SftpLease {
public:
    SftpLease(SSHSession::Impl& s, std::uint64_t g);
    ~SftpLease();
    SftpLease(const SftpLease&) = delete;
    SftpLease& operator=(const SftpLease&) = delete;
    sftp_session get() const { return sftp_; }

private:
    SSHSession::Impl& s_;
    std::uint64_t g_;
    sftp_session sftp_ = nullptr;
    bool shared_ = false;
};

// Closes the SFTP channel of an operation that failed with replies still
// owed or the stream out of step; the next operation opens a fresh one.
void drop_channel(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp);

// What a batch (Pipeline) left owed on one channel: replies nothing waited
// for, for the next batch on the channel to take with its own, or to be
// waited for before the channel serves anything that reads its replies in
// order. The replies' handlers, a reply begun, the handles still counted.
struct OwedLane {
    struct Owed {
        std::function<void(std::uint8_t type, Fields& fields)> handler;
        std::uint8_t type = 0;
    };
    std::unordered_map<std::uint32_t, Owed> replies;
    std::string in;
    std::size_t handles = 0;
};
using OwedReplies = std::unordered_map<sftp_session, OwedLane>;

}  // namespace bf
