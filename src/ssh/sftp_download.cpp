// Downloads of one file over SFTP: pipelined reads, written out (and
// hashed) on a thread of their own.
#include "ssh/io_lock.hpp"
#include "ssh/link_window.hpp"
#include "ssh/ordered_worker.hpp"
#include "ssh/session_impl.hpp"
#include "ssh/sftp_calls.hpp"
#include "ssh/sftp_transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <tuple>
#include <vector>

namespace bf {

namespace {

// SFTP read requests: the size every server must serve, or up to this much
// where the server announces its limits; kept in flight up to READ_AHEAD, or
// more where the round trip asks for it (link_bytes_in_flight).
constexpr std::uint64_t READ_AHEAD = 4 << 20;
// Transfers longer than this hash (and write) on a thread of their own.
constexpr std::uint64_t THREAD_MIN = 1 << 20;
// Downloads start writing back to disk every so many bytes.
constexpr std::uint64_t FLUSH_STEP = 8 << 20;

// The read request size for this server: its announced maximum
// (limits@openssh.com) up to READ_CHUNK_MAX, else READ_CHUNK_MIN; asked once
// per connection. The caller holds io_mu.
std::uint32_t ask_read_chunk_locked(SSHSession::Impl& s, sftp_session sftp);
std::uint32_t read_chunk_locked(SSHSession::Impl& s, sftp_session sftp) {
    if (s.sftp_read_chunk == 0) s.sftp_read_chunk = ask_read_chunk_locked(s, sftp);
    return s.sftp_read_chunk;
}
std::uint32_t ask_read_chunk_locked(SSHSession::Impl& s, sftp_session sftp) {
    if (!sftp_offers(s, sftp, "limits@openssh.com", "1")) return READ_CHUNK_MIN;
    std::string body;
    put_string(body, "limits@openssh.com");
    const SftpReply r = read_reply(s, sftp, send_next(s, sftp, FXP_EXTENDED, body));
    return read_chunk_for(announced_limits(r.type, r.body));
}

// Reads the remote file open as `handle` (opened from `remote`) from
// `offset` to its end as pipelined reads; hands the data, in order, to
// `consume`. Returns the offset reached. Of a known size, the file is
// closed in the flight of the read that finds its end, and `handle` is then
// none; should the end not be there after all, it is opened again (a
// regular file still) to read on.
std::uint64_t read_pipelined(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp, std::optional<std::string>& handle,
                             const std::string& remote, std::uint64_t offset, std::uint64_t total, bool total_known,
                             const OrderedWorker::Consume& consume, const std::function<void(std::uint64_t)>& progress) {
    std::uint32_t close_id = 0;
    // The caller holds io_mu.
    auto take_close = [&] {
        (void)read_reply(s, sftp, std::exchange(close_id, 0));
        handle.reset();
    };
    auto reopen = [&] {
        take_close();
        const std::string again = "Cannot open remote " + remote + " again: ";
        RemoteAttrs a;
        try {
            a = sftp_attrs_of(s, sftp, FXP_STAT, remote);
        } catch (const SftpIOError& e) {
            throw SftpIOError(again + e.what(), e.status);
        }
        if ((a.perms.value_or(0) & S_IFMT) != S_IFREG)
            throw SftpIOError(again + "it is no longer a regular file", static_cast<int>(FX_FAILURE));
        try {
            handle = sftp_open_handle(s, sftp, remote, FXF_READ);
        } catch (const SftpIOError& e) {
            throw SftpIOError(again + e.what(), e.status);
        }
    };
    std::uint32_t chunk = READ_CHUNK_MIN;
    {
        auto l = s.lock_io(g);
        chunk = read_chunk_locked(s, sftp);
    }
    const size_t base = std::clamp<size_t>(READ_AHEAD / chunk, 16, 64);
    const size_t in_flight = std::max(base, link_bytes_in_flight(s.rtt_ms(), 0) / chunk);
    // The channel window to match: the data of every read in flight and
    // their replies' heads. Only what is buffered waits for the writer, so
    // the buffers stay as many as on a short round trip.
    const auto window = static_cast<std::uint32_t>((in_flight + 1) * chunk);
    std::unique_ptr<char[]> window_sink(new char[window]);
    OrderedWorker work(chunk, base + 4, consume, !total_known || total - offset > THREAD_MIN);
    struct Req {
        std::uint32_t id;
        std::uint64_t off;
        std::uint32_t len;
    };
    std::deque<Req> pending;
    std::uint64_t next = offset, done = offset;
    bool eof = false;
    // Reads the head of the next reply: (type, id, length of the rest).
    // The rest of it is read by the same deadline.
    Clock::time_point deadline{};
    auto reply_head = [&]() {
        deadline = reply_deadline();
        unsigned char head[9];
        channel_read_exact(s, sftp->channel, reinterpret_cast<char*>(head), 9, deadline);
        std::uint32_t len = get_u32(head);
        if (len < 5 || len > MAX_PACKET) throw_out_of_step(s, reply_length_text(len));
        return std::make_tuple(head[4], get_u32(head + 5), len - 5);
    };
    auto skip = [&](std::uint32_t n) {
        std::vector<char> sink(n);
        channel_read_exact(s, sftp->channel, sink.data(), n, deadline);
    };
    try {
        while (!eof || !pending.empty()) {
            char* buf = nullptr;
            std::uint32_t got = 0;
            {
                auto l = s.lock_io(g);
                // Every read answered, and the end not found where the close
                // went out: the file is longer (or shorter) than it was.
                if (close_id && !eof && pending.empty()) reopen();
                // Up to a known size, reads of exactly what is left; then
                // one at the end, which finds the end in the same flight
                // (or that the file has grown), and the close behind it.
                while (!eof && pending.size() < in_flight && (!total_known || next <= total)) {
                    const std::uint32_t len = total_known && next < total
                                                  ? static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, total - next))
                                                  : chunk;
                    std::string body;
                    put_string(body, *handle);
                    put_u64(body, next);
                    put_u32(body, len);
                    std::uint32_t id = ++sftp->id_counter;
                    send_request(s, sftp, FXP_READ, id, body);
                    pending.push_back({id, next, len});
                    next += len;
                    if (total_known && next > total) {  // the read at the end went out
                        close_id = send_next(s, sftp, FXP_CLOSE, string_field(*handle));
                        break;
                    }
                }
                if (pending.empty()) break;
                widen_channel_window(sftp->channel, window, window_sink.get());
                const Req rq = pending.front();
                pending.pop_front();
                // OpenSSH answers in order; a server that does not is refused
                // rather than misread.
                auto [type, id, rest] = reply_head();
                if (id != rq.id) throw_out_of_step(s, reply_id_text(id, rq.id));
                if (type == FXP_DATA) {
                    if (rest < 4) throw_out_of_step(s, malformed_reply(FXP_READ, type));
                    unsigned char lenb[4];
                    channel_read_exact(s, sftp->channel, reinterpret_cast<char*>(lenb), 4, deadline);
                    got = get_u32(lenb);
                    if (got > rq.len || got != rest - 4) throw_out_of_step(s, malformed_reply(FXP_READ, type));
                    buf = work.take();
                    channel_read_exact(s, sftp->channel, buf, got, deadline);
                    if (got == 0) eof = true;
                } else if (type == FXP_STATUS) {
                    std::string body(rest, '\0');
                    channel_read_exact(s, sftp->channel, body.data(), rest, deadline);
                    if (status_code(body) != FX_EOF) throw_status(body, "SFTP read");
                    eof = true;
                } else {
                    throw_out_of_step(s, wrong_reply(FXP_READ, type));
                }
                // More than the size said: read on to the end.
                if (total_known && rq.off + got > total) total_known = false;
                if (got < rq.len) {
                    // End of file or a short read: the requests behind it are
                    // out of step. Take their replies, then go on from the
                    // right place (a read there tells the end for sure).
                    for (auto& p : pending) {
                        auto [t2, id2, rest2] = reply_head();
                        if (id2 != p.id) throw_out_of_step(s, reply_id_text(id2, p.id));
                        skip(rest2);
                    }
                    pending.clear();
                    next = rq.off + got;
                    if (got > 0) {
                        total_known = false;
                        eof = false;
                    }
                }
            }
            if (buf) {
                work.give(buf, buf, got);
                done += got;
                if (progress) progress(done);
            }
        }
        if (close_id) {
            auto l = s.lock_io(g);
            take_close();
        }
        work.drain();
    } catch (...) {
        // Replies may be owed, or one half read.
        drop_channel(s, g, sftp);
        throw;
    }
    return done;
}

}  // namespace

