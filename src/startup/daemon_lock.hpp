#pragma once
// One daemon per configuration folder. The daemon takes a write lock on
// "daemon.lock" in the folder before it touches any other file there and
// holds it until it ends (the kernel drops it with the process, however the
// process ends). Who holds the lock is this folder's daemon: a second start
// that cannot take it leaves the winner's files alone, and a PID found in a
// PID file counts as this folder's daemon only when it is the holder.
//
// The lock is a POSIX record lock (fcntl), so that another process can ask
// for the holder's PID. Such a lock goes when its process closes any
// descriptor of the file: the daemon opens the file once and keeps it.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace bf {

std::filesystem::path DAEMON_LOCK_FILE();

class DaemonLock {
public:
    // Takes the lock at `path` without waiting; no value when another
    // process holds it. The file is created when missing (mode 0600); one
    // that is a link, not a regular file, not this user's or has other names
    // is refused with std::system_error, as are other failures.
    static std::optional<DaemonLock> try_take(const std::filesystem::path& path);
    DaemonLock(DaemonLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    DaemonLock& operator=(DaemonLock&&) = delete;
    DaemonLock(const DaemonLock&) = delete;
    ~DaemonLock();

private:
    explicit DaemonLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The PID of the process holding the lock at `path`; no value when nobody
// holds it, the file is missing or is not a plain file of this user. Never
// ask this from the holding process itself (closing the probe's descriptor
// would release its lock).
std::optional<std::int64_t> daemon_lock_holder(const std::filesystem::path& path);
// The same for this configuration folder.
std::optional<std::int64_t> folder_daemon_pid();

}  // namespace bf
