// Downloads of one file over SFTP: the file opened and looked at, then read
// (sftp_file_read) and written out (and hashed) on a thread of their own.
#include "ssh/io_lock.hpp"
#include "ssh/link_window.hpp"
#include "ssh/session_impl.hpp"
#include "ssh/sftp_calls.hpp"
#include "ssh/sftp_file_read.hpp"
#include "ssh/sftp_transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace bf {

namespace {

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
    FileRead read;
    read.remote = remote;
    read.offset = offset;
    if (total_known) read.size = total;
    {
        auto l = s.lock_io(g);
        read.chunk = read_chunk_locked(s, sftp);
    }
    read.depth = read_depth(read.chunk, link_bytes_in_flight(s.rtt_ms(), 0));
    read.threaded = !total_known || total - offset > THREAD_MIN;
    std::uint64_t written = offset;
    try {
        // The channel goes with the pipeline when the read fails: replies
        // may be owed.
        Pipeline p(s, g, {sftp});
        p.keep_window(read.depth.window);
        written = read_remote_file(p, handle, read, consume, hooks.progress);
    } catch (const ReplyOutOfStep& e) {
        close_file();
        throw_out_of_step(s, e.what());
    } catch (...) {
        close_file();
        throw;
    }
    close_file();
    if (durable && ::fsync(out_fd) != 0) throw LocalWriteError("Cannot write " + local + ": " + std::strerror(errno));
    return written;
}

}  // namespace bf
