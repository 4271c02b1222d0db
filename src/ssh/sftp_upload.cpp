// Uploads of one file over SFTP: pipelined writes into a copy beside the
// destination, which then takes the destination's place.
#include "core/log.hpp"
#include "ssh/read_ahead.hpp"
#include "ssh/sftp_wire.hpp"
#include "ssh/sha256.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

namespace bf {

namespace {

Logger& log() { return get_logger("brackenfold.ssh"); }

// SFTP write requests: size and number in flight. Measured against OpenSSH:
// larger or more writes only make the server shuffle bigger buffers.
constexpr std::uint32_t CHUNK = 32 * 1024;
constexpr size_t IN_FLIGHT = 16;
// Transfers longer than this hash (and write) on a thread of their own.
constexpr std::uint64_t THREAD_MIN = 1 << 20;

// What an upload replaces: the file the remote path names (for a symbolic
// link, the file it points to) and its attributes when it exists.
struct PutTarget {
    std::string path;
    Attrs attrs;
};

PutTarget resolve_target(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp, const std::string& remote) {
    auto l = s.lock_io(g);
    PutTarget t{remote, Attrs(sftp_lstat(sftp, remote.c_str()))};
    if (t.attrs && t.attrs->type == SSH_FILEXFER_TYPE_SYMLINK) {
        // The link stays; its target gets the content, as when writing through it.
        if (char* real = sftp_canonicalize_path(sftp, remote.c_str())) {
            t.path = real;
            ssh_string_free_char(real);
            t.attrs.reset(sftp_stat(sftp, t.path.c_str()));
        }
    }
    if (t.attrs && t.attrs->type == SSH_FILEXFER_TYPE_DIRECTORY)
        throw SftpIOError("Cannot open remote " + remote + ": it is a directory", SSH_FX_FAILURE);
    if (t.attrs && t.attrs->type != SSH_FILEXFER_TYPE_REGULAR && t.attrs->type != SSH_FILEXFER_TYPE_SYMLINK)
        throw SftpIOError("Cannot open remote " + remote + ": not a regular file", SSH_FX_FAILURE);
    if (t.attrs && t.attrs->type != SSH_FILEXFER_TYPE_REGULAR) t.attrs.reset();  // a dangling link is replaced
    return t;
}

// The remote account's numeric user id, when the server tells it.
std::optional<std::uint32_t> remote_uid(SSHSession::Impl& s) {
    try {
        auto [code, out] = s.run_quiet("id -u", 30);
        while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
        if (code != 0 || out.empty() || out.size() > 10) return std::nullopt;
        for (char c : out)
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        return static_cast<std::uint32_t>(std::stoul(out));
    } catch (const SSHError& e) {
        if (e.code == "DISCONNECTED" || e.code == "CONN_LOST") throw;
    }
    return std::nullopt;
}

// Sends the rest of `in` (from `offset`) as pipelined writes into `f`.
void write_pipelined(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp, sftp_file f, int in_fd,
                     const std::string& local, std::uint64_t offset, std::uint64_t total, const SftpTransferHooks& hooks) {
    const std::string handle = handle_of(f);
    // Each buffer holds one whole request: the header goes in front of the
    // data read from the file, so the request leaves in one channel write.
    const size_t head_len = 4 + 1 + 4 + 4 + handle.size() + 8 + 4;
    const size_t head_room = 64 + handle.size();
    ReadAhead ahead(in_fd, local, head_room, CHUNK, IN_FLIGHT + 4, hooks.data, hooks.data_also, total - offset > THREAD_MIN);
    struct Sent {
        std::uint32_t id;
        std::uint64_t end;
    };
    std::deque<Sent> pending;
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
                    head.push_back(static_cast<char>(SSH_FXP_WRITE));
                    put_u32(head, id);
                    put_string(head, handle);
                    put_u64(head, pos);
                    put_u32(head, static_cast<std::uint32_t>(r));
                    char* start = buf + head_room - head_len;
                    std::memcpy(start, head.data(), head_len);
                    const auto len = static_cast<uint32_t>(head_len + r);
                    if (ssh_channel_write(sftp->channel, start, len) != static_cast<int>(len))
                        s.throw_lost(ssh_get_error(s.ssh));
                    ahead.release(buf);  // the channel keeps a copy
                    pos += r;
                    pending.push_back({id, pos});
                }
                std::uint64_t stored = 0;
                while (!pending.empty() && (pending.size() >= IN_FLIGHT || eof)) {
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
    } catch (...) {
        // Replies may be owed, or one half read.
        drop_channel(s, g, sftp);
        throw;
    }
}

}  // namespace

std::string upload_temp_path(const std::string& remote_path) {
    auto slash = remote_path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : remote_path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? remote_path : remote_path.substr(slash + 1);
    // Within the 255 bytes a file name may have.
    if (base.size() > 200) {
        Sha256 h;
        h.update(base.data(), base.size());
        base = base.substr(0, 160) + "~" + h.hex().substr(0, 16);
    }
    return dir + "." + base + ".brkpart";
}

