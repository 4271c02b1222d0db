#include "startup/daemon_lock.hpp"

#include "core/config.hpp"
#include "core/fileio.hpp"
#include "core/unique_fd.hpp"
#include "startup/proc_table.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>

namespace bf {

namespace fs = std::filesystem;

namespace {

// A folder somebody else owns would let them decide which daemon runs.
bool own_folder(int fd, struct stat& st) {
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

UniqueFd open_folder(const fs::path& dir) { return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

std::optional<std::int64_t> holder_listed(const fs::path& dir) {
    struct stat st {};
    if (!own_folder(open_folder(dir).get(), st)) return std::nullopt;
    std::optional<std::string> locks;
    try {
        locks = read_file("/proc/locks");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!locks) return std::nullopt;
    return flock_holder_in(*locks, st.st_dev, st.st_ino);
}

}  // namespace

std::optional<DaemonLock> DaemonLock::try_take(const fs::path& dir) {
    make_dirs(dir);
    UniqueFd fd = open_folder(dir);
    if (!fd.valid()) throw_errno(dir.string());
    struct stat st {};
    if (!own_folder(fd.get(), st)) {
        throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                                dir.string() + ": not a folder of this user; refusing to run a daemon for it");
    }
    // Held by no exclusive holder the kernel lists, the lock may be a
    // probe's shared one (folder_lock_held), dropped within moments.
    const auto probe_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        if (e == EWOULDBLOCK && std::chrono::steady_clock::now() < probe_deadline && !holder_listed(dir)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        fd.reset();
        if (e == EWOULDBLOCK) return std::nullopt;
        // A file system that cannot lock a folder this way (NFS emulates
        // flock with record locks, which want a file open for writing).
        if (e == EBADF || e == ENOLCK || e == EINVAL || e == EOPNOTSUPP) return take_file_lock(dir);
        throw_errno(dir.string(), e);
    }
    return DaemonLock(std::move(fd));
}

std::optional<DaemonLock> DaemonLock::take_file_lock(const fs::path& dir) {
    const fs::path path = dir / FALLBACK_LOCK_NAME;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd.valid()) throw_errno(path.string());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                                path.string() + ": not a plain file of this user; refusing it as the daemon lock");
    }
    // An open-file lock: no close of another descriptor of the file drops it.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    while (::fcntl(fd.get(), F_OFD_SETLK, &fl) != 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        if (e == EACCES || e == EAGAIN) return std::nullopt;
        throw_errno(path.string(), e);
    }
    return DaemonLock(std::move(fd));
}

std::optional<std::int64_t> flock_holder_in(std::string_view text, dev_t dev, ino_t ino) {
    // Lines like "3: FLOCK  ADVISORY  WRITE 1234 fe:01:5678 0 EOF"; those
    // of waiters have "->" after the number.
    while (!text.empty()) {
        std::string_view line = next_table_line(text);
        std::string_view fields[6];
        if (table_fields(line, fields, 6) < 6 || fields[1] != "FLOCK" || fields[3] != "WRITE") continue;
        const std::string_view id = fields[5];
        const auto c1 = id.find(':');
        const auto c2 = c1 == std::string_view::npos ? c1 : id.find(':', c1 + 1);
        if (c2 == std::string_view::npos) continue;
        unsigned maj = 0, min = 0;
        unsigned long long inode = 0;
        std::int64_t pid = 0;
        if (!table_number(id.substr(0, c1), maj, 16) || !table_number(id.substr(c1 + 1, c2 - c1 - 1), min, 16) ||
            !table_number(id.substr(c2 + 1), inode, 10) || !table_number(fields[4], pid, 10))
            continue;
        if (maj == major(dev) && min == minor(dev) && inode == ino && pid >= 0) return pid;
    }
    return std::nullopt;
}

std::optional<std::int64_t> daemon_lock_holder(const fs::path& dir) {
    auto pid = holder_listed(dir);
    if (pid && *pid > 0) return pid;
    return std::nullopt;
}

std::optional<std::int64_t> folder_daemon_pid() {
    try {
        return daemon_lock_holder(CONFIG_DIR());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool folder_lock_held() {
    try {
        const fs::path dir = CONFIG_DIR();
        if (holder_listed(dir)) return true;
        // The kernel lists no lock whose holder this PID namespace cannot
        // see: the lock itself is asked, by a shared lock taken and dropped
        // at once (a daemon starting meanwhile tries again, see try_take).
        const UniqueFd fd = open_folder(dir);
        if (!fd.valid()) return false;
        struct stat st {};
        if (!own_folder(fd.get(), st)) return false;
        for (;;) {
            if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return false;
            if (errno != EINTR) return errno == EWOULDBLOCK;
        }
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace bf
