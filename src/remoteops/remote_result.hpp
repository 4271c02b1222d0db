#pragma once
// The outcome of one Docker or systemd operation, as the commands print it.
#include "core/jsonform.hpp"
#include "transfer/hostflavor.hpp"

#include <string>
#include <string_view>

namespace bf {

struct RemoteOpResult {
    bool success = false;
    std::string operation;  // "docker ps", "service status", ...
    std::string server;     // as handed in; empty means the daemon's default
    json data = json::object();  // the operation's own members, in order
    int exit_code = 0;      // of the last remote command run (0 when none ran)
    std::string error;      // why it failed; empty on success

    // {"success", "operation", "server", <data members>, "exit_code", "error"
    // (only on failure)}.
    json to_dict() const;
};

// Remote output as shown in results: terminal colour and cursor sequences
// removed (commands run on a pseudo-terminal), surrounding white space cut.
std::string clean_output(std::string_view text);

// Why a remote command failed: its error text, else its output, else the
// exit code.
std::string failure_text(int exit_code, const std::string& out, const std::string& err);

// A result for `operation` on `server`, before anything ran.
RemoteOpResult begin_result(std::string operation, const std::string& server);

// Runs one remote command of the operation: its exit code goes into the
// result and its output into `out`; a failure marks the result failed with
// its reason and gives false.
bool run_step(RemoteOpResult& r, const ExecFn& exec_fn, const std::string& cmd, const std::string& server,
              const std::string& client_id, std::string& out);

}  // namespace bf
