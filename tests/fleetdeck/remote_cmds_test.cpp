// docker and service: against a scripted daemon (the requests they send, the
// JSON they print, their exit status), and once end to end through the real
// daemon and the test sshd.
#include "fleetdeck/cmds_test_util.hpp"
#include "fleetdeck/frame.hpp"

#include "core/fileio.hpp"
#include "ipc/wiregate.hpp"
#include "servers/servers.hpp"
#include "support/process_fixture.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

using namespace bf;
using namespace bf::testing;
using namespace bf::fleetdeck;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Goes through the command table, so the tests run the handler registered under that name; an
// unknown name throws from at().
const CommandHandler& handler(const std::string& name) { return SUBCOMMAND_MAP().at(name); }

// Builds the daemon's closing reply for a command that ran. The code is an int here, so tests that
// need an odd exit code build the reply themselves.
json result(const std::string& out, int code = 0, const std::string& err = "") {
    return {{"type", "result"}, {"stdout", out}, {"stderr", err}, {"exit_code", code}};
}

// Fixture for the tests with a scripted daemon. The commands read the secret written here and send
// it as "auth" in each request; without the file they stop with status 3 before asking anything.
class RemoteCmds : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(CONFIG_DIR());
        write_all(IPC_SECRET_FILE(), "s3cret");
    }
    // Loads the configuration before changing it, so other settings survive the save.
    void set_default_server(const std::string& name) {
        AppConfig c = load_config();
        c.default_server = name;
        save_config(c);
    }
    ScopedConfigDir cfg_;
};

