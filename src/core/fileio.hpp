#pragma once
// File helpers shared by every store: whole-file atomic replacement,
// private directories, reading whole files and advisory locks.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/timeutil.hpp"
#include "core/unique_fd.hpp"

namespace bf {

namespace fs = std::filesystem;

// Creates the directory and its missing ancestors; a directory it creates
// gets `mode`. Throws std::system_error.
void make_dirs(const fs::path& dir, mode_t mode = 0700);

// The temporary folder ($TMPDIR, else /tmp) as an absolute path: a path
// made in it may be handed to another process (the daemon), which has a
// working folder of its own.
fs::path absolute_temp_dir();

// Replaces `path` with `data` in one step: a temporary file in the same
// directory is created exclusively (never through a symlink) with `mode`,
// written, synced and renamed over `path`. With `tmp_path` the temporary
// file has that fixed name (a leftover one is removed first); otherwise the
// name is unique per write. On failure the temporary file is removed and
// `path` is untouched. Throws std::system_error.
void atomic_write(const fs::path& path, std::string_view data, mode_t mode = 0600,
                  const std::optional<fs::path>& tmp_path = std::nullopt);

// How atomic_write names its temporary file and how strict it is; for a
// store whose temporary names or tolerance are fixed by what reads it.
struct AtomicWriteOptions {
    mode_t mode = 0600;
    std::optional<fs::path> tmp_path;  // fixed temporary name, as above
    // A unique temporary name is "<path><tmp_infix><random><tmp_suffix>".
    std::string_view tmp_infix = ".tmp.";
    std::string_view tmp_suffix = "";
    // False where a file system without fsync must still get the file.
    bool fsync_must_succeed = true;
};
void atomic_write(const fs::path& path, std::string_view data, const AtomicWriteOptions& options);

// The same for content that `produce` writes into a file of its own: it is
// given a path inside a private folder (mode 0700, made exclusively beside
// `path`) and creates the file there, by any means (a library that makes its
// own temporary files included). The file gets `mode`, is synced and renamed
// over `path`; the folder is removed either way. For content too large to
// hold in memory. Throws std::system_error, or what `produce` throws.
void atomic_write_from(const fs::path& path, mode_t mode, const std::function<void(const fs::path& file)>& produce);

// Writes all of `data` to `fd` (retrying after signals and short writes);
// returns 0, or the errno of the write that failed.
int write_fully(int fd, std::string_view data);

// Whole file as bytes; no value when it does not exist. Other errors throw
// std::system_error.
std::optional<std::string> read_file(const fs::path& path);

// Why a file found by scanning a folder was not read: it is a symbolic link,
// or not a regular file (a FIFO, socket, device or directory). The codes of
// std::system_error thrown by read_regular_file; their messages say so.
enum class FileKindError { symlink = 1, not_regular = 2, too_large = 3 };
const std::error_category& file_kind_category();
std::error_code make_error_code(FileKindError e);

// Whole content of a regular file found in a folder that others may fill:
// a symbolic link is never followed and a FIFO, socket or device never
// opened, so nothing is read from elsewhere and nothing blocks. No value
// when it does not exist; a link or other special file throws
// std::system_error with a FileKindError code, other errors with errno's.
std::optional<std::string> read_regular_file(const fs::path& path);
// The same, for a file that holds a few bytes: one of more than `limit`
// bytes is refused (FileKindError::too_large) without being read.
std::optional<std::string> read_regular_file(const fs::path& path, std::size_t limit);

// Whole content of a file that the user named (a symbolic link followed),
// only when it is a regular file of at most `limit` bytes: a FIFO, socket,
// device or folder is never read from, so nothing blocks or runs on without
// end. No value when it does not exist; std::system_error with
// FileKindError::not_regular or ::too_large, other errors with errno's.
std::optional<std::string> read_named_regular_file(const fs::path& path, std::size_t limit);

// The same file opened for reading (O_CLOEXEC), for a caller that reads it
// in pieces; no value when it does not exist. Throws like read_regular_file.
std::optional<UniqueFd> open_regular_file(const fs::path& path);

// Permission bits of the regular file at `path` (through a symbolic link),
// or `fallback` when there is none: the mode for a file being rewritten.
mode_t existing_mode_or(const fs::path& path, mode_t fallback);

// Throws std::system_error built from errno with `what` as context.
[[noreturn]] void throw_errno(const std::string& what, int err = -1);

// Exclusive advisory lock (flock) on a lock file beside a store, held for the
// object's lifetime. Serialises read-change-write cycles across processes.
class FileLock {
public:
    explicit FileLock(const fs::path& lock_path);
    // The same lock, waited for at most `limit` and only while `stop` says
    // no (asked every `poll`); no value when it was not taken. Without
    // `make_parent` a missing folder is an error, not made. A lock file
    // that its holder removed meanwhile (remove_file) is not taken: the one
    // now at the path is.
    static std::optional<FileLock> try_for(const fs::path& lock_path, Seconds limit,
                                           const std::function<bool()>& stop,
                                           Seconds poll = std::chrono::milliseconds(10), bool make_parent = true);
    // Removes the lock file (still held, still the one at `lock_path`),
    // then lets go: a lock per name ever used leaves nothing behind. For
    // locks taken with try_for.
    void remove_file(const fs::path& lock_path);
    FileLock(FileLock&& other) noexcept = default;

private:
    explicit FileLock(UniqueFd locked) : fd_(std::move(locked)) {}
    UniqueFd fd_;  // closing it lets go of the lock
};

}  // namespace bf

template <>
struct std::is_error_code_enum<bf::FileKindError> : std::true_type {};
