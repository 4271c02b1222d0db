// The start-up of fleetdeck: agent help, exit-code reference, help without a
// command, environment injection, the daemon address handed to handlers,
// the endpoint override and dispatch.
#include "cli/argscrub.hpp"
#include "core/exit.hpp"
#include "core/protocol.hpp"
#include "docs/exit_codes_doc.hpp"
#include "fleetdeck/frame.hpp"
#include "ipc/wirecaller.hpp"
#include "servers/credentials.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>

namespace bf::fleetdeck {
namespace {

using bf::testing::ScopedConfigDir;

// Writes a file into the (possibly not yet created) configuration directory.
void put(const ScopedConfigDir& dir, const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir.dir());
    bf::testing::write_all(dir.dir() / name, text);
}


// The 23 commands of the parser, in their order.
const std::vector<std::string> ALL_COMMANDS = {
    "connect", "disconnect", "done", "status", "start-daemon", "stop-daemon", "restart-daemon", "save-config",
    "set-sudo-password", "ping", "known-hosts", "forget-host", "server", "recording", "export-state", "export",
    "import-state", "ca", "policy", "auth", "rbac", "docker", "service"};

// A minimal valid command line for each command.
std::vector<std::string> minimal_args(const std::string& command) {
    if (command == "connect" || command == "disconnect" || command == "done") return {command, "--client-id", "me"};
    if (command == "save-config") return {command, "-H", "h", "-u", "u"};
    if (command == "set-sudo-password") return {command, "pw"};
    if (command == "forget-host") return {command, "h:22"};
    if (command == "export") return {command, "--output", "x.zip"};
    if (command == "import-state") return {command, "state.json"};
    return {command};
}

struct Call {
    std::string command;
    json args;
    std::string host;
    int port = 0;
    std::optional<std::string> env_probe;  // FRAME_TEST_PROBE as the handler saw it
};

// Handlers that record what they received.
struct Recorder {
    std::vector<Call> calls;
    SubcommandMap map_for(const std::vector<std::string>& commands) {
        SubcommandMap m;
        for (const auto& name : commands)
            m[name] = [this, name](const Args& a, const std::string& host, int port) {
                const char* probe = std::getenv("FRAME_TEST_PROBE");
                calls.push_back({name, a.values(), host, port,
                                 probe ? std::optional<std::string>(probe) : std::nullopt});
            };
        return m;
    }
};

struct RunResult {
    int status = -1;
    std::string out, err;
};

// Each test gets a private configuration directory and no endpoint
// override left behind.
class FrameMain : public ::testing::Test {
protected:
    void SetUp() override { ::unsetenv("FRAME_TEST_PROBE"); }
    void TearDown() override {
        set_cli_override(std::nullopt);
        ::unsetenv("FRAME_TEST_PROBE");
    }

    RunResult run(std::vector<std::string> args, const SubcommandMap& map) {
        args.insert(args.begin(), "fleetdeck");
        std::ostringstream out, err;
        RunResult r;
        r.status = fleetdeck_main(args, out, err, map);
        r.out = out.str();
        r.err = err.str();
        return r;
    }

    std::string root_help() {
        std::ostringstream os;
        build_parser()->print_help(os);
        return os.str();
    }

    ScopedConfigDir config_;
    Recorder rec_;
};

// What the parser took as a password leaves the process's argument area,
// whatever spelling brought it there; the rest stays readable.
TEST_F(FrameMain, ParsedPasswordsLeaveTheArgumentArea) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> after;
    } cases[] = {
        {{"set-sudo-password", "--", "-pw"}, {"set-sudo-password", "--", ""}},
        {{"connect", "--client-id", "me", "-H", "h", "-Ppw3"}, {"connect", "--client-id", "me", "-H", "h", "-P"}},
        {{"save-config", "-H", "h", "-u", "u", "--pass=pw4"}, {"save-config", "-H", "h", "-u", "u", "--pass="}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        std::vector<std::string> store = c.args;
        store.insert(store.begin(), "fleetdeck");
        std::vector<char*> argv;
        for (auto& a : store) argv.push_back(a.data());
        cli::set_argument_area(static_cast<int>(argv.size()), argv.data());
        RunResult r = run(c.args, rec_.map_for(ALL_COMMANDS));
        cli::set_argument_area(0, nullptr);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> got;
        for (std::size_t i = 1; i < argv.size(); ++i) got.emplace_back(argv[i]);
        EXPECT_EQ(got, c.after);
    }
}

