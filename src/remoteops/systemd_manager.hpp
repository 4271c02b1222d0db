#pragma once
// systemd operations on a Linux server, each shell command run through the
// caller's remote command function. Unit names and the journal window are
// quoted as one shell word; unit names follow "--" (systemctl) or are the
// value of an option (journalctl), so a name beginning with "-" is never
// read as an option.
#include "remoteops/remote_result.hpp"
#include "transfer/hostflavor.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace bf {

// Properties reported by service_status, in this order.
inline constexpr const char* SERVICE_STATUS_PROPERTIES =
    "Id,Description,LoadState,ActiveState,SubState,UnitFileState,MainPID,ActiveEnterTimestamp,FragmentPath";

// Command lines (exposed for tests).
std::string systemctl_show_command(std::string_view service, bool sudo);
// action: "start", "stop", "restart", "enable" or "disable".
std::string systemctl_action_command(std::string_view action, std::string_view service, bool sudo);
std::string systemctl_list_command(bool sudo);
std::string journalctl_command(std::string_view service, std::int64_t lines, std::string_view since, bool sudo);

RemoteOpResult service_status(const ExecFn& exec_fn, const std::string& server, const std::string& client_id,
                              const std::string& service, bool sudo = false);
RemoteOpResult service_action(const ExecFn& exec_fn, const std::string& server, const std::string& client_id,
                              const std::string& service, const std::string& action, bool sudo = false);
RemoteOpResult service_list(const ExecFn& exec_fn, const std::string& server, const std::string& client_id,
                            bool sudo = false);
// The journal once (never followed): at most `lines` entries, from `since`
// on when it is not empty.
RemoteOpResult service_logs(const ExecFn& exec_fn, const std::string& server, const std::string& client_id,
                            const std::string& service, std::int64_t lines = 50, const std::string& since = "",
                            bool sudo = false);

}  // namespace bf