// Arguments for a docker command as the parser would leave them with no server and no sudo. Keys
// in extra are set last and win, so {"client_id", ""} replaces "agent".
json dk(const std::string& action, json extra = json::object()) {
    json a = {{"command", "docker"}, {"docker_action", action}, {"server_name", nullptr}, {"sudo", false},
              {"client_id", "agent"}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
}

// The same for service commands, with the action under "service_action".
json svc(const std::string& action, json extra = json::object()) {
    json a = {{"command", "service"}, {"service_action", action}, {"server_name", nullptr}, {"sudo", false},
              {"client_id", "agent"}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
}

// The first two cases lack both the action and the secret, yet report the action with status 1,
// which fixes the order of the checks. The other two have an action and end at the missing secret
// with status 3.
TEST_F(RemoteCmds, WithoutActionOrSecretNothingIsAsked) {
    std::filesystem::remove(IPC_SECRET_FILE());
    // A configuration that cannot be read shows it is not read either.
    write_all(CONFIG_FILE(), "{broken");
    struct Case {
        const char* cmd;
        json args;
        int status;
        std::string err;
    };
    const std::string secret_err = "Error: Cannot read IPC authentication secret from " + IPC_SECRET_FILE().string() +
                                   ". Is the daemon running?\n";
    const std::vector<Case> cases = {
        {"docker", {{"docker_action", nullptr}}, 1,
         "Error: docker subcommand required (ps, inspect, restart, stop, start, stats, compose-ps, compose-up, "
         "compose-down).\n"},
        {"service", json::object(), 1,
         "Error: service subcommand required (status, start, stop, restart, enable, disable, list, logs).\n"},
        {"docker", dk("ps"), 3, secret_err},
        {"service", svc("list"), 3, secret_err},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto r = run_cmd(handler(c.cmd), c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// No FakeDaemon is made here, so nothing listens on the socket. The secret does exist, which takes
// the command past that check and on to the connection.
TEST_F(RemoteCmds, DaemonNotReachableEndsWithStatus3AndNoJson) {
    auto o = run_cmd(handler("service"), svc("status", {{"service", "nginx"}}));
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: Cannot connect to daemon at socket " + DEFAULT_SOCKET_PATH().string() +
                         ".\nStart it first with: fleetdeck start-daemon\n");
}

TEST_F(RemoteCmds, PrintsTheResultAsAsciiJsonAndExitsByItsSuccess) {
    set_default_server("lab");
    FakeDaemon d(pong_then([](const json& req) -> std::vector<json> {
        const std::string cmd = req.value("command", "");
        if (cmd.find("docker ps") != std::string::npos)
            return {result("{\"ID\":\"1\",\"Names\":\"caf\xc3\xa9-\xf0\x9f\x90\xb3\"}\n")};
        return {json{{"type", "error"}, {"code", "SESSION_BUSY"}, {"message", "Server lab is locked by x (since: t)"}}};
    }));

    auto o = run_cmd(handler("docker"), dk("ps", {{"all", true}}));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out,
              "{\n  \"success\": true,\n  \"operation\": \"docker ps\",\n  \"server\": \"lab\",\n  \"all\": true,\n"
              "  \"count\": 1,\n  \"containers\": [\n    {\n      \"ID\": \"1\",\n"
              "      \"Names\": \"caf\\u00e9-\\ud83d\\udc33\"\n    }\n  ],\n  \"exit_code\": 0\n}\n");

    // The named server overrides the default "lab". An error reply carries no exit code, so the
    // result shows 1 and takes the reply's message as its error.
    o = run_cmd(handler("docker"), dk("restart", {{"container", "-web"}, {"server_name", "other"}, {"sudo", true}}));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out,
              "{\n  \"success\": false,\n  \"operation\": \"docker restart\",\n  \"server\": \"other\",\n"
              "  \"container\": \"-web\",\n  \"exit_code\": 1,\n  \"error\": \"Server lab is locked by x (since: t)\"\n}\n");

    auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Comparing the whole text also pins the key order, the time-out and the null sudo_password,
    // not just the command.
    EXPECT_EQ(json_wire(reqs[0]),
              R"({"type":"exec","auth":"s3cret","command":"docker ps --all --no-trunc --format '{{json .}}'",)"
              R"("client_id":"agent","server":"lab","realtime":false,"timeout":60,"sudo_password":null})");
    // The "--" keeps a container name that starts with a dash from being read as an option.
    EXPECT_EQ(reqs[1]["command"], "sudo docker restart -- -web");
    EXPECT_EQ(reqs[1]["server"], "other");
}

// Each row pairs arguments with the exact command and server that must arrive. No default server
// is set, so a null or empty name is sent as "". Empty options count as not given: an empty path
// adds no cd, an empty since adds no --since, and 0 lines falls back to 50. Values with spaces
// arrive quoted as one shell word.
TEST_F(RemoteCmds, OptionsReachTheCommandLines) {
    FakeDaemon d(pong_then([](const json&) -> std::vector<json> { return {result("")}; }));
    struct Case {
        const char* cmd;
        json args;
        std::string command;  // sent to the daemon
        std::string server;
    };
    const std::vector<Case> cases = {
        {"docker", dk("ps"), "docker ps --no-trunc --format '{{json .}}'", ""},
        {"docker", dk("compose-up", {{"path", ""}, {"server_name", ""}}), "docker compose up -d", ""},
        {"docker", dk("compose-down", {{"path", "/srv/my app"}}), "cd -- '/srv/my app' && docker compose down", ""},
        {"docker", dk("stats"), "docker stats --no-stream --no-trunc --format '{{json .}}'", ""},
        {"service", svc("restart", {{"service", "nginx"}, {"server_name", "web"}}),
         "systemctl restart --no-pager -- nginx", "web"},
        {"service", svc("enable", {{"service", "a b"}, {"sudo", true}}), "sudo systemctl enable --no-pager -- 'a b'",
         ""},
        {"service", svc("logs", {{"service", "nginx"}}), "journalctl --no-pager --unit=nginx --lines=50", ""},
        {"service", svc("logs", {{"service", "nginx"}, {"lines", 0}, {"since", ""}}),
         "journalctl --no-pager --unit=nginx --lines=50", ""},
        {"service", svc("logs", {{"service", "nginx"}, {"lines", 200}, {"since", "1h ago"}}),
         "journalctl --no-pager --unit=nginx --lines=200 '--since=1h ago'", ""},
        {"service", svc("list"), "systemctl list-units --type=service --all --no-pager --no-legend --plain", ""},
    };
    // The daemon's request log grows across the cases. Requiring exactly one new entry makes sure
    // that back() belongs to this case and not to an earlier one.
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto o = run_cmd(handler(c.cmd), c.args);
        EXPECT_EQ(o.err, "");
        auto reqs = d.requests();
        ASSERT_EQ(reqs.size(), seen + 1);
        EXPECT_EQ(reqs.back()["command"], c.command);
        EXPECT_EQ(reqs.back()["server"], c.server);
        seen = reqs.size();
    }
    // A negative line count is the manager's to refuse: nothing is sent.
    auto o = run_cmd(handler("service"), svc("logs", {{"service", "nginx"}, {"lines", -3}}));
    // Unlike 0, which means the default, -3 is refused. The refusal is still printed as a JSON
    // result on stdout, and the request count stays where the loop left it.
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.out, HasSubstr("\"error\": \"The number of lines must be at least 1.\""));
    EXPECT_EQ(d.requests().size(), seen);
}

