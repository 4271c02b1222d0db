/*
 * Opens files for reading so that the checks hold for the descriptor handed out, not merely for a
 * path. LocalOpener::open takes one of two ways: a source without a root goes through
 * open_local_file, one with a root is walked down from the root's descriptor by open_dir. Both
 * ways then meet in the same checks of type and scan stamp. changed_while_read belongs after the
 * reading and needs the stat that open filled in.
 */
#include "core/local_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bf {

// Returns a borrowed descriptor, the root's or the cached one, which the caller must not close; -1
// with `error` set on failure. The next call may close the cached one.
int LocalOpener::open_dir(const LocalSource& src, const std::string& rel_dir, std::string& error) {
    if (root_ != src.root) {
        dir_fd_.reset();
        root_ = src.root;
    }
    if (rel_dir.empty()) return root_->fd();
    if (dir_fd_.valid() && dir_ == rel_dir) return dir_fd_.get();
    // Dropped before the walk, so a walk that fails leaves no valid descriptor that the old dir_
    // could match.
    dir_fd_.reset();
    UniqueFd fd;  // none: the root, not ours to close
    std::size_t start = 0;
    // With <=, "a/b" gives the parts a and b, and "a/" gives a and then an empty part, which is
    // refused.
    while (start <= rel_dir.size()) {
        std::size_t slash = rel_dir.find('/', start);
        if (slash == std::string::npos) slash = rel_dir.size();
        const std::string part = rel_dir.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == "." || part == "..") {
            error = "Not reading " + src.path + ": it lies outside " + root_->path();
            return -1;
        }
        UniqueFd next(::openat(fd.valid() ? fd.get() : root_->fd(), part.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Saved before the move below, which may close the parent folder and so change errno.
        const int err = errno;
        fd = std::move(next);
        if (!fd.valid()) {
            error = err == ELOOP || err == ENOTDIR
                        ? "Not reading " + src.path + ": a folder on its way is no longer a plain folder"
                        : "Cannot open " + src.path + ": " + std::strerror(err);
            return -1;
        }
    }
    dir_ = rel_dir;
    dir_fd_ = std::move(fd);
    return dir_fd_.get();
}

UniqueFd LocalOpener::open(const LocalSource& src, struct stat& st, std::string& error) {
    UniqueFd fd;
    // Not blocking on a FIFO put in a file's place since the scan.
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (!src.root) {
        try {
            fd = open_local_file(src.path, flags);
        } catch (const LocalPathError& e) {
            error = (e.code() ? "Cannot open " : "Not reading ") + src.path + ": " + e.what();
            return {};
        }
    } else {
        std::string prefix = src.root->path();
        // The closing slash makes the comparison stop at a folder's end: the root /srv/data does
        // not match /srv/database/x.
        if (prefix.empty() || prefix.back() != '/') prefix += '/';
        if (src.path.size() <= prefix.size() || src.path.compare(0, prefix.size(), prefix) != 0) {
            error = "Not reading " + src.path + ": it lies outside " + src.root->path();
            return {};
        }
        const std::string rel = src.path.substr(prefix.size());
        const auto slash = rel.rfind('/');
        // "a/b/c.txt" opens folder "a/b" and then "c.txt"; a bare "c.txt" is opened in the root
        // itself.
        const int dir = open_dir(src, slash == std::string::npos ? "" : rel.substr(0, slash), error);
        if (dir < 0) return {};
        const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
        fd.reset(::openat(dir, name.c_str(), flags | O_NOFOLLOW));
        if (!fd.valid()) {
            const int err = errno;
            error = err == ELOOP ? "Not reading " + src.path + ": it was replaced by a symbolic link since it was scanned"
                                 : "Cannot open " + src.path + ": " + std::strerror(err);
            return {};
        }
    }
    if (::fstat(fd.get(), &st) != 0) {
        error = "Cannot open " + src.path + ": " + std::strerror(errno);
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        error = "Cannot read " + src.path + ": " + (S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
        return {};
    }
    // Compared with the stat of the open descriptor, so renaming another file to this path
    // afterwards makes no difference.
    if (src.scanned && !src.scanned->matches(st)) {
        error = "Not reading " + src.path + ": it is no longer the file that was scanned (changed or replaced since)";
        return {};
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::optional<std::string> changed_while_read(int fd, const struct stat& before, std::uint64_t read) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return std::string("it could not be looked at again: ") + std::strerror(errno);
    // Opened at 100 bytes, 80 read and still 100 now counts as changed: the reader did not get the
    // whole file.
    if (now.st_size != before.st_size || read != static_cast<std::uint64_t>(before.st_size))
        return "it changed as it was read (" + std::to_string(before.st_size) + " bytes when it was opened, " +
               std::to_string(read) + " read, " + std::to_string(now.st_size) + " now)";
    // Catches a rewrite that kept the length.
    if (now.st_mtim.tv_sec != before.st_mtim.tv_sec || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
        return std::string("it changed as it was read (its modification time moved)");
    return std::nullopt;
}

}  // namespace bf
