/*
 * Replaces, reads and locks files through POSIX calls and reports failures as std::system_error. A
 * replacement is built under another name, given its mode, synced and renamed over the target, and
 * then the directory is synced, so whoever opens the path finds the old content or the new, not a
 * mixture. The checked readers examine a path before opening it and again through the descriptor,
 * then share one bounded read loop. Locks are flock locks on a descriptor, and closing it releases
 * them.
 */
#include "core/fileio.hpp"

#include "core/randbytes.hpp"
#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

namespace bf {

void throw_errno(const std::string& what, int err) {
    // The default of -1 stands for the current errno, so nothing that may change errno should run
    // between the failed call and this one.
    if (err < 0) err = errno;
    throw std::system_error(err, std::generic_category(), what);
}

void make_dirs(const fs::path& dir, mode_t mode) {
    if (dir.empty()) return;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw_errno(dir.string(), ENOTDIR);
    }
    // Parents come first: with only a present, a/b/c makes a/b and then a/b/c. The root is its own
    // parent, which ends the recursion there.
    if (dir.has_parent_path() && dir.parent_path() != dir) make_dirs(dir.parent_path(), mode);
    // Another process may make the directory between the stat and this call, so EEXIST is no
    // failure.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) throw_errno(dir.string());
}

namespace {

std::string random_suffix() {
    static const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s(10, '\0');
    if (int err = fill_random(s.data(), s.size())) throw_errno("getrandom", err);
    // The cast keeps the index from going negative where char is signed. As 256 is 7 * 36 + 4, the
    // letters a to d come up slightly more often, which does not matter because O_EXCL catches a
    // name already in use.
    for (char& c : s) c = alphabet[static_cast<unsigned char>(c) % 36];
    return s;
}

void write_all(int fd, std::string_view data, const fs::path& path) {
    if (int err = write_fully(fd, data)) throw_errno(path.string(), err);
}

// Everything left to read on `fd`. More than `limit` bytes throws
// FileKindError::too_large with at most one byte past the limit read: a
// file that grows while it is read stays bounded.
std::string read_rest(const UniqueFd& fd, const fs::path& path,
                      std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    std::string out;
    char buf[65536];
    for (;;) {
        // Cannot wrap below zero: out never grows past limit.
        const std::size_t room = limit - out.size();
        // One byte more than the room left tells a full file from an oversized one. With a limit
        // of 10 and 10 bytes read, room is 0 and one byte is asked for: getting none means the
        // end, getting one means too large. Comparing with the buffer first also keeps room + 1
        // from overflowing at the default limit.
        ssize_t n = ::read(fd.get(), buf, room < sizeof buf ? room + 1 : sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(path.string());
        }
        if (n == 0) break;
        if (static_cast<std::size_t>(n) > room) throw std::system_error(FileKindError::too_large, path.string());
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Makes a rename in the folder of `path` durable.
void sync_folder_of(const fs::path& path) {
    fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Failures are ignored here because the rename has already happened and the new file is in
    // place.
    if (dfd.valid()) ::fsync(dfd.get());
}

}  // namespace

int write_fully(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A short write leaves a remainder, which the next round writes from where this one
        // stopped.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

void atomic_write(const fs::path& path, std::string_view data, mode_t mode,
                  const std::optional<fs::path>& tmp_path) {
    AtomicWriteOptions options;
    options.mode = mode;
    options.tmp_path = tmp_path;
    atomic_write(path, data, options);
}

void atomic_write(const fs::path& path, std::string_view data, const AtomicWriteOptions& options) {
    const mode_t mode = options.mode;
    const std::optional<fs::path>& tmp_path = options.tmp_path;
    // O_EXCL makes the open fail if the name exists at all, even as a dangling link, so the file
    // written to is a new one.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    fs::path tmp;
    UniqueFd fd;
    if (tmp_path) {
        tmp = *tmp_path;
        // A leftover (or planted) file or symlink of that name is removed, not
        // reused: its mode or target could expose what we write.
        if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw_errno(tmp.string());
        fd.reset(::open(tmp.c_str(), flags, mode));
        if (!fd.valid()) throw_errno(tmp.string());
    } else {
        // Only a name clash leads to another try; other errors throw at once. After 100 clashes
        // the write gives up with EEXIST.
        for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
            tmp = path;
            tmp += std::string(options.tmp_infix) + random_suffix() + std::string(options.tmp_suffix);
            fd.reset(::open(tmp.c_str(), flags, mode));
            if (!fd.valid() && errno != EEXIST) throw_errno(tmp.string());
        }
        if (!fd.valid()) throw_errno(tmp.string(), EEXIST);
    }
    try {
        // The umask may have narrowed the mode; set it before any byte lands.
        if (::fchmod(fd.get(), mode) != 0) throw_errno(tmp.string());
        write_all(fd.get(), data, tmp);
        if (::fsync(fd.get()) != 0 && options.fsync_must_succeed) throw_errno(tmp.string());
        // A failed close may have lost what was written: the file is not put
        // in place.
        if (::close(fd.release()) != 0) throw_errno(tmp.string());
        // A rename works only within one file system, so a fixed tmp_path has to be on the same
        // one as path.
        if (::rename(tmp.c_str(), path.c_str()) != 0) throw_errno(path.string());
    } catch (...) {
        // After a failed close or rename the descriptor was already released, so it is not closed
        // twice, which could hit a number reused by another thread.
        fd.reset();
        ::unlink(tmp.c_str());
        throw;
    }
    // Outside the try block, since the temporary name is gone once the rename succeeds.
    sync_folder_of(path);
}

void atomic_write_from(const fs::path& path, mode_t mode, const std::function<void(const fs::path& file)>& produce) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // For /x/store the template is /x/.store.tmp.XXXXXX. Staying beside the target keeps the later
    // rename on one file system, and mkdtemp fills in the X characters in place.
    std::string tmpl = (dir / ("." + path.filename().string() + ".tmp.XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw_errno(tmpl);
    const fs::path folder = tmpl;
    const fs::path file = folder / "content";
    try {
        produce(file);
        // The file is opened afresh because produce may have made it by other means; a symbolic
        // link left under that name is refused.
        UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) throw_errno(file.string());
        if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) throw_errno(file.string());
        fd.reset();
        if (::rename(file.c_str(), path.c_str()) != 0) throw_errno(path.string());
    } catch (...) {
        // The error_code overload keeps a failed clean-up from replacing the exception being
        // rethrown.
        std::error_code ec;
        fs::remove_all(folder, ec);  // removes links, never what they point to
        throw;
    }
    ::rmdir(folder.c_str());
    sync_folder_of(path);
}

fs::path absolute_temp_dir() {
    std::error_code ec;
    fs::path d = fs::temp_directory_path(ec);
    if (ec || d.empty()) return "/tmp";
    // A relative $TMPDIR is resolved against the current folder: tmp in /work becomes /work/tmp.
    if (d.is_relative()) {
        d = fs::absolute(d, ec);
        if (ec) return "/tmp";
    }
    return d;
}

std::optional<std::string> read_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        // An empty file gives an empty string, so callers can tell it from a missing one.
        if (errno == ENOENT) return std::nullopt;
        throw_errno(path.string());
    }
    return read_rest(fd, path);
}

