#pragma once
// The SFTP channels of a session: leased to one operation at a time, and
// what a batch left owed on them.
#include "ssh/channel_stderr.hpp"
#include "ssh/sftp_codec.hpp"
#include "ssh/ssh_session.hpp"

#include <libssh/sftp.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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

// The session's SFTP channels (a part of SSHSession::Impl), guarded by
// io_mu.
struct SftpChannels {
    // The SFTP read size this connection's server serves (its announced
    // limits), asked once; 0 until then. Guarded by io_mu.
    std::uint32_t sftp_read_chunk = 0;
    // The connection's SFTP channel: opened by the first operation that
    // needs one and kept for the next ones, one operation at a time
    // (SftpLease); replaced once closed, which is what an operation that
    // left it out of step does; freed with the connection.
    sftp_session sftp = nullptr;
    bool sftp_held = false;
    // Channels of operations that found `sftp` held, freed with the
    // connection when it goes first.
    std::vector<sftp_session> sftp_own;
    // Further channels of sftp_own that batches spread over several left
    // idle: kept for the next such batch, so that a sync repeated on the
    // connection opens none. Given back when the server refuses a channel.
    std::vector<sftp_session> sftp_spare;
    // How many further channels the server of connection `sftp_lanes_gen`
    // took before it refused one: no more are asked for on it.
    std::size_t sftp_lanes_max = SIZE_MAX;
    std::uint64_t sftp_lanes_gen = 0;
    // What the peer of each open SFTP channel wrote on standard error.
    std::unordered_map<sftp_session, std::unique_ptr<ChannelStderr>> sftp_stderr;
    // What the server of each open SFTP channel answered INIT with.
    std::unordered_map<sftp_session, SftpExtensions> sftp_extensions;
};

// Whether the server of `sftp` offers extension `name` of `version`, as
// its answer to INIT said. Caller holds io_mu.
bool sftp_offers(const SftpChannels& s, sftp_session sftp, std::string_view name, std::string_view version);

}  // namespace bf
