#include "daemon/session_lock.hpp"

#include "core/timeutil.hpp"
#include "daemon/audit.hpp"

namespace bf {

bool SessionLock::try_acquire(const std::string& client_id) {
    std::lock_guard<std::mutex> g(_lock);
    if (_owner_client_id) return false;
    _owner_client_id = client_id;
    _acquired_at = std::chrono::steady_clock::now();
    return true;
}

bool SessionLock::acquire_wait(const std::string& client_id, std::optional<double> timeout) {
    std::unique_lock<std::mutex> g(_lock);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout && *timeout != 0) deadline = std::chrono::steady_clock::now() + timeout_duration(*timeout);
    ++_waiting;
    while (_owner_client_id) {
        if (deadline) {
            if (std::chrono::steady_clock::now() >= *deadline) {
                --_waiting;
                return false;
            }
            _condition.wait_until(g, *deadline);
        } else {
            _condition.wait(g);
        }
    }
    --_waiting;
    _owner_client_id = client_id;
    _acquired_at = std::chrono::steady_clock::now();
    return true;
}

void SessionLock::release() {
    {
        std::lock_guard<std::mutex> g(_lock);
        _owner_client_id.reset();
        _acquired_at.reset();
    }
    _condition.notify_all();
}

std::size_t SessionLock::waiting() const {
    std::lock_guard<std::mutex> g(_lock);
    return _waiting;
}

std::optional<json> SessionLock::busy_info() const {
    std::lock_guard<std::mutex> g(_lock);
    if (!_owner_client_id) return std::nullopt;
    json info = json::object();
    info["client_id"] = *_owner_client_id;
    if (_acquired_at) {
        double wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - *_acquired_at).count();
        info["since"] = utc_stamp(static_cast<std::int64_t>(wall - held));
    } else {
        info["since"] = nullptr;
    }
    return info;
}

}  // namespace bf
