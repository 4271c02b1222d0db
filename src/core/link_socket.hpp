#pragma once
// The socket of a connection that a library drives through a duplicate of
// its own, and that other threads may cut. Its rules:
// - The owner (the thread that connects and tears down) adopts the socket,
//   lends the library one duplicate, and closes both, each exactly once:
//   the socket itself gently, the duplicate only where it still names this
//   socket (the library closes it itself when it sees the socket fail, and
//   its number may belong to another file by then).
// - Other threads reach the socket only through with_fd(), under a
//   lock that withdraw() and close() take before the number goes: a cut
//   never lands on a number another open has been given since.
// - A socket adopted over one still owned (a reconnect) closes that one
//   first, at once.
#include "core/unique_fd.hpp"

#include <mutex>

namespace bf {

class LinkSocket {
public:
    LinkSocket() = default;
    ~LinkSocket() { close(); }
    LinkSocket(const LinkSocket&) = delete;
    LinkSocket& operator=(const LinkSocket&) = delete;

    // Owner only.
    // Owns `fd` and shows it to other threads from now on.
    void adopt(int fd);
    // A duplicate of the socket for the library to drive (close-on-exec);
    // -1, with errno set, when none could be made or no socket is owned.
    int lend();
    // The socket owned (-1: none), for the owner's own calls on it.
    int get() const { return own_.get(); }
    // Other threads no longer reach the socket; it stays open, so that the
    // library can still say goodbye on it.
    void withdraw();
    // Once the library let go of its duplicate: withdraws the socket,
    // closes the duplicate where the library left it open, then the socket,
    // reading what the peer still sends for a moment, so that the close
    // does not reset the connection.
    void close();
    // The same at once, for a socket that never connected.
    void close_now();

    // Any thread.
    // f(fd) with the socket shown to other threads (-1: none); it stays
    // open until f returns.
    template <class F>
    decltype(auto) with_fd(F&& f) const {
        std::lock_guard<std::mutex> l(mu_);
        return f(shown_);
    }
private:
    void close_lent();

    mutable std::mutex mu_;
    int shown_ = -1;  // guarded by mu_
    UniqueFd own_;
    int lent_ = -1;  // not owned: the library may have closed it
};

}  // namespace bf
