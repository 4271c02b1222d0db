// Uploads of one file over SFTP: pipelined writes into a copy beside the
// destination, which then takes the destination's place.
#include "core/side_name.hpp"
#include "core/log.hpp"
#include "core/unique_fd.hpp"
#include "ssh/io_lock.hpp"
#include "ssh/link_window.hpp"
#include "ssh/read_ahead.hpp"
#include "ssh/remote_replace.hpp"
#include "ssh/rename_cut.hpp"
#include "ssh/session_impl.hpp"
#include "ssh/sftp_calls.hpp"
#include "ssh/sftp_transfer.hpp"
#include "ssh/sftp_wire.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bf {

namespace {

Logger& log() { return get_logger("brackenfold.ssh"); }

// SFTP write requests: size, and number in flight on a short round trip.
// Measured against OpenSSH: larger writes, or more of them where the link
// is fast, only make the server shuffle bigger buffers. A longer round
// trip keeps more in flight (link_bytes_in_flight); the data of a sent
// request is no longer held here, and libssh sends no further than the
// server's channel window.
constexpr std::uint32_t CHUNK = 32 * 1024;
constexpr size_t IN_FLIGHT = 16;
// File data read ahead of the writes.
constexpr size_t READ_BUFFERS = IN_FLIGHT + 4;
// Transfers longer than this hash (and write) on a thread of their own.
constexpr std::uint64_t THREAD_MIN = 1 << 20;

// Sends the rest of `in` (from `offset`) as pipelined writes into the
// remote file `handle`. `after_writes`, when given, sends further requests
// on the handle right behind the last write (under io_mu), in the same
// flight, and returns their ids; their replies are the caller's to take,
// after this returns. A write the server refuses leaves the channel in
// step (the other replies are taken, also those) for what the caller does
// next. Returns the offset reached: where the file ended as it was read.
std::uint64_t write_pipelined(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp, const std::string& handle,
                              int in_fd, const std::string& local, std::uint64_t offset, std::uint64_t total,
                              const SftpTransferHooks& hooks,
                              const std::function<std::vector<std::uint32_t>()>& after_writes = nullptr) {
    // Each buffer holds one whole request: the header goes in front of the
    // data read from the file, so the request leaves in one channel write.
    const size_t head_len = 4 + 1 + 4 + 4 + handle.size() + 8 + 4;
    const size_t head_room = 64 + handle.size();
    const size_t in_flight = link_bytes_in_flight(s.rtt_ms(), IN_FLIGHT * CHUNK) / CHUNK;
    ReadAhead ahead(in_fd, local, head_room, CHUNK, READ_BUFFERS, hooks.data, hooks.data_also, total - offset > THREAD_MIN);
    struct Sent {
        std::uint32_t id;
        std::uint64_t end;
    };
    std::deque<Sent> pending;
    std::vector<std::uint32_t> behind;  // the ids after_writes sent
    bool sent_behind = false;
    std::uint64_t pos = offset;
    try {
        bool eof = false;
        while (!eof || !pending.empty()) {
            size_t r = 0;
            char* buf = nullptr;
            if (!eof) {
                ReadAhead::Block b = ahead.next();
                buf = b.buf;
                r = b.n;
                eof = r < CHUNK;
                if (r == 0) ahead.release(buf);
            }
            {
                auto l = s.lock_io(g);
                if (r > 0) {
                    std::uint32_t id = ++sftp->id_counter;
                    std::string head;
                    put_u32(head, static_cast<std::uint32_t>(head_len - 4 + r));
                    head.push_back(static_cast<char>(FXP_WRITE));
                    put_u32(head, id);
                    put_string(head, handle);
                    put_u64(head, pos);
                    put_u32(head, static_cast<std::uint32_t>(r));
                    char* start = buf + head_room - head_len;
                    std::memcpy(start, head.data(), head_len);
                    const auto len = static_cast<uint32_t>(head_len + r);
                    s.write_locked(sftp->channel, start, len);
                    ahead.release(buf);  // the channel keeps a copy
                    pos += r;
                    pending.push_back({id, pos});
                }
                if (eof && after_writes && !sent_behind) {
                    sent_behind = true;
                    behind = after_writes();
                }
                std::uint64_t stored = 0;
                while (!pending.empty() && (pending.size() >= in_flight || eof)) {
                    read_status(s, sftp, pending.front().id);
                    stored = pending.front().end;
                    pending.pop_front();
                    if (!eof) break;
                }
                if (stored && hooks.written) hooks.written(stored);
            }
            if (hooks.progress && r > 0) hooks.progress(pos);
        }
        ahead.drain();
        return pos;
    } catch (const SftpIOError& e) {
        if (e.status < 0 || pending.empty()) {
            drop_channel(s, g, sftp);
            throw;
        }
        // The refused write's reply was read whole; the others follow.
        try {
            auto l = s.lock_io(g);
            pending.pop_front();
            for (const auto& p : pending) {
                try {
                    read_status(s, sftp, p.id);
                } catch (const SftpIOError& more) {
                    if (more.status < 0) throw;
                }
            }
            for (std::uint32_t id : behind) (void)read_reply(s, sftp, id);
        } catch (...) {
            drop_channel(s, g, sftp);
        }
        throw;
    } catch (...) {
        // Replies may be owed, or one half read.
        drop_channel(s, g, sftp);
        throw;
    }
}

// Asks for the content of the open remote file `handle`, which should hold
// `total` bytes: every read at once, and one past the end that must find
// its end. Returns their ids for read_whole. The caller holds io_mu.
std::vector<std::uint32_t> ask_whole_locked(SSHSession::Impl& s, sftp_session sftp, const std::string& handle,
                                            std::uint64_t total) {
    std::vector<std::uint32_t> ids;
    for (std::uint64_t at = 0;; at += CHUNK) {
        std::string body;
        put_string(body, handle);
        put_u64(body, at);
        put_u32(body, CHUNK);
        ids.push_back(send_next(s, sftp, FXP_READ, body));
        if (at >= total) break;
    }
    return ids;
}

// The content the reads `ids` (ask_whole_locked) gave; no value when the
// server does not give exactly `total` bytes (a refused or short read, more
// bytes than that).
std::optional<std::string> read_whole(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp,
                                      const std::vector<std::uint32_t>& ids, std::uint64_t total) {
    auto l = s.lock_io(g);
    std::string content;
    bool whole = true;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const SftpReply r = read_reply(s, sftp, ids[i]);
        const bool last = i + 1 == ids.size();
        if (r.type == FXP_STATUS) {
            whole = whole && last && status_code(r.body) == FX_EOF;
            continue;
        }
        if (r.type != FXP_DATA || r.body.size() < 4 || last) {
            whole = false;
            continue;
        }
        const std::uint32_t n = get_u32(reinterpret_cast<const unsigned char*>(r.body.data()));
        const std::uint64_t want = std::min<std::uint64_t>(CHUNK, total - content.size());
        if (n != want || 4 + static_cast<std::size_t>(n) != r.body.size()) whole = false;
        if (whole) content.append(r.body, 4, n);
    }
    if (!whole || content.size() != total) return std::nullopt;
    return content;
}

