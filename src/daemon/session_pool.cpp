/*
 * Holds the table from server name to session, session lock and connect gate, guarded by one table
 * mutex. Look-ups hand out copies of an entry whose pointers are shared, so callers work on the
 * same session and lock after the mutex is let go, even once the name has been removed. Entries
 * start unconnected as far as the pool is concerned; connecting, and recording who did it, is left
 * to the caller.
 */
#include "daemon/session_pool.hpp"

#include <algorithm>
#include <thread>

namespace bf {

// The config is kept by reference and must outlive the pool, while the maximum is copied and stays
// as it was at construction.
SessionPool::SessionPool(const AppConfig& config, SessionFactory factory)
    : _config(config), _max_sessions(config.max_sessions), _factory(std::move(factory)) {}

// Call with the table mutex held, and use the iterator before letting it go: an insertion or
// removal can invalidate it.
std::vector<std::pair<std::string, PoolEntry>>::iterator SessionPool::find(const std::string& name) {
    return std::find_if(_entries.begin(), _entries.end(), [&](const auto& e) { return e.first == name; });
}

PoolEntry SessionPool::get_or_create(const std::string& server_name) {
    std::lock_guard<std::mutex> g(_pool_lock);
    auto it = find(server_name);
    if (it != _entries.end()) return it->second;
    // Checked after the look-up, so a full table still serves known names: with a maximum of 3 and
    // 3 entries, a fourth name throws.
    if (static_cast<int>(_entries.size()) >= _max_sessions)
        throw SSHError("EXEC_FAILED", "Maximum number of concurrent sessions (" + std::to_string(_max_sessions) +
                                          ") reached. Disconnect an unused server first.");
    SessionSpec spec{_config.pty.width, _config.pty.height, _config.pty.term, _config.sudo_prompt_pattern, server_name};
    // Made under the table mutex, so two requests for a new name cannot each create a session. The
    // factory must therefore not call back into the pool.
    PoolEntry entry{_factory(spec), std::make_shared<SessionLock>(), std::make_shared<ConnectGate>()};
    _entries.emplace_back(server_name, entry);
    return entry;
}

std::optional<PoolEntry> SessionPool::get(const std::string& server_name) {
    std::lock_guard<std::mutex> g(_pool_lock);
    auto it = find(server_name);
    if (it == _entries.end()) return std::nullopt;
    return it->second;
}

// Drops the table's references without disconnecting; anyone holding a copy of the entry keeps the
// session alive.
bool SessionPool::remove(const std::string& server_name) {
    std::lock_guard<std::mutex> g(_pool_lock);
    auto it = find(server_name);
    if (it == _entries.end()) return false;
    _entries.erase(it);
    return true;
}

bool SessionPool::remove_if_holds(const std::string& server_name, const std::shared_ptr<PooledSession>& session) {
    std::lock_guard<std::mutex> g(_pool_lock);
    auto it = find(server_name);
    // The name may have been removed and created again since the caller got its entry; comparing
    // pointers spares the newer session.
    if (it == _entries.end() || it->second.session != session) return false;
    _entries.erase(it);
    return true;
}

void SessionPool::set_opened_by(const std::string& server_name, const std::shared_ptr<PooledSession>& session,
                                const std::string& client_id) {
    std::lock_guard<std::mutex> g(_pool_lock);
    auto it = find(server_name);
    if (it != _entries.end() && it->second.session == session) it->second.opened_by = client_id;
}

std::vector<std::string> SessionPool::opened_by(const std::string& client_id) {
    std::lock_guard<std::mutex> g(_pool_lock);
    std::vector<std::string> names;
    // Entries without a recorded opener hold an empty text, and an empty id would match them all.
    if (client_id.empty()) return names;
    for (auto& [name, entry] : _entries)
        if (entry.opened_by == client_id) names.push_back(name);
    return names;
}

json SessionPool::all_status() {
    // Sessions nobody uses or waits for time a keepalive each, side by side
    // and outside the table lock, so that the figures are the link's of
    // now. Their locks are only looked at, never taken: a status never
    // stands in the way of a request, nor shows itself as a holder.
    std::vector<PoolEntry> idle;
    {
        std::lock_guard<std::mutex> g(_pool_lock);
        // Copying the entry keeps its session alive during sampling, even if the name is removed
        // meanwhile.
        for (auto& [name, entry] : _entries)
            if (entry.lock->waiting() == 0 && !entry.lock->busy_info()) idle.push_back(entry);
    }
    std::vector<std::thread> samplers;
    samplers.reserve(idle.size());
    for (auto& entry : idle) {
        // The reference into the list stays valid because the list is not changed before every
        // thread is joined.
        samplers.emplace_back([&entry] {
            // An exception leaving a thread's function would end the whole daemon; a failed sample
            // just leaves the status without a fresh figure.
            try {
                entry.session->sample_round_trip();
            } catch (...) {
            }
        });
    }
    for (auto& t : samplers) t.join();
    // The table is walked afresh, so sessions added during sampling appear and removed ones do
    // not.
    std::lock_guard<std::mutex> g(_pool_lock);
    json result = json::object();
    for (auto& [name, entry] : _entries) {
        json status = entry.session->get_status();
        // Setting a key on an array or a text would throw and lose the status of every server.
        if (!status.is_object()) status = json::object();
        auto busy = entry.lock->busy_info();
        status["session_locked"] = busy.has_value();
        if (busy) status["lock_holder"] = *busy;
        result[name] = status;
    }
    return result;
}

// Does not wait for session locks, so running operations lose their connection. One failing
// disconnect does not stop the others, and the table ends up empty either way.
void SessionPool::disconnect_all() {
    std::lock_guard<std::mutex> g(_pool_lock);
    for (auto& [name, entry] : _entries) {
        try {
            entry.session->disconnect();
        } catch (...) {
        }
    }
    _entries.clear();
}

std::vector<std::string> SessionPool::server_names() {
    std::lock_guard<std::mutex> g(_pool_lock);
    std::vector<std::string> names;
    for (auto& e : _entries) names.push_back(e.first);
    return names;
}

// Lets a caller go through the sessions without holding the table mutex; the shared pointers keep
// them alive.
std::vector<std::pair<std::string, std::shared_ptr<PooledSession>>> SessionPool::snapshot() {
    std::lock_guard<std::mutex> g(_pool_lock);
    std::vector<std::pair<std::string, std::shared_ptr<PooledSession>>> out;
    for (auto& e : _entries) out.emplace_back(e.first, e.second.session);
    return out;
}

}  // namespace bf
