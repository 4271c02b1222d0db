#pragma once
// Local paths walked one folder at a time through descriptors held on the
// way, for a process that may act for another user than the owner of the
// folders it walks (the daemon running as root over a user's tree): what it
// opens is what the path named when it was walked, whatever is renamed on
// the way meanwhile, and never what another user pointed it at.
//
// A folder is shared when a user other than root and this process's own
// can rename, remove or add its entries: it is theirs, or a group or anyone
// may write it (unless the sticky bit keeps an entry of root's or ours to
// us). A symbolic link is followed only where it sits in a folder that is
// not shared; a link in a shared folder is refused. Every step is opened
// relative to the folder before it with O_NOFOLLOW, so a rename of a
// folder already passed changes nothing of what is opened.
#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace bf {

// Which file a status read saw.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    static FileId of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
    bool operator==(const FileId&) const = default;
};

// A file as one status read saw it. It is the same file, unchanged, only
// while all of it matches: a file put in its place with the same size and
// a copied modification time has another inode, and one rewritten in place
// shows its new modification time to the nanosecond (where the file system
// keeps them).
struct FileStamp {
    FileId id;
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    static FileStamp of(const struct stat& st);
    bool matches(const struct stat& st) const;
    bool operator==(const FileStamp&) const = default;
};

// Why a path was not opened: an errno (`code`), or 0 where the rule above
// refused a link; `at_end`: the failure concerns the path's last step. The
// text says why, without the path itself.
class LocalPathError : public std::runtime_error {
public:
    LocalPathError(int code, bool at_end, const std::string& what)
        : std::runtime_error(what), code_(code), at_end_(at_end) {}
    int code() const { return code_; }
    bool at_end() const { return at_end_; }

private:
    int code_;
    bool at_end_;
};

// Whether a user other than root and this process's own can rename, remove
// or replace `entry` (null: any entry) in the folder whose status is `dir`.
bool others_can_change(const struct stat& dir, const struct stat* entry = nullptr);

// A folder opened once and held (readable): the root of a scan and of the
// writes that follow it. Shared between the threads that work below it.
class LocalDir {
public:
    LocalDir(UniqueFd fd, std::string path, const struct stat& st);
    int fd() const { return fd_.get(); }
    // The path it was opened by, as given.
    const std::string& path() const { return path_; }
    FileId id() const { return id_; }

private:
    UniqueFd fd_;
    std::string path_;
    FileId id_;
};

// The folder `path` names (a relative one from the working folder), held.
// Throws LocalPathError.
std::shared_ptr<const LocalDir> open_local_dir(const std::string& path);
// The same, relative ones from `from`, opened readable (else only as a
// place to open what is below it, O_PATH); `st` (not null) gets its status.
UniqueFd open_local_folder(const std::string& path, int from = AT_FDCWD, struct stat* st = nullptr,
                           bool readable = true);

// A folder, held, and the name of an entry in it.
struct LocalParent {
    UniqueFd dir;
    struct stat dir_st {};
    std::string name;  // never empty, "." or ".."
    // Another user can replace the entry: a link there is not followed.
    bool shared() const { return others_can_change(dir_st); }
};

// The folder holding the last step of `path`, and that step's name; with
// `make`, missing folders on the way are made (0777 less the umask). A
// relative path starts at `from` (AT_FDCWD: the working folder). Throws
// LocalPathError.
LocalParent open_local_parent(const std::string& path, bool make = false, int from = AT_FDCWD);

// The file at `path` opened with `flags` (the last step is never followed
// by the kernel: a link there is followed by the rule above, as on the
// way). Throws LocalPathError.
UniqueFd open_local_file(const std::string& path, int flags, int from = AT_FDCWD);

// As open_local_parent, a link at the last step followed by the same rule:
// the folder and name of the entry the path ends at (a file to replace, or
// nothing yet). Throws LocalPathError.
LocalParent open_local_target(const std::string& path, bool make = false, int from = AT_FDCWD);

// A file's modification time in seconds, as Python's os.stat() gives it
// (seconds plus nanoseconds times 1e-9): what manifests and listings record.
inline double mtime_seconds(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

}  // namespace bf