// ------------------------------------------------------------ answered early

TEST_F(FrameMain, AgentHelpWinsAnywhereAmongTheArguments) {
    const std::vector<std::vector<std::string>> cases = {
        {"-?"},
        {"--help-ai"},
        {"ping", "-?"},                          // not an option of ping
        {"--daemon-port", "0", "--help-ai"},     // would be a usage error
        {"--exit-codes", "-?"},
        {"connect", "--client-id", "-?"},        // as an option's value
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(json(args).dump());
        RunResult r = run(args, rec_.map_for(ALL_COMMANDS));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, AI_HELP() + "\n");
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(rec_.calls.empty());
}

TEST_F(FrameMain, OnlyExactAgentHelpArgumentsCount) {
    // "--env-file=-?" names a (missing) file: warning, then the root help.
    ::testing::internal::CaptureStderr();
    RunResult r = run({"--env-file=-?"}, rec_.map_for(ALL_COMMANDS));
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, root_help());
    EXPECT_EQ(warnings, "Warning: env file not found: -?\n");
}

TEST_F(FrameMain, ExitCodeReferenceAfterAParseAndBeforeAnythingElse) {
    RunResult r = run({"--env", "FRAME_TEST_PROBE=1", "--exit-codes", "ping"}, rec_.map_for(ALL_COMMANDS));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(EXIT_CODES_DOC) + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(rec_.calls.empty());
    EXPECT_EQ(std::getenv("FRAME_TEST_PROBE"), nullptr) << "no environment injection before the reference";

    // The parse comes first: a bad value is still a usage error.
    r = run({"--exit-codes", "--daemon-port", "0"}, rec_.map_for(ALL_COMMANDS));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
}

TEST_F(FrameMain, ExitCodeReferenceCoversEveryProgram) {
    const std::string doc = EXIT_CODES_DOC;
    for (const char* text : {"fleetdeck", "runbolt", "shipcrate"}) EXPECT_NE(doc.find(text), std::string::npos) << text;
    EXPECT_NE(doc.find("  " + std::to_string(TIMEOUT_EXIT_CODE) + "  "), std::string::npos)
        << "the time-out exit code of runbolt";
    EXPECT_NE(doc.back(), '\n') << "printing adds the line break";
}

TEST_F(FrameMain, NoCommandShowsTheHelpAfterEnvironmentInjection) {
    // A broken configuration proves that it is not read on this path.
    put(config_, "config.json", "{broken");
    RunResult r = run({"--env", "FRAME_TEST_PROBE=injected", "--daemon-port", "4000"}, rec_.map_for(ALL_COMMANDS));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, root_help());
    EXPECT_EQ(r.err, "") << "no announcement without a command";
    const char* probe = std::getenv("FRAME_TEST_PROBE");
    ASSERT_NE(probe, nullptr);
    EXPECT_STREQ(probe, "injected");
}

// ------------------------------------------------------------ dispatch

