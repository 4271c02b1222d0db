#pragma once
// Opening a local file that is about to be sent, so that what is sent is the
// file that was meant: never a FIFO (it would block), never something else
// than a regular file, and for a file found by a scan of a tree, never
// through a symbolic link put in its place (or in place of a directory on
// the way) since the scan, and no other file than the one the scan saw.
#include "core/local_path.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace bf {

struct LocalSource {
    LocalSource() = default;
    // A file named by the user: a link on its way is followed only where
    // no other user can have put it (core/local_path.hpp).
    LocalSource(std::string p) : path(std::move(p)) {}  // NOLINT: a plain path converts
    LocalSource(const char* p) : path(p) {}             // NOLINT
    std::string path;
    // Not null: `path` lies below this folder (a scan's root, held since the
    // scan) and is opened through it without following any link below it.
    std::shared_ptr<const LocalDir> root;
    // What the scan saw; a file that differs is not the one scanned.
    std::optional<FileStamp> scanned;
};

// Opens sources one after another, keeping the scan root and the last
// directory open between them (a tree's files come directory by directory).
class LocalOpener {
public:
    // A descriptor of the regular file, blocking reads, with `st` filled in;
    // or none with `error` set ("Cannot open P: ...", "Cannot read P: ...",
    // "Not reading P: ...").
    UniqueFd open(const LocalSource& src, struct stat& st, std::string& error);

private:
    int open_dir(const LocalSource& src, const std::string& rel_dir, std::string& error);
    std::shared_ptr<const LocalDir> root_;
    std::string dir_;
    UniqueFd dir_fd_;  // below root_ (never root_'s own)
};

// Whether the file open at `fd`, which `before` described when its reading
// began and of which `read` bytes were read, is still as it was: same size,
// the size read, same modification time. The text saying what changed, or
// no value.
std::optional<std::string> changed_while_read(int fd, const struct stat& before, std::uint64_t read);

}  // namespace bf
