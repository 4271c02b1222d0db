#pragma once
// One entry of a remote directory as its listing gives it, and one listed
// directory: the form the SFTP client reads, the sync's remote side hands
// on and the remote scan walks.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bf {

struct DirEntry {
    std::string name;
    std::uint32_t mode = 0;  // POSIX st_mode bits (type and permissions); 0 when the server gave none
    std::uint64_t size = 0;
    double mtime = 0.0;
    std::optional<std::uint32_t> uid{};    // owner, where the server tells it
    std::optional<std::uint32_t> links{};  // listings: a regular file's link count, where its long name tells it
    std::string link_target{};             // symbolic links, once read; empty when unreadable

    bool is_dir() const { return (mode & S_IFMT) == S_IFDIR; }
    bool is_symlink() const { return (mode & S_IFMT) == S_IFLNK; }
    // A FIFO, socket or device: the mode names a type other than file,
    // directory or link.
    bool is_special() const {
        const std::uint32_t type = mode & S_IFMT;
        return type != 0 && type != S_IFREG && type != S_IFDIR && type != S_IFLNK;
    }
    // The permission bits, when the server gave a mode.
    std::optional<std::uint32_t> permissions() const {
        if (mode == 0) return std::nullopt;
        return mode & 07777;
    }
};

// One directory of a batched listing: its entries, or why it could not be
// listed. A directory is listed only when its listing was read to its end.
struct DirListing {
    std::vector<DirEntry> entries;
    std::optional<std::string> error{};
    // What went wrong with single entries of a directory listed whole (a
    // link whose target could not be read).
    std::vector<std::string> entry_errors{};
};

// The longest link target kept: what the local system could make of it.
constexpr std::size_t LINK_TARGET_MAX = 4096;

// A link's target as read: the target, none when the server says it cannot
// be read, or the error of a read that went wrong (a reply of the wrong
// kind or shape, a target longer than LINK_TARGET_MAX).
struct LinkRead {
    std::optional<std::string> target;
    std::optional<std::string> error;
};

}  // namespace bf
