// Entry of fleetdeck: start-up order, the daemon address handed to the
// handlers, and dispatch through SUBCOMMAND_MAP.
#include "fleetdeck/frame.hpp"

#include "cli/argscrub.hpp"
#include "core/config.hpp"
#include "core/exit.hpp"
#include "core/protocol.hpp"
#include "docs/exit_codes_doc.hpp"
#include "ipc/wirecaller.hpp"
#include "startup/envinject.hpp"
#include "startup/msys.hpp"

#include <exception>
#include <optional>

namespace bf::fleetdeck {

const SubcommandMap& SUBCOMMAND_MAP() {
    // Named here, one by one: a table assembled at load time from objects in
    // the command files would lose every command whose file the linker
    // leaves out of a static build.
    static const SubcommandMap map = {
        {"connect", cmd_connect},
        {"disconnect", cmd_disconnect},
        {"done", cmd_done},
        {"status", cmd_status},
        {"start-daemon", cmd_start_daemon},
        {"stop-daemon", cmd_stop_daemon},
        {"restart-daemon", cmd_restart_daemon},
        {"save-config", cmd_save_config},
        {"set-sudo-password", cmd_set_sudo_password},
        {"ping", cmd_ping},
        {"known-hosts", cmd_trustbook},
        {"forget-host", cmd_forget_host},
        {"server", cmd_server},
        {"recording", cmd_recording},
        {"export-state", cmd_export_state},
        {"export", cmd_export},
        {"import-state", cmd_import_state},
        {"ca", cmd_ca},
        {"policy", cmd_policy},
        {"auth", cmd_auth},
        {"rbac", cmd_rbac},
        {"docker", cmd_docker},
        {"service", cmd_service},
    };
    return map;
}

void _print_exit_codes_and_exit(std::ostream& out) {
    out << EXIT_CODES_DOC << "\n";
    out.flush();
    request_exit(0);
}

namespace {

struct DaemonAddress {
    std::string host;
    int port;
};

// What the handler receives: command line, else configuration, else the
// defaults. The port file is deliberately not read here (the endpoint
// override does that).
DaemonAddress effective_address(const cli::ParsedArgs& args, const AppConfig& config) {
    DaemonAddress a{DEFAULT_DAEMON_HOST, DEFAULT_DAEMON_PORT};
    if (auto h = args.get_opt_str("daemon_host"); h && !h->empty())
        a.host = *h;
    else if (!config.daemon.tcp_host.empty())
        a.host = config.daemon.tcp_host;
    if (auto p = args.get_opt_int("daemon_port"); p && *p != 0)
        a.port = static_cast<int>(*p);
    else if (config.daemon.tcp_port != 0)
        a.port = config.daemon.tcp_port;
    return a;
}

// The configuration, which a stop does without: the PID file and the
// folder's lock name the daemon, and a damaged config.json must not keep a
// running daemon from being stopped.
AppConfig config_for(const std::string& command, std::ostream& err) {
    try {
        return load_config();
    } catch (const ConfigError& e) {
        if (command != "stop-daemon") throw;
        err << "Warning: " << e.what() << "\n";
        err.flush();
        return AppConfig{};
    }
}

void run(std::vector<std::string>& argv, std::ostream& out, std::ostream& err, const SubcommandMap& commands) {
    // Built on every run, so that the credential store is asked at start
    // whether or not the text is printed.
    const std::string& ai_help = AI_HELP();

    // The agent help wins over everything, usage errors included.
    if (cli::contains_arg(argv, {"-?", "--help-ai"})) {
        out << ai_help << "\n";
        out.flush();
        request_exit(0);
    }

    init_cli(argv);
    // Our streams write bytes as given; POSIX terminals take UTF-8 as is, so
    // there is no stream encoding to switch here.

    auto parser = build_parser();
    const std::vector<std::string> rest(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    cli::ParsedArgs args = parser->parse_args(rest, out, err);
    // Whatever spelling brought them, the passwords leave the argument area.
    std::vector<std::string> secrets;
    for (const char* dest : {"password", "sudo_password"})
        if (auto v = args.get_opt_str(dest)) secrets.push_back(*v);
    cli::scrub_parsed_secrets(secrets);

    if (args.get_bool_or("show_exit_codes", false)) _print_exit_codes_and_exit(out);

    inject_env_json(args.get("env_args"), args.get("env_file"));

    if (args.is_null("subcommand")) {
        parser->print_help(out);
        out.flush();
        request_exit(0);
    }

    const std::string command = args.get_str("subcommand");
    const AppConfig config = config_for(command, err);
    const DaemonAddress address = effective_address(args, config);

    std::optional<std::string> raw_host = args.get_opt_str("daemon_host");
    std::optional<int> raw_port;
    if (auto p = args.get_opt_int("daemon_port")) raw_port = static_cast<int>(*p);
    const Override override = build_override(raw_host, raw_port, &config);
    if (override) {
        set_cli_override(override);
        err << "Connecting to daemon at " << override->first << ":" << override->second << "\n";
        err.flush();
    }

    auto it = commands.find(command);
    if (it == commands.end()) {
        err << "Error: Unknown subcommand '" << command << "'.\n";
        err.flush();
        parser->print_help(out);
        out.flush();
        request_exit(1);
    }
    out.flush();
    it->second(args, address.host, address.port);
}

}  // namespace

int fleetdeck_main(std::vector<std::string> argv, std::ostream& out, std::ostream& err,
                   const SubcommandMap& commands) {
    return run_program([&]() -> int {
        try {
            run(argv, out, err, commands);
            return 0;
        } catch (const std::exception& e) {
            out.flush();
            err << "Error: " << e.what() << "\n";
            err.flush();
            return 1;
        }
    });
}

}  // namespace bf::fleetdeck