TEST_F(RemoteCmds, ABrokenDaemonConnectionIsAnErrorNotASuccess) {
    // An empty list of replies makes the daemon hang up without a result. Since the connection had
    // been made, this ends with status 1 and JSON, not with the status 3 of an unreachable daemon.
    FakeDaemon d(pong_then([](const json&) -> std::vector<json> { return {}; }));
    auto o = run_cmd(handler("service"), svc("stop", {{"service", "nginx"}}));
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.out, HasSubstr("\"success\": false"));
    EXPECT_THAT(o.out, HasSubstr("\"error\": \"Connection to the daemon closed before the command finished.\""));
}

TEST_F(RemoteCmds, AnExitCodeThatIsNotExactlyZeroIsNeverASuccess) {
    // Each of these could pass for 0 after a careless conversion: 4294967296 is 2^32, whose low 32
    // bits are zero, 0.5 truncates to 0, and false converts to 0. The next power, 2^64, fits no
    // 64-bit integer, so it has to be parsed from text.
    struct Case {
        const char* name;
        json code;
    } cases[] = {
        {"beyond 32 bits", 4294967296LL},
        {"beyond 64 bits", json::parse("18446744073709551616")},
        {"fraction", 0.5},
        {"text", "0"},
        {"boolean", false},
    };
    for (const auto& c : cases) {
        // A new daemon for each round. Its script holds c by reference, so it must not outlive the
        // round.
        FakeDaemon d(pong_then([&](const json&) -> std::vector<json> {
            return {json{{"type", "result"}, {"stdout", "ok"}, {"stderr", ""}, {"exit_code", c.code}}};
        }));
        auto o = run_cmd(handler("service"), svc("restart", {{"service", "nginx"}}));
        EXPECT_EQ(o.status, 1) << c.name;
        EXPECT_THAT(o.out, HasSubstr("\"success\": false")) << c.name;
        // -1 takes the place of a code that cannot be used, so the printed result never shows a
        // misleading 0.
        EXPECT_THAT(o.out, HasSubstr("\"exit_code\": -1")) << c.name;
    }
}

TEST_F(RemoteCmds, OutputCutShortIsNoSuccess) {
    FakeDaemon d(pong_then([](const json&) -> std::vector<json> {
        // The warning arrives before the result, so it has to be remembered until the reply is put
        // together. Success is then false although the exit code is 0, and the process status
        // follows success, not the code.
        return {json{{"type", "warning"}, {"code", "OUTPUT_TRUNCATED"}, {"message", "Cut short."}},
                result("line 1\nline 2\n")};
    }));
    auto o = run_cmd(handler("service"), svc("logs", {{"service", "nginx"}, {"lines", 300000}}));
    EXPECT_EQ(o.status, 1) << o.err;
    json r = json::parse(o.out);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["error"], "Cut short.");
    EXPECT_EQ(r["exit_code"], 0) << "the remote command itself ended well";
    EXPECT_EQ(r["entries"], json::array({"line 1", "line 2"})) << "what did arrive is still shown";
}

