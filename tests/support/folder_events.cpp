/*
 * Turns inotify records for one folder into counts per file name. The constructor sets up the
 * watch; take() first empties the kernel's queue into counts_, then hands out one name's counts
 * and forgets them, while other names keep accumulating.
 */
#include "support/folder_events.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace bf::testing {

FolderEvents::FolderEvents(const std::filesystem::path& dir) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
    if (::inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_MOVED_TO) < 0) {
        // close() may change errno, so it is saved first.
        int e = errno;
        ::close(fd_);
        throw std::system_error(e, std::generic_category(), "inotify_add_watch " + dir.string());
    }
}

FolderEvents::~FolderEvents() {
    if (fd_ >= 0) ::close(fd_);
}

void FolderEvents::drain() {
    alignas(inotify_event) char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return;
            throw std::system_error(errno, std::generic_category(), "inotify read");
        }
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            if (ev->mask & IN_Q_OVERFLOW) throw std::runtime_error("inotify queue overflowed: too many events to count");
            // Events on the folder itself carry no name and are not counted.
            if (ev->len > 0) {
                Counts& c = counts_[ev->name];
                if (ev->mask & IN_OPEN) ++c.opened;
                if (ev->mask & IN_MOVED_TO) ++c.replaced;
            }
            // Records vary in length: len covers the name with its padding.
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
}

FolderEvents::Counts FolderEvents::take(const std::string& name) {
    drain();
    // A name without events gives zeros.
    Counts c = counts_[name];
    counts_.erase(name);
    return c;
}

}  // namespace bf::testing
