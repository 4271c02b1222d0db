#include "core/link_socket.hpp"

#include "core/timeutil.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <utility>

namespace bf {

namespace {

// No more sending, then what the peer still sends is read, briefly, until
// it closes its end: a close with unread data would reset the connection,
// which the peer would log as a read error.
void close_gently(UniqueFd owned) {
    const int fd = owned.get();
    ::shutdown(fd, SHUT_WR);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    char buf[4096];
    for (;;) {
        const int left = whole_ms(end - std::chrono::steady_clock::now());
        if (left <= 0) break;
        pollfd pfd{fd, POLLIN, 0};
        const int n = ::poll(&pfd, 1, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (r <= 0) break;
    }
}

}  // namespace

void LinkSocket::adopt(int fd) {
    close_now();
    own_.reset(fd);
    std::lock_guard<std::mutex> l(mu_);
    shown_ = fd;
}

int LinkSocket::lend() {
    if (!own_.valid()) {
        errno = EBADF;
        return -1;
    }
    close_lent();
    lent_ = ::fcntl(own_.get(), F_DUPFD_CLOEXEC, 0);
    return lent_;
}

void LinkSocket::withdraw() {
    std::lock_guard<std::mutex> l(mu_);
    shown_ = -1;
}

// Whether the lent number still names the owned socket is told by the
// socket it names: nothing else can be a duplicate of ours.
void LinkSocket::close_lent() {
    const int lent = std::exchange(lent_, -1);
    struct stat a{}, b{};
    if (lent >= 0 && lent != own_.get() && ::fstat(lent, &a) == 0 && ::fstat(own_.get(), &b) == 0 &&
        a.st_ino == b.st_ino && a.st_dev == b.st_dev)
        ::close(lent);
}

void LinkSocket::close() {
    withdraw();
    close_lent();
    if (own_.valid()) close_gently(std::move(own_));
}

void LinkSocket::close_now() {
    withdraw();
    close_lent();
    own_.reset();
}

}  // namespace bf