// ------------------------------------------------------------ end to end

static ::testing::Environment* const sshd_env = ::testing::AddGlobalTestEnvironment(new SshdEnvironment);

// Fixture for the tests that start the real daemon program. Everything happens in a temporary home
// folder, and the tests are skipped where the daemon has not been built.
class RemoteCmdsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(program_path("daemon"))) GTEST_SKIP() << "daemon program not built";
        if (const char* h = ::getenv("HOME")) old_home_ = h;
        ::setenv("HOME", home_.path().c_str(), 1);
        // HOME is inherited by the daemon process, while this call directs the test process
        // itself; both must mean the same folder, or they would not share secret, socket and
        // server list.
        set_config_dir_for_tests(home_.path() / ".brackenfold");
    }
    void TearDown() override {
        // waitpid with WNOHANG gives 0 just while the child is still running. That is the case
        // when a failed assertion left the test before its stop command; a daemon already gone is
        // not signalled.
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
            ::kill(pid_, SIGTERM);
            wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) != 0; });
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    }
    TempDir home_;
    std::optional<std::string> old_home_;
    // Stays -1 until a daemon has been started. TearDown tests for a positive value because
    // waitpid would take -1 as any child.
    pid_t pid_ = -1;
};

// A journal longer than one reply can carry: the daemon cuts it, and the
// result says so instead of passing for the whole journal.
TEST_F(RemoteCmdsE2E, ServiceLogsCutShortByTheDaemonAreNoSuccess) {
    auto& s = sshd();
    // The server's commands find this journalctl first (the account's PATH
    // starts with the server's bin folder): 17 MB of lines, then "END".
    const std::string standin = s.dir() + "/bin/journalctl";
    // fold makes lines of 99 characters, 100 bytes with the newline. That is about 171,700 lines
    // and 17.2 million bytes, past the limit of 16 MiB (16,777,216 bytes).
    write_all(standin, "#!/bin/sh\nhead -c 17000000 /dev/zero | tr '\\0' x | fold -w 99\necho END\n");
    ::chmod(standin.c_str(), 0755);
    // Removes the script on every way out, including a failed ASSERT, which returns early. The
    // test server is shared, so a script left behind would answer later tests too.
    struct Remove {
        std::string path;
        ~Remove() { std::filesystem::remove(path); }
    } remove_standin{standin};

    auto o = run_cmd(cmd_start_daemon,
                     {{"port", free_port()}, {"log_level", "INFO"}, {"foreground", false}, {"force", false}});
    ASSERT_EQ(o.status, 0) << o.err;
    // The offset 6 is the length of "(PID: ", and stoi stops at the closing bracket. The pid is
    // stored right after the start so that TearDown can end the daemon if a later check fails.
    pid_ = std::stoi(o.out.substr(o.out.rfind("(PID: ") + 6));
    // The server is added while the daemon is already running, so the command also depends on the
    // daemon finding entries made after its start.
    add_server({.name = "lab", .host = s.host(), .port = s.port(), .username = s.user(), .password = s.password()});

    o = run_cmd(handler("service"),
                svc("logs", {{"service", "nginx"}, {"lines", 300000}, {"server_name", "lab"}}));
    EXPECT_EQ(o.status, 1) << o.err;
    json r = json::parse(o.out);
    EXPECT_EQ(r["success"], false);
    EXPECT_THAT(r["error"].get<std::string>(), StartsWith("The command's output passed 16 MiB"));
    ASSERT_TRUE(r["entries"].is_array());
    EXPECT_GT(r["entries"].size(), 0u);
    // The bound is 170,000 lines. 16 MiB holds about 167,800 lines of 100 bytes, while the whole
    // journal has about 171,700, so the bound lies between a cut reply and a full one.
    EXPECT_LT(r["entries"].size(), 17000000u / 100) << "the journal came back whole";
    EXPECT_NE(r["entries"].back(), "END");
    EXPECT_EQ(run_cmd(cmd_stop_daemon).status, 0);
}

