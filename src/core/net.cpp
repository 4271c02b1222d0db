/*
 * Opens TCP and Unix-domain stream connections within a time limit and moves bytes over them. The
 * connect functions give each new descriptor to a Socket at once, so a throw on the way closes it,
 * and return that Socket in blocking mode. From then on send_all and recv_some go through
 * wait_ready before each send or recv, which is where the socket's time-out and deadline take
 * effect.
 */
#include "core/net.hpp"

#include "core/timeutil.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace bf {

namespace {

[[noreturn]] void throw_sock(const std::string& what, int err) {
    throw SocketError(err, std::generic_category(), what);
}

// getaddrinfo returns codes from its own number range, not errno values, so they need a category
// that turns them into text.
class ResolveCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "getaddrinfo"; }
    std::string message(int ev) const override { return gai_strerror(ev); }
};

const ResolveCategory& resolve_category() {
    static ResolveCategory c;
    return c;
}

// Non-blocking connect bounded by `timeout` (< 0: no bound).
void connect_with_timeout(int fd, const sockaddr* addr, socklen_t len, Seconds timeout) {
    // The descriptor goes back to blocking mode only after success; on a throw it stays
    // non-blocking, and the caller discards it.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, addr, len);
    // An interrupted connect carries on in the background just like one in progress, so both are
    // waited for below rather than started again.
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) throw_sock("connect", errno);
    if (rc != 0) {
        pollfd p{fd, POLLOUT, 0};
        const int ms = timeout < Seconds::zero() ? -1 : whole_ms(timeout);
        for (;;) {
            int n = ::poll(&p, 1, ms);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw_sock("poll", errno);
            if (n == 0) throw SocketTimeout("timed out");
            break;
        }
        // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
        int err = 0;
        socklen_t elen = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
        if (err != 0) throw_sock("connect", err);
    }
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

Socket::~Socket() { close(); }

Socket::Socket(Socket&& o) noexcept
    : rbuf(std::move(o.rbuf)), rpos(o.rpos), discarding(o.discarding), fd_(o.fd_), timeout_(o.timeout_), deadline_(o.deadline_) {
    // The source gives up the descriptor, so its destructor does not close the connection now held
    // here.
    o.fd_ = -1;
}

Socket& Socket::operator=(Socket&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        timeout_ = o.timeout_;
        deadline_ = o.deadline_;
        rbuf = std::move(o.rbuf);
        rpos = o.rpos;
        discarding = o.discarding;
        o.fd_ = -1;
    }
    return *this;
}

void Socket::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close, such as the destructor's, do nothing; the number may by then belong to
    // another open file.
    fd_ = -1;
}

bool Socket::wait_ready(short events) {
    if (timeout_ < Seconds::zero() && !deadline_) return true;
    pollfd p{fd_, events, 0};
    auto deadline = std::chrono::steady_clock::time_point::max();
    if (timeout_ >= Seconds::zero()) deadline = std::chrono::steady_clock::now() + timeout_duration(timeout_);
    // The earlier limit wins: with a 30 s time-out and a deadline 10 s away, the wait ends after
    // 10 s.
    if (deadline_ && *deadline_ < deadline) deadline = *deadline_;
    for (;;) {
        // One poll waits at most a day; a longer wait takes several.
        const auto left = deadline - std::chrono::steady_clock::now();
        // With 60 hours left this polls for 24, 24 and then 12 hours; only the last poll running
        // out counts as a time-out.
        const bool partial = left > std::chrono::hours(24);
        int n = ::poll(&p, 1, whole_ms(partial ? std::chrono::hours(24) : left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_sock("poll", errno);
        if (n == 0 && partial) continue;
        return n > 0;
    }
}

void Socket::send_all(std::string_view data) {
    if (fd_ < 0) throw_sock("send", EBADF);
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // The time-out starts afresh for each piece, so a slow but moving transfer can outlast it;
        // the deadline does not move.
        if (!wait_ready(POLLOUT)) throw SocketTimeout("timed out");
        ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_sock("send", errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::size_t Socket::recv_some(char* buf, std::size_t n) {
    if (fd_ < 0) throw_sock("recv", EBADF);
    for (;;) {
        if (!wait_ready(POLLIN)) throw SocketTimeout("timed out");
        ssize_t r = ::recv(fd_, buf, n, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw_sock("recv", errno);
        }
        return static_cast<std::size_t>(r);
    }
}

Socket connect_tcp(const std::string& host, std::int64_t port, Seconds timeout) {
    if (port < 0 || port > 65535)
        throw std::system_error(EINVAL, std::generic_category(), "port " + std::to_string(port) + " is out of range");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        if (rc == EAI_SYSTEM) throw_sock("getaddrinfo", errno);
        throw std::system_error(rc, resolve_category(), "getaddrinfo");
    }
    std::exception_ptr last;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = std::make_exception_ptr(SocketError(errno, std::generic_category(), "socket"));
            continue;
        }
        // Owns the descriptor from here, so a failed attempt is closed before the next address is
        // tried.
        Socket s(fd);
        try {
            connect_with_timeout(fd, ai->ai_addr, ai->ai_addrlen, timeout);
            ::freeaddrinfo(res);
            return s;
        } catch (...) {
            last = std::current_exception();
        }
    }
    ::freeaddrinfo(res);
    // When every address failed, the caller sees the error of the last one tried.
    if (last) std::rethrow_exception(last);
    throw std::system_error(EAI_NONAME, resolve_category(), "getaddrinfo");
}

Socket connect_unix(const std::string& path, Seconds timeout) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL: in a 108-byte sun_path, 107 bytes is the
    // longest that fits.
    if (path.size() >= sizeof addr.sun_path) throw_sock(path, ENAMETOOLONG);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_sock("socket", errno);
    Socket s(fd);
    // A Unix-domain connect completes at once or waits for backlog room; a
    // blocking connect bounded by SO_SNDTIMEO covers both.
    timeval tv{};
    if (timeout >= Seconds::zero()) {
        const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(timeout_duration(timeout));
        tv.tv_sec = static_cast<time_t>(wait.count() / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(wait.count() % 1000000);
        // A zero timeval would mean no limit at all, so a zero or sub-microsecond time-out becomes
        // 1 microsecond.
        if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    for (;;) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EINPROGRESS) throw SocketTimeout("timed out");
        throw_sock("connect", errno);
    }
    // Lifts the connect limit again so that it does not cut short later sends, which follow the
    // Socket's own time-out.
    timeval zero{};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &zero, sizeof zero);
    return s;
}

bool peer_hung_up(const Socket& sock) {
    pollfd p{sock.fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLHUP | POLLERR))) return false;
    char c;
    // Peeking leaves unread data in place; while a byte is still waiting, the peer does not count
    // as hung up.
    return ::recv(sock.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

}  // namespace bf
