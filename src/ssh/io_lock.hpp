#pragma once
// Holds of a session's connection (io_mu) and waits on its link, each
// bounded.
#include "ssh/session_link.hpp"
#include "ssh/ssh_session.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace bf {

// A hold of a session's io_mu, with its limit armed (see SessionLink::io_deadline)
// for as long as it is held.
class IoLock {
public:
    IoLock() = default;
    IoLock(SSHSession::Impl& s, std::unique_lock<std::mutex> lock);
    IoLock(IoLock&& other) noexcept { *this = std::move(other); }
    IoLock& operator=(IoLock&& other) noexcept;
    ~IoLock() { release(); }
    IoLock(const IoLock&) = delete;
    IoLock& operator=(const IoLock&) = delete;
    // Shortens this hold's limit to `wait` from now (a request the server
    // must answer at once); `kind` is what running out of it means.
    void limit(Seconds wait, IoCut kind = CUT_SILENT);
    // Waits for the server to answer `what` (a channel, a subsystem, a
    // command to start) for answer_limit(), or until `until`, the end of
    // the request's own time-out, when it has one. Unanswered, the
    // connection is cut and throw_lost names `what`, the time it had and
    // `note`.
    void await_answer(const std::string& what, const std::string& note = "",
                      std::optional<Clock::time_point> until = std::nullopt);
    bool owns_lock() const { return lock_.owns_lock(); }

private:
    void release();
    SSHSession::Impl* s_ = nullptr;
    std::unique_lock<std::mutex> lock_;
    // libssh's own time-out was lengthened for an awaited answer.
    bool lifted_ = false;
};

// A wait under io_mu for what the server sends next (a reply, window to
// write into), in slices: each slice without anything sends and judges
// keepalives (Impl::keepalive_locked). The server has until `deadline`,
// the SFTP answer limit from when it was set; when the link held up what we
// sent meanwhile, that time does not count: the limit runs from the link's
// return.
class LinkWait {
public:
    LinkWait(SSHSession::Impl& s, Clock::time_point deadline);
    // A slice brought nothing: false once the server has had its time.
    bool idle();
    // Something came: the server has its limit again from now.
    void progress();
    // The server had its limit (idle() said false): cuts the connection
    // and throws the error that says how the wait went.
    [[noreturn]] void give_up();

private:
    SSHSession::Impl& s_;
    Clock::time_point start_, deadline_;
    bool held_ = false;  // the link held up what was sent since start_
};

// While it lives, holds of io_mu taken by this thread end at `deadline` at
// the latest (a command's time-out).
class RequestDeadline {
public:
    explicit RequestDeadline(std::optional<Clock::time_point> deadline);
    ~RequestDeadline();
    RequestDeadline(const RequestDeadline&) = delete;
    RequestDeadline& operator=(const RequestDeadline&) = delete;

private:
    std::optional<Clock::time_point> previous_;
};

}  // namespace bf
