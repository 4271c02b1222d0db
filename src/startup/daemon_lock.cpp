#include "startup/daemon_lock.hpp"

#include "core/config.hpp"
#include "core/fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace bf {

namespace fs = std::filesystem;

fs::path DAEMON_LOCK_FILE() { return CONFIG_DIR() / "daemon.lock"; }

namespace {

// A lock file somebody else could have put there, or linked to another
// file, would let them decide which daemon runs.
bool plain_own_file(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

struct flock whole_file(short type) {
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fl;
}

}  // namespace

std::optional<DaemonLock> DaemonLock::try_take(const fs::path& path) {
    make_dirs(path.parent_path());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) throw_errno(path.string());
    if (!plain_own_file(fd)) {
        ::close(fd);
        throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                                path.string() + ": not a plain file of this user; refusing it as the daemon lock");
    }
    struct flock fl = whole_file(F_WRLCK);
    while (::fcntl(fd, F_SETLK, &fl) != 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        ::close(fd);
        if (e == EACCES || e == EAGAIN) return std::nullopt;
        throw_errno(path.string(), e);
    }
    return DaemonLock(fd);
}

DaemonLock::~DaemonLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::int64_t> daemon_lock_holder(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<std::int64_t> holder;
    struct flock fl = whole_file(F_WRLCK);
    if (plain_own_file(fd) && ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK && fl.l_pid > 0)
        holder = fl.l_pid;
    ::close(fd);
    return holder;
}

std::optional<std::int64_t> folder_daemon_pid() {
    try {
        return daemon_lock_holder(DAEMON_LOCK_FILE());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace bf
