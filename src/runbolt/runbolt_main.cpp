/*
 * Turns the command line into one run against the daemon and returns its exit status. After
 * parsing, run settles timeout, output mode and passwords from the options and the configuration,
 * then opens a daemon connection and waits for its pong. A list of servers or a group goes to
 * run_fleet; otherwise the run connects to a server if asked and passes the same socket to one of
 * the mode functions. The daemon address override has to be installed before the connection is
 * opened. Options reach run through the dest names set in build_parser, so the two must agree.
 */
#include "cli/argscrub.hpp"
#include "core/config.hpp"
#include "core/exit.hpp"
#include "core/protocol.hpp"
#include "core/textutil.hpp"
#include "docs/exit_codes_doc.hpp"
#include "groups/server_groups.hpp"
#include "ipc/connect_request.hpp"
#include "ipc/wirecaller.hpp"
#include "ipc/wiregate.hpp"
#include "runbolt/runbolt.hpp"
#include "servers/servers.hpp"
#include "startup/envinject.hpp"
#include "startup/msys.hpp"
#include "startup/validators.hpp"

#include <stdlib.h>

#include <algorithm>
#include <iostream>

namespace bf {

namespace {

int run(std::vector<std::string> args) {
    ::setenv("MSYS_NO_PATHCONV", "1", 1);
    // Looked for before parsing because the parser requires a command and --client-id, which a
    // plain request for help or exit codes does not have.
    if (cli::contains_arg(args, {"-?", "--help-ai"})) {
        _safe_write(AI_HELP() + "\n");
        return 0;
    }
    if (cli::contains_arg(args, {"--exit-codes"})) {
        _safe_write(std::string(EXIT_CODES_DOC) + "\n");
        return 0;
    }
    init_cli(args);
    install_interrupt_handlers();

    auto parser = build_parser();
    // Drops the program name in args[0]; the empty test keeps the range valid when there are no
    // arguments at all.
    cli::ParsedArgs a = parser->parse_args(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
    // Whatever spelling brought it, the password leaves the argument area.
    if (auto pw = a.get_opt_str("sudo_password")) cli::scrub_parsed_secrets({*pw});

    // Stays empty when no port was given, so the override can tell a missing port from a number.
    std::optional<int> daemon_port;
    if (auto p = a.get_opt_int("daemon_port")) daemon_port = static_cast<int>(*p);
    install_cli_override(a.get_opt_str("daemon_host"), daemon_port);

    inject_env_json(a.has("env_args") ? a.get("env_args") : json(nullptr),
                    a.has("env_file") ? a.get("env_file") : json(nullptr));

    // Null stands for no limit. --no-timeout wins over -t, so "-t 30 --no-timeout" leaves it null.
    json effective_timeout = nullptr;
    if (!a.get_bool("no_timeout") && !a.is_null("timeout")) effective_timeout = a.get_int("timeout");

    AppConfig config = load_config();

    // The option comes first, then the configured default, then realtime. The parser limits the
    // option to two values but the configured text is not checked here; anything other than
    // "aggregated" ends up in run_realtime below.
    std::string output_mode = "realtime";
    if (auto o = a.get_opt_str("output_mode"))
        output_mode = *o;
    else if (!config.default_output_mode.empty())
        output_mode = config.default_output_mode;

    // The one given for this run; the saved connection's only where the
    // server has none of its own.
    json given_sudo_password = nullptr;
    // An empty password is still a string, and sudo_password_for returns any given string
    // unchanged, so it keeps the profile's and the saved password from being used.
    if (auto p = a.get_opt_str("sudo_password")) given_sudo_password = *p;
    json saved_sudo_password = nullptr;
    if (config.connection.sudo_password) saved_sudo_password = *config.connection.sudo_password;

    const std::string auth = read_secret_or_exit();
    Socket sock = require_daemon(Seconds(5.0));

    // A run on one named server reads its profile from the store while the
    // daemon answers the ping; what it found is acted on after the pong, in
    // the connect step, as if read there.
    const std::string server_arg = a.get_str_or("server_name", "");
    // The configured default fills in the name even when this run does not connect, and the name
    // then still goes into the exec request. Only --connect or an explicit --server makes the run
    // connect.
    const std::string server_name = !server_arg.empty() ? server_arg : config.default_server;
    const bool connects = a.get_bool("do_connect") || !server_arg.empty();
    // Judged from the options alone, because the server list is built only after the pong. The
    // early lookup is skipped for such runs, since run_fleet reads the profiles itself.
    const bool maybe_fleet = !a.get_str_or("multi_servers", "").empty() || !a.get_str_or("group_name", "").empty();
    std::optional<ProfileLookup> looked_up;
    require_pong(sock, auth, false, [&] {
        if (connects && !maybe_fleet && !server_name.empty()) looked_up = look_up_profile(server_name);
    });

    const std::string client_id = a.get_str("client_id");
    const std::string command = a.get_str("command");
    std::vector<std::string> fleet_servers;
    std::string multi = a.get_str_or("multi_servers", "");
    if (!multi.empty()) {
        std::size_t start = 0;
        // Splits at commas, trims each piece and drops empty ones: "a, b,,c" gives a, b and c. The
        // test is <= because after a trailing comma start equals the size; substr accepts that
        // position and gives an empty piece, and the missing comma then ends the loop.
        while (start <= multi.size()) {
            auto comma = multi.find(',', start);
            std::string piece =
                strip_ascii_ws(multi.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (!piece.empty()) fleet_servers.push_back(piece);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    std::string group_name = a.get_str_or("group_name", "");
    if (!group_name.empty()) {
        auto members = get_group(group_name);
        if (!members) {
            std::cerr << "Error: Server group '" << group_name << "' not found." << std::endl;
            request_exit(1);
        }
        // Group members follow the servers listed by name, and one already in the list is not
        // added again: a,b with a group of b,c gives a,b,c.
        for (const auto& m : *members)
            if (std::find(fleet_servers.begin(), fleet_servers.end(), m) == fleet_servers.end())
                fleet_servers.push_back(m);
    }
    if (!fleet_servers.empty()) {
        // Each fleet worker opens a connection of its own, so this one is given up first rather
        // than held open unused for the whole run.
        sock.close();
        int code = run_fleet(fleet_servers, command, output_mode, effective_timeout, given_sudo_password, client_id, auth,
                             saved_sudo_password);
        // After an interruption the run ends as interrupted, whatever highest status the fleet
        // returned.
        exit_if_interrupted();
        return code;
    }

    std::optional<ServerProfile> profile;
    if (connects) {
        // This watch covers only the connect step and ends with the block; run_exec sets up its
        // own for the command.
        InterruptWatch watch(sock);
        // A null lookup means the profile was not read during the ping, for example because no
        // server name was known.
        profile = connect_named_or_saved(sock, config, server_name, client_id, auth, looked_up ? &*looked_up : nullptr);
        // Command output is written unbuffered, past std::cout, so any text left in its buffer has
        // to go out now to stay ahead of it.
        std::cout.flush();
        exit_if_interrupted();
    }
    const json sudo_password = sudo_password_for(given_sudo_password, profile ? &*profile : nullptr, saved_sudo_password);
    // Without -P and a profile of this run's, the password is the saved
    // connection's: the session the daemon picks may be another server's,
    // with a password of its own that goes first.
    const bool saved = given_sudo_password.is_null() && !profile && !sudo_password.is_null();

    // The order sets which option wins: --follow comes before --script and does not look at the
    // output mode. The script branch needs no return because _run_script_mode never comes back.
    if (a.get_bool("follow"))
        return run_streaming(sock, command, effective_timeout, sudo_password, client_id, server_name, auth, saved);
    if (a.get_bool("script_mode"))
        _run_script_mode(sock, command, output_mode, effective_timeout, sudo_password, client_id, server_name, auth,
                         saved);
    if (output_mode == "aggregated")
        return run_aggregated(sock, command, effective_timeout, sudo_password, client_id, server_name, auth, saved);
    return run_realtime(sock, command, effective_timeout, sudo_password, client_id, server_name, auth, saved);
}

}  // namespace

// Declares the options that run reads back by dest name or, where none is set, by a name such as
// daemon_host for --daemon-host. Renaming one here means changing its lookup in run.
std::unique_ptr<cli::ArgParser> build_parser() {
    auto p = std::make_unique<cli::ArgParser>(
        "runbolt", "Execute a command on the remote SSH server via " + tool_name() + ".");
    p->add_argument("command").metavar("COMMAND").help("Shell command to run on the remote server.");
    p->add_argument("-o", "--output").dest("output_mode").metavar("MODE").choices({"realtime", "aggregated"});
    p->add_argument("-t", "--timeout")
        .metavar("SECS")
        .type("positive_int_type", positive_int_type_json)
        .help("Command timeout in seconds (>0). Use --no-timeout to disable.");
    p->add_argument("--no-timeout")
        .action(cli::Action::StoreTrue)
        .help("Disable timeout entirely (for long-running operations).");
    // Both spellings are also listed in main, which scrubs them from argv before parsing; a
    // spelling added here has to be added there as well.
    p->add_argument("-P", "--sudo-password").metavar("PW");
    p->add_argument("-f", "--follow")
        .action(cli::Action::StoreTrue)
        .help("Log streaming: keep channel open, stream output continuously.");
    p->add_argument("-s", "--script")
        .dest("script_mode")
        .action(cli::Action::StoreTrue)
        .help("Wrap command in a temp script to avoid shell quoting issues.");
    p->add_argument("--client-id").metavar("NAME").required().help("REQUIRED: Agent ID or username for audit trail.");
    add_env_arguments(*p);
    p->add_argument("--daemon-host").metavar("HOST").type("hostname_type", hostname_type_json);
    p->add_argument("--daemon-port").metavar("PORT").type("port_type", port_type_json);
    p->add_argument("--exit-codes")
        .dest("show_exit_codes")
        .action(cli::Action::StoreTrue)
        .help("Print the exit-code reference and exit.");
    p->add_argument("--connect")
        .dest("do_connect")
        .action(cli::Action::StoreTrue)
        .help("Connect to SSH server before executing.");
    // Giving a name is enough to make run connect, even without --connect.
    p->add_argument("--server").dest("server_name").metavar("NAME").help("Use named server profile for --connect.");
    p->add_argument("--servers")
        .dest("multi_servers")
        .metavar("S1,S2,...")
        .help("Execute on multiple servers in parallel (comma-separated).");
    p->add_argument("--group").dest("group_name").metavar("NAME").help("Execute on all servers in a named group.");
    p->add_argument("--version").action(cli::Action::Version).version(version_text());
    // Already answered in run before parsing starts, so the parsed value is not read there.
    p->add_argument("-?", "--help-ai").dest("help_ai").action(cli::Action::StoreTrue);
    return p;
}

// The argument list is moved into run, so the lambda can be called only once.
int runbolt_main(std::vector<std::string> args) {
    return run_client_program([&] { return run(std::move(args)); });
}

}  // namespace bf
