#pragma once
// The daemon's named sessions, at most max_sessions, each with its lock.
#include "core/config.hpp"
#include "daemon/pooled_session.hpp"
#include "daemon/session_lock.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bf {

using SessionFactory = std::function<std::shared_ptr<PooledSession>(const SessionSpec&)>;

// Serialises the connects of one server: one at a time, and a request that
// waited for one learns how it went. Fields under `mu`.
struct ConnectGate {
    std::mutex mu;
    std::atomic<std::uint64_t> attempts{0};  // connects tried so far (read also without mu)
    // How the latest attempt failed; each request that waited for it throws
    // a copy of its own. No value when it succeeded.
    struct Failure {
        bool ssh = false;  // an SSHError (else any other error)
        std::string code, message;
    };
    std::optional<Failure> last_failure;
    bool ever_connected = false;  // a connect of this entry has succeeded
};

struct PoolEntry {
    std::shared_ptr<PooledSession> session;
    std::shared_ptr<SessionLock> lock;
    std::shared_ptr<ConnectGate> gate;
    // The client whose request made the session's connection (as it was
    // when the entry was copied out of the pool).
    std::string opened_by{};
};

class SessionPool {
public:
    // `config` is read (pty, sudo prompt pattern) each time a session is made.
    explicit SessionPool(const AppConfig& config, SessionFactory factory = make_ssh_pooled_session);

    // Throws SSHError("EXEC_FAILED") when a new name would pass the maximum.
    PoolEntry get_or_create(const std::string& server_name);
    std::optional<PoolEntry> get(const std::string& server_name);
    bool remove(const std::string& server_name);
    // Removes the name only while it still holds `session`.
    bool remove_if_holds(const std::string& server_name, const std::shared_ptr<PooledSession>& session);
    // Records `client_id` as the opener, while the name still holds `session`.
    void set_opened_by(const std::string& server_name, const std::shared_ptr<PooledSession>& session,
                       const std::string& client_id);
    // Names of the sessions `client_id` opened, in creation order.
    std::vector<std::string> opened_by(const std::string& client_id);
    json all_status();
    void disconnect_all();
    std::vector<std::string> server_names();
    // (name, session) pairs in table order, copied under the table lock.
    std::vector<std::pair<std::string, std::shared_ptr<PooledSession>>> snapshot();
    int max_sessions() const { return _max_sessions; }

private:
    std::vector<std::pair<std::string, PoolEntry>> _entries;  // creation order
    std::mutex _pool_lock;
    const AppConfig& _config;
    int _max_sessions;
    SessionFactory _factory;

    std::vector<std::pair<std::string, PoolEntry>>::iterator find(const std::string& name);
};

}  // namespace bf
