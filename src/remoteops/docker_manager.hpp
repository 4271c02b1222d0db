#pragma once
// Docker and Docker Compose operations on a POSIX server, each shell command
// run through the caller's remote command function. Every value from the
// user is quoted as one shell word, and names are placed after "--" so a
// name beginning with "-" is never read as an option.
#include "remoteops/remote_result.hpp"
#include "transfer/hostflavor.hpp"

#include <string>
#include <string_view>

namespace bf {

// Command lines (exposed for tests).
std::string docker_ps_command(bool all_containers, bool sudo);
// verb: "inspect", "restart", "stop" or "start".
std::string docker_container_command(std::string_view verb, std::string_view container, bool sudo);
std::string docker_stats_command(bool sudo);
// sub: the compose arguments ("ps --format json", "up -d", "down"); an empty
// path runs in the remote user's home directory.
std::string compose_command(std::string_view path, std::string_view sub, bool sudo);

RemoteOpResult docker_ps(const ExecFn& exec_fn, const std::string& server, const std::string& client_id,
                         bool all_containers = false, bool sudo = false);
RemoteOpResult docker_inspect(const ExecFn& exec_fn, const std::string& server, const std::string& client_id,
                              const std::string& container, bool sudo = false);
RemoteOpResult docker_restart(const ExecFn& exec_fn, const std::string& server, const std::string& client_id,
                              const std::string& container, bool sudo = false);
RemoteOpResult docker_stop(const ExecFn& exec_fn, const std::string& server, const std::string& client_id,
                           const std::string& container, bool sudo = false);
RemoteOpResult docker_start(const ExecFn& exec_fn, const std::string& server, const std::string& client_id,
                            const std::string& container, bool sudo = false);
// One snapshot, no streaming.
RemoteOpResult docker_stats(const ExecFn& exec_fn, const std::string& server, const std::string& client_id,
                            bool sudo = false);
RemoteOpResult compose_ps(const ExecFn& exec_fn, const std::string& server, const std::string& client_id,
                          const std::string& path = "", bool sudo = false);
// Starts the services detached.
RemoteOpResult compose_up(const ExecFn& exec_fn, const std::string& server, const std::string& client_id,
                          const std::string& path = "", bool sudo = false);
RemoteOpResult compose_down(const ExecFn& exec_fn, const std::string& server, const std::string& client_id,
                            const std::string& path = "", bool sudo = false);

}  // namespace bf
