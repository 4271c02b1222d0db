#pragma once
// Start-up and shutdown of the daemon process.
#include "core/config.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bf {

struct DaemonContext;
class Logger;

// Clean-up actions run once when the daemon's main routine ends (in reverse
// order of registration), whatever way it ends short of being killed.
class ExitActions {
public:
    void add(std::function<void()> action) { actions_.push_back(std::move(action)); }
    void run() noexcept;

private:
    std::vector<std::function<void()>> actions_;
};

// Deletes `path` only while it still holds exactly `expected`: a file that
// another daemon has rewritten since is theirs and stays.
void remove_if_holds(const std::filesystem::path& path, const std::string& expected) noexcept;
// Removes the PID file only while it names this process.
void clear_own_pid() noexcept;

// The TCP port: the option unless 0, else the configured one unless 0, else
// the default port.
int effective_port(int option_port, const AppConfig& config);
// The Unix socket path: the option, else the configured one, else the default.
std::string effective_socket_path(const std::optional<std::string>& option_path, const AppConfig& config);
// "1800s", or "disabled" for 0 or less.
std::string inactivity_limit_text(std::int64_t limit);

// BRACKENFOLD_PREAUTH_LIMITS="<seconds to authenticate>,<idle seconds>"
// shortens how long a connection that has proved nothing is kept (tests of
// those limits); figures above the defaults or an unreadable text leave both
// as they are (with a warning), so that it never lets such a connection
// stay longer.
void apply_preauth_setting(DaemonContext& ctx, const Logger& log);

// Wires the SSH sessions to the host-key store and the profile store.
void install_session_stores();

// The whole daemon: parse, start, serve until SIGINT/SIGTERM, shut down.
// Returns the process exit status (0, 1 or 2).
int daemon_main(std::vector<std::string> args);

}  // namespace bf