// The content of the remote file `path`, which should hold `total` bytes;
// none when it cannot be read whole.
std::optional<std::string> read_remote_whole(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp,
                                             const std::string& path, std::uint64_t total) {
    std::string handle;
    std::vector<std::uint32_t> ids;
    {
        auto l = s.lock_io(g);
        try {
            handle = sftp_open_handle(s, sftp, path, FXF_READ);
        } catch (const SftpIOError& e) {
            if (e.status < 0) throw;
            return std::nullopt;
        }
        ids = ask_whole_locked(s, sftp, handle, total);
    }
    std::optional<std::string> content = read_whole(s, g, sftp, ids, total);
    auto l = s.lock_io(g);
    sftp_close_handle(s, sftp, handle);
    return content;
}

}  // namespace

void settle_rename_cut(SSHSession::Impl& s, const RenameCut& cut, const SftpTransferHooks& hooks) {
    std::vector<std::optional<std::string>> results{cut.message};
    look_again_after_cut(s, {cut.file}, results, [&](std::uint64_t g, sftp_session sftp, const UnsettledPut& u) {
        if (hooks.read_back) {
            std::optional<std::string> content = read_remote_whole(s, g, sftp, u.path, u.size);
            if (!content) return false;
            hooks.read_back(*content);
        }
        return !hooks.verify || hooks.verify(u.path);
    });
    if (results.front()) throw SSHError(cut.code, *results.front());
}

std::string upload_temp_path(const std::string& remote_path) { return side_file_path(remote_path); }

