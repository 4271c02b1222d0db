// SftpClient: single SFTP operations for directory sync.
#include "core/side_name.hpp"
#include "ssh/remote_facts.hpp"
#include "ssh/rename_cut.hpp"
#include "ssh/sftp_calls.hpp"
#include "ssh/sftp_client_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace bf {

namespace {

// A directory's key in SftpClient::Impl::seen: its path without trailing
// slashes ("/" stays).
std::string dir_key(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // An empty path stays empty, "/a//" becomes "/a" and "//" becomes "/": the loop stops at one
    // character, so the root keeps its slash.
    return path;
}

// The directory key and the name of `path`.
std::pair<std::string, std::string> split_path(const std::string& path) {
    // "/a/b" gives {"/a", "b"}, "/a" gives {"/", "a"} and "b" gives {"", "b"}. A path ending in a
    // slash has an empty name, so callers that mean a directory as an entry of its parent pass it
    // through dir_key first.
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {dir_key(path.substr(0, slash + 1)), path.substr(slash + 1)};
}

// Only the name is kept, since may_exist and seen_absent look it up in the set of the directory
// that holds `path` itself.
std::string temp_name(const std::string& path) { return split_path(upload_temp_path(path)).second; }

// What `path` says of itself as an entry named `name`.
DirEntry entry_of(const RemoteAttrs& a, std::string name) {
    // Attributes the server left out become 0, so a mode of 0 carries no type bits and says
    // neither file nor directory. The uid stays optional, and the link count is not set here.
    DirEntry e;
    e.name = std::move(name);
    e.mode = a.perms.value_or(0);
    e.uid = a.uid;
    e.size = a.size.value_or(0);
    e.mtime = static_cast<double>(a.mtime.value_or(0));
    return e;
}

// An SftpIOError of `what` on `path`, saying why.
[[noreturn]] void fail(const std::string& what, const std::string& path, const SftpIOError& why) {
    // The status of `why` is passed on unchanged, so callers can still tell the cases apart by
    // number after the text has been widened.
    throw SftpIOError(what + " " + path + ": " + why.what(), why.status);
}

}  // namespace

// Throws on the first entry past a limit: with listing_entries at 1000, entry 1000 passes and 1001
// ends the listing. `nth` is the caller's position in this one directory, while listed_entries
// runs on over the listings of this client.
void SftpClient::Impl::count_entry(const std::string& dir, std::size_t nth, const DirEntry& e) {
    ++listed_entries;
    if (nth > limits.listing_entries)
        throw SftpStopped("The listing of " + dir + " holds more than " + std::to_string(limits.listing_entries) +
                          " entries; it was stopped there.");
    if (listed_entries > limits.client_entries)
        throw SftpStopped("The remote listings hold more than " + std::to_string(limits.client_entries) +
                          " entries; listing was stopped at " + dir + ".");
    // An estimate of what the entry takes in memory: the struct and the bytes of its name, without
    // allocator overhead.
    count_bytes(dir, sizeof(DirEntry) + e.name.size());
}

// The bytes are added before the test, so a total equal to the limit still passes. The message
// shows whole MiB: a limit of 67108864 bytes reads as 64.
void SftpClient::Impl::count_bytes(const std::string& dir, std::size_t bytes) {
    listed_bytes += bytes;
    if (listed_bytes > limits.client_bytes)
        throw SftpStopped("The remote listings hold more than " + std::to_string(limits.client_bytes >> 20) +
                          " MiB; listing was stopped at " + dir + ".");
}

// Replaces what was known of the directory, so `names` must be its complete contents: seen_absent
// takes a name missing from the set as proof that it is not there.
void SftpClient::Impl::saw_dir(const std::string& dir, std::unordered_set<std::string> names) {
    seen[dir_key(dir)] = std::move(names);
}

// The parent learns the new name first, then the directory itself is recorded as empty. Without
// dir_key, "/a/b/" would split into "/a/b" and an empty name, and the parent "/a" would never hear
// of "b".
void SftpClient::Impl::made_dir(const std::string& path) {
    may_exist(dir_key(path));
    saw_dir(path, {});
}

void SftpClient::Impl::may_exist(const std::string& path) {
    auto [dir, name] = split_path(path);
    auto it = seen.find(dir);
    // A directory not seen yet stays unknown. Starting a set with just this name would make
    // seen_absent answer true for the others it may hold.
    if (it == seen.end()) return;
    it->second.insert(name);
    it->second.insert(temp_name(path));
}