bool sftp_put_file(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp, const std::string& local,
                   const std::string& remote, bool resume, const SftpTransferHooks& hooks) {
    Fd in(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) throw SftpIOError("Cannot open " + local + ": " + std::strerror(errno), -1);
    struct stat st {};
    ::fstat(in.fd, &st);
    const auto total = static_cast<std::uint64_t>(st.st_size);

    PutTarget target = resolve_target(s, g, sftp, remote);
    const std::string temp = upload_temp_path(target.path);
    sftp_file f = nullptr;
    std::uint64_t offset = 0;
    if (resume) {
        // Only a copy of our own, which nobody else can have put there or
        // be reading along, is continued.
        Attrs a;
        {
            auto l = s.lock_io(g);
            a.reset(sftp_lstat(sftp, temp.c_str()));
        }
        if (a && a->type == SSH_FILEXFER_TYPE_REGULAR && a->size <= total && (a->flags & SSH_FILEXFER_ATTR_UIDGID)) {
            auto uid = remote_uid(s);
            if (uid && *uid == a->uid) {
                auto l = s.lock_io(g);
                f = sftp_open(sftp, temp.c_str(), O_WRONLY, 0);
                if (f) offset = a->size;
            }
        }
    }
    if (!f) {
        // A fresh copy, created here and nowhere else: a file left at that
        // name (ours from an earlier try, or anyone's) is removed first, and
        // one that cannot be removed is never written into.
        const std::uint32_t mode = target.attrs ? (target.attrs->permissions & 0777) : (st.st_mode & 0777);
        auto l = s.lock_io(g);
        sftp_unlink(sftp, temp.c_str());
        f = sftp_open(sftp, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
        if (!f) {
            int code = -1;
            std::string err = sftp_error_text(sftp, &code);
            Attrs left(sftp_lstat(sftp, temp.c_str()));
            if (left) err = "its temporary file " + temp + " exists and cannot be replaced";
            throw SftpIOError("Cannot open remote " + remote + ": " + err, code);
        }
    }
    if (hooks.started) {
        try {
            hooks.started(temp, offset);
        } catch (...) {
            close_remote_file(s, g, f);
            throw;
        }
    }
    if (offset > 0) {
        log().info("Resuming upload to " + remote + " at byte " + std::to_string(offset));
        if (hooks.data) {
            // Feed the part already in place to the hash.
            std::vector<char> buf(1 << 16);
            std::uint64_t n = offset;
            while (n > 0) {
                ssize_t r = ::read(in.fd, buf.data(), std::min<std::uint64_t>(n, buf.size()));
                if (r <= 0) throw SftpIOError("Cannot read " + local, -1);
                hooks.data(buf.data(), static_cast<size_t>(r));
                if (hooks.data_also) hooks.data_also(buf.data(), static_cast<size_t>(r));
                n -= static_cast<std::uint64_t>(r);
            }
        } else if (::lseek(in.fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
            throw SftpIOError("Cannot seek in " + local, -1);
        }
    }
    bool handle_open = true;
    auto close_file = [&] {
        if (!handle_open) return;
        handle_open = false;
        close_remote_file(s, g, f);
    };
    try {
        write_pipelined(s, g, sftp, f, in.fd, local, offset, total, hooks);
        if (target.attrs) {
            // The replacement keeps the mode, and where allowed the owner and
            // group, of the file it replaces.
            auto l = s.lock_io(g);
            Attrs now(sftp_fstat(f));
            const auto& was = *target.attrs;
            bool chowned = false;
            if (now && (now->flags & SSH_FILEXFER_ATTR_UIDGID) && (was.flags & SSH_FILEXFER_ATTR_UIDGID) &&
                (now->uid != was.uid || now->gid != was.gid)) {
                try {
                    fsetstat(s, sftp, f, std::nullopt, std::make_pair(was.uid, was.gid));
                    chowned = true;
                } catch (const SftpIOError&) {
                    // Only root gives a file away; the group may still be ours to set.
                    try {
                        fsetstat(s, sftp, f, std::nullopt, std::make_pair(0xffffffffu, was.gid));
                        chowned = true;
                    } catch (const SftpIOError&) {
                    }
                }
            }
            // After any change of owner, which clears set-id bits.
            const std::uint32_t perms = was.permissions & 07777;
            if (chowned || !now || (now->permissions & 07777) != perms) fsetstat(s, sftp, f, perms, std::nullopt);
        }
        auto l = s.lock_io(g);
        handle_open = false;
        if (sftp_close(f) != SSH_OK) throw SftpIOError("Cannot close remote " + temp + ": " + sftp_error_text(sftp), -1);
    } catch (...) {
        close_file();
        throw;
    }

    if (hooks.verify && !hooks.verify(temp)) {
        // Content that did not arrive intact never replaces the file.
        auto l = s.lock_io(g);
        sftp_unlink(sftp, temp.c_str());
        return false;
    }
    auto l = s.lock_io(g);
    std::string posix_error;
    if (sftp_extension_supported(sftp, "posix-rename@openssh.com", "1")) {
        try {
            posix_rename(s, sftp, temp, target.path);
            return true;
        } catch (const SftpIOError& e) {
            posix_error = e.what();  // a server that offers it but cannot: try the plain way
        }
    }
    if (sftp_rename(sftp, temp.c_str(), target.path.c_str()) == 0) return true;
    if (!target.attrs) {
        int code = -1;
        std::string err = posix_error.empty() ? sftp_error_text(sftp, &code) : posix_error;
        throw SftpIOError("Cannot move the upload into place at " + target.path + ": " + err, code);
    }
    // Plain SFTP rename refuses an existing target: move the old file aside
    // first and back again if the new one cannot take its place.
    const std::string aside = temp + ".old";
    sftp_unlink(sftp, aside.c_str());
    if (sftp_rename(sftp, target.path.c_str(), aside.c_str()) != 0 ||
        sftp_rename(sftp, temp.c_str(), target.path.c_str()) != 0) {
        int code = -1;
        std::string err = sftp_error_text(sftp, &code);
        sftp_rename(sftp, aside.c_str(), target.path.c_str());
        throw SftpIOError("Cannot move the upload into place at " + target.path + ": " + err, code);
    }
    sftp_unlink(sftp, aside.c_str());
    return true;
}

}  // namespace bf