namespace {

class FileKindCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "file kind"; }
    std::string message(int code) const override {
        switch (static_cast<FileKindError>(code)) {
            case FileKindError::symlink: return "is a symbolic link";
            case FileKindError::not_regular: return "not a regular file";
            case FileKindError::too_large: return "file too large";
        }
        return "unexpected kind of file";
    }
};

void lock_fd(int fd, const fs::path& path) {
    // Waits without a time limit; a signal only restarts the wait.
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) throw_errno(path.string());
}

// How a file is looked at before it is opened for reading.
enum class Look { the_link, through_links };

// `path` opened for reading after a look at it, `refuse` throwing for what
// may not be read, both for what the look saw and for what was opened (a
// file swapped in meanwhile); no value when it does not exist. O_NONBLOCK:
// a FIFO swapped in after the look does not hold the open.
std::optional<UniqueFd> open_looked_at(const fs::path& path, Look look,
                                       const std::function<void(const struct stat&)>& refuse) {
    const bool follow = look == Look::through_links;
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw_errno(path.string());
    }
    // refuse runs twice, here and on the opened file, so it must depend only on the stat it is
    // given.
    refuse(st);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (!fd.valid()) {
        // A file deleted between the look and the open counts as missing, as if the look had not
        // found it.
        if (errno == ENOENT) return std::nullopt;
        // With O_NOFOLLOW, ELOOP is how a link swapped in after the look shows up; it gets the
        // same code as one seen by the look.
        if (!follow && errno == ELOOP) throw std::system_error(FileKindError::symlink, path.string());
        throw_errno(path.string());
    }
    // fstat describes the file actually opened, whatever the name points to by now.
    if (::fstat(fd.get(), &st) != 0) throw_errno(path.string());
    refuse(st);
    return fd;
}

}  // namespace

