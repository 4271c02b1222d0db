#pragma once
// File helpers shared by every store: whole-file atomic replacement,
// private directories, reading whole files and advisory locks.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace bf {

namespace fs = std::filesystem;

// Creates the directory and its missing ancestors; a directory it creates
// gets `mode`. Throws std::system_error.
void make_dirs(const fs::path& dir, mode_t mode = 0700);

// Replaces `path` with `data` in one step: a temporary file in the same
// directory is created exclusively (never through a symlink) with `mode`,
// written, synced and renamed over `path`. With `tmp_path` the temporary
// file has that fixed name (a leftover one is removed first); otherwise the
// name is unique per write. On failure the temporary file is removed and
// `path` is untouched. Throws std::system_error.
void atomic_write(const fs::path& path, std::string_view data, mode_t mode = 0600,
                  const std::optional<fs::path>& tmp_path = std::nullopt);

// Whole file as bytes; no value when it does not exist. Other errors throw
// std::system_error.
std::optional<std::string> read_file(const fs::path& path);

// Throws std::system_error built from errno with `what` as context.
[[noreturn]] void throw_errno(const std::string& what, int err = -1);

// Exclusive advisory lock (flock) on a lock file beside a store, held for the
// object's lifetime. Serialises read-change-write cycles across processes.
class FileLock {
public:
    explicit FileLock(const fs::path& lock_path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace bf