bool sftp_put_file(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp, const LocalSource& source,
                   const std::string& remote, CopyName name, const SftpTransferHooks& hooks) {
    const std::string& local = source.path;
    struct stat st {};
    std::string why;
    LocalOpener opener;
    UniqueFd in(opener.open(source, st, why));
    if (in.get() < 0) throw SftpIOError(why, -1);
    const auto total = static_cast<std::uint64_t>(st.st_size);

    // A copy read back is small: its destination's links come from the
    // folder's listing (see the verify hook of the single upload).
    RemoteReplace put(s, g, sftp, remote, st.st_mode & 0777, total, name, static_cast<bool>(hooks.read_back));
    // A file that changed while it was read is neither the old nor the new
    // one: it never takes the destination's place. Written into the remote
    // file itself (its folder takes no copy), the old content is gone
    // already: that is what the failure says.
    auto check_unchanged = [&](std::uint64_t read, bool into_target) {
        auto changed = changed_while_read(in.get(), st, read);
        if (!changed) return;
        if (!into_target) throw SftpIOError("Not uploading " + local + ": " + *changed, FX_FAILURE);
        // "it changed as ...": said of the local file by its name.
        const std::string what = changed->rfind("it ", 0) == 0 ? local + changed->substr(2) : local + ": " + *changed;
        throw SftpIOError("The remote file " + remote + " was overwritten and is now partial: " + what, FX_FAILURE);
    };
    const std::uint64_t offset = put.offset();
    try {
        if (hooks.started) hooks.started(put.written_path(), put.target(), offset);
        if (offset > 0) {
            log().info("Resuming upload to " + remote + " at byte " + std::to_string(offset));
            if (hooks.data) {
                // Feed the part already in place to the hash.
                std::vector<char> buf(1 << 16);
                std::uint64_t n = offset;
                while (n > 0) {
                    ssize_t r = ::read(in.get(), buf.data(), std::min<std::uint64_t>(n, buf.size()));
                    if (r <= 0) throw SftpIOError("Cannot read " + local, -1);
                    hooks.data(buf.data(), static_cast<size_t>(r));
                    if (hooks.data_also) hooks.data_also(buf.data(), static_cast<size_t>(r));
                    n -= static_cast<std::uint64_t>(r);
                }
            } else if (::lseek(in.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
                throw SftpIOError("Cannot seek in " + local, -1);
            }
        }
        // A copy read back is asked for in the flight of its last write (the
        // server takes a handle's requests in order), and behind that what
        // readies the copy for its rename; their replies are taken before
        // anything else is said of the file.
        std::vector<std::uint32_t> reads;
        const bool read_back = hooks.read_back && !put.direct();
        const std::uint64_t got = write_pipelined(s, g, sftp, put.handle(), in.get(), local, offset, total, hooks, [&] {
            if (read_back) reads = ask_whole_locked(s, sftp, put.handle(), total);
            std::vector<std::uint32_t> ids = reads;
            for (std::uint32_t id : put.prepare_locked()) ids.push_back(id);
            return ids;
        });
        std::optional<std::string> content;
        if (read_back) content = read_whole(s, g, sftp, reads, total);
        put.take_prepared();
        check_unchanged(got, put.direct());
        if (content) hooks.read_back(*content);
    } catch (const SftpIOError& e) {
        // Refused by the server (a full disk, say): nothing to resume.
        if (e.status >= 0) throw SftpIOError(put.failed(e.what()), e.status);
        throw;
    }
    // Anything else cut the transfer (the connection, the client): the copy
    // stays for a resume.

    if (hooks.verify && !hooks.verify(put.written_path())) {
        // Content that did not arrive intact never replaces the file.
        put.discard();
        return false;
    }
    RemoteFacts facts;
    if (hooks.facts) facts = hooks.facts();
    try {
        put.finish(facts, [&](const std::string& handle) {
            // Sent again where the server cannot copy the checked copy itself.
            if (::lseek(in.get(), 0, SEEK_SET) < 0) throw SftpIOError("Cannot seek in " + local, -1);
            SftpTransferHooks again;
            check_unchanged(write_pipelined(s, g, sftp, handle, in.get(), local, 0, total, again), true);
        });
    } catch (const SSHError& e) {
        if (!put.rename_unanswered()) throw;
        throw RenameCut(e, UnsettledPut{0, put.target(), put.written_path(), total});
    }
    if (put.mode_not_kept() && hooks.not_kept) hooks.not_kept("mode");
    return true;
}

}  // namespace bf