const std::error_category& file_kind_category() {
    // Error categories compare by address, so every code must refer to this one object.
    static const FileKindCategory category;
    return category;
}

// std::system_error finds this overload when handed a bare FileKindError, through the
// is_error_code_enum specialisation in the header.
std::error_code make_error_code(FileKindError e) { return {static_cast<int>(e), file_kind_category()}; }

std::optional<UniqueFd> open_regular_file(const fs::path& path) {
    // The name is looked at first so that a device is never opened at all;
    // the open then refuses a link swapped in meanwhile.
    return open_looked_at(path, Look::the_link, [&](const struct stat& s) {
        if (S_ISLNK(s.st_mode)) throw std::system_error(FileKindError::symlink, path.string());
        if (!S_ISREG(s.st_mode)) throw std::system_error(FileKindError::not_regular, path.string());
    });
}

std::optional<std::string> read_regular_file(const fs::path& path) {
    std::optional<UniqueFd> fd = open_regular_file(path);
    if (!fd) return std::nullopt;
    return read_rest(*fd, path);
}

std::optional<std::string> read_regular_file(const fs::path& path, std::size_t limit) {
    std::optional<UniqueFd> fd = open_regular_file(path);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) throw_errno(path.string());
    // The limit is inclusive: with 10, a file of 10 bytes is read and one of 11 refused.
    if (static_cast<std::uintmax_t>(st.st_size) > limit) throw std::system_error(FileKindError::too_large, path.string());
    return read_rest(*fd, path, limit);
}

std::optional<std::string> read_named_regular_file(const fs::path& path, std::size_t limit) {
    std::optional<UniqueFd> fd = open_looked_at(path, Look::through_links, [&](const struct stat& s) {
        if (!S_ISREG(s.st_mode)) throw std::system_error(FileKindError::not_regular, path.string());
        if (static_cast<std::uintmax_t>(s.st_size) > limit)
            throw std::system_error(FileKindError::too_large, path.string());
    });
    if (!fd) return std::nullopt;
    // The limit is applied again while reading, because a file may grow after the check or, as
    // under /proc, report a size of 0 despite having content.
    return read_rest(*fd, path, limit);
}

mode_t existing_mode_or(const fs::path& path, mode_t fallback) {
    struct stat st {};
    // The mask keeps the set-id and sticky bits along with the permissions.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    return fallback;
}

// Unlike try_for, this does not check that the path still names the locked file, so it suits lock
// files that stay in place.
FileLock::FileLock(const fs::path& lock_path) {
    make_dirs(lock_path.parent_path());
    fd_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_.valid()) throw_errno(lock_path.string());
    lock_fd(fd_.get(), lock_path);
}

std::optional<FileLock> FileLock::try_for(const fs::path& lock_path, Seconds limit,
                                          const std::function<bool()>& stop, Seconds poll, bool make_parent) {
    if (make_parent) make_dirs(lock_path.parent_path());
    auto open_lock = [&lock_path] {
        UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd.valid()) throw_errno(lock_path.string());
        return fd;
    };
    UniqueFd fd = open_lock();
    // The steady clock keeps the wait from changing when the system time is set.
    const auto deadline = std::chrono::steady_clock::now() + timeout_duration(limit);
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            // Taken; but the holder before may have removed the file while
            // this one waited on it: then the file at the path is the lock.
            struct stat held {}, named {};
            // Device and inode identify the file. If a waiter has inode 7 open while the holder
            // unlinks it and someone else creates inode 8, the waiter's lock on 7 excludes nobody,
            // so it must start again on 8.
            if (::fstat(fd.get(), &held) == 0 && ::lstat(lock_path.c_str(), &named) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino)
                return FileLock(std::move(fd));
            fd = open_lock();
            continue;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) throw_errno(lock_path.string());
        // Checked only after a failed attempt, so a limit of zero still tries once. An empty stop
        // is allowed.
        if ((stop && stop()) || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(timeout_duration(poll));
    }
}

void FileLock::remove_file(const fs::path& lock_path) {
    if (!fd_.valid()) return;
    struct stat held {}, named {};
    // Compared first so that a newer lock file now at the path, perhaps held by another process,
    // is left alone.
    if (::fstat(fd_.get(), &held) == 0 && ::lstat(lock_path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
        ::unlink(lock_path.c_str());
    // Released only after the unlink: in the reverse order another process could take the lock and
    // then have its file removed.
    fd_.reset();
}

}  // namespace bf