// A true answer needs a recorded directory and both names missing from it. The temporary name
// counts too, as a leftover of an earlier upload may be lying there.
bool SftpClient::Impl::seen_absent(const std::string& path) const {
    auto [dir, name] = split_path(path);
    auto it = seen.find(dir);
    return !name.empty() && it != seen.end() && !it->second.count(name) && !it->second.count(temp_name(path));
}

bool SftpClient::Impl::single_link(const std::string& path) const {
    auto [dir, name] = split_path(path);
    // A path missing from multi_linked means one link only where the directory's listing told the
    // counts, which is why links_untold is asked as well.
    return seen.count(dir) && !links_untold.count(dir) && !multi_linked.count(dir + "/" + name);
}

SftpTransferHooks SftpClient::Impl::replace_hooks(const std::string& path) {
    // A file not seen listed here with one link may have others, which must
    // keep the new content: its count is looked up.
    SftpTransferHooks hooks;
    if (!single_link(path)) hooks.facts = [] {
        RemoteFacts f;
        f.look_up_links = true;
        return f;
    };
    // The hook holds `this`, so the returned hooks must not outlive this Impl.
    hooks.not_kept = [this](const std::string& attribute) { note_not_kept(attribute); };
    return hooks;
}

bool SftpClient::Impl::seen_present(const std::string& path) const {
    auto [dir, name] = split_path(path);
    auto it = seen.find(dir);
    return it != seen.end() && it->second.count(name);
}

SftpClient::SftpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defaulted here because unique_ptr needs the complete Impl to destroy it. The destructor of Impl
// gives the lanes back, also when close() was not called.
SftpClient::~SftpClient() = default;

std::optional<std::uint32_t> SftpClient::login_uid() { return ask_login_uid(*impl_->s, impl_->g); }

// listdir calls the function while it holds the session's I/O lock, so it should return quickly.
// An empty function turns the check off.
void SftpClient::stop_when(std::function<bool()> requester_gone) { impl_->stop = std::move(requester_gone); }

// Creates an empty file, asks for its attributes through the open handle and removes it again. No
// value means the file could not be created; a MadeFile with empty fields means it was made but
// its attributes could not be read.
std::optional<SftpClient::MadeFile> SftpClient::probe_folder(const std::string& dir) {
    return impl_->with_lease([&](sftp_session sftp) -> std::optional<MadeFile> {
        // A side file name of a tag held meanwhile: should the removal not
        // happen, it is a leftover like any other.
        const SideTag tag;
        const std::string path = dir_key(dir) + "/" + side_file_name("probe", tag.str());
        auto l = impl_->lock();
        std::string handle;
        try {
            // FXF_EXCL makes the open fail on a name already taken, so the removal below only
            // concerns a file made here.
            handle = sftp_open_handle(*impl_->s, sftp, path, FXF_WRITE | FXF_CREAT | FXF_EXCL, 0600);
        } catch (const SftpIOError&) {
            return std::nullopt;
        }
        MadeFile out;
        try {
            const RemoteAttrs r = sftp_fstat_of(*impl_->s, sftp, handle);
            out.uid = r.uid;
            out.mtime = r.mtime;
        } catch (const SftpIOError&) {
            // Made, and not told of: nothing learned.
        }
        sftp_close_handle(*impl_->s, sftp, handle);
        try {
            sftp_call_ok(*impl_->s, sftp, FXP_REMOVE, string_field(path));
        } catch (const SftpIOError&) {
            // Left as a leftover, which a later sync removes.
        }
        return out;
    });
}

std::optional<std::string> SftpClient::attributes_not_kept() const {
    if (impl_->not_kept.empty()) return std::nullopt;
    return attributes_not_kept_text(impl_->not_kept);
}

void SftpClient::close() {
    // The channel stays with the session for the next operation; the
    // further ones go.
    impl_->open = false;
    // What was seen is dropped, but the attributes not kept stay, so attributes_not_kept can still
    // be asked after closing.
    impl_->seen.clear();
    impl_->multi_linked.clear();
    impl_->links_untold.clear();
    impl_->give_back_lanes();
}

