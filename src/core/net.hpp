#pragma once
// A connected or listening stream socket that owns its descriptor, with
// Python-like time-outs and the message layer's per-connection read buffer.
#include <atomic>
#include <chrono>
#include <optional>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "core/timeutil.hpp"

namespace bf {

class SocketError : public std::system_error {
public:
    using std::system_error::system_error;
};

// A blocking call ran past the socket's time-out.
class SocketTimeout : public SocketError {
public:
    explicit SocketTimeout(const std::string& what)
        : SocketError(std::make_error_code(std::errc::timed_out), what) {}
};

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket();
    Socket(Socket&& o) noexcept;
    Socket& operator=(Socket&& o) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void close();
    // Wakes threads blocked on this socket (peer sees end of stream).

    // Each blocking call waits at most `wait`; < 0: without limit (the default).
    void set_timeout(Seconds wait) { timeout_ = wait; }
    Seconds timeout() const { return timeout_; }
    // A point after which every blocking call fails with SocketTimeout,
    // however the time-out above is set; no value: none.
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }

    // Writes everything; a closed peer raises SocketError (never SIGPIPE).
    void send_all(std::string_view data);
    // Reads what is there (at least one byte); 0 at end of stream.
    std::size_t recv_some(char* buf, std::size_t n);

    // Framing state of the message layer: bytes received past the last
    // complete line (from rpos on; what lies before it was read already and
    // goes with the next receive, so taking a line never moves the rest),
    // and whether an overlong line is being skipped.
    std::string rbuf;
    std::size_t rpos = 0;
    bool discarding = false;

private:
    // Waits until the descriptor is ready; false on time-out.
    bool wait_ready(short events);
    int fd_ = -1;
    Seconds timeout_{-1};
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Whether the peer has hung up: the connection is closed in both
// directions (or reset) and nothing it sent is left to read. A peer that
// only closed its sending side still reads its replies.
bool peer_hung_up(const Socket& sock);

// Connects a TCP socket to host:port, trying each resolved address with
// `timeout` per attempt (< 0: no bound). Throws SocketError / SocketTimeout, or
// std::system_error for resolution failures and for a port outside
// 0..65535 (the resolver would silently wrap it onto another port).
Socket connect_tcp(const std::string& host, std::int64_t port, Seconds timeout);
// Connects a Unix-domain stream socket to `path` within `timeout` (< 0: no bound).
Socket connect_unix(const std::string& path, Seconds timeout);

}  // namespace bf
