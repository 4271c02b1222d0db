// runbolt's own start: what it answers before anything else, usage errors,
// a missing profile or group, a refused connect, the names it shows, the
// keyring module and the TCP endpoint override, each against a stand-in
// daemon that records what reached it.
#include "docs/exit_codes_doc.hpp"
#include "runbolt/runbolt.hpp"
#include "servers/servers.hpp"
#include "stand_in_daemon.hpp"

#include <gtest/gtest.h>

using namespace bf;
using namespace bf::testing;

namespace {

// Runs the client programs against a FakeDaemon and checks their exit status, their output and
// what arrived at the daemon. A test gives the daemon a lambda that maps a request to an Answer,
// writes store files into d.dir() before the run where a profile or group matters, then starts the
// client. Afterwards connections() tells whether the client connected, and requests() what it
// asked for; the ping is not among the requests, so one connection with no requests means a run
// that stopped right after it. The expected statuses follow the stage of failure: 1 for a profile
// or group lookup, 2 for usage errors and a daemon that refuses, 3 when no acceptable daemon is
// reached.
struct EarlyCase {
    // Becomes the suffix of the test's name, so googletest needs it to be unique in the suite and
    // made of letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;
    std::string out;
};

class AnsweredBeforeAnything : public ::testing::TestWithParam<EarlyCase> {};

// Answered from the raw arguments: no parse, no secret, no connection.
TEST_P(AnsweredBeforeAnything, WithoutTouchingTheDaemon) {
    const EarlyCase& c = GetParam();
    // This daemon answers any request with success, so a client that connected by mistake could
    // still end with 0. The connection count at the end of the test is what would show it.
    FakeDaemon d([](const json&) { return Answer{{DONE0}}; });
    RunResult r = runbolt(d, c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(d.connections(), 0);
}

// No case gives a client id or a command, and two add options that are usage errors on their own,
// such as "-t 0" and "-o fancy". In the third case --exit-codes comes first and the agent help is
// still printed, so precedence does not follow the order of the arguments.
INSTANTIATE_TEST_SUITE_P(
    Runbolt, AnsweredBeforeAnything,
    ::testing::Values(EarlyCase{"agent_help_alone", {"-?"}, AI_HELP() + "\n"},
                      EarlyCase{"agent_help_long_form_among_bad_options", {"--bogus", "--help-ai", "-t", "0"},
                                AI_HELP() + "\n"},
                      EarlyCase{"agent_help_wins_over_the_reference", {"--exit-codes", "-?"}, AI_HELP() + "\n"},
                      EarlyCase{"exit_codes_without_command_or_client_id", {"--exit-codes"},
                                std::string(EXIT_CODES_DOC) + "\n"},
                      EarlyCase{"exit_codes_among_bad_options", {"-o", "fancy", "--exit-codes"},
                                std::string(EXIT_CODES_DOC) + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    std::string reason;  // the last line of standard error
};

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, EndWithTwoBeforeAnyConnection) {
    // Status 2 also stands for a daemon that refuses, so the connection count is needed to show
    // that these runs ended while the arguments were being read.
    const UsageCase& c = GetParam();
    FakeDaemon d([](const json&) { return Answer{{DONE0}}; });
    RunResult r = runbolt(d, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // A prefix test: rfind with position 0 can only match at index 0, and gives npos otherwise.
    // The text between the usage line and the last line is left open.
    EXPECT_EQ(r.err.rfind("usage: runbolt ", 0), 0u) << r.err;
    const std::string last = "runbolt: error: " + c.reason + "\n";
    // Has to be an ASSERT: with a shorter output the subtraction below would wrap around and
    // substr would throw instead of reporting a failed check.
    ASSERT_GE(r.err.size(), last.size());
    EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last);
    EXPECT_EQ(d.connections(), 0);
}

// Each command line has a single fault, so the reason cannot come from another check. The numbers
// sit just outside their ranges: 0 where the timeout must be above 0, and 65536 where 65535 is the
// last port. In "=x" nothing stands before the equals sign, which makes the key empty.
INSTANTIATE_TEST_SUITE_P(
    Runbolt, UsageErrors,
    ::testing::Values(
        UsageCase{"missing_client_id", {"cmd"}, "the following arguments are required: --client-id"},
        UsageCase{"missing_command", {"--client-id", "x"}, "the following arguments are required: COMMAND"},
        UsageCase{"zero_timeout", {"-t", "0", "--client-id", "x", "cmd"},
                  "argument -t/--timeout: must be > 0 (got: 0)"},
        UsageCase{"output_mode_outside_the_choices", {"-o", "fancy", "--client-id", "x", "cmd"},
                  "argument -o/--output: invalid choice: 'fancy' (choose from 'realtime', 'aggregated')"},
        UsageCase{"daemon_port_out_of_range", {"--daemon-port", "65536", "--client-id", "x", "cmd"},
                  "argument --daemon-port: must be 1..65535 (got: 65536)"},
        UsageCase{"env_without_key", {"--env", "=x", "--client-id", "x", "cmd"},
                  "argument --env: KEY must be non-empty (got '=x')"},
        UsageCase{"undeclared_option", {"--bogus", "--client-id", "x", "cmd"}, "unrecognized arguments: --bogus"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunboltStart, MissingProfileEndsWithOneAfterThePing) {
    FakeDaemon d([](const json&) { return Answer{{DONE0}}; });
    // No store is written into the daemon's folder, so "ghost" has nothing to match. The lookup
    // failure is reported with status 1, not the 2 of a refusal by the daemon.
    RunResult r = runbolt(d, {"--server", "ghost", "--client-id", "x", "cmd"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Server profile 'ghost' not found.\n");
    EXPECT_EQ(d.connections(), 1);      // connected and pinged
    EXPECT_TRUE(d.requests().empty());  // nothing else
}

// A store that cannot give the profile is told in the connect step, after
// the pong, with the store's own reason; nothing is sent after the ping.
TEST(RunboltStart, AnUnreadableProfileStoreEndsWithOneAfterThePing) {
    struct Case {
        const char* what;
        std::string store;
        // Only the start of the expected message; what follows it is not pinned down.
        std::string err;
    } cases[] = {
        {"a record with an invalid port", R"({"web": {"name": "web", "host": "h", "port": "x", "username": "u"}})",
         "Error: Server profile 'web' has an invalid port"},
        {"not valid UTF-8", "{\"web\": {\"name\": \"w\xff\"}}", "Error: Profile store "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new daemon, and with it a new folder, for each case, so that the connection count
        // starts from zero and the store of the previous case is gone.
        FakeDaemon d([](const json&) { return Answer{{DONE0}}; });
        // Written as raw text because the point is a file the store cannot read: a port that is a
        // string in one case, and in the other the byte 0xff, which never occurs in UTF-8.
        write_all(d.dir() / "servers.json", c.store);
        RunResult r = runbolt(d, {"--server", "web", "--client-id", "x", "cmd"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_EQ(d.connections(), 1);
        EXPECT_TRUE(d.requests().empty());
    }
}

TEST(RunboltStart, RefusedConnectEndsWithTwoAndRunsNothing) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // What the daemon gives back to the connect request. The second case has an empty reply
        // list and the flag set, which the client reports as no response.
        Answer connect_answer;
        std::string err;
    } cases[] = {
        {"named profile, error reply",
         {"--server", "web", "--client-id", "x", "cmd"},
         {{json{{"type", "error"}, {"code", "CONN_FAILED"}, {"message", "Authentication failed"}}}},
         "Error: Authentication failed\n"},
        {"saved settings, no reply", {"--connect", "--client-id", "x", "cmd"}, {{}, true},
         "Error: No response from daemon after connect request.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Requests other than connect would succeed, so a client that went on after the refusal
        // would leave a second entry in requests(). Capturing by reference works because d is
        // destroyed at the end of each pass, before c moves on.
        FakeDaemon d([&](const json& req) { return req["type"] == "connect" ? c.connect_answer : Answer{{DONE0}}; });
        // Points this test process's own store functions at the daemon's folder, so it must come
        // before add_server: the profile then lands where the client will look for it.
        set_config_dir_for_tests(d.dir());
        add_server({.name = "web", .host = "web.example", .username = "u"});
        RunResult r = runbolt(d, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        auto reqs = d.requests();
        // An ASSERT, because the next line reads the first element.
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0]["type"], "connect");
    }
}

// A daemon reached only over TCP: the override is announced and used.
TEST(RunboltStart, TcpEndpointOverrideEndToEnd) {
    FakeDaemon d(
        [](const json&) {
            return Answer{{json{{"type", "output"}, {"data", "over tcp\n"}, {"stream", "stdout"}}, DONE0}};
        },
        FakeDaemon::Listen::Tcp);
    // Needed for the client to accept the endpoint at all: a TCP listener that does not pass as
    // the folder's daemon is turned away with status 3, as the next test shows.
    d.act_as_folder_daemon();
    const std::string port = std::to_string(d.tcp_port());
    struct Case {
        const char* what;
        std::vector<std::string> options;
    } cases[] = {{"port alone", {"--daemon-port", port}},
                 {"host and port", {"--daemon-host", "127.0.0.1", "--daemon-port", port}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--client-id", "x", "cmd"});
        RunResult r = runbolt(d, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "over tcp\n");
        // Both cases expect the same line, which shows that a port given alone goes to 127.0.0.1.
        EXPECT_EQ(r.err, "Connecting to daemon at 127.0.0.1:" + port + "\n");
    }
    // The daemon is shared by both cases, so its record holds one request from each.
    EXPECT_EQ(d.requests().size(), 2u);
    // Without the override the client looks for the Unix socket, which
    // this daemon does not have.
    RunResult r = runbolt(d, {"--client-id", "x", "cmd"});
    EXPECT_EQ(r.status, 3);
    // Still 2: the failed run left nothing at the TCP daemon, so there was no silent fall back to
    // it.
    EXPECT_EQ(d.requests().size(), 2u);
}

// A listener of this same user that is not the folder's daemon gets
// nothing: no secret, no password, not even a ping.
TEST(RunboltStart, ATcpListenerThatIsNotTheFoldersDaemonGetsNothing) {
    const struct {
        const char* what;
        // Whether the listener plays the folder's daemon. If false, act_as_folder_daemon is not
        // called and the client finds the lock free.
        bool locked;
        pid_t pid_file;  // 0: the listener's own
        const char* why;
    } cases[] = {
        {"no daemon holds the lock", false, 0, "no daemon holds this configuration folder's lock"},
        {"the PID file names another process", true, 1, "the PID file does not name process"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDaemon d([](const json&) { return Answer{{DONE0}}; }, FakeDaemon::Listen::Tcp);
        // With pid_file 1 the lock is held but the PID file names process 1, which is not the
        // listener. This separates the check of the PID file from that of the lock.
        if (c.locked) d.act_as_folder_daemon(c.pid_file);
        // A password is given on the command line so that there is something to hold back if the
        // client spoke before checking its peer.
        RunResult r = runbolt(d, {"--daemon-port", std::to_string(d.tcp_port()), "--client-id", "x", "--sudo-password",
                                  "pw-never-sent", "cmd"});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("is not this configuration folder's daemon (" + std::string(c.why)), std::string::npos)
            << r.err;
        // Counts messages and not connections, since the client has to connect before it can
        // examine who is listening. Zero covers the ping too.
        EXPECT_EQ(d.messages(), 0);
    }
    // The listening socket held by another process than the lock's holder:
    // a daemon of this folder, with an impostor on another port.
    FakeDaemon daemon([](const json&) { return Answer{{DONE0}}; }, FakeDaemon::Listen::Tcp);
    // Here the lock and the PID file are in order, so the check that is left to fail is the one on
    // who holds the listening socket.
    daemon.act_as_folder_daemon();
    const std::string impostor_port = std::to_string(free_port());
    // The script prints "ready" only once it listens, then takes one connection and reads once. If
    // the client closes without sending, recv gives an empty result and the script prints "got:0".
    const std::string impostor =
        "import socket,sys\ns=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "s.bind(('127.0.0.1'," + impostor_port + "));s.listen(4)\nprint('ready',flush=True)\n"
        "c,_=s.accept();d=c.recv(65536);sys.stdout.write('got:'+str(len(d))+'\\n');sys.stdout.flush()\n";
    const fs::path script = daemon.home() / "impostor.py";
    write_all(script, impostor);
    const fs::path out = daemon.home() / "impostor.out";
    pid_t pid = start_process({"/usr/bin/python3", script.string()}, {}, out);
    // Without this wait the client could start before the port is open and be refused, which would
    // not exercise the check on the socket's holder.
    ASSERT_TRUE(wait_until([&] { return read_all(out).find("ready") != std::string::npos; }));
    RunResult r = runbolt(daemon, {"--daemon-port", impostor_port, "--client-id", "x", "cmd"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("the listening socket is not held by the daemon"), std::string::npos) << r.err;
    ASSERT_TRUE(wait_until([&] { return read_all(out).find("got:") != std::string::npos; }));
    // "got:0" can only mean a length of zero, because a decimal length has no leading zeros: ten
    // bytes would print "got:10".
    EXPECT_NE(read_all(out).find("got:0"), std::string::npos) << read_all(out);
    stop_process(pid);
}

TEST(RunboltRequests, StoredAndRemoteNamesReachTheTerminalEscaped) {
    const std::string name = "web\x1b]0;owned\x07";
    // The replies carry control sequences as well: ESC in the host, and in the user name the bytes
    // c2 9b, the UTF-8 form of the control character U+009B. The literal is split before "1m"
    // because the digit 1 would otherwise be read as part of the hex escape.
    FakeDaemon d([](const json& req) {
        if (req["type"] == "connect")
            return Answer{{json{{"type", "connected"}, {"host", "h\x1b[2J"}, {"port", 22}, {"username", "u\xc2\x9b" "1m"}}}};
        return Answer{{DONE0}};
    });
    // Built as JSON so that dump() escapes the control characters in the key, and the client reads
    // back exactly the bytes in name.
    json store = json::object();
    store[name] = json{{"host", "h"}, {"port", 22}, {"username", "u"}};
    write_all(d.dir() / "servers.json", store.dump());
    RunResult r = runbolt(d, {"--client-id", "me", "--server", name, "cmd"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Connected to h\\x1b[2J:22 as u\\u009b1m (server: web\\x1b]0;owned\\x07). Server key: unknown\n");
}

TEST(RunboltRequests, MissingGroupEndsWithStatusOne) {
    FakeDaemon d([](const json&) { return Answer{{DONE0}}; });
    RunResult r = runbolt(d, {"--client-id", "me", "--group", "nope", "cmd"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Server group 'nope' not found.\n");
    // The group is looked up on the client's side: no request carries its name to the daemon.
    EXPECT_TRUE(d.requests().empty());
}

// Files written by hand or by an older version may still hold names the
// stores now refuse. "" would reach the daemon's default server, " k" the
// profile "k": neither is sent, each is reported under its own name.
TEST(RunboltRequests, GroupMembersNoRequestCanCarryAreReportedNotSent) {
    FakeDaemon d([](const json&) { return Answer{{DONE0}}; });
    // A template with % in place of the name. The helper below works on a copy, so named(" k")
    // gives a record whose name is " k" and leaves the template ready for the next call.
    const std::string profile = R"({"name": "%", "host": "h", "port": 22, "username": "u"})";
    auto named = [&](const std::string& n) {
        std::string p = profile;
        return p.replace(p.find('%'), 1, n);
    };
    // A valid "k" is stored beside " k" on purpose: a client that trimmed the name would find a
    // working profile and run the command on the wrong server.
    write_all(d.dir() / "servers.json",
              "{\"\": " + named("") + ", \" k\": " + named(" k") + ", \"k\": " + named("k") + "}");
    write_all(d.dir() / "server_groups.json", R"({"g": ["", " k"]})");
    RunResult r = runbolt(d, {"--client-id", "me", "--group", "g", "cmd"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("[] Error: Server profile name '' cannot be used: an empty name stands for the default "
                         "server.\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[ k] Error: Server profile name ' k' cannot be used: clients strip white space at "
                         "either end of a name.\n"),
              std::string::npos)
        << r.err;
    // Rules out exec requests only; value() supplies "" for a request without a type, so the check
    // does not throw.
    for (const json& req : d.requests())
        EXPECT_NE(req.value("type", ""), "exec") << req.dump();
}

// runbolt and shipcrate carry this project's code linked in: the keyring
// module still has to be found (in the library directory) when a profile
// keeps its credentials there.
TEST(ClientPrograms, LoadTheKeyringModuleForAKeyringProfile) {
    // Every request gets an error, so both programs stop with status 2 once the credentials have
    // been dealt with and no real server is needed.
    FakeDaemon d([](const json&) { return Answer{{json{{"type", "error"}, {"message", "no"}}}}; });
    write_all(d.dir() / "servers.json",
              R"({"k": {"name": "k", "host": "h", "port": 22, "username": "u", "credentials_in_keyring": true}})");
    auto env = d.env();
    // Makes the glibc dynamic linker trace the files it loads on standard error, which is why the
    // module is looked for in r.err below.
    env["LD_DEBUG"] = "files";
    for (std::vector<std::string> argv : {std::vector<std::string>{program_path("runbolt"), "cmd"},
                                          std::vector<std::string>{program_path("shipcrate"), "verify", "m.json"}}) {
        // Inserted after the program's path, so the options come before the command or subcommand:
        // runbolt --client-id me --server k cmd.
        argv.insert(argv.begin() + 1, {"--client-id", "me", "--server", "k"});
        // The expected module path is worked out from the program's own: two levels up, then lib,
        // so /p/bin/runbolt gives /p/lib. The newline after the file name makes the match end
        // where the trace line ends.
        RunResult r = run_process(argv, env, std::chrono::seconds(30));
        EXPECT_EQ(r.status, 2) << argv[0] << "\n" << r.err;
        // The dynamic linker's trace: the module was found and initialised.
        EXPECT_NE(r.err.find("calling init: " + (fs::path(argv[0]).parent_path().parent_path() / "lib" /
                                                 "libcredentials_secret.so\n").string()),
                  std::string::npos)
            << argv[0];
        EXPECT_NE(r.err.find("Error: no"), std::string::npos) << r.err;
    }
}


// A ping the daemon does not answer with a pong ends the run before any
// lookup is told or any request is sent: it wins over a missing profile,
// and nothing runs.
TEST(ClientPrograms, AnUnansweredPingIsToldBeforeAnyLookupOrRequest) {
    struct Case {
        const char* what;
        std::string program;
        std::vector<std::string> args;
        // False by default, so that only the rows that need a broken store have to say so.
        bool damaged_store = false;
    } cases[] = {
        {"runbolt, missing profile", "runbolt", {"--server", "ghost", "cmd"}},
        {"runbolt, profile found", "runbolt", {"--server", "web", "cmd"}},
        {"runbolt, unreadable profile store", "runbolt", {"--server", "web", "cmd"}, true},
        {"shipcrate, missing profile", "shipcrate", {"--server", "ghost", "upload", "/etc/hostname", "/srv/f"}},
        {"shipcrate, unreadable profile store", "shipcrate", {"--server", "web", "upload", "/etc/hostname", "/srv/f"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Connect and any other request would succeed, so the ping is the one thing that can stop
        // the run in the cases with a good profile.
        FakeDaemon d([](const json& req) {
            if (req["type"] == "connect") return Answer{{json{{"type", "connected"}, {"server", req["server"]}}}};
            return Answer{{DONE0}};
        });
        // An error takes the place of the pong; the client must treat an answer of another type as
        // no answer to its ping.
        d.answer_pings_with(json{{"type", "error"}, {"code", "X"}, {"message", "no"}});
        set_config_dir_for_tests(d.dir());
        add_server({.name = "web", .host = "web.example", .username = "u"});
        // Must follow add_server, which writes the same store: the damaged text has to be what the
        // client finds.
        if (c.damaged_store)
            write_all(d.dir() / "servers.json", R"({"web": {"name": "web", "host": "h", "port": "x", "username": "u"}})");
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"--client-id", "me"});
        RunResult r = d.run(c.program, args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("Error: Daemon did not respond to ping.\n"), std::string::npos) << r.err;
        // "not found" would come from the missing profile and "Server profile" from the damaged
        // store. Either one would mean that the lookup's result was told although the ping had
        // failed.
        EXPECT_EQ(r.err.find("not found"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Server profile"), std::string::npos) << r.err;
        EXPECT_TRUE(d.requests().empty());
    }
}

}  // namespace
