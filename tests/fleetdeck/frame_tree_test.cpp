// The command-line tree of fleetdeck: stored values, usage errors and help.
#include "core/exit.hpp"
#include "docs/exit_codes_doc.hpp"
#include "fleetdeck/frame.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace bf::fleetdeck {
namespace {

struct Outcome {
    std::optional<int> exit_status;  // nullopt: the parse returned
    std::string out, err;
    json values;
};

Outcome parse(const std::vector<std::string>& args) {
    auto parser = build_parser();
    std::ostringstream out, err;
    Outcome o;
    try {
        o.values = parser->parse_args(args, out, err).values();
    } catch (const ProgramExit& e) {
        o.exit_status = e.status;
    }
    o.out = out.str();
    o.err = err.str();
    return o;
}

std::string last_line(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    auto nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

// ------------------------------------------------------------ stored values

struct ValueCase {
    std::vector<std::string> args;
    json expected;  // object: every member must be stored with this value
};

TEST(FrameTree, StoresTheFieldsHandlersRead) {
    const json null;
    const std::string host253(253, 'a');
    const std::string name64(64, 'n');
    const std::vector<ValueCase> cases = {
        // Global options.
        {{}, {{"subcommand", null}, {"daemon_host", null}, {"daemon_port", null}, {"env_args", null},
              {"env_file", null}, {"show_exit_codes", false}}},
        {{"--env", "A=1", "--env", "B=2=3", "--env", "C="},
         {{"env_args", json::array({json::array({"A", "1"}), json::array({"B", "2=3"}), json::array({"C", ""})})}}},
        {{"--daemon-port", "65535"}, {{"daemon_port", 65535}}},
        {{"--daemon-port=19222"}, {{"daemon_port", 19222}}},
        {{"--daemon-host", "[::1]"}, {{"daemon_host", "[::1]"}}},
        {{"--daemon-host", host253}, {{"daemon_host", host253}}},
        {{"--env-file", "/tmp/e.json", "--exit-codes"}, {{"env_file", "/tmp/e.json"}, {"show_exit_codes", true}}},
        // Unique prefixes of long options, at every level.
        {{"--daemon-p", "2000", "--exit", "connect", "--cli", "me", "--serv", "web1", "--agent"},
         {{"daemon_port", 2000}, {"show_exit_codes", true}, {"client_id", "me"}, {"server_name", "web1"},
          {"agent_forwarding", true}}},
        // Session and daemon control.
        {{"connect", "--client-id", "a", "--server", "web1"},
         {{"subcommand", "connect"}, {"client_id", "a"}, {"server_name", "web1"}, {"host", null}, {"user", null},
          {"identity_file", null}, {"hostkey", null}, {"sudo_password", null}, {"port", 22}, {"password", ""},
          {"save", false}, {"store", false}, {"agent_forwarding", false}}},
        {{"connect", "--client-id", "a", "-H", "h", "-p", "65536", "-u", "u", "-P", "pw", "-i", "k", "-k", "SHA256:x",
          "-s", "", "--save", "--store"},
         {{"host", "h"}, {"port", 65536}, {"user", "u"}, {"password", "pw"}, {"identity_file", "k"},
          {"hostkey", "SHA256:x"}, {"sudo_password", ""}, {"save", true}, {"store", true}}},
        {{"connect", "--client-id", "a", "-p2222"}, {{"port", 2222}}},
        {{"disconnect", "--client-id", "a"}, {{"subcommand", "disconnect"}, {"client_id", "a"}, {"server_name", null}}},
        {{"done", "--client-id", "a", "--stop-daemon"}, {{"stop_daemon", true}, {"server_name", null}}},
        {{"status"}, {{"subcommand", "status"}}},
        {{"start-daemon"}, {{"port", null}, {"log_level", "INFO"}, {"foreground", false}, {"force", false}}},
        {{"start-daemon", "--port", "20000", "--log-level", "DEBUG", "--foreground", "--force"},
         {{"port", 20000}, {"log_level", "DEBUG"}, {"foreground", true}, {"force", true}}},
        {{"restart-daemon", "--log-level", "ERROR"}, {{"port", null}, {"log_level", "ERROR"}, {"foreground", false}}},
        {{"save-config", "-H", "h", "-u", "u"},
         {{"host", "h"}, {"user", "u"}, {"port", 22}, {"password", ""}, {"identity_file", null}, {"hostkey", null},
          {"sudo_password", null}}},
        {{"set-sudo-password", "pw"}, {{"password", "pw"}}},
        {{"forget-host", "no-colon"}, {{"target", "no-colon"}}},
        {{"known-hosts"}, {{"subcommand", "known-hosts"}}},
        // Profiles, groups, recordings, state, export.
        {{"server"}, {{"subcommand", "server"}, {"server_action", null}}},
        {{"server", "add", "--name", name64, "-H", "h", "-u", "u"},
         {{"server_action", "add"}, {"name", name64}, {"port", 22}, {"password", ""}, {"sudo_password", null},
          {"store", false}, {"agent_forwarding", false}}},
        {{"server", "remove", "bad name/x"}, {{"server_action", "remove"}, {"name", "bad name/x"}}},
        {{"server", "show", "web1"}, {{"server_action", "show"}, {"name", "web1"}}},
        {{"server", "import-ssh-config"}, {{"file", null}, {"dry_run", false}, {"overwrite", false}}},
        {{"server", "group"}, {{"server_action", "group"}, {"group_action", null}}},
        {{"server", "group", "add", "g", "a", "b"}, {{"group_action", "add"}, {"group_name", "g"}, {"servers", {"a", "b"}}}},
        {{"server", "group", "remove", "g"}, {{"group_name", "g"}, {"servers", json::array()}}},
        {{"recording", "replay", "f.sshrec"},
         {{"recording_action", "replay"}, {"file", "f.sshrec"}, {"speed", 1.0}, {"text_only", false}, {"json_mode", false}}},
        {{"recording", "replay", "f", "--speed", "2", "--json", "--text-only"},
         {{"speed", 2.0}, {"json_mode", true}, {"text_only", true}}},
        {{"export-state"}, {{"output", null}}},
        {{"export", "--output", "x.zip"}, {{"output", "x.zip"}, {"include_recordings", false}, {"include_policies", true}}},
        {{"export", "--output", "x.zip", "--no-policies"}, {{"include_policies", false}}},
        {{"import-state", "s.json"},
         {{"input_file", "s.json"}, {"overwrite", false}, {"dry_run", false}, {"import_ca", false},
          {"force_while_daemon_running", false}}},
        // Security administration.
        {{"ca", "init", "--server", "web1"}, {{"ca_action", "init"}, {"deploy", false}, {"force", false}, {"server_name", "web1"}}},
        {{"ca", "sign", "--principal", "deploy"}, {{"principal", "deploy"}, {"validity", "24h"}, {"server_name", null}}},
        {{"ca", "issue-cert", "--principal", "deploy"}, {{"ttl", "1h"}, {"server_name", null}}},
        {{"ca", "deploy", "--server", "web1"}, {{"server_name", "web1"}, {"dry_run", false}}},
        {{"ca", "ephemeral"}, {{"ca_action", "ephemeral"}, {"ephemeral_action", null}}},
        {{"ca", "ephemeral", "revoke"}, {{"ephemeral_action", "revoke"}, {"cert_id", null}, {"server_name", null}}},
        {{"policy"}, {{"policy_action", null}}},
        {{"policy", "verify"}, {{"input", null}, {"pubkey", null}, {"all", false}}},
        {{"policy", "sign", "--input", "p.json", "--encrypt", "--binary"},
         {{"input", "p.json"}, {"key", null}, {"output", null}, {"encrypt", true}, {"binary", true}}},
        {{"policy", "rotate-key", "--re-encrypt"}, {{"keyring", false}, {"re_encrypt", true}}},
        {{"auth", "login"}, {{"auth_action", "login"}, {"provider", null}}},
        {{"rbac", "set-role", "alice", "admin"}, {{"rbac_action", "set-role"}, {"username", "alice"}, {"role", "admin"}}},
        {{"rbac", "user-add", "bob"}, {{"username", "bob"}, {"role", null}}},
        // Docker and systemd.
        {{"docker"}, {{"docker_action", null}}},
        {{"docker", "ps"}, {{"all", false}, {"server_name", null}, {"sudo", false}, {"client_id", ""}}},
        {{"docker", "ps", "-a"}, {{"all", true}}},
        {{"docker", "ps", "--all", "--sudo", "--client-id", "me", "--server", "w"},
         {{"all", true}, {"sudo", true}, {"client_id", "me"}, {"server_name", "w"}}},
        {{"docker", "restart", "web"}, {{"docker_action", "restart"}, {"container", "web"}}},
        {{"docker", "compose-up"}, {{"path", ""}}},
        {{"service", "logs", "nginx"}, {{"service", "nginx"}, {"lines", 50}, {"since", ""}, {"client_id", ""}}},
        {{"service", "logs", "nginx", "--lines", "-5"}, {{"lines", -5}}},
        {{"service", "list", "--sudo"}, {{"service_action", "list"}, {"sudo", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json(c.args).dump());
        Outcome o = parse(c.args);
        ASSERT_FALSE(o.exit_status) << o.err;
        for (const auto& [field, value] : c.expected.items()) {
            ASSERT_TRUE(o.values.contains(field)) << field;
            EXPECT_EQ(o.values[field], value) << field;
            // 2 and 2.0 compare equal in JSON; the kind matters to handlers.
            EXPECT_EQ(o.values[field].type(), value.type()) << field;
        }
    }
}

TEST(FrameTree, FieldsOfOtherCommandsDoNotExist) {
    Outcome o = parse({"ping"});
    ASSERT_FALSE(o.exit_status);
    for (const char* field : {"server_action", "client_id", "port", "docker_action", "group_action"})
        EXPECT_FALSE(o.values.contains(field)) << field;
    o = parse({"server", "list"});
    ASSERT_FALSE(o.exit_status);
    EXPECT_FALSE(o.values.contains("group_action"));
}

// ------------------------------------------------------------ usage errors

struct ErrorCase {
    std::vector<std::string> args;
    std::string error_line;  // the last line on standard error
};

TEST(FrameTree, UsageErrorsEndWithStatusTwo) {
    const std::string host254(254, 'a');
    const std::string name65(65, 'n');
    const std::vector<ErrorCase> cases = {
        // Validators of the global options.
        {{"--daemon-port", "0"}, "fleetdeck: error: argument --daemon-port: must be 1..65535 (got: 0)"},
        {{"--daemon-port", "65536"}, "fleetdeck: error: argument --daemon-port: must be 1..65535 (got: 65536)"},
        {{"--daemon-port", "abc"}, "fleetdeck: error: argument --daemon-port: must be an integer 1..65535 (got 'abc')"},
        {{"--daemon-host", ""}, "fleetdeck: error: argument --daemon-host: must be a non-empty hostname"},
        {{"--daemon-host", host254},
         "fleetdeck: error: argument --daemon-host: exceeds RFC 1035 max length of 253 chars"},
        {{"--env", "=x"}, "fleetdeck: error: argument --env: KEY must be non-empty (got '=x')"},
        {{"--env", "novalue"}, "fleetdeck: error: argument --env: must be KEY=VALUE (got 'novalue')"},
        {{"--daemon", "x"}, "fleetdeck: error: ambiguous option: --daemon could match --daemon-host, --daemon-port"},
        {{"--daemon-port"}, "fleetdeck: error: argument --daemon-port: expected one argument"},
        // Global options belong before the command; one command per run.
        {{"ping", "--daemon-port", "19222"}, "fleetdeck: error: unrecognized arguments: --daemon-port 19222"},
        {{"ping", "status"}, "fleetdeck: error: unrecognized arguments: status"},
        {{"known-hosts", "x"}, "fleetdeck: error: unrecognized arguments: x"},
        // Session and daemon control.
        {{"connect", "--server", "web1"}, "fleetdeck connect: error: the following arguments are required: --client-id"},
        {{"disconnect"}, "fleetdeck disconnect: error: the following arguments are required: --client-id"},
        {{"done", "--server", "web1"}, "fleetdeck done: error: the following arguments are required: --client-id"},
        {{"connect", "--client-id", "a", "-p", "x"}, "fleetdeck connect: error: argument -p/--port: invalid int value: 'x'"},
        {{"start-daemon", "--port", "65536"},
         "fleetdeck start-daemon: error: argument --port: must be 1..65535 (got: 65536)"},
        {{"start-daemon", "--log-level", "debug"},
         "fleetdeck start-daemon: error: argument --log-level: invalid choice: 'debug' (choose from 'DEBUG', 'INFO', "
         "'WARNING', 'ERROR')"},
        {{"restart-daemon", "--force"}, "fleetdeck: error: unrecognized arguments: --force"},
        {{"save-config", "-u", "u"}, "fleetdeck save-config: error: the following arguments are required: -H/--host"},
        {{"save-config", "-H", "h"}, "fleetdeck save-config: error: the following arguments are required: -u/--user"},
        {{"set-sudo-password"}, "fleetdeck set-sudo-password: error: the following arguments are required: PASSWORD"},
        {{"set-sudo-password", "a", "b"}, "fleetdeck: error: unrecognized arguments: b"},
        {{"forget-host"}, "fleetdeck forget-host: error: the following arguments are required: HOST:PORT"},
        // Profiles and the rest.
        {{"server", "add", "--name", "bad name", "-H", "h", "-u", "u"},
         "fleetdeck server add: error: argument --name: profile name must match [A-Za-z0-9_.-]{1,64} (got 'bad name')"},
        {{"server", "add", "--name", name65, "-H", "h", "-u", "u"},
         "fleetdeck server add: error: argument --name: profile name must match [A-Za-z0-9_.-]{1,64} (got '" + name65 +
             "')"},
        {{"server", "group", "add", "g"},
         "fleetdeck server group add: error: the following arguments are required: SERVER"},
        {{"recording", "replay", "f", "--speed", "fast"},
         "fleetdeck recording replay: error: argument --speed: invalid float value: 'fast'"},
        {{"export"}, "fleetdeck export: error: the following arguments are required: --output"},
        {{"import-state"}, "fleetdeck import-state: error: the following arguments are required: FILE"},
        {{"ca", "deploy"}, "fleetdeck ca deploy: error: the following arguments are required: --server"},
        {{"policy", "export-key"}, "fleetdeck policy export-key: error: the following arguments are required: --output"},
        {{"rbac", "set-role", "alice"}, "fleetdeck rbac set-role: error: the following arguments are required: ROLE"},
        {{"docker", "inspect"}, "fleetdeck docker inspect: error: the following arguments are required: CONTAINER"},
        {{"docker", "ps", "--path", "x"}, "fleetdeck: error: unrecognized arguments: --path x"},
        {{"docker", "restart", "a", "b"}, "fleetdeck: error: unrecognized arguments: b"},
        {{"service", "status", "nginx", "--lines", "5"}, "fleetdeck: error: unrecognized arguments: --lines 5"},
        {{"service", "logs", "nginx", "--lines", "x"},
         "fleetdeck service logs: error: argument --lines: invalid int value: 'x'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json(c.args).dump());
        Outcome o = parse(c.args);
        ASSERT_TRUE(o.exit_status);
        EXPECT_EQ(*o.exit_status, 2);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err.rfind("usage: fleetdeck", 0), 0u) << o.err;
        EXPECT_EQ(last_line(o.err), c.error_line);
    }
}

TEST(FrameTree, UnknownCommandNamesTheChoices) {
    Outcome o = parse({"nosuch"});
    ASSERT_TRUE(o.exit_status);
    EXPECT_EQ(*o.exit_status, 2);
    EXPECT_EQ(last_line(o.err).rfind("fleetdeck: error: argument COMMAND: invalid choice: 'nosuch' (choose from "
                                     "'connect', 'disconnect', ",
                                     0),
              0u)
        << o.err;
}

// ------------------------------------------------------------ help and version

TEST(FrameTree, HelpAtEveryLevelListsTheLevelBelow) {
    struct HelpCase {
        std::vector<std::string> args;
        std::vector<std::string> expected;  // each must appear in the help
    };
    const std::vector<HelpCase> cases = {
        {{"--help"},
         {"usage: fleetdeck [-h]", "Manage the Brackenfold SSH daemon and connections.", "known-hosts",
          "List stored host key fingerprints.", "service           Systemd service management.",
          "--exit-codes        Print the exit-code reference and exit."}},
        {{"server", "-h"}, {"usage: fleetdeck server [-h] ACTION ...", "import-ssh-config", "Manage server groups."}},
        {{"server", "group", "--help"}, {"usage: fleetdeck server group [-h] ACTION ...", "Add servers to a group."}},
        {{"ca", "ephemeral", "-h"}, {"Show ephemeral certificate status summary."}},
        {{"start-daemon", "-h"}, {"--log-level {DEBUG,INFO,WARNING,ERROR}"}},
        {{"docker", "ps", "-h"}, {"--all, -a", "Run docker commands with sudo."}},
        {{"service", "logs", "-h"}, {"Run systemctl/journalctl with sudo.", "Show logs since TIME (e.g. '1h ago', "}},
        {{"import-state", "-h"}, {"overwrites current CA \u2014 use"}},
        // Help wins over what follows it.
        {{"connect", "-h", "--bogus"}, {"usage: fleetdeck connect [-h] --client-id NAME"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json(c.args).dump());
        Outcome o = parse(c.args);
        ASSERT_TRUE(o.exit_status);
        EXPECT_EQ(*o.exit_status, 0);
        EXPECT_EQ(o.err, "");
        for (const auto& text : c.expected) EXPECT_NE(o.out.find(text), std::string::npos) << text << "\n" << o.out;
    }
}

TEST(FrameTree, VersionPrintsToolNameAndVersion) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"--version", "ping"}}) {
        Outcome o = parse(args);
        ASSERT_TRUE(o.exit_status);
        EXPECT_EQ(*o.exit_status, 0);
        EXPECT_EQ(o.out, tool_name() + " " + version_string() + "\n");
    }
}

}  // namespace
}  // namespace bf::fleetdeck