TEST_F(FrameMain, EveryCommandReachesItsHandler) {
    for (const auto& command : ALL_COMMANDS) {
        SCOPED_TRACE(command);
        rec_.calls.clear();
        RunResult r = run(minimal_args(command), rec_.map_for(ALL_COMMANDS));
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(rec_.calls.size(), 1u);
        EXPECT_EQ(rec_.calls[0].command, command);
        EXPECT_EQ(rec_.calls[0].args["subcommand"], command);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(FrameMain, TheTableHoldsExactlyTheCommandsOfTheParser) {
    std::set<std::string> names;
    for (const auto& [name, handler] : SUBCOMMAND_MAP()) {
        names.insert(name);
        EXPECT_TRUE(static_cast<bool>(handler)) << name;
    }
    EXPECT_EQ(names, std::set<std::string>(ALL_COMMANDS.begin(), ALL_COMMANDS.end()));
    EXPECT_EQ(SUBCOMMAND_MAP().size(), 23u);
    // Each name is a command the parser takes.
    for (const auto& command : ALL_COMMANDS) {
        SCOPED_TRACE(command);
        std::ostringstream out, err;
        auto argv = minimal_args(command);
        EXPECT_EQ(build_parser()->parse_args(argv, out, err).get_str("subcommand"), command);
    }
}

TEST_F(FrameMain, CommandWithoutHandlerIsAnErrorNotASuccess) {
    // A table without the command (as for a family not in the build): the
    // command parses, then fails.
    const std::string help = root_help();
    for (const auto& command : ALL_COMMANDS) {
        SubcommandMap without = SUBCOMMAND_MAP();
        without.erase(command);
        SCOPED_TRACE(command);
        RunResult r = run(minimal_args(command), without);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: Unknown subcommand '" + command + "'.\n");
        EXPECT_EQ(r.out, help);
    }
}

TEST_F(FrameMain, HandlerEndingTheProgramDecidesTheStatus) {
    SubcommandMap map = {
        {"ping", [](const Args&, const std::string&, int) { request_exit(3); }},
        {"status", [](const Args&, const std::string&, int) { throw std::runtime_error("disk on fire"); }},
    };
    RunResult r = run({"ping"}, map);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    r = run({"status"}, map);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: disk on fire\n");
}

TEST_F(FrameMain, EnvironmentIsInjectedBeforeTheHandlerRuns) {
    put(config_, "env.json", R"({"FRAME_TEST_PROBE": "from-file"})");
    RunResult r = run({"status"}, rec_.map_for({"status"}));
    ASSERT_EQ(rec_.calls.size(), 1u);
    EXPECT_EQ(rec_.calls[0].env_probe, "from-file");
    r = run({"--env", "FRAME_TEST_PROBE=from-option", "status"}, rec_.map_for({"status"}));
    ASSERT_EQ(rec_.calls.size(), 2u);
    EXPECT_EQ(rec_.calls[1].env_probe, "from-option") << "--env wins over env.json";
}

TEST_F(FrameMain, UnreadableConfigurationEndsWithStatusOne) {
    put(config_, "config.json", "{broken");
    RunResult r = run({"status"}, rec_.map_for({"status"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(rec_.calls.empty());
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
}

// ------------------------------------------------------------ daemon address

struct AddressCase {
    std::string name;
    std::optional<std::string> config_json;  // config.json
    std::optional<std::string> port_file;    // daemon.port
    std::vector<std::string> args;           // before "status"
    std::string handler_host;
    int handler_port;
    std::string announcement;  // "" when none
};

TEST_F(FrameMain, DaemonAddressAndEndpointOverride) {
    const std::vector<AddressCase> cases = {
        {"nothing given: defaults, no override", std::nullopt, "19500", {}, "127.0.0.1", 19222, ""},
        {"configuration only: no override", R"({"daemon": {"tcp_host": "10.0.0.9", "tcp_port": 2000}})", std::nullopt,
         {}, "10.0.0.9", 2000, ""},
        {"empty configured host and port 0", R"({"daemon": {"tcp_host": "", "tcp_port": 0}})", std::nullopt, {},
         "127.0.0.1", 19222, ""},
        {"port option alone", std::nullopt, std::nullopt, {"--daemon-port", "4100"}, "127.0.0.1", 4100,
         "Connecting to daemon at 127.0.0.1:4100\n"},
        {"port option with a configured host", R"({"daemon": {"tcp_host": "10.0.0.9"}})", std::nullopt,
         {"--daemon-port", "4100"}, "10.0.0.9", 4100, "Connecting to daemon at 10.0.0.9:4100\n"},
        // The override takes a missing port from the port file; the handler
        // gets the default, which never reads that file.
        {"host option with a fallback port in the port file", std::nullopt, "19231",
         {"--daemon-host", "127.0.0.1"}, "127.0.0.1", 19222, "Connecting to daemon at 127.0.0.1:19231\n"},
        {"host option with a configured port", R"({"daemon": {"tcp_port": 2500}})", "19231",
         {"--daemon-host", "localhost"}, "localhost", 2500, "Connecting to daemon at localhost:2500\n"},
        {"both options beat the configuration", R"({"daemon": {"tcp_host": "10.0.0.9", "tcp_port": 2000}})",
         std::nullopt, {"--daemon-host", "host-b", "--daemon-port", "3000"}, "host-b", 3000,
         "Connecting to daemon at host-b:3000\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedConfigDir dir;
        if (c.config_json) put(dir, "config.json", *c.config_json);
        if (c.port_file) put(dir, "daemon.port", *c.port_file);
        set_cli_override(std::nullopt);
        rec_.calls.clear();

        std::vector<std::string> args = c.args;
        args.push_back("status");
        std::optional<Endpoint> seen;
        SubcommandMap map = {{"status", [&](const Args&, const std::string& host, int port) {
                                  rec_.calls.push_back({"status", {}, host, port, std::nullopt});
                                  seen = get_connection_target();
                              }}};
        RunResult r = run(args, map);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.announcement);
        ASSERT_EQ(rec_.calls.size(), 1u);
        EXPECT_EQ(rec_.calls[0].host, c.handler_host);
        EXPECT_EQ(rec_.calls[0].port, c.handler_port);
        ASSERT_TRUE(seen);
        if (c.announcement.empty()) {
            EXPECT_EQ(seen->mode, "uds") << "ordinary endpoint resolution";
        } else {
            // The handler's connections go where the announcement says.
            EXPECT_EQ(seen->mode, "tcp");
            EXPECT_EQ("Connecting to daemon at " + seen->host + ":" + std::to_string(seen->port) + "\n",
                      c.announcement);
        }
    }
}

// ------------------------------------------------------------ agent help

class AgentHelp : public ::testing::Test {
protected:
    void TearDown() override { set_credential_backend(nullptr); }

    std::string build_with(bool keyring) {
        backend_ = std::make_shared<InMemoryCredentialBackend>(keyring);
        set_credential_backend(backend_);
        return build_ai_help();
    }

    std::shared_ptr<InMemoryCredentialBackend> backend_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream is(text);
    for (std::string line; std::getline(is, line);) lines.push_back(line);
    return lines;
}

TEST_F(AgentHelp, KeyringLineFollowsTheCredentialStore) {
    for (bool keyring : {true, false}) {
        SCOPED_TRACE(keyring);
        const auto lines = lines_of(build_with(keyring));
        EXPECT_EQ(backend_->calls().available, 1) << "asked exactly once";
        size_t i = 0;
        while (i < lines.size() && lines[i].rfind("  Keyring available: ", 0) != 0) ++i;
        ASSERT_LT(i + 1, lines.size());
        const std::string answer = lines[i].substr(21);
        if (keyring)
            EXPECT_EQ(answer, "YES");
        else
            EXPECT_EQ(answer.rfind("NO (", 0), 0u) << answer;
        EXPECT_EQ(lines[i + 1], "");
        EXPECT_EQ(lines[i - 2], "CREDENTIAL STORAGE:");
    }
}

TEST_F(AgentHelp, BannerSectionsAndLayout) {
    const std::string text = build_with(true);
    const auto lines = lines_of(text);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "=== " + tool_name() + " fleetdeck v" + version_string() + " - AI Help ===");
    EXPECT_EQ(lines[1], "Manage the " + tool_name() + " daemon, SSH connections, and server profiles.");
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text[text.size() - 2], '\n');

    // Headings: in order, each once, each preceded by an empty line.
    const std::vector<std::string> headings = {
        "AI CLIENT CONVENTION:", "QUICK START (with server profiles):", "QUICK START (direct connection):",
        "COMMANDS:", "RECORDING MANAGEMENT:", "STATE MANAGEMENT:", "DATA PORTABILITY (#062):", "CREDENTIAL STORAGE:",
        "ENVIRONMENT INJECTION (for background workers):", "CERTIFICATE AUTH (ca subcommand):", "FILE TRANSFER:",
        "DOCKER MANAGEMENT (#016):", "SERVICE MANAGEMENT (#017 \u2014 Linux/systemd only):"};
    std::vector<std::string> found;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (!l.empty() && l[0] != ' ' && l.back() == ':') {
            found.push_back(l);
            EXPECT_EQ(lines[i - 1], "") << l;
        }
    }
    EXPECT_EQ(found, headings);

    // Every command of the parser is documented.
    for (const auto& command : ALL_COMMANDS) {
        if (command == "recording" || command == "export-state" || command == "export" || command == "import-state" ||
            command == "ca" || command == "docker" || command == "service" || command == "server")
            EXPECT_NE(text.find("\n  " + command + " "), std::string::npos) << command;
        else if (command == "policy" || command == "auth" || command == "rbac")
            continue;  // documented in their own -h screens
        else
            EXPECT_TRUE(text.find("\n  " + command + " ") != std::string::npos ||
                        text.find("\n  " + command + "\n") != std::string::npos)
                << command;
    }
    EXPECT_NE(text.find("\n    fleetdeck done\n"), std::string::npos);
    EXPECT_NE(text.find("\n    shipcrate upload  LOCAL_PATH REMOTE_PATH"), std::string::npos);
}

TEST_F(AgentHelp, PrintedTextIsBuiltOncePerProcess) {
    EXPECT_EQ(&AI_HELP(), &AI_HELP());
}

}  // namespace
}  // namespace bf::fleetdeck
