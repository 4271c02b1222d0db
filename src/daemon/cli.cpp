/*
 * Defines the daemon's options, turns the arguments into a DaemonOptions and supplies the help
 * text for AI agents. _parse_args builds a new parser for each call, lets it read the arguments,
 * then copies the values out by destination name, so the names in both functions must match.
 * Options left without a default arrive empty, which lets run_daemon tell "not given" from a given
 * value and fall back to the configuration.
 */
#include "daemon/cli.hpp"

#include "core/protocol.hpp"
#include "core/version.hpp"

namespace bf {

std::unique_ptr<cli::ArgParser> build_daemon_parser() {
    auto p = std::make_unique<cli::ArgParser>(
        "daemon", std::string(TOOL_NAME) + " daemon v" + VERSION + " \u2014 persistent SSH session manager.");
    // The default means a port value is present even without the flag, and _parse_args relies on
    // that when it dereferences the result unchecked.
    p->add_argument("--port")
        .metavar("PORT")
        .type(cli::int_type())
        .default_value(DEFAULT_DAEMON_PORT)
        .help("TCP port (default: " + std::to_string(DEFAULT_DAEMON_PORT) + ")");
    p->add_argument("--socket-path").metavar("PATH").help("Unix domain socket path (ignored on Windows).");
    // parse_level_name also knows CRITICAL, which this list leaves out, so that level can't be
    // chosen here.
    p->add_argument("--log-level").metavar("LEVEL").default_value("INFO").choices({"DEBUG", "INFO", "WARNING", "ERROR"});
    // No default on purpose: when absent, run_daemon uses the configured timeout, while an
    // explicit 0 overrides it and disables the limit.
    p->add_argument("--inactivity-timeout")
        .metavar("SECS")
        .type(cli::int_type())
        .help("Auto-disconnect SSH after SECS seconds of inactivity (0=disabled).");
    p->add_argument("--max-sessions")
        .metavar("N")
        .type(cli::int_type())
        .help("Maximum concurrent server sessions (default: 10).");
    p->add_argument("--term")
        .metavar("TERM")
        .dest("pty_term")
        .help("PTY TERM value for remote sessions (default: dumb). Use 'xterm-256color' for interactive terminal use.");
    p->add_argument("--version").action(cli::Action::Version).version(std::string(TOOL_NAME) + " " + VERSION);
    // Just sets a flag. run_daemon prints the text and returns before it takes the folder lock or
    // loads the configuration.
    p->add_argument("-?", "--help-ai")
        .action(cli::Action::StoreTrue)
        .dest("help_ai")
        .help("Show AI-readable help and exit.");
    return p;
}

DaemonOptions _parse_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    auto parser = build_daemon_parser();
    cli::ParsedArgs a = parser->parse_args(args, out, err);
    // Values beyond an int are usage errors, like any other value that does
    // not convert.
    auto small_int = [&](const char* dest, const char* flag) -> std::optional<std::int64_t> {
        // An absent option passes through as an empty optional, so only given values are
        // range-checked.
        auto v = a.get_opt_int(dest);
        // 2147483647 passes and 2147483648 is refused. Without this check the later casts to int
        // would silently change the number, here for the port and in run_daemon for the session
        // maximum.
        if (v && (*v < INT32_MIN || *v > INT32_MAX))
            parser->error(std::string("argument ") + flag + ": invalid int value: '" + std::to_string(*v) + "'", err);
        return v;
    };
    DaemonOptions o;
    o.port = static_cast<int>(*small_int("port", "--port"));
    o.socket_path = a.get_opt_str("socket_path");
    o.log_level = a.get_str("log_level");
    // Not limited to the int range, since run_daemon keeps the timeout as a 64-bit value.
    o.inactivity_timeout = a.get_opt_int("inactivity_timeout");
    o.max_sessions = small_int("max_sessions", "--max-sessions");
    o.pty_term = a.get_opt_str("pty_term");
    o.help_ai = a.get_bool("help_ai");
    return o;
}

const std::string& _AI_HELP() {
    // Built once, on the first call, and returned by reference after that. The options and their
    // defaults, port 19222 among them, are written out by hand below, so a change in
    // build_daemon_parser has to be repeated here.
    static const std::string text =
        std::string("=== ") + TOOL_NAME + " daemon v" + VERSION +
        " - AI Help ===\n"
        "The daemon maintains persistent SSH connections to one or more remote servers.\n"
        "It listens for JSON commands on TCP 127.0.0.1:19222 (configurable).\n"
        "\n"
        "MULTI-SERVER:\n"
        "  The daemon keeps a pool of SSH sessions, one per server.\n"
        "  Clients name the server in each request: \"server\": \"<profile-name>\".\n"
        "  When no session exists for that server, the daemon connects it automatically from the server profile.\n"
        "  Sessions are shared by all clients; each command gets its own SSH channel with its own shell state.\n"
        "\n"
        "CLIENT IDENTIFICATION:\n"
        "  exec, upload, download and connect requests must carry \"client_id\".\n"
        "  It identifies the requesting agent or user in the audit trail and in lock-holder information.\n"
        "  Convention: your agent ID or user name for direct use; \"agentid:hopgate\" when calling through a proxy.\n"
        "\n"
        "PROTOCOL:\n"
        "  All messages are newline-terminated JSON (NDJSON).\n"
        "  Connect:  send {\"type\": \"connect\", \"server\": \"web1\", \"client_id\": \"my-agent\", "
        "\"host\": \"10.0.0.5\", \"username\": \"deploy\"}\n"
        "  Execute:  send {\"type\": \"exec\", \"server\": \"web1\", \"client_id\": \"my-agent\", "
        "\"command\": \"uptime\", \"timeout\": 60}\n"
        "  Upload:   send {\"type\": \"upload\", \"server\": \"web1\", \"client_id\": \"my-agent\", "
        "\"local_path\": \"./app.tar.gz\", \"remote_path\": \"/tmp/app.tar.gz\"}\n"
        "  Status:   send {\"type\": \"status\"}\n"
        "  Ping:     send {\"type\": \"ping\"}\n"
        "\n"
        "OPTIONS:\n"
        "  --port PORT                 TCP port (default: 19222)\n"
        "  --socket-path PATH          Unix domain socket path (Linux only)\n"
        "  --log-level LEVEL           Log level: DEBUG|INFO|WARNING|ERROR (default: INFO)\n"
        "  --inactivity-timeout SECS   Auto-disconnect SSH after SECS inactivity (0=disabled)\n"
        "  --max-sessions N            Maximum concurrent server sessions (default: 10)\n"
        "  --term TERM                 PTY TERM value for remote sessions (default: dumb).\n"
        "                              Use 'xterm-256color' for interactive terminal use.\n"
        "                              'dumb' prevents pager activation in all remote tools.\n";
    return text;
}

}  // namespace bf
