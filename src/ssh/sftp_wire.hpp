#pragma once
// SFTP requests built by hand on a channel of libssh, and their replies.
#include "ssh/sftp_codec.hpp"
#include "ssh/session_link.hpp"
#include "ssh/ssh_session.hpp"

#include <libssh/sftp.h>

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bf {

// When a reply awaited from now must be in: the answer limit, however its
// bytes trickle in.
Clock::time_point reply_deadline();
// Reads exactly n bytes of the SFTP channel by `deadline` (a reply's,
// reply_deadline() when none; later by the time the link held up what was
// sent, see LinkWait), in short slices so that a disconnect from another
// thread is noticed.
void channel_read_exact(SSHSession::Impl& s, ssh_channel ch, char* out, size_t n,
                        std::optional<Clock::time_point> deadline = std::nullopt);

// A reply that leaves an SFTP channel out of step (a length no reply has,
// an id of no request awaited, a type or shape its request cannot get): the
// channel goes and the connection stays, which the error says; `what` says
// what came. On a connection cut meanwhile, the cut is told instead.
[[noreturn]] void throw_out_of_step(SSHSession::Impl& s, const std::string& what);

// Sends one SFTP request built by hand: length, type, id, then `body`.
// Caller holds io_mu.
void send_request(SSHSession::Impl& s, sftp_session sftp, std::uint8_t type, std::uint32_t id, const std::string& body);

// Throws SftpIOError ("<what> failed: <server's text>") for a status reply's body.
[[noreturn]] void throw_status(const std::string& body, const char* what);

// Runs one hand-built exchange on the channel; the caller holds io_mu.
// Anything but a whole reply (a time-out, a malformed or unexpected reply,
// a lost channel) leaves the channel out of step: it is closed, for the
// next operation to open a fresh one. A status reply keeps it.
template <class F>
auto in_step(sftp_session sftp, F&& exchange) {
    try {
        return exchange();
    } catch (const SftpIOError&) {
        throw;
    } catch (...) {
        ssh_channel_close(sftp->channel);
        throw;
    }
}

// Reads the STATUS reply to the hand-built request `expect_id`;
// throws SftpIOError ("<what> failed: <server's text>") unless it is OK.
void read_status(SSHSession::Impl& s, sftp_session sftp, std::uint32_t expect_id, const char* what = "SFTP write");

// The line telling what a server would not let transfers keep ("mode",
// "modification time"), in the order first met.
std::string attributes_not_kept_text(const std::vector<std::string>& not_kept);

// posix-rename@openssh.com: replaces `to` atomically, where plain SFTP
// rename refuses an existing target.
void posix_rename(SSHSession::Impl& s, sftp_session sftp, const std::string& from, const std::string& to);

// One reply to a hand-built request: its type and what follows the id.
struct SftpReply {
    std::uint8_t type = 0;
    std::string body;
};

// Sends a hand-built request and returns its id; its reply is read with
// read_reply, replies in the order of their requests. Caller holds io_mu.
std::uint32_t send_next(SSHSession::Impl& s, sftp_session sftp, std::uint8_t type, const std::string& body);
// The next reply on the channel, which must answer `expect_id`. Caller
// holds io_mu.
SftpReply read_reply(SSHSession::Impl& s, sftp_session sftp, std::uint32_t expect_id);

// A file a listing showed as a regular file of `listed_size` bytes, opened
// since: what LSTAT says of its path (none: it could not be looked at) and
// FSTAT of the open handle. Why what was opened is not that file (a link
// put in its place, followed by the open; another file; one that changed
// size), or no value.
std::optional<std::string> not_as_listed(const std::optional<RemoteAttrs>& lstat, const std::optional<RemoteAttrs>& fstat,
                                         std::uint64_t listed_size);

}  // namespace bf
