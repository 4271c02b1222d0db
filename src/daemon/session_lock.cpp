/*
 * Keeps one owner id per server session and queues the callers that wait for it. The inner mutex
 * guards the owner, its start time and the ticket queue, and is held only for short checks. A
 * waiter sleeps on the condition until it is at the front and the owner is gone, or its deadline
 * passes.
 */
#include "daemon/session_lock.hpp"

#include "core/timeutil.hpp"
#include "daemon/audit.hpp"

#include <algorithm>

namespace bf {

void SessionLock::take_locked(const std::string& client_id) {
    _owner_client_id = client_id;
    _acquired_at = std::chrono::steady_clock::now();
}

// Not re-entrant: only the presence of an owner is tested, so the client already holding the lock
// gets false too.
bool SessionLock::try_acquire(const std::string& client_id) {
    std::lock_guard<std::mutex> g(_lock);
    if (_owner_client_id) return false;
    take_locked(client_id);
    return true;
}

bool SessionLock::acquire_wait(const std::string& client_id, std::optional<Seconds> timeout) {
    std::unique_lock<std::mutex> g(_lock);
    if (!_owner_client_id && _waiters.empty()) {
        take_locked(client_id);
        return true;
    }
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Fixed once before the loop, so repeated wake-ups do not lengthen the wait.
    if (timeout && *timeout != Seconds::zero()) deadline = std::chrono::steady_clock::now() + timeout_duration(*timeout);
    const std::uint64_t ticket = _next_ticket++;
    _waiters.push_back(ticket);
    for (;;) {
        // A free lock found at a wake-up is taken by the oldest waiter, even
        // when its deadline has just passed.
        if (!_owner_client_id && _waiters.front() == ticket) {
            _waiters.pop_front();
            take_locked(client_id);
            return true;
        }
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            const bool was_first = _waiters.front() == ticket;
            // A ticket left behind would reach the front with nobody to serve it, and block every
            // later waiter.
            _waiters.erase(std::find(_waiters.begin(), _waiters.end(), ticket));
            // The next in line may find the lock free already.
            if (was_first && !_owner_client_id && !_waiters.empty()) _condition.notify_all();
            return false;
        }
        if (deadline)
            _condition.wait_until(g, *deadline);
        else
            _condition.wait(g);
    }
}

// Frees the lock whoever owns it, so a second call could end the next owner's hold; LockRelease
// guards against that with its flag.
void SessionLock::release() {
    {
        std::lock_guard<std::mutex> g(_lock);
        _owner_client_id.reset();
        _acquired_at.reset();
    }
    // Waking just one could pick a waiter that is not at the front, which would sleep again while
    // the front one slept on.
    _condition.notify_all();
}

std::size_t SessionLock::waiting() const {
    std::lock_guard<std::mutex> g(_lock);
    return _waiters.size();
}

std::optional<json> SessionLock::busy_info() const {
    std::lock_guard<std::mutex> g(_lock);
    if (!_owner_client_id) return std::nullopt;
    json info = json::object();
    info["client_id"] = *_owner_client_id;
    if (_acquired_at) {
        // The start is kept on the steady clock, so the wall time is worked back: now 1000.9 less
        // 30.5 held gives 970.4, stamped as 970.
        double wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - *_acquired_at).count();
        info["since"] = utc_stamp(static_cast<std::int64_t>(wall - held));
    } else {
        info["since"] = nullptr;
    }
    return info;
}

}  // namespace bf
