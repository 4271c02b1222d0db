// The local side of a scan: the walk in short steps and the digests of
// local files.
#include "sync/sync_manager.hpp"

#include "core/local_replace.hpp"
#include "core/exclude.hpp"
#include "core/pyform.hpp"
#include "core/sha256.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <cerrno>
#include <cstring>
#include <memory>

namespace bf {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

double mtime_of(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// One entry of a local directory, read through the directory's descriptor.
void add_local_entry(int dfd, const std::string& name, const std::string& rel, const std::vector<std::string>& excludes,
                     bool use_checksum, bool sweep, ScanResult& out, std::vector<std::string>& subdirs) {
    if (name == "." || name == "..") return;
    // A download's side file is no entry: where the sweep is asked for, a
    // leftover of one that was cut short goes; one in use stays its writer's.
    if (LocalReplace::is_side_name(name)) {
        if (sweep) LocalReplace::remove_if_stale(dfd, name);
        return;
    }
    std::string path = rel_join(rel, name);
    if (matches_exclude(path, excludes)) return;
    struct stat st{};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // gone meanwhile
    SyncEntry e;
    e.path = path;
    e.size = static_cast<std::uint64_t>(st.st_size);
    e.mtime = mtime_of(st);
    if (S_ISDIR(st.st_mode)) {
        e.kind = EntryKind::Dir;
        e.size = 0;
        subdirs.push_back(name);
    } else if (S_ISLNK(st.st_mode)) {
        e.kind = EntryKind::Symlink;
        char buf[4096];
        ssize_t n = ::readlinkat(dfd, name.c_str(), buf, sizeof buf);
        if (n > 0) e.link_target.assign(buf, static_cast<size_t>(n));
    } else if (S_ISREG(st.st_mode)) {
        e.kind = EntryKind::File;
        if (use_checksum) {
            int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                e.checksum = sha256_fd(fd);
                ::close(fd);
            }
        }
    } else {
        e.kind = EntryKind::Other;
    }
    out.entries[path] = std::move(e);
}

}  // namespace

// A directory being walked: its stream, then its subdirectories one by one.
struct LocalScan::Frame {
    DIR* dir = nullptr;
    std::string rel;
    bool reading = true;
    std::vector<std::string> subdirs;
    std::size_t next_sub = 0;
};

LocalScan::LocalScan(const std::string& local_dir, const std::vector<std::string>& excludes, bool use_checksum,
                     bool sweep_side_files)
    : excludes_(excludes), use_checksum_(use_checksum), sweep_side_files_(sweep_side_files) {
    out_.root = local_dir;
    struct stat st{};
    if (::stat(local_dir.c_str(), &st) != 0) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR) throw LocalDirNotFound("Local directory not found: " + local_dir);
        out_.root_listed = false;
        out_.root_error = errno_text(err);
        return;
    }
    if (!S_ISDIR(st.st_mode)) throw LocalDirNotFound("Local path is not a directory: " + local_dir);
    int fd = ::open(local_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        out_.root_listed = false;
        out_.root_error = errno_text(errno);
        return;
    }
    enter(fd, "");
}

LocalScan::~LocalScan() {
    for (auto& f : stack_)
        if (f.dir) ::closedir(f.dir);
}

void LocalScan::enter(int dfd, const std::string& rel) {
    DIR* d = ::fdopendir(dfd);
    if (!d) {
        int err = errno;
        ::close(dfd);
        out_.unlisted.insert(rel);
        out_.errors.push_back("Cannot list local directory " + quote_text(rel) + ": " + errno_text(err));
        return;
    }
    Frame f;
    f.dir = d;
    f.rel = rel;
    stack_.push_back(std::move(f));
}

bool LocalScan::step() {
    if (failure_) std::rethrow_exception(failure_);
    try {
        if (stack_.empty()) return false;
        Frame& f = stack_.back();
        if (f.reading) {
            // A directory is read in slices, so that one step stays short.
            errno = 0;
            for (int n = 0; n < STEP_ENTRIES; ++n) {
                dirent* de = ::readdir(f.dir);
                if (!de) {
                    f.reading = false;
                    break;
                }
                add_local_entry(::dirfd(f.dir), de->d_name, f.rel, excludes_, use_checksum_, sweep_side_files_, out_,
                                f.subdirs);
            }
        } else if (f.next_sub < f.subdirs.size()) {
            // Subdirectories in the order they were read, each walked whole
            // before the next, as a recursive walk would.
            const std::string& name = f.subdirs[f.next_sub++];
            std::string path = rel_join(f.rel, name);
            int sub = ::openat(::dirfd(f.dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                out_.unlisted.insert(path);
                out_.errors.push_back("Cannot list local directory " + quote_text(path) + ": " + errno_text(errno));
            } else {
                enter(sub, path);
            }
        } else {
            ::closedir(f.dir);
            stack_.pop_back();
        }
        return !stack_.empty();
    } catch (...) {
        failure_ = std::current_exception();
        throw;
    }
}

ScanResult LocalScan::finish() {
    while (step()) {
    }
    return std::move(out_);
}

ScanResult scan_local(const std::string& local_dir, const std::vector<std::string>& excludes, bool use_checksum,
                      bool sweep_side_files) {
    return LocalScan(local_dir, excludes, use_checksum, sweep_side_files).finish();
}

std::vector<std::optional<std::string>> local_sha256_many(const std::string& root,
                                                          const std::vector<std::string>& rel_paths) {
    std::vector<std::optional<std::string>> out(rel_paths.size());
    int rootfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootfd < 0) throw SyncError("Cannot open " + root + ": " + errno_text(errno));
    for (std::size_t i = 0; i < rel_paths.size(); ++i) {
        // Not blocking on a FIFO put in a file's place since the scan.
        int fd = ::openat(rootfd, rel_paths[i].c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st{};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            ::fcntl(fd, F_SETFL, 0);
            out[i] = sha256_fd(fd);
        }
        ::close(fd);
    }
    ::close(rootfd);
    return out;
}

}  // namespace bf
