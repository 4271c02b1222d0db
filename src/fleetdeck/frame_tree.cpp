// The command-line tree of fleetdeck. Field names (dests) are what the
// command handlers read, so they are part of the handlers' interface.
#include "docs/exit_codes_doc.hpp"
#include "fleetdeck/frame.hpp"
#include "startup/validators.hpp"

namespace bf::fleetdeck {

namespace {

using cli::Action;
using cli::ArgParser;

// Held as json values because choices() is given this list. The INFO default in
// add_daemon_start_options must remain one of the entries.
const std::vector<json> LOG_LEVELS = {"DEBUG", "INFO", "WARNING", "ERROR"};

// -H .. -s, shared by connect, save-config and server add; whether host
// and user are required differs, and whether the port is checked for a TCP
// port before it is stored in a profile.
void add_connection_block(ArgParser& p, bool host_user_required, bool tcp_port = false) {
    // The reference is kept because required() is applied further down, after port and user have
    // been added. This relies on add_argument returning references that stay valid while more
    // arguments are added to the same parser.
    auto& host = p.add_argument("-H", "--host").metavar("HOST");
    // With a default of 22 the field has a value even when -p is absent, so a handler cannot tell
    // an omitted port from an explicit `-p 22`.
    auto& port = p.add_argument("-p", "--port").metavar("PORT").default_value(22);
    // Only server add passes true here. connect and save-config leave tcp_port false and take the
    // port through the plain integer type.
    if (tcp_port)
        port.type("port_type", port_type);
    else
        port.type(cli::int_type());
    auto& user = p.add_argument("-u", "--user").metavar("USER");
    // save-config and server add need both fields. connect passes false because a named profile
    // can stand in for them.
    if (host_user_required) {
        host.required();
        user.required();
    }
    // An absent login password is the empty text, an absent sudo password no
    // value: handlers pass a sudo password on only when it was given.
    p.add_argument("-P", "--password").metavar("PASS").default_value("");
    // dest overrides the name that would come from --identity, so handlers read identity_file.
    p.add_argument("-i", "--identity").metavar("PATH").dest("identity_file");
    p.add_argument("-k", "--hostkey").metavar("FINGERPRINT");
    // Without a dest the field is named after the long option, dashes becoming underscores:
    // sudo_password. run() looks up that name and password to scrub the values from the argument
    // area, so renaming either option also means changing the list there.
    p.add_argument("-s", "--sudo-password").metavar("PASS");
}

// Shared by start-daemon and restart-daemon, so a change here reaches both. An option meant for
// one of them belongs beside its own parser, as --force does for start-daemon.
void add_daemon_start_options(ArgParser& p) {
    // No default is set, so an omitted port reaches the handler without a value. The field is
    // port, separate from the daemon_port that the global --daemon-port fills.
    p.add_argument("--port").metavar("PORT").type("port_type", port_type);
    p.add_argument("--log-level").choices(LOG_LEVELS).default_value("INFO");
    p.add_argument("--foreground").action(Action::StoreTrue);
}

// Opens a nested command level and records the chosen action under dest. Each level needs its own
// dest, since the handler reads the outer command and the inner action from the same parsed
// result. Nothing here marks the action as required.
cli::SubCommands& action_level(ArgParser& p, const char* dest) {
    return p.add_subparsers().dest(dest).metavar("ACTION");
}

// Registers the connection, daemon and host key commands. Each name given to add_parser must also
// be a key in SUBCOMMAND_MAP, or dispatch refuses the command after parsing has accepted it.
void add_session_commands(cli::SubCommands& cmds) {
    auto& connect = cmds.add_parser("connect", "Connect to SSH server.");
    connect.add_argument("--client-id").metavar("NAME").required()
        .help("Agent ID or username for audit trail (required).");
    // Host and user stay optional here because --server may name a profile instead. The parser
    // does not check that one of the two ways was used.
    add_connection_block(connect, false);
    connect.add_argument("--save").action(Action::StoreTrue);
    connect.add_argument("--store").action(Action::StoreTrue).help("Store credentials in OS keyring.");
    // The explicit dest makes the field server_name instead of server. The other commands with a
    // --server option use the same field name, so handlers can read it alike.
    connect.add_argument("--server").metavar("NAME").dest("server_name").help("Connect using a named server profile.");
    connect.add_argument("--agent-forwarding").action(Action::StoreTrue).help("Forward local SSH agent to remote server.");

    auto& disconnect = cmds.add_parser("disconnect", "Disconnect from SSH server.");
    disconnect.add_argument("--client-id").metavar("NAME").required().help("Agent ID or username for audit trail.");
    disconnect.add_argument("--server").metavar("NAME").dest("server_name").help("Server profile name to disconnect.");

    auto& done = cmds.add_parser("done", "Signal session finished.");
    done.add_argument("--client-id").metavar("NAME").required().help("Agent ID or username for audit trail.");
    done.add_argument("--server").metavar("NAME").dest("server_name").help("Server profile name to disconnect.");
    // This fills the flag stop_daemon of the done command. It is unrelated to the stop-daemon
    // command, which appears only as a value of subcommand.
    done.add_argument("--stop-daemon").action(Action::StoreTrue);

    cmds.add_parser("status", "Show connection status.");

    auto& start = cmds.add_parser("start-daemon", "Start the daemon.");
    add_daemon_start_options(start);
    // Kept out of the shared helper because restart-daemon does not take it.
    start.add_argument("--force").action(Action::StoreTrue);

    // config_for compares the command with this exact text to let a stop go on despite a
    // configuration error. A rename must be made there and in SUBCOMMAND_MAP as well.
    cmds.add_parser("stop-daemon", "Stop the daemon.");

    auto& restart = cmds.add_parser("restart-daemon", "Restart the daemon.");
    add_daemon_start_options(restart);

    auto& save = cmds.add_parser("save-config", "Save connection settings.");
    // tcp_port keeps its default of false, so only host and user differ from the block that
    // connect gets.
    add_connection_block(save, true);

    auto& sudo = cmds.add_parser("set-sudo-password", "Save sudo password.");
    // A positional argument's name is its field name. Calling it password puts the sudo password
    // under a field that run() already scrubs; another name would need adding to that list.
    sudo.add_argument("password").metavar("PASSWORD");

    cmds.add_parser("ping", "Ping the daemon.");
    cmds.add_parser("known-hosts", "List stored host key fingerprints.");

    auto& forget = cmds.add_parser("forget-host", "Remove a stored host key.");
    // Taken as one piece of text with no type attached, so splitting host from port is not done by
    // the parser.
    forget.add_argument("target").metavar("HOST:PORT");
}

// Registers server and its nested groups, then the commands for recordings, state backup and
// export.
void add_profile_commands(cli::SubCommands& cmds) {
    auto& server = cmds.add_parser("server", "Manage server profiles.");
    auto& actions = action_level(server, "server_action");

    auto& add = actions.add_parser("add", "Add or update a server profile.");
    // The name is checked only where a profile is created. By the pattern in the help,
    // `web_1.prod` fits, while `web 1` does not because of the space.
    add.add_argument("--name").metavar("NAME").required().type("profile_name_type", profile_name_type)
        .help("Unique name for the server (chosen by AI/client). Must match [A-Za-z0-9_.-]{1,64}.");
    // The two true values make host and user mandatory and send the port through port_type, so a
    // bad port is refused before the handler can store it.
    add_connection_block(add, true, true);
    add.add_argument("--store").action(Action::StoreTrue).help("Store credentials in OS keyring.");
    add.add_argument("--agent-forwarding").action(Action::StoreTrue).help("Enable SSH agent forwarding for this server.");

    actions.add_parser("list", "List all server profiles.");
    // Any text: removing or showing a badly named profile must stay possible.
    actions.add_parser("remove", "Remove a server profile.").add_argument("name").metavar("NAME");
    actions.add_parser("set-default", "Set default server profile.").add_argument("name").metavar("NAME");
    actions.add_parser("show", "Show server profile details.").add_argument("name").metavar("NAME");

    auto& import = actions.add_parser("import-ssh-config", "Import server profiles from OpenSSH config.");
    import.add_argument("--file").metavar("PATH").help("Path to SSH config file (default: ~/.ssh/config).");
    import.add_argument("--dry-run").action(Action::StoreTrue).help("Show what would be imported without creating profiles.");
    import.add_argument("--overwrite").action(Action::StoreTrue).help("Overwrite existing profiles with the same name.");

    auto& group = actions.add_parser("group", "Manage server groups.");
    // A third level. `server group add web a b` sets subcommand to server, server_action to group
    // and group_action to add, with group_name web and servers a and b.
    auto& gactions = action_level(group, "group_action");
    auto& gadd = gactions.add_parser("add", "Add servers to a group.");
    gadd.add_argument("group_name").metavar("NAME").help("Group name.");
    // '+' demands at least one server, so `server group add web` alone is a usage error.
    gadd.add_argument("servers").metavar("SERVER").nargs('+').help("Server profile names to add.");
    auto& gremove = gactions.add_parser("remove", "Remove a group or servers from a group.");
    gremove.add_argument("group_name").metavar("NAME").help("Group name.");
    // '*' accepts no servers at all, and the default makes that an empty array instead of a null.
    // The handler can therefore treat the field as a list in both cases; empty stands for removing
    // the whole group.
    gremove.add_argument("servers").metavar("SERVER").nargs('*').default_value(json::array())
        .help("Servers to remove (omit to remove entire group).");
    gactions.add_parser("list", "List all server groups.");

    auto& recording = cmds.add_parser("recording", "Session recording management.");
    auto& ractions = action_level(recording, "recording_action");
    ractions.add_parser("list", "List all session recordings.");
    auto& replay = ractions.add_parser("replay", "Replay a session recording.");
    replay.add_argument("file").metavar("FILE").help("Path to .sshrec recording file.");
    // The default is the floating-point 1.0, matching the type that float_type gives to a typed
    // value.
    replay.add_argument("--speed").metavar("N").type(cli::float_type()).default_value(1.0)
        .help("Playback speed multiplier (default: 1.0).");
    replay.add_argument("--text-only").action(Action::StoreTrue).help("Dump as plain text with timestamps.");
    // --text-only and --json are independent flags; the parser does not stop both from being
    // given.
    replay.add_argument("--json").action(Action::StoreTrue).dest("json_mode").help("Output each event as JSON line.");

    auto& export_state = cmds.add_parser("export-state", "Export daemon state to backup.");
    export_state.add_argument("--output").metavar("PATH")
        .help("Output file path (default: timestamped file in ~/.brackenfold/).");

    // The variable cannot be called export, which is a reserved word in C++.
    auto& exp = cmds.add_parser("export", "Export all data to a portable ZIP archive.");
    exp.add_argument("--output").metavar("PATH").required().help("Output ZIP file path.");
    exp.add_argument("--include-recordings").action(Action::StoreTrue).help("Include session recordings (can be large).");
    // An inverted flag: giving --no-policies stores false in include_policies. cmd_export reads
    // the positive name, so a changed dest would leave it on its fallback of true and the option
    // would have no effect.
    exp.add_argument("--no-policies").action(Action::StoreFalse).dest("include_policies")
        .help("Exclude policy configuration files.");

    auto& import_state = cmds.add_parser("import-state", "Import daemon state from backup.");
    import_state.add_argument("input_file").metavar("FILE").help("Path to state backup JSON file.");
    import_state.add_argument("--overwrite").action(Action::StoreTrue).help("Overwrite existing servers/groups/policies.");
    import_state.add_argument("--dry-run").action(Action::StoreTrue).help("Show what would be imported without making changes.");
    import_state.add_argument("--import-ca").action(Action::StoreTrue)
        .help("Install the CA public key from the state file (overwrites current CA \u2014 use with caution).");
    // The parser only records this flag and the ones above; acting on them is up to the handler.
    import_state.add_argument("--force-while-daemon-running").action(Action::StoreTrue)
        .help("Bypass daemon-running check (not recommended).");
}

// Registers ca, policy, auth and rbac, each with its own action level. Limits between options that
// appear only in help texts are not enforced by the parser.
void add_security_commands(cli::SubCommands& cmds) {
    auto& ca = cmds.add_parser("ca", "Certificate Authority management.");
    auto& ca_actions = action_level(ca, "ca_action");

    auto& init = ca_actions.add_parser("init", "Initialize CA keypair.");
    init.add_argument("--force").action(Action::StoreTrue).help("Regenerate CA (invalidates all existing certificates).");
    init.add_argument("--deploy").action(Action::StoreTrue).help("Deploy CA to server after init.");
    // The link to --deploy is stated in the help alone. `ca init --server web` parses, with
    // server_name set and deploy false.
    init.add_argument("--server").metavar("NAME").dest("server_name").help("Server to deploy to (requires --deploy).");

    auto& sign = ca_actions.add_parser("sign", "Issue a signed certificate.");
    sign.add_argument("--principal").metavar("NAME").required()
        .help("Username/identity to embed (usually the SSH username).");
    // The duration stays text, default included, because no type is attached. Whoever uses the
    // field has to parse it and reject bad forms.
    sign.add_argument("--validity").metavar("DURATION").default_value("24h")
        .help("Certificate validity (e.g. 8h, 24h, 7d, 30d). Default: 24h.");
    sign.add_argument("--server").metavar("NAME").dest("server_name").help("Update server profile to use this certificate.");

    auto& deploy = ca_actions.add_parser("deploy", "Deploy CA to remote server (configure sshd).");
    // Required here, unlike the --server of init, sign and issue-cert, since a deployment has no
    // meaning without a target.
    deploy.add_argument("--server").metavar("NAME").dest("server_name").required().help("Server to deploy CA to.");
    deploy.add_argument("--dry-run").action(Action::StoreTrue).help("Show what would be done without making changes.");

    ca_actions.add_parser("status", "Show CA and certificate status.");

    auto& issue = ca_actions.add_parser("issue-cert", "Issue a short-lived (ephemeral) SSH certificate.");
    issue.add_argument("--principal").metavar("NAME").required().help("Username/identity to embed in the certificate.");
    // The counterpart of --validity on sign, but under another field name, ttl, and with a shorter
    // default. Code shared by the two actions must read the right field for each.
    issue.add_argument("--ttl").metavar("DURATION").default_value("1h")
        .help("Certificate validity (e.g. 30m, 1h, 8h). Default: 1h.");
    issue.add_argument("--server").metavar("NAME").dest("server_name")
        .help("Target server (used for tracking and optional profile update).");

    auto& eph = ca_actions.add_parser("ephemeral", "Manage ephemeral certificates (list, purge, revoke, status).");
    // Its dest differs from ca_action because both are set in one run: `ca ephemeral list` gives
    // ca_action ephemeral and ephemeral_action list.
    auto& eph_actions = action_level(eph, "ephemeral_action");
    eph_actions.add_parser("list", "List active ephemeral certificates.");
    eph_actions.add_parser("purge", "Delete expired ephemeral certificates.");
    auto& revoke = eph_actions.add_parser("revoke", "Revoke an ephemeral certificate.");
    // Neither selector is required and the two do not exclude each other here, so the handler can
    // receive one, both or none.
    revoke.add_argument("--cert-id").metavar("ID").help("Specific certificate ID to revoke.");
    revoke.add_argument("--server").metavar("NAME").dest("server_name").help("Revoke all certificates for this server.");
    eph_actions.add_parser("status", "Show ephemeral certificate status summary.");

    auto& policy = cmds.add_parser("policy", "Policy encryption key management.");
    auto& pactions = action_level(policy, "policy_action");
    auto& keygen = pactions.add_parser("keygen", "Generate a new encryption key.");
    keygen.add_argument("--keyring").action(Action::StoreTrue)
        .help("Store key in OS keyring (DPAPI/libsecret) instead of file.");
    keygen.add_argument("--force").action(Action::StoreTrue).help("Overwrite existing key.");
    auto& rotate = pactions.add_parser("rotate-key", "Rotate the encryption key.");
    rotate.add_argument("--keyring").action(Action::StoreTrue).help("Store new key in OS keyring.");
    rotate.add_argument("--re-encrypt").action(Action::StoreTrue).help("Re-encrypt all .policy.enc files with the new key.");
    // add_parser returns the new parser, so an action with a single option can be completed in one
    // chain. The calls after add_argument apply to the option, not to the action.
    pactions.add_parser("export-key", "Export encryption key to file.")
        .add_argument("--output").metavar("PATH").required().help("Output file path for the key backup.");
    pactions.add_parser("import-key", "Import encryption key from file.")
        .add_argument("--input").metavar("PATH").required().help("Input file path with the key to import.");
    auto& encrypt = pactions.add_parser("encrypt", "Encrypt a plaintext policy JSON to .policy.enc format.");
    encrypt.add_argument("--input").metavar("PATH").required().help("Input plaintext policy JSON file.");
    // Has no default value, only a described one: the handler sees no value and must derive the
    // path from the input.
    encrypt.add_argument("--output").metavar("PATH").help("Output .policy.enc file (default: input with .policy.enc ext).");
    auto& decrypt = pactions.add_parser("decrypt", "Decrypt a .policy.enc file to plaintext JSON.");
    decrypt.add_argument("--input").metavar("PATH").required().help("Input .policy.enc file.");
    decrypt.add_argument("--output").metavar("PATH").help("Output JSON file (default: print to stdout).");
    pactions.add_parser("keygen-signing", "Generate Ed25519 signing keypair for policy signing.");
    auto& psign = pactions.add_parser("sign", "Sign a policy file with Ed25519 private key.");
    psign.add_argument("--input").metavar("PATH").required().help("Input plaintext policy JSON file.");
    psign.add_argument("--key").metavar("PATH").help("Signing private key file (default: keys/policy_signing.key).");
    psign.add_argument("--output").metavar("PATH").help("Output file (default: overwrite input for JSON, auto for binary).");
    // --encrypt and --binary are separate flags, and the parser accepts them together.
    psign.add_argument("--encrypt").action(Action::StoreTrue).help("Sign and encrypt to .policy.enc format.");
    psign.add_argument("--binary").action(Action::StoreTrue).help("Sign to .policy.signed binary format.");
    auto& verify = pactions.add_parser("verify", "Verify signature of a signed policy file.");
    // Optional, unlike the --input of sign, encrypt and decrypt, because --all can replace it.
    verify.add_argument("--input").metavar("PATH").help("Input signed policy file.");
    verify.add_argument("--pubkey").metavar("PATH").help("Signing public key file (default: keys/policy_signing.pub).");
    verify.add_argument("--all").action(Action::StoreTrue).help("Verify all policy files in the policies directory.");

    auto& auth = cmds.add_parser("auth", "SSO/OIDC authentication.");
    auto& aactions = action_level(auth, "auth_action");
    // The same optional --provider is repeated on all three auth actions. Without it the field has
    // no value, which leaves the handler to find the provider.
    aactions.add_parser("login", "Authenticate via SSO (OIDC Device Flow).")
        .add_argument("--provider").metavar("NAME").help("SSO provider name (default: config default_provider).");
    aactions.add_parser("logout", "Remove stored SSO token.")
        .add_argument("--provider").metavar("NAME").help("SSO provider name.");
    aactions.add_parser("status", "Show SSO authentication status.")
        .add_argument("--provider").metavar("NAME").help("SSO provider name.");

    auto& rbac = cmds.add_parser("rbac", "Role-Based Access Control management.");
    auto& ractions = action_level(rbac, "rbac_action");
    auto& uadd = ractions.add_parser("user-add", "Create an RBAC user.");
    uadd.add_argument("username").metavar("USERNAME").help("Unique username.");
    // An option here, since a new user can fall back to a default role; set-role takes the role as
    // a mandatory positional instead. Both fill the field role, and role names are not checked by
    // the parser.
    uadd.add_argument("--role").metavar("ROLE").help("Role to assign (default: config default_role).");
    ractions.add_parser("user-remove", "Remove an RBAC user.")
        .add_argument("username").metavar("USERNAME").help("Username to remove.");
    ractions.add_parser("user-list", "List all RBAC users.");
    auto& set_role = ractions.add_parser("set-role", "Change a user's role.");
    set_role.add_argument("username").metavar("USERNAME");
    set_role.add_argument("role").metavar("ROLE").help("New role name.");
    ractions.add_parser("roles", "List available roles and permissions.");
    ractions.add_parser("status", "Show RBAC status summary.");
}

// Registers docker and service, whose actions mostly share one shape. Tables of names and help
// texts drive the loops, so another action of the same shape needs just one more row.
void add_remote_operation_commands(cli::SubCommands& cmds) {
    auto& docker = cmds.add_parser("docker", "Docker container management.");
    auto& dactions = action_level(docker, "docker_action");
    // Common options come after each action's own arguments.
    auto dk_add_common = [](ArgParser& p) {
        p.add_argument("--server").metavar("NAME").dest("server_name").help("Target server profile.");
        p.add_argument("--sudo").action(Action::StoreTrue).help("Run docker commands with sudo.");
        // Optional with an empty default, where connect, disconnect and done require it. Handlers
        // receive empty text when it is missing, not a null.
        p.add_argument("--client-id").metavar("NAME").default_value("").help("Agent ID or username for audit trail.");
    };
    auto& ps = dactions.add_parser("ps", "List containers.");
    ps.add_argument("--all", "-a").action(Action::StoreTrue).help("Show all containers (default: running only).");
    dk_add_common(ps);
    // Holds the actions that take exactly one container. ps and stats are registered apart because
    // they take none.
    const std::pair<const char*, const char*> container_actions[] = {
        {"inspect", "Inspect a container."},
        {"restart", "Restart a container."},
        {"stop", "Stop a container."},
        {"start", "Start a container."},
    };
    for (const auto& [name, help] : container_actions) {
        auto& p = dactions.add_parser(name, help);
        p.add_argument("container").metavar("CONTAINER");
        dk_add_common(p);
    }
    // stats has no arguments of its own, so the new parser goes straight to the helper.
    dk_add_common(dactions.add_parser("stats", "Container resource usage."));
    const std::pair<const char*, const char*> compose_actions[] = {
        {"compose-ps", "List Compose services."},
        {"compose-up", "Start Compose services."},
        {"compose-down", "Stop Compose services."},
    };
    for (const auto& [name, help] : compose_actions) {
        auto& p = dactions.add_parser(name, help);
        // An empty path means the option was not given.
        p.add_argument("--path").metavar("PATH").default_value("").help("Remote path to docker-compose.yml directory.");
        dk_add_common(p);
    }

    auto& service = cmds.add_parser("service", "Systemd service management.");
    auto& sactions = action_level(service, "service_action");
    // Mirrors dk_add_common with the same three fields and differs only in the help for --sudo. An
    // option meant for both docker and service must be added to both helpers.
    auto svc_add_common = [](ArgParser& p) {
        p.add_argument("--server").metavar("NAME").dest("server_name").help("Target server profile.");
        p.add_argument("--sudo").action(Action::StoreTrue).help("Run systemctl/journalctl with sudo.");
        p.add_argument("--client-id").metavar("NAME").default_value("").help("Agent ID or username for audit trail.");
    };
    // Holds the actions that need a unit name and nothing more. list takes no unit and logs has
    // further options, so both are set up after the loop.
    const std::pair<const char*, const char*> unit_actions[] = {
        {"status", "Show service status."},
        {"start", "Start a service."},
        {"stop", "Stop a service."},
        {"restart", "Restart a service."},
        {"enable", "Enable a service at boot."},
        {"disable", "Disable a service at boot."},
    };
    for (const auto& [name, help] : unit_actions) {
        auto& p = sactions.add_parser(name, help);
        // The field service holds the unit's name. It does not clash with the command of the same
        // name, which is stored as the value of subcommand.
        p.add_argument("service").metavar("SERVICE");
        svc_add_common(p);
    }
    svc_add_common(sactions.add_parser("list", "List all services."));
    auto& logs = sactions.add_parser("logs", "Show service journal logs.");
    logs.add_argument("service").metavar("SERVICE");
    // Any integer passes the type given here; no range is attached to the number of lines.
    logs.add_argument("--lines").metavar("N").type(cli::int_type()).default_value(50)
        .help("Number of log lines to show (default: 50).");
    // Free text, passed on unparsed. The empty default means no starting time was asked for.
    logs.add_argument("--since").metavar("TIME").default_value("")
        .help("Show logs since TIME (e.g. '1h ago', '2026-01-01').");
    svc_add_common(logs);
}

}  // namespace

// Builds a fresh tree on each call: global options first, then the four groups of commands under
// one root. run() parses the arguments with it, reads the global fields itself, and hands the
// whole result to the handler that SUBCOMMAND_MAP gives for subcommand. The caller owns the root,
// and the references used while building point into it.
std::unique_ptr<cli::ArgParser> build_parser() {
    auto root = std::make_unique<ArgParser>("fleetdeck", "Manage the " + tool_name() + " SSH daemon and connections.");
    // The default appears only in the help and is not set as a value, here and for the port.
    // effective_address needs the absence to show: with tcp_port 20000 configured and no
    // --daemon-port, the handler gets 20000. A default set here would hide the configured address.
    root->add_argument("--daemon-host").metavar("HOST").type("hostname_type", hostname_type)
        .help("Daemon host (default: 127.0.0.1).");
    root->add_argument("--daemon-port").metavar("PORT").type("port_type", port_type)
        .help("Daemon port 1..65535 (default: 19222).");
    // Append collects repeated uses, so `--env A=1 --env B=2` leaves two entries in env_args.
    // run() passes them to inject_env_json together with env_file, before the configuration is
    // loaded.
    root->add_argument("--env").metavar("KEY=VALUE").action(Action::Append).type("kv_pair_type", kv_pair_type)
        .dest("env_args").help("Inject env variable (repeatable).");
    root->add_argument("--env-file").metavar("PATH").help("Load env vars from JSON file.");
    root->add_argument("--version").action(Action::Version).version(version_text());
    // run() tests this field before it looks at subcommand, so `fleetdeck --exit-codes` works
    // without a command.
    root->add_argument("--exit-codes").action(Action::StoreTrue).dest("show_exit_codes")
        .help("Print the exit-code reference and exit.");

    // When no command is named this field stays null, and run() answers with the help and status
    // 0. Making the level required would turn that into a usage error.
    auto& cmds = root->add_subparsers().dest("subcommand").metavar("COMMAND");
    add_session_commands(cmds);
    add_profile_commands(cmds);
    add_security_commands(cmds);
    add_remote_operation_commands(cmds);
    return root;
}

}  // namespace bf::fleetdeck
