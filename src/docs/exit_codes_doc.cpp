/*
 * Supplies the texts the command-line programs show about themselves: name, version, help title
 * and two fixed help passages. The version line and the help title are both assembled from
 * tool_name() and version_string(), so a change to either value reaches both. The fixed passages
 * are plain literals with program names, commands and exit numbers written out, so they must be
 * edited by hand when those change.
 */
#include "docs/exit_codes_doc.hpp"

#include "core/version.hpp"

namespace bf {

const std::string& tool_name() {
    // Built on the first call and kept until the program exits, so the returned reference stays
    // valid and a caller running during static initialization still gets a finished string.
    static const std::string name = "Brackenfold";
    return name;
}

const std::string& version_string() {
    // The number comes from VERSION alone; change it there and not here.
    static const std::string v = VERSION;
    return v;
}

// For a version of 1.2 this gives "Brackenfold 1.2", without the "v" that the help title puts
// before the number and without a line break.
std::string version_text() { return tool_name() + " " + version_string(); }

std::string ai_help_title(const std::string& program) {
    // For runbolt at version 1.2 the line reads "=== Brackenfold runbolt v1.2 - AI Help ===". The
    // line break is part of the result, so the help body can follow directly.
    return "=== " + tool_name() + " " + program + " v" + version_string() + " - AI Help ===\n";
}

// A const pointer at namespace scope is private to its source file by default; the extern
// declaration in the included header is what makes it visible to the programs. The compiler joins
// the adjacent literals without adding anything between them, so each line needs its own "\n".
const char* const CLIENT_PREREQUISITE_DOC =
    "PREREQUISITE:\n"
    "  The daemon must be running and connected (fleetdeck start-daemon, fleetdeck connect),\n"
    "  or use --connect / --server to connect as part of the run.\n";

// Agents branch on these numbers: keep the text in step with the programs.
const char* const EXIT_CODES_DOC =
    "EXIT CODES\n"
    "\n"
    "Common to fleetdeck, runbolt and shipcrate:\n"
    "  0    Success. Also after -h/--help, --version, -?/--help-ai and --exit-codes.\n"
    "  2    Command-line error (unknown option, missing or invalid value); the usage\n"
    "       and the reason are written to standard error.\n"
    "  3    The daemon cannot be used: the shared secret (~/.brackenfold/ipc_secret)\n"
    "       cannot be read, or the daemon cannot be reached.\n"
    "       Start it with: fleetdeck start-daemon\n"
    "\n"
    "fleetdeck:\n"
    "  0    The command succeeded; also when no command is given (the help is shown),\n"
    "       and start-daemon when a daemon is already running.\n"
    "  1    The command failed, daemon errors included (error reply, no reply,\n"
    "       unexpected reply, unknown server profile, invalid HOST:PORT, ...),\n"
    "       and an unknown subcommand.\n"
    "  2    connect --server NAME: the daemon could not connect the profile.\n"
    "       ping: the daemon did not answer with \"pong\".\n"
    "  3    The shared secret cannot be read or the daemon cannot be reached\n"
    "       (ping: \"No response from daemon (cannot connect).\").\n"
    "  status always ends with 0: a daemon that is not running or not responding\n"
    "  is reported in its output.\n"
    "\n"
    "runbolt:\n"
    "  N    Single server: the exit code of the remote command, passed through\n"
    "       unchanged (0 when it succeeded).\n"
    "  124  The command exceeded its time-out (the daemon reported a time-out).\n"
    "  1    Operation failure: unknown server profile or server group.\n"
    "  2    Daemon-side failure: no answer to the ping, no reply, an error reply,\n"
    "       an unexpected reply, a lost connection, or a failed connect request.\n"
    "  3    The shared secret cannot be read or the daemon cannot be reached.\n"
    "  Fleet mode (--servers / --group): the highest exit code of all servers;\n"
    "  a server whose connection to the daemon fails counts as 3.\n"
    "\n"
    "shipcrate:\n"
    "  0    The transfer, verification or sync succeeded.\n"
    "  1    Operation failure: unknown server profile, missing local file, checksum\n"
    "       mismatch, failed verification (also an error reply for one manifest\n"
    "       entry during verify), sync errors.\n"
    "  2    Daemon-side failure: no answer to the ping, no reply, an error reply,\n"
    "       an unexpected reply, a lost connection, or a failed connect request.\n"
    "  3    The shared secret cannot be read or the daemon cannot be reached.";

}  // namespace bf
