#pragma once
// runbolt: runs one shell command (or a local script) on one server or on a
// fleet of servers through the daemon and passes the remote output and exit
// status through.
#include "cli/argparser.hpp"
#include "core/jsonform.hpp"
#include "core/exit.hpp"
#include "core/interrupt.hpp"
#include "core/net.hpp"
#include "ipc/wirecaller.hpp"
#include "servers/servers.hpp"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace bf {

// A signal (Ctrl-C, SIGTERM) ends a run with 128 + the signal.
// Status of a run whose standard output or error went away (closed pipe).
inline constexpr int BROKEN_OUTPUT_EXIT_CODE = 141;
// The end of a run whose output went away, told apart from a remote command
// that itself exited with the same status.
struct OutputClosed : ProgramExit {};

// The agent help text.
const std::string& AI_HELP();

std::unique_ptr<cli::ArgParser> build_parser();

// The whole program: `args` is the process's argument list with argv[0].
// Returns the exit status (every end of the run, exit requests included).
int runbolt_main(std::vector<std::string> args);

// Writes `data` to standard output (to_stderr false) or standard error, at
// once and unbuffered. A closed output ends the run with
// BROKEN_OUTPUT_EXIT_CODE.
void _safe_write(const std::string& data, bool to_stderr = false);

// Exit status for a reported remote exit code: absent or null is 0; an
// integer 0..255 is itself; anything else (negative, above 255, not an
// integer) is 255, so that it can never read as success.
int exit_status_of(const json& exit_code);

// The exit code the daemon reports for a command whose server sent no exit
// status (nor an exit signal).
inline constexpr int NO_EXIT_STATUS = -1;
inline constexpr const char* NO_EXIT_STATUS_TEXT = "the server sent no exit status";

// The mode routines of a single-server run: each sends one "exec" request on
// `sock` and gives the status the program ends with once the command has
// ended (the remote exit status); a run that fails ends the program with an
// exit request. The status is handed back rather than thrown: the way out
// of a finished command then unwinds nothing. `sudo_password_saved`: the
// password is the saved connection's, not given for this run (the daemon
// types the session's own first).
int run_realtime(Socket& sock, const std::string& command, const json& timeout, const json& sudo_password,
                 const std::string& client_id = "", const std::string& server = "", const std::string& auth = "",
                 bool sudo_password_saved = false);
int run_aggregated(Socket& sock, const std::string& command, const json& timeout, const json& sudo_password,
                   const std::string& client_id = "", const std::string& server = "", const std::string& auth = "",
                   bool sudo_password_saved = false);
int run_streaming(Socket& sock, const std::string& command, const json& timeout, const json& sudo_password,
                  const std::string& client_id = "", const std::string& server = "", const std::string& auth = "",
                  bool sudo_password_saved = false);

// Script mode: uploads `command` as a bash script, runs it on a second
// connection and removes it on a third. Ends the program with the run's
// status.
[[noreturn]] void _run_script_mode(Socket& sock, const std::string& command, const std::string& output_mode,
                                   const json& timeout, const json& sudo_password, const std::string& client_id = "",
                                   const std::string& server = "", const std::string& auth = "",
                                   bool sudo_password_saved = false);

// Script mode's pieces, exposed for tests.
std::string _script_content(const std::string& command);
// "/tmp/_brkfold_script" + a fresh random part + ".sh".
std::string _new_remote_script_path();
// Creates the local copy exclusively (0600) in the temporary directory and
// writes `content`; returns its path.
std::string _write_local_script(const std::string& content);

// Fleet mode: one worker thread and one daemon connection per listed
// server; prints one report per server in list order and returns the
// highest exit status.
using FleetResults = std::unordered_map<std::string, json>;
// `sudo_password` is the one given for this run (null: none);
// `saved_sudo_password` the saved connection's, used only where a server's
// profile has none of its own.
int run_fleet(const std::vector<std::string>& server_names, const std::string& command,
              const std::string& output_mode, const json& timeout, const json& sudo_password,
              const std::string& client_id, const std::string& auth = "", const json& saved_sudo_password = nullptr);

// The sudo password a command on a server gets: the one given for this run
// (as given), else the server profile's own, else the saved connection's
// (an empty one counts as none). Null when there is none.
json sudo_password_for(const json& given, const ServerProfile* profile, const json& saved);

// Daemon connections a fleet holds at once: well inside the daemon's cap,
// so that a fleet of any size leaves room for other clients.
inline constexpr int FLEET_MAX_DAEMON_CONNECTIONS = 256;
// How long a worker keeps trying while the daemon refuses connections
// because it has too many open.
inline constexpr Seconds FLEET_REFUSAL_RETRY{120.0};

// What the workers of one run share: the profiles, read from the store once
// (a store that cannot be read gives its error to every worker), and the
// connection slots.
struct FleetShared {
    explicit FleetShared(int max_connections = FLEET_MAX_DAEMON_CONNECTIONS);
    // The stored profile with its credentials, or no value; throws what
    // reading the store threw.
    std::optional<ServerProfile> resolve(const std::string& name) const;
    void take_slot();
    void give_slot();

    std::unordered_map<std::string, ServerProfile> profiles;
    std::exception_ptr load_failure;
    json saved_sudo_password;  // the saved connection's (null: none)
    Seconds refusal_retry = FLEET_REFUSAL_RETRY;
    Seconds ping_wait = PING_REPLY_TIMEOUT;  // for each worker's first ping

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int free_slots_;
};

void _run_on_server(const std::string& server_name, const std::string& command, const std::string& output_mode,
                    const json& timeout, const json& sudo_password, const std::string& client_id,
                    FleetResults& results, std::mutex& lock, FleetShared& shared, const std::string& auth = "");

// Splits text into lines that keep their terminators ("\r\n", "\n", "\r",
// \v, \f, \x1c-\x1e, U+0085, U+2028, U+2029).
std::vector<std::string> _split_lines_keepends(const std::string& text);


}  // namespace bf
