// SFTP requests built by hand, and their replies.
#include "ssh/sftp_wire.hpp"

#include "core/timeutil.hpp"
#include "ssh/io_lock.hpp"
#include "ssh/session_impl.hpp"

#include <cstdlib>
#include <optional>

namespace bf {

// Exchanges SFTP packets directly over a libssh channel. A request is framed under an id from the
// session's counter, and its reply is read back by exact byte counts and checked against that id.
// Requests and replies share one byte stream, so the caller holds io_mu and reads replies in the
// order sent. While a reply is read, a status error leaves the channel open, and any other
// exception closes it through in_step.
Clock::time_point reply_deadline() { return Clock::now() + timeout_duration(sftp_answer_limit()); }

void channel_read_exact(SSHSession::Impl& s, ssh_channel ch, char* out, size_t n,
                        std::optional<Clock::time_point> until) {
    // read_reply passes one deadline for both header and body, so the two reads share a single
    // limit.
    const Clock::time_point deadline = until ? *until : reply_deadline();
    std::optional<LinkWait> wait;
    while (n > 0) {
        if (s.closing.load()) s.throw_lost("disconnected");
        int r = ssh_channel_read_timeout(ch, out, static_cast<uint32_t>(n), 0, 100);
        if (r == SSH_ERROR) s.throw_lost(ssh_get_error(s.ssh));
        // Zero bytes can mean an empty 100 ms slice or the end of the channel; only the latter
        // ends the read here.
        if (r == 0) {
            if (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)) s.throw_channel_closed();
            // Built at the first empty slice and kept for the later ones, so a reply that is
            // already there needs no wait object.
            if (!wait) wait.emplace(s, deadline);
            if (!wait->idle()) wait->give_up();
            continue;
        }
        // A read may return less than asked: a 9-byte header can come as 4 bytes, then 5.
        out += r;
        n -= static_cast<size_t>(r);
    }
}

void throw_out_of_step(SSHSession::Impl& s, const std::string& what) {
    // A connection being closed or already cut explains a broken reply better than the reply
    // itself does.
    if (s.closing.load() || s.io_cut.load() != CUT_NONE) s.throw_lost(what);
    throw SSHError("SFTP_FAILED", "The server's SFTP reply was wrong (" + what +
                                      "); its SFTP channel was closed, the SSH connection is still up.");
}

bool sftp_offers(const SftpChannels& s, sftp_session sftp, std::string_view name, std::string_view version) {
    const auto it = s.sftp_extensions.find(sftp);
    if (it == s.sftp_extensions.end()) return false;
    // Name and version must both match exactly; the same extension in another version does not
    // count.
    for (const auto& [n, v] : it->second.offered)
        if (n == name && v == version) return true;
    return false;
}

// Sends one SFTP request built by hand: length, type, id, then `body`.
// Caller holds io_mu.
void send_request(SSHSession::Impl& s, sftp_session sftp, std::uint8_t type, std::uint32_t id, const std::string& body) {
    std::string pkt;
    pkt.reserve(body.size() + 9);
    // The length leaves out its own four bytes: a 10-byte body gives 15 here and 19 bytes on the
    // wire.
    put_u32(pkt, static_cast<std::uint32_t>(1 + 4 + body.size()));
    pkt.push_back(static_cast<char>(type));
    put_u32(pkt, id);
    pkt += body;
    s.write_locked(sftp->channel, pkt.data(), static_cast<std::uint32_t>(pkt.size()));
}

// Throws SftpIOError ("<what> failed: <server's text>") for a status reply's body.
[[noreturn]] void throw_status(const std::string& body, const char* what) {
    throw SftpIOError(std::string(what) + " failed: " + status_message(body), static_cast<int>(status_code(body)));
}

// Reads the FXP_STATUS reply to the hand-built request `expect_id`;
// throws SftpIOError ("<what> failed: <server's text>") unless it is OK.
void read_status(SSHSession::Impl& s, sftp_session sftp, std::uint32_t expect_id, const char* what) {
    // read_reply guards only its own reading; this outer in_step also closes the channel when the
    // type or size check below fails.
    in_step(sftp, [&] {
        const SftpReply r = read_reply(s, sftp, expect_id);
        if (r.type != FXP_STATUS) throw_out_of_step(s, "a " + packet_name(r.type) + " where a STATUS was due");
        // Must come before status_code, which needs the four bytes of the code.
        if (r.body.size() < 4) throw_out_of_step(s, "a STATUS too short for its code");
        if (status_code(r.body) != FX_OK) throw_status(r.body, what);
    });
}