// --sudo: sudo's prompt is answered with the sudo password the server was
// connected with; without one the result says none was there.
TEST_F(RemoteCmdsE2E, SudoIsAnsweredWithTheServersOwnSudoPassword) {
    auto& s = sshd();
    const std::string standin = s.dir() + "/bin/docker";
    // Prints one container whatever its arguments, so the outcome depends on sudo alone.
    write_all(standin, "#!/bin/sh\necho '{\"ID\":\"c1\",\"Names\":\"web\"}'\n");
    ::chmod(standin.c_str(), 0755);
    struct Remove {
        std::string path;
        ~Remove() { std::filesystem::remove(path); }
    } remove_standin{standin};

    auto o = run_cmd(cmd_start_daemon,
                     {{"port", free_port()}, {"log_level", "INFO"}, {"foreground", false}, {"force", false}});
    ASSERT_EQ(o.status, 0) << o.err;
    pid_ = std::stoi(o.out.substr(o.out.rfind("(PID: ") + 6));
    // No sudo password is set for this server, so its login password has to serve for sudo.
    add_server({.name = "lab", .host = s.host(), .port = s.port(), .username = s.user(), .password = s.password()});
    // Logs in with a key and has no password at all, which leaves nothing to answer the prompt
    // with.
    add_server({.name = "keyonly", .host = s.host(), .port = s.port(), .username = s.user(),
                .identity_file = s.dir() + "/id_plain"});

    o = run_cmd(handler("docker"), dk("ps", {{"server_name", "lab"}, {"sudo", true}}));
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    json r = json::parse(o.out);
    EXPECT_EQ(r["success"], true) << o.out;
    EXPECT_EQ(r["containers"][0]["ID"], "c1") << o.out;
    // The password must not show up in what the command prints, for instance as an echo of the
    // prompt's answer.
    EXPECT_EQ(o.out.find(s.password()), std::string::npos);

    o = run_cmd(handler("docker"), dk("ps", {{"server_name", "keyonly"}, {"sudo", true}}));
    EXPECT_EQ(o.status, 1) << o.out;
    r = json::parse(o.out);
    EXPECT_EQ(r["success"], false);
    EXPECT_THAT(r["error"].get<std::string>(), HasSubstr("sudo asked for a password, but none was given."));
    EXPECT_EQ(run_cmd(cmd_stop_daemon).status, 0);
}

