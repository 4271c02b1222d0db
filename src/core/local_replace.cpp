#include "core/local_replace.hpp"

#include "core/local_path.hpp"
#include "core/oserror.hpp"
#include "core/side_name.hpp"
#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace bf {

namespace {

constexpr int MAX_LINK_HOPS = 16;

[[noreturn]] void fail(const std::string& what, int err) { throw LocalReplaceError(what + ": " + errno_text(err)); }

// The folder `folder` (relative ones from `from`), opened for writing in
// it by the rules of core/local_path.hpp; `shown` names the destination.
int open_folder(const std::string& folder, const std::string& shown, int from = AT_FDCWD) {
    try {
        return open_local_folder(folder, from).release();
    } catch (const LocalPathError& e) {
        if (e.code() == 0) throw LocalReplaceError("Not writing " + shown + ": " + e.what());
        fail("Cannot write " + shown, e.code());
    }
}

// The side file name every transfer to `name` tries first.
std::string fixed_side_name(const std::string& name) { return side_file_name(name); }

bool same_file(int dir, const std::string& name, int fd) {
    struct stat a {}, b {};
    return ::fstatat(dir, name.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Opens a leftover side file and takes its lock when it is a regular file
// of ours with one link that no transfer holds; none otherwise.
UniqueFd claim_leftover(int dir, const std::string& name) {
    UniqueFd fd(::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
        ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && same_file(dir, name, fd.get())) {
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
        return fd;
    }
    return {};
}

// Gives the unnamed file `fd` the name `name` in `dir`; false with errno set.
bool link_unnamed(int fd, int dir, const std::string& name) {
    if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT && errno != EPERM) return false;  // ENOENT: without CAP_DAC_READ_SEARCH
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Gives `fixed` in `dir` to the new side file through `link` (true when
// it did); a leftover there that no transfer holds is removed for it. The
// name is tried first: a leftover is rare, and looking for one costs a
// lookup for every file.
template <class Link>
bool take_fixed(int dir, const std::string& fixed, Link&& link) {
    if (link()) return true;
    if (errno != EEXIST) return false;
    UniqueFd old = claim_leftover(dir, fixed);
    if (!old.valid()) {
        errno = EEXIST;
        return false;
    }
    ::unlinkat(dir, fixed.c_str(), 0);
    old.reset();
    return link();
}

// A new side file in `dir`, locked before anyone can find it: named
// `fixed` when given and free (or held by a leftover no transfer holds,
// which is removed), else a name of its own; unnamed when `named` is false
// and the folder allows it.
int new_side(int dir, const std::string& dest, const std::string& fixed, bool named, std::string& name_out) {
    if (UniqueFd fd(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)); fd.valid()) {
        ::flock(fd.get(), LOCK_EX);  // nobody else can reach it yet
        if (!named) {
            name_out.clear();
            return fd.release();
        }
        if (!fixed.empty() && take_fixed(dir, fixed, [&] { return link_unnamed(fd.get(), dir, fixed); })) {
            name_out = fixed;
            return fd.release();
        }
        for (int i = 0; i < 16; ++i) {
            std::string unique = side_file_name(dest, new_side_tag());
            if (link_unnamed(fd.get(), dir, unique)) {
                name_out = unique;
                return fd.release();
            }
            if (errno != EEXIST) break;  // links unsupported here: a named file instead
        }
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
        return -1;
    }
    for (int i = 0; i < 16; ++i) {
        std::string unique = side_file_name(dest, new_side_tag());
        const int fd = ::openat(dir, unique.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return -1;
        ::flock(fd, LOCK_EX | LOCK_NB);
        name_out = unique;
        if (!fixed.empty() &&
            take_fixed(dir, fixed, [&] { return ::linkat(dir, unique.c_str(), dir, fixed.c_str(), 0) == 0; })) {
            ::unlinkat(dir, unique.c_str(), 0);
            name_out = fixed;
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
}

int temp_folder() {
    const char* t = std::getenv("TMPDIR");
    int fd = ::open(t && *t ? t : "/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fd = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

// Copies all of `in` (from its start) to `out` (from its start).
int copy_all(int in, int out, off_t& size) {
    size = 0;
    off_t in_off = 0, out_off = 0;
    for (;;) {
        ssize_t n = ::copy_file_range(in, &in_off, out, &out_off, 1 << 30, 0);
        if (n == 0) break;
        if (n > 0) {
            size += n;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
        // Across file systems on older kernels: by hand.
        char buf[1 << 16];
        for (;;) {
            ssize_t r = ::pread(in, buf, sizeof buf, in_off);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return errno;
            if (r == 0) return 0;
            for (ssize_t w = 0; w < r;) {
                ssize_t k = ::pwrite(out, buf + w, static_cast<size_t>(r - w), out_off);
                if (k < 0 && errno == EINTR) continue;
                if (k < 0) return errno;
                w += k;
                out_off += k;
            }
            in_off += r;
            size += r;
        }
    }
    return 0;
}

// A new file's permission bits: the source's (0666 when unknown), never
// set-id, masked by the umask.
mode_t new_file_mode(std::optional<mode_t> source, mode_t umask) { return (source ? *source : 0666) & 0777 & ~umask; }

}  // namespace

bool LocalReplace::write_new(int dir_fd, const std::string& name, std::string_view content,
                             std::optional<mode_t> new_mode, std::optional<timespec> mtime, mode_t umask,
                             bool listed_free, bool no_default_acl) {
    // Looking a missing name up costs about as much as writing a small file.
    struct stat st {};
    if (!listed_free && (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT))
        return false;
    // Unnamed until whole: nobody can reach it, so it needs no lock, and
    // dropping the descriptor on any failure leaves nothing behind. For
    // the same reason it may have its final bits from the start: where
    // no default ACL decides them, the umask masks them at creation as
    // the change of mode would.
    const mode_t mode = new_file_mode(new_mode, umask);
    UniqueFd fd(::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, no_default_acl ? mode : 0600));
    if (!fd.valid()) return false;
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t w = ::write(fd.get(), content.data() + done, content.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    if (!no_default_acl && ::fchmod(fd.get(), mode) != 0) return false;
    if (mtime) {
        const timespec times[2] = {{0, UTIME_OMIT}, *mtime};
        if (::futimens(fd.get(), times) != 0) return false;
    }
    // A link never replaces: a name that appeared meanwhile stays as it is.
    return link_unnamed(fd.get(), dir_fd, name);
}

bool LocalReplace::may_have_default_acl(int dir_fd) {
    // Only a folder that could hold one and holds none is sure: elsewhere
    // (no POSIX ACLs, or ACLs of another kind) the mode is set after.
    return ::fgetxattr(dir_fd, "system.posix_acl_default", nullptr, 0) >= 0 || errno != ENODATA;
}

mode_t LocalReplace::process_umask() {
    // Read, not set: umask() would change it for every thread meanwhile.
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    return 022;
}

LocalReplace::LocalReplace(const std::string& dest, LocalReplaceOptions opt) : shown_(dest) {
    const auto slash = dest.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : dest.substr(0, slash));
    name_ = slash == std::string::npos ? dest : dest.substr(slash + 1);
    if (name_.empty() || name_ == "." || name_ == "..") throw LocalReplaceError(dest + " is a directory");
    // The folder walked to without a link another user can have put on the
    // way, and held: a rename on the way after this changes nothing.
    dir_ = open_folder(folder, dest);
    own_dir_ = true;
    try {
        prepare(opt);
    } catch (...) {
        ::close(dir_);
        throw;
    }
}

LocalReplace::LocalReplace(int dir_fd, const std::string& name, const std::string& shown, LocalReplaceOptions opt)
    : shown_(shown), dir_(dir_fd), name_(name) {
    prepare(opt);
}

LocalReplace::~LocalReplace() {
    if (!done_) discard();
    if (side_dir_ >= 0 && side_dir_ != dir_) ::close(side_dir_);
    if (own_dir_) ::close(dir_);
}

void LocalReplace::prepare(LocalReplaceOptions opt) {
    umask_ = opt.umask;
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) fail("Cannot write " + shown_, errno);
            break;  // a new file
        }
        if (S_ISLNK(st.st_mode) && !opt.follow_own_link) {
            replaces_ = true;  // the link itself gives way to the file
            break;
        }
        if (S_ISLNK(st.st_mode)) {
            if (st.st_uid != ::geteuid())
                throw LocalReplaceError("Not writing through " + shown_ +
                                        ": it is a symbolic link owned by another user");
            if (hops == MAX_LINK_HOPS) fail("Cannot write " + shown_, ELOOP);
            char buf[4096];
            ssize_t n = ::readlinkat(dir_, name_.c_str(), buf, sizeof buf - 1);
            if (n <= 0) fail("Cannot write " + shown_, n < 0 ? errno : ENOENT);
            std::string target(buf, static_cast<size_t>(n));
            const auto slash = target.rfind('/');
            std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
            std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
            if (name.empty() || name == "." || name == "..") throw LocalReplaceError(shown_ + " is a directory");
            const int next = open_folder(folder, shown_, dir_);
            if (own_dir_) ::close(dir_);
            dir_ = next;
            own_dir_ = true;
            name_ = name;
            continue;
        }
        if (S_ISDIR(st.st_mode)) throw LocalReplaceError(shown_ + " is a directory");
        if (!S_ISREG(st.st_mode)) throw LocalReplaceError(shown_ + " is not a regular file");
        if (::faccessat(dir_, name_.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
            fail("Cannot write " + shown_, errno);
        replaces_ = true;
        keep_mode_ = st.st_mode & 01777;
        in_place_ = st.st_uid != ::geteuid() || st.st_nlink > 1;
        break;
    }
    open_side(opt.resume);
}

void LocalReplace::open_side(bool resume) {
    const std::string fixed = fixed_side_name(name_);
    side_dir_ = dir_;
    // A leftover at the fixed name is continued; without a resume, the new
    // side file takes its name as it is made (removing it when stale).
    if (resume) {
        if (UniqueFd fd = claim_leftover(dir_, fixed); fd.valid()) {
            struct stat st {};
            ::fstat(fd.get(), &st);
            fd_ = fd.release();
            side_name_ = fixed;
            resumed_ = static_cast<std::uint64_t>(st.st_size);
            ::lseek(fd_, 0, SEEK_END);
            return;
        }
    }
    fd_ = new_side(dir_, name_, fixed, true, side_name_);
    if (fd_ >= 0) return;
    const int err = errno;
    if (!replaces_ || (err != EACCES && err != EPERM && err != EROFS)) fail("Cannot write " + shown_, err);
    // A folder that takes no new file: the content waits in the temporary
    // folder and is then written into the existing file.
    in_place_ = true;
    side_dir_ = temp_folder();
    if (side_dir_ < 0) fail("Cannot write " + shown_, err);
    fd_ = new_side(side_dir_, ".brackenfold", "", false, side_name_);
    if (fd_ < 0) fail("Cannot write " + shown_ + " (no temporary file)", errno);
}

int LocalReplace::open_side_again() {
    std::string name;
    int fd = new_side(side_dir_, name_, "", !side_name_.empty(), name);
    if (fd < 0) fail("Cannot write " + shown_, errno);
    // The new name is taken over by swap_side; until then it is removed with
    // the descriptor on failure.
    second_name_ = name;
    return fd;
}

void LocalReplace::drop_second(int fd) noexcept {
    if (!second_name_.empty() && same_file(side_dir_, second_name_, fd)) ::unlinkat(side_dir_, second_name_.c_str(), 0);
    second_name_.clear();
    ::close(fd);
}

void LocalReplace::swap_side(int fd) {
    if (!side_name_.empty() && same_file(side_dir_, side_name_, fd_)) ::unlinkat(side_dir_, side_name_.c_str(), 0);
    ::close(fd_);
    fd_ = fd;
    side_name_ = second_name_;
    second_name_.clear();
}

void LocalReplace::commit(std::optional<mode_t> new_mode, std::optional<timespec> mtime, bool durable) {
    if (done_) throw LocalReplaceError("Cannot write " + shown_ + ": the transfer was already finished");
    try {
        if (in_place_) {
            write_in_place(mtime, durable);
            discard();
            return;
        }
        const mode_t mode = keep_mode_ ? *keep_mode_ : new_file_mode(new_mode, umask_ ? *umask_ : process_umask());
        if (::fchmod(fd_, mode) != 0) fail("Cannot write " + shown_, errno);
        if (mtime) {
            const timespec times[2] = {{0, UTIME_OMIT}, *mtime};
            if (::futimens(fd_, times) != 0) fail("Cannot write " + shown_, errno);
        }
        if (durable && ::fsync(fd_) != 0) fail("Cannot write " + shown_, errno);
        if (!same_file(side_dir_, side_name_, fd_))
            throw LocalReplaceError("Cannot write " + shown_ + ": its side file " + side_name_ + " was replaced");
        if (::renameat(side_dir_, side_name_.c_str(), dir_, name_.c_str()) != 0)
            fail("Cannot move the download into place at " + shown_, errno);
        ::close(fd_);
        fd_ = -1;
        done_ = true;
    } catch (...) {
        discard();
        throw;
    }
}

void LocalReplace::write_in_place(std::optional<timespec> mtime, bool durable) {
    UniqueFd owned(::openat(dir_, name_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!owned.valid()) fail("Cannot write " + shown_, errno);
    const int out = owned.get();
    struct stat st {};
    int err = 0;
    off_t size = 0;
    if (::fstat(out, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = S_ISREG(st.st_mode) ? errno : EINVAL;
    } else if ((err = copy_all(fd_, out, size)) == 0 && ::ftruncate(out, size) != 0) {
        err = errno;
    }
    if (!err && mtime) {
        const timespec times[2] = {{0, UTIME_OMIT}, *mtime};
        if (::futimens(out, times) != 0) err = errno;
    }
    if (!err && durable && ::fsync(out) != 0) err = errno;
    owned.reset();
    if (err) fail("Cannot write " + shown_, err);
}

void LocalReplace::keep() noexcept {
    if (done_) return;
    struct stat st {};
    if (side_name_ != fixed_side_name(name_) || side_dir_ != dir_ || ::fstat(fd_, &st) != 0 || st.st_size == 0)
        return discard();
    ::close(fd_);  // the lock goes with it: a later resume may take it
    fd_ = -1;
    done_ = true;
}

void LocalReplace::discard() noexcept {
    if (done_) return;
    if (fd_ >= 0) {
        if (!side_name_.empty() && same_file(side_dir_, side_name_, fd_)) ::unlinkat(side_dir_, side_name_.c_str(), 0);
        ::close(fd_);
        fd_ = -1;
    }
    done_ = true;
}

void LocalReplace::restart() {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) fail("Cannot write " + shown_, errno);
    resumed_ = 0;
}

bool LocalReplace::is_side_name(std::string_view name) { return is_side_file_name(name); }

bool LocalReplace::remove_if_stale(int dir_fd, const std::string& name) {
    if (!is_side_name(name)) return false;
    const UniqueFd held = claim_leftover(dir_fd, name);
    return held.valid() && ::unlinkat(dir_fd, name.c_str(), 0) == 0;
}

}  // namespace bf