// Opens the directory, sends READDIR until the server answers end of file, and closes the handle
// before any kept error goes on. The I/O lock is held from the open to the close.
std::vector<DirEntry> SftpClient::listdir(const std::string& path) {
    auto out = impl_->with_lease([&](sftp_session sftp) {
        SSHSession::Impl& s = *impl_->s;
        auto l = impl_->lock();
        std::string handle;
        try {
            handle = string_field(sftp_opendir_handle(s, sftp, path));
        } catch (const SftpIOError& e) {
            fail("Cannot list", path, e);
        }
        std::vector<DirEntry> entries;
        // The error is kept rather than thrown at once, so that the handle is closed first on the
        // channel, which stays with the session.
        std::exception_ptr ended;  // stopped, or not read to its end
        std::size_t nth = 0;
        auto seen = [&](const DirEntry& e) {
            impl_->count_entry(path, nth = nth_entry(nth, e), e);
            // The requester is asked only when `nth` is a multiple of 1024, which keeps the cost
            // of the callback low in large directories.
            if (nth % 1024 == 0 && impl_->stop && impl_->stop())
                throw SftpStopped("The listing of " + path + " was stopped: its requester went away.");
        };
        try {
            for (;;) {
                std::string body;
                try {
                    body = sftp_call(s, sftp, FXP_READDIR, handle, FXP_NAME);
                } catch (const SftpIOError& e) {
                    // End of file arrives as an error status and is the normal way out of the
                    // loop.
                    if (e.status == static_cast<int>(FX_EOF)) break;
                    fail("Cannot list", path, e);
                }
                Fields f(body);
                std::uint32_t count = 0;
                try {
                    count = take_names(f, entries, seen);
                } catch (const SftpStopped&) {
                    throw;
                } catch (const SftpIOError& e) {
                    // A reply cut short throws with status -1 from Fields. It is let through with
                    // `count` still 0, so the test below reports it as a malformed NAME reply.
                    if (e.status >= 0) throw;
                }
                // A NAME reply without names would otherwise be asked for again without end.
                if (count == 0)
                    fail("Cannot list", path, SftpIOError(malformed_reply(FXP_READDIR, FXP_NAME), FX_FAILURE));
            }
        } catch (const SftpStopped&) {
            ended = std::current_exception();
        } catch (const SftpIOError&) {
            ended = std::current_exception();
        }
        sftp_close_handle(s, sftp, handle);
        if (ended) std::rethrow_exception(ended);
        return entries;
    });
    // Reached only after a complete listing, as errors have left by now. A partial one must not be
    // recorded, or seen_absent would deny names that were never read.
    std::unordered_set<std::string> names;
    for (const auto& e : out) names.insert(e.name);
    impl_->saw_dir(path, std::move(names));
    impl_->links_untold.insert(dir_key(path));  // this listing keeps no link counts
    return out;
}

std::optional<std::string> SftpClient::readlink(const std::string& path) {
    return impl_->with_lease([&](sftp_session sftp) -> std::optional<std::string> {
        auto l = impl_->lock();
        try {
            return sftp_link_target(*impl_->s, sftp, path);
        } catch (const SftpIOError&) {
            return std::nullopt;
        }
    });
}

// A refusal of the LSTAT gives no value, whatever its reason; a failing lease or lock still
// throws, being outside the try. The entry's name is `path` as given, not its last part.
std::optional<DirEntry> SftpClient::lstat(const std::string& path) {
    return impl_->with_lease([&](sftp_session sftp) -> std::optional<DirEntry> {
        auto l = impl_->lock();
        try {
            return entry_of(sftp_attrs_of(*impl_->s, sftp, FXP_LSTAT, path), path);
        } catch (const SftpIOError&) {
            return std::nullopt;
        }
    });
}

void SftpClient::Impl::put_with_time(sftp_session sftp, const LocalSource& local, const std::string& remote,
                                     std::optional<std::uint32_t> mtime) {
    const SftpTransferHooks hooks = replace_hooks(remote);
    try {
        // A sync's file: a cut leaves a copy the next sync knows for a leftover.
        sftp_put_file(*s, g, sftp, local, remote, CopyName::own, hooks);
    } catch (const RenameCut& rename_cut) {
        // Set before settling, so that later calls fail in check_open even if settle_rename_cut
        // throws. When it returns, this upload counts as done and only the next call reports the
        // cut.
        cut = rename_cut.message;
        settle_rename_cut(*s, rename_cut, hooks);
        return;
    }
    if (!mtime) return;
    try {
        // A refused time is noted, not thrown, because the content is already in place.
        if (!sftp_set_mtime(*s, g, sftp, remote, *mtime)) note_not_kept("modification time");
    } catch (const SSHError& e) {
        cut = e.message;
    }
}

void SftpClient::put(const LocalSource& local_path, const std::string& remote_path,
                     std::optional<std::uint32_t> mtime) {
    impl_->with_lease([&](sftp_session sftp) {
        // Recorded before the upload starts, since one that fails midway may already have left the
        // file or its temporary copy.
        impl_->may_exist(remote_path);
        impl_->put_with_time(sftp, local_path, remote_path, mtime);
    });
}