std::uint64_t sftp_get_file(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp, const std::string& remote,
                            int out_fd, const std::string& local, std::uint64_t offset, const SftpTransferHooks& hooks,
                            bool durable, std::optional<std::uint64_t> size, std::optional<std::uint64_t> listed_size) {
    std::optional<std::string> handle;
    std::uint64_t total = 0;
    bool total_known = false;
    std::optional<std::string> refused;
    {
        auto l = s.lock_io(g);
        try {
            handle = sftp_open_handle(s, sftp, remote, FXF_READ);
        } catch (const SftpIOError& e) {
            throw SftpIOError("Cannot open remote " + remote + ": " + e.what(), e.status);
        }
        std::optional<RemoteAttrs> opened;
        auto look = [&](auto&& ask) -> std::optional<RemoteAttrs> {
            try {
                return ask();
            } catch (const SftpIOError&) {
                return std::nullopt;  // a reply read whole: the channel is in step
            }
        };
        if (size && !listed_size) {
            total = *size;
            total_known = true;
        } else if ((opened = look([&] { return sftp_fstat_of(s, sftp, *handle); })) && opened->size) {
            total = *opened->size;
            total_known = true;
        }
        if (listed_size) {
            // A link put in the file's place since the listing was followed
            // by the open: what the path is now tells.
            refused = not_as_listed(look([&] { return sftp_attrs_of(s, sftp, FXP_LSTAT, remote); }), opened,
                                    *listed_size);
        }
    }
    auto close_file = [&] {
        if (!handle) return;
        const std::string h = *std::exchange(handle, std::nullopt);
        if (s.gen.load() != g) return;
        try {
            auto l = s.lock_io(g);
            sftp_close_handle(s, sftp, h);
        } catch (const std::exception&) {
            // The connection or channel went: so did the handle.
        }
    };
    if (refused) {
        close_file();
        throw SftpIOError("Not reading remote " + remote + ": " + *refused, FX_FAILURE);
    }
    if (offset > 0 && hooks.data) {
        std::vector<char> buf(1 << 16);
        for (std::uint64_t at = 0; at < offset;) {
            ssize_t r = ::pread(out_fd, buf.data(), std::min<std::uint64_t>(offset - at, buf.size()), static_cast<off_t>(at));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                close_file();
                throw SftpIOError("Cannot read " + local, -1);
            }
            hooks.data(buf.data(), static_cast<size_t>(r));
            at += static_cast<std::uint64_t>(r);
        }
    }
    if (::ftruncate(out_fd, static_cast<off_t>(offset)) != 0 || ::lseek(out_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        close_file();
        throw SftpIOError("Cannot write " + local + ": " + std::strerror(errno), -1);
    }
    std::uint64_t at = offset, flushed = offset;
    auto consume = [&](const char* p, size_t n) {
        for (size_t left = n; left > 0;) {
            ssize_t w = ::write(out_fd, p, left);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) throw LocalWriteError("Cannot write " + local + ": " + std::strerror(errno));
            p += w;
            left -= static_cast<size_t>(w);
        }
        if (hooks.data) hooks.data(p - n, n);
        at += n;
#ifdef __linux__
        // Start writing back what has arrived, so that the fsync at the end
        // waits for little more than the last stretch.
        if (durable && at - flushed >= FLUSH_STEP) {
            ::sync_file_range(out_fd, static_cast<off_t>(flushed), static_cast<off_t>(at - flushed), SYNC_FILE_RANGE_WRITE);
            flushed = at;
        }
#endif
    };
    std::uint64_t written = offset;
    try {
        written = read_pipelined(s, g, sftp, handle, remote, offset, total, total_known, consume, hooks.progress);
    } catch (...) {
        close_file();
        throw;
    }
    close_file();
    if (durable && ::fsync(out_fd) != 0) throw LocalWriteError("Cannot write " + local + ": " + std::strerror(errno));
    return written;
}

}  // namespace bf