std::string attributes_not_kept_text(const std::vector<std::string>& not_kept) {
    std::string what;
    // "mode" and "modification time" become "mode and modification time"; the sentence needs at
    // least one name.
    for (const auto& a : not_kept) what += (what.empty() ? "" : " and ") + a;
    return "The server does not let file attributes be set, so the " + what +
           " could not be kept: files are in place as the server created them.";
}

// posix-rename@openssh.com: replaces `to` atomically, where plain SFTP
// rename refuses an existing target.
void posix_rename(SSHSession::Impl& s, sftp_session sftp, const std::string& from, const std::string& to) {
    std::string body;
    put_string(body, "posix-rename@openssh.com");
    put_string(body, from);
    put_string(body, to);
    std::uint32_t id = ++sftp->id_counter;
    send_request(s, sftp, FXP_EXTENDED, id, body);
    read_status(s, sftp, id, "Rename");
}

// Returning the id without reading lets a caller send several requests before taking the first
// reply.
std::uint32_t send_next(SSHSession::Impl& s, sftp_session sftp, std::uint8_t type, const std::string& body) {
    const std::uint32_t id = ++sftp->id_counter;
    send_request(s, sftp, type, id, body);
    return id;
}

SftpReply read_reply(SSHSession::Impl& s, sftp_session sftp, std::uint32_t expect_id) {
    return in_step(sftp, [&] {
        const auto deadline = reply_deadline();
        unsigned char head[9];
        channel_read_exact(s, sftp->channel, reinterpret_cast<char*>(head), 9, deadline);
        const std::uint32_t len = get_u32(head);
        // The length counts type and id, so less than 5 would make len - 5 wrap around; the upper
        // bound limits the allocation below.
        if (len < 5 || len > MAX_PACKET) throw_out_of_step(s, reply_length_text(len));
        SftpReply r{head[4], std::string(len - 5, '\0')};
        channel_read_exact(s, sftp->channel, r.body.data(), r.body.size(), deadline);
        // Replies after a mismatch could not be paired either, so the channel is given up.
        if (get_u32(head + 5) != expect_id) throw_out_of_step(s, reply_id_text(get_u32(head + 5), expect_id));
        return r;
    });
}

std::optional<std::string> not_as_listed(const std::optional<RemoteAttrs>& lstat, const std::optional<RemoteAttrs>& fstat,
                                         std::uint64_t listed_size) {
    if (!lstat || !fstat) return std::string("it could not be looked at once opened");
    // The mask keeps the file type bits: 0100644 gives 0100000, a regular file. Missing
    // permissions give 0, which is refused below as not regular.
    const std::uint32_t type = lstat->perms.value_or(0) & 0170000;
    if (type == 0120000) return std::string("it was replaced by a symbolic link since it was listed");
    if (type != 0100000 || (fstat->perms.value_or(0) & 0170000) != 0100000)
        return std::string("it is no longer a regular file");
    // What the path names now and what was opened: one file, unless a link
    // stood there at the open and was put back since.
    auto differ = [](const auto& a, const auto& b) { return a && b && *a != *b; };
    // A field missing on either side counts as no difference, so a server that leaves out owners
    // is not refused for it.
    if (differ(lstat->size, fstat->size) || differ(lstat->uid, fstat->uid) || differ(lstat->gid, fstat->gid) ||
        differ(lstat->perms, fstat->perms) || differ(lstat->mtime, fstat->mtime))
        return std::string("what was opened is not the file at its name (replaced since it was listed)");
    // Catches a file still in place that grew or shrank: listed with 100 bytes, now 120.
    if (fstat->size && *fstat->size != listed_size)
        return "it changed since it was listed (" + std::to_string(listed_size) + " bytes then, " +
               std::to_string(*fstat->size) + " now)";
    return std::nullopt;
}

}  // namespace bf