void SftpClient::get(const std::string& remote_path, const std::string& local_path, bool durable,
                     std::optional<std::uint64_t> listed_size) {
    // The caller's file, typically the side file of a LocalReplace.
    const int fd = ::open(local_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw SftpIOError("Cannot write " + local_path + ": " + std::strerror(errno), -1);
    try {
        impl_->with_lease(
            [&](sftp_session sftp) { sftp_get_file(*impl_->s, impl_->g, sftp, remote_path, fd, local_path, 0, {}, durable, std::nullopt,
                              listed_size);
            });
    } catch (...) {
        ::close(fd);
        // The descriptor is closed on both ways out, but the local file is not removed: after an
        // error it may be empty or partial, and the caller deals with it.
        throw;
    }
    ::close(fd);
}

namespace {

// A request on `path` answered by a status; throws "<what> <path>: <why>"
// unless it is OK.
void on_path(SSHSession::Impl& s, sftp_session sftp, std::uint8_t type, const std::string& fields,
             const char* what, const std::string& path) {
    try {
        sftp_call_ok(s, sftp, type, fields);
    } catch (const SftpIOError& e) {
        fail(what, path, e);
    }
}

// Whether something is at `path` (an LSTAT answered with attributes).
bool taken(SSHSession::Impl& s, sftp_session sftp, const std::string& path) {
    // LSTAT does not follow links, so a dangling symlink counts as taken. An error of any kind
    // counts as not taken, and mkdir then reports the server's own failure.
    try {
        sftp_attrs_of(s, sftp, FXP_LSTAT, path);
        return true;
    } catch (const SftpIOError&) {
        return false;
    }
}

}  // namespace

void SftpClient::remove(const std::string& path) {
    impl_->with_lease([&](sftp_session sftp) {
        auto l = impl_->lock();
        on_path(*impl_->s, sftp, FXP_REMOVE, string_field(path), "Cannot remove", path);
    });
}

void SftpClient::mkdir(const std::string& path, unsigned mode) {
    impl_->with_lease([&](sftp_session sftp) {
        auto l = impl_->lock();
        std::string fields = string_field(path);
        put_u32(fields, ATTR_PERMISSIONS);
        // Only permission bits are sent: a mode of 040755 goes out as 0755.
        put_u32(fields, mode & 07777);
        try {
            sftp_call_ok(*impl_->s, sftp, FXP_MKDIR, fields);
        } catch (const SftpIOError& e) {
            // OpenSSH's server says only "failure" of a name already taken.
            if (e.status == static_cast<int>(FX_FAILURE) && taken(*impl_->s, sftp, path))
                fail("Cannot make directory", path, SftpIOError("File already exists", FX_FILE_ALREADY_EXISTS));
            fail("Cannot make directory", path, e);
        }
    });
    // Only after success, since a failure has thrown by now; a directory that already existed must
    // not be recorded as empty.
    impl_->made_dir(path);
}

void SftpClient::rmdir(const std::string& path) {
    impl_->with_lease([&](sftp_session sftp) {
        auto l = impl_->lock();
        on_path(*impl_->s, sftp, FXP_RMDIR, string_field(path), "Cannot remove directory", path);
    });
    // Forgotten, so that a directory made later at this path by someone else is not judged by the
    // old names.
    impl_->seen.erase(dir_key(path));
}

// open_sftp copies the limits into each client, so a change here reaches only clients opened
// afterwards.
void SSHSession::set_sftp_limits(const SftpLimits& limits) {
    std::lock_guard<std::mutex> l(impl_->cfg_mu);
    impl_->sftp_limits = limits;
}

std::unique_ptr<SftpClient> SSHSession::open_sftp() {
    auto& s = *impl_;
    // A connection the server dropped is noticed, and made again, first.
    impl_->ensure_ready();
    // Read after ensure_ready, which may have made a new connection: the client is bound to this
    // generation, and its locks are asked for by it.
    const std::uint64_t g = s.gen.load();
    {
        IoLock l;
        try {
            l = s.lock_io(g);
        } catch (const SSHError&) {
            throw SSHError("NOT_CONNECTED", "SSH session is not connected.");
        }
        // Gone since ensure_ready: the error says why.
        if (!ssh_is_connected(s.ssh)) s.throw_lost(ssh_get_error(s.ssh));
        // Opened now (unless an operation of another thread has it), so
        // that a channel that cannot open fails here.
        if (!s.sftp_held) s.ensure_sftp_locked(l);
    }
    auto impl = std::make_unique<SftpClient::Impl>();
    impl->s = &s;
    impl->g = g;
    {
        // The I/O lock ended with the block above, so the two locks are not held together here.
        std::lock_guard<std::mutex> l(s.cfg_mu);
        impl->limits = s.sftp_limits;
    }
    return std::unique_ptr<SftpClient>(new SftpClient(std::move(impl)));
}

}  // namespace bf
