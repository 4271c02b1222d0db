#pragma once
// One daemon per configuration folder. The daemon locks the folder itself
// (flock on the directory) before it touches any file there and holds the
// lock until it ends (the kernel drops it with the process, however the
// process ends). Who holds the lock is this folder's daemon: a second start
// that cannot take it leaves the winner's files alone, and a PID found in a
// PID file counts as this folder's daemon only when it is the holder.
//
// The lock belongs to the daemon's one open description of the folder, so
// nothing else the daemon opens and closes there (a transfer of a file of
// the folder, a sync of it) can drop it, and the folder cannot be swapped
// for an unlocked one by replacing a file in it.
#include "core/unique_fd.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace bf {

class DaemonLock {
public:
    // Takes the lock on the folder `dir` without waiting; no value when
    // another process holds it. The folder is created when missing (mode
    // 0700); one that is not a folder of this user is refused with
    // std::system_error, as are other failures.
    static std::optional<DaemonLock> try_take(const std::filesystem::path& dir);
    DaemonLock(DaemonLock&& o) noexcept = default;
    DaemonLock& operator=(DaemonLock&&) = delete;
    DaemonLock(const DaemonLock&) = delete;

    // Where the folder itself cannot be locked, this file in it is (its
    // holder cannot be told then).
    static constexpr const char* FALLBACK_LOCK_NAME = "daemon.lock";

private:
    static std::optional<DaemonLock> take_file_lock(const std::filesystem::path& dir);
    explicit DaemonLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;  // closing it lets go of the lock
};

// The PID of the process holding the lock on the folder `dir` (from the
// kernel's lock table); no value when nobody holds it, or the folder is
// missing or not this user's.
std::optional<std::int64_t> daemon_lock_holder(const std::filesystem::path& dir);
// The same for this configuration folder.
std::optional<std::int64_t> folder_daemon_pid();
// Whether a process holds this configuration folder's lock, also one whose
// PID cannot be told: one of another PID namespace (a container's daemon
// seen from beside it) is listed with none.
bool folder_lock_held();

// The holder of an exclusive flock on the file (device `dev`, inode `ino`)
// in the text of /proc/locks, 0 for one outside this PID namespace; bounded
// by the text's length.
std::optional<std::int64_t> flock_holder_in(std::string_view proc_locks, dev_t dev, ino_t ino);

}  // namespace bf