// The same against the system's own sudo (a server of its own in a mount
// namespace, scripts/test-sshd.sh openssh-realsudo): the profile's password
// runs the command as root; a wrong one fails a few seconds on with sudo's
// refusal said.
TEST_F(RemoteCmdsE2E, TheSystemsOwnSudoIsAnsweredWithTheServersOwnSudoPassword) {
    // Static, so the server is constructed when this test first runs and is kept until the program
    // ends.
    static TestSshd real("openssh-realsudo");
    real.start();
    const std::string standin = real.dir() + "/bin/docker";
    // The container ID is the name of the user running the script, so "root" in the result proves
    // that sudo really switched users. Its folder comes first in the secure_path set below, ahead
    // of any installed docker.
    write_all(standin, "#!/bin/sh\necho \"{\\\"ID\\\":\\\"$(id -un)\\\",\\\"Names\\\":\\\"web\\\"}\"\n");
    ::chmod(standin.c_str(), 0755);
    // sudo looks for the command on a path of its own.
    SudoersOptions path(real, "Defaults secure_path=\"" + real.dir() + "/bin:/usr/sbin:/usr/bin:/sbin:/bin\"");

    auto o = run_cmd(cmd_start_daemon,
                     {{"port", free_port()}, {"log_level", "INFO"}, {"foreground", false}, {"force", false}});
    ASSERT_EQ(o.status, 0) << o.err;
    pid_ = std::stoi(o.out.substr(o.out.rfind("(PID: ") + 6));
    add_server({.name = "reallab", .host = real.host(), .port = real.port(), .username = real.user(),
                .password = real.password()});
    // The login password is right and just the sudo password is wrong, so the connection succeeds
    // and the failure can come from sudo alone.
    add_server({.name = "wronglab", .host = real.host(), .port = real.port(), .username = real.user(),
                .password = real.password(), .sudo_password = "not-the-password"});

    o = run_cmd(handler("docker"), dk("ps", {{"server_name", "reallab"}, {"sudo", true}}));
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    json r = json::parse(o.out);
    EXPECT_EQ(r["success"], true) << o.out;
    EXPECT_EQ(r["containers"][0]["ID"], "root") << o.out;
    EXPECT_EQ(o.out.find(real.password()), std::string::npos);

    const auto t0 = std::chrono::steady_clock::now();
    o = run_cmd(handler("docker"), dk("ps", {{"server_name", "wronglab"}, {"sudo", true}}));
    // The listing is sent with a time-out of 60 seconds, so ending within 45 shows that the
    // refusal was recognised and not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(45)) << "not the time-out";
    EXPECT_EQ(o.status, 1) << o.out;
    r = json::parse(o.out);
    EXPECT_EQ(r["success"], false);
    EXPECT_THAT(r["error"].get<std::string>(), HasSubstr("The sudo password was not accepted.")) << o.out;
    EXPECT_EQ(run_cmd(cmd_stop_daemon).status, 0);
}

// The service name starts with a dash and holds a semicolon, so it would be an option to systemctl
// and a second command to the shell. It has to arrive as one quoted word after "--".
TEST_F(RemoteCmdsE2E, ServiceCommandReachesTheServerAndItsResultComesBack) {
    auto& s = sshd();
    auto o = run_cmd(cmd_start_daemon,
                     {{"port", free_port()}, {"log_level", "INFO"}, {"foreground", false}, {"force", false}});
    ASSERT_EQ(o.status, 0) << o.err;
    pid_ = std::stoi(o.out.substr(o.out.rfind("(PID: ") + 6));
    add_server({.name = "lab", .host = s.host(), .port = s.port(), .username = s.user(), .password = s.password()});

    // The test server runs no systemd: the failure comes back as the result.
    o = run_cmd(handler("service"), svc("status", {{"service", "-x; touch pwned"}, {"server_name", "lab"}}));
    EXPECT_EQ(o.status, 1) << o.err;
    json r = json::parse(o.out);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["operation"], "service status");
    EXPECT_EQ(r["server"], "lab");
    // Just non-zero is required, since the code differs between a missing systemctl and one that
    // finds no systemd.
    EXPECT_NE(r["exit_code"], 0);
    // systemctl's own complaint (no systemd running, or no systemctl at all).
    EXPECT_THAT(r["error"].get<std::string>(), HasSubstr("system"));
    // The daemon's own log shows the command line as it reached the daemon, which the printed
    // result does not contain.
    std::string log = read_all(home_.path() / ".brackenfold" / "daemon.log");
    EXPECT_THAT(log, HasSubstr("systemctl show --no-pager --property="));
    EXPECT_THAT(log, HasSubstr("-- '-x; touch pwned'"));

    // A daemon refusal reaches the manager as the failed command's text.
    o = run_cmd(handler("docker"), dk("ps", {{"server_name", "lab"}, {"client_id", ""}}));
    // The empty client_id replaces the helper's "agent". The daemon turns the request down, and
    // its message comes back unchanged in the "error" field with status 1, as for a command that
    // failed.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(json::parse(o.out)["error"],
              "Missing required field 'client_id'. Identify yourself with your Agent ID or username (e.g. "
              "'my-deploy-agent' or 'pim').");
    EXPECT_EQ(run_cmd(cmd_stop_daemon).status, 0);
}

}  // namespace
