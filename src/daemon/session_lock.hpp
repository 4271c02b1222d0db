#pragma once
// Exclusive use of one server's session by one client for a whole
// operation: an owner record under a short inner mutex, never a mutex held
// while the operation runs.
#include "core/jsonform.hpp"
#include "core/timeutil.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace bf {

class SessionLock {
public:
    // Takes the lock when it is free; never waits.
    bool try_acquire(const std::string& client_id);
    // timeout: none or 0 waits without limit; a negative one gives up at once
    // when the lock is owned. Waiters take the lock in the order they came.
    bool acquire_wait(const std::string& client_id, std::optional<Seconds> timeout = std::nullopt);
    void release();
    // {"client_id", "since"} of the owner, or no value when free.
    std::optional<json> busy_info() const;
    // How many callers wait in acquire_wait right now.
    std::size_t waiting() const;

private:
    void take_locked(const std::string& client_id);

    mutable std::mutex _lock;
    std::condition_variable _condition;
    std::optional<std::string> _owner_client_id;
    std::optional<std::chrono::steady_clock::time_point> _acquired_at;
    // Tickets of the callers waiting in acquire_wait, oldest first: only the
    // oldest may take a free lock, so that a release wakes everybody but
    // serves them one after another in the order they came.
    std::deque<std::uint64_t> _waiters;
    std::uint64_t _next_ticket = 0;
};

// Releases a session lock when its holder ends, whatever its outcome.
struct LockRelease {
    SessionLock& lock;
    bool done = false;
    void now() {
        if (!done) lock.release();
        done = true;
    }
    ~LockRelease() { now(); }
};

}  // namespace bf
