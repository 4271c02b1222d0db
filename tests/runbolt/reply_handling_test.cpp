// How runbolt turns the daemon's replies into output and exit status,
// against a stand-in daemon that sends exactly the replies of each case.
#include "core/config.hpp"
#include "groups/server_groups.hpp"
#include "support/fake_daemon.hpp"
#include "servers/servers.hpp"
#include "support/process_fixture.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <sys/stat.h>

using namespace bf;
using namespace bf::testing;

namespace {

using Answer = FakeDaemon::Answer;

// Without a stream the member is left out altogether, not sent as null, so that cases can cover a
// chunk that names no stream.
json out(const std::string& data, const char* stream = nullptr) {
    json m{{"type", "output"}, {"data", data}};
    if (stream) m["stream"] = stream;
    return m;
}

// Runs the client against d, so the tests pass only the arguments that follow the program name.
RunResult runbolt(FakeDaemon& d, std::vector<std::string> args) { return d.run("runbolt", std::move(args)); }

// Holds both sides of a case: the options and replies that go in, and the exact status and texts
// that must come out.
struct ReplyCase {
    const char* name;
    std::vector<std::string> options;
    // Sent in full for every request the run makes. A true second member is used where the
    // connection must break off after the replies.
    Answer answer;
    int status;
    std::string out;
    std::string err;
};

// Empty on purpose: the type only ties the parameterised test to its list of cases.
class ReplyCases : public ::testing::TestWithParam<ReplyCase> {};

// The handler holds a reference to the case. That is sound because the parameter outlives the
// daemon, which is local to the test body.
TEST_P(ReplyCases, OutputAndStatus) {
    const ReplyCase& c = GetParam();
    FakeDaemon d([&](const json&) { return c.answer; });
    std::vector<std::string> args = c.options;
    // The command goes last, after the options of the case and a fixed client id.
    args.insert(args.end(), {"--client-id", "me", "cmd"});
    RunResult r = runbolt(d, args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

// The plain successful ending. It has to be declared ahead of the instantiation below, which uses
// it.
const json DONE0{{"type", "done"}, {"exit_code", 0}};

// Three kinds of ending are told apart. An error reply gives 2, or 124 if either its code or its
// reason says timeout. A code outside 0 to 255 gives 255 with a warning, and -1 has a wording of
// its own. A lost connection gives 2 after the chunks already printed. With -o aggregated the
// chunks wait for the done reply, so an error drops them: "A" followed by "boom" leaves standard
// output empty.
INSTANTIATE_TEST_SUITE_P(
    Runbolt, ReplyCases,
    ::testing::Values(
        ReplyCase{"chunks_go_to_their_streams_unchanged",
                  {},
                  {{out("a", "stdout"), out("b\n", "stderr"), out("c"), out("d", "other"),
                    json{{"type", "done"}, {"exit_code", 127}}}},
                  127, "acd", "b\n"},
        ReplyCase{"done_without_code_is_success", {}, {{out("x"), json{{"type", "done"}}}}, 0, "x", ""},
        ReplyCase{"done_with_null_code_is_success", {}, {{json{{"type", "done"}, {"exit_code", nullptr}}}}, 0, "", ""},
        ReplyCase{"code_256_never_reads_as_success",
                  {},
                  {{json{{"type", "done"}, {"exit_code", 256}}}},
                  255, "", "Warning: remote exit code 256 is not a valid exit status; exiting with 255.\n"},
        ReplyCase{"no_exit_status_never_reads_as_success",
                  {},
                  {{json{{"type", "done"}, {"exit_code", -1}}}},
                  255, "", "Warning: the server sent no exit status; exiting with 255.\n"},
        ReplyCase{"negative_code_never_reads_as_success",
                  {},
                  {{json{{"type", "done"}, {"exit_code", -7}}}},
                  255, "", "Warning: remote exit code -7 is not a valid exit status; exiting with 255.\n"},
        ReplyCase{"result_writes_only_nonempty_texts",
                  {"-o", "aggregated"},
                  {{json{{"type", "result"}, {"stdout", ""}, {"stderr", "E"}, {"exit_code", 3}}}},
                  3, "", "E"},
        ReplyCase{"aggregated_holds_chunks_until_done",
                  {"-o", "aggregated"},
                  {{out("A"), out("E", "stderr"), out("B"), json{{"type", "done"}, {"exit_code", 3}}}},
                  3, "AB", "E"},
        ReplyCase{"aggregated_drops_chunks_on_error",
                  {"-o", "aggregated"},
                  {{out("A"), json{{"type", "error"}, {"code", "EXEC_FAILED"}, {"message", "boom"}}}},
                  2, "", "Error: boom\n"},
        ReplyCase{"timeout_code_alone", {}, {{json{{"type", "error"}, {"code", "TIMEOUT"}, {"message", "t"}}}}, 124,
                  "", "Error: t\n"},
        ReplyCase{"timeout_reason_alone",
                  {},
                  {{json{{"type", "error"}, {"code", "X"}, {"reason", "timeout"}, {"message", "t"}}}},
                  124, "", "Error: t\n"},
        ReplyCase{"busy_is_a_daemon_error",
                  {},
                  {{json{{"type", "error"}, {"code", "SESSION_BUSY"}, {"message", "Server s is locked by o"}}}},
                  2, "", "Error: Server s is locked by o\n"},
        ReplyCase{"error_without_message", {}, {{json{{"type", "error"}}}}, 2, "", "Error: Unknown error\n"},
        ReplyCase{"notices_and_unknown_replies",
                  {},
                  {{json{{"type", "warning"}}, json{{"type", "reconnected"}}, out("1"),
                    json{{"type", "transfer_progress"}}, json{{"no_type", 1}}, out("2"), DONE0}},
                  0, "12", "Warning: \nNotice: SSH connection was restored after disconnect.\n"},
        // Messages are shown with their control characters written out;
        // the command's own output passes unchanged.
        ReplyCase{"controls_in_messages_are_written_out",
                  {},
                  {{json{{"type", "warning"}, {"message", "a\x1b]0;owned\x07" "b\r"}}, out("raw\x1b[0m"),
                    json{{"type", "error"}, {"message", "bad\x1b[2Jend"}}}},
                  2, "raw\x1b[0m", "Warning: a\\x1b]0;owned\\x07b\\r\nError: bad\\x1b[2Jend\n"},
        // A warning or error from the daemon is one line, whatever it holds:
        // a signal name the server chose, a stored name, a backslash.
        ReplyCase{"forged_lines_stay_one_line",
                  {},
                  {{json{{"type", "warning"},
                         {"message", "The command was ended by signal X\n[s1] exit_code=0; exit code 255."}},
                    json{{"type", "warning"}, {"message", "lat\\xe9\tcol"}},
                    json{{"type", "error"}, {"message", "Server profile 'a\nError: forged' not found"}}}},
                  2, "",
                  "Warning: The command was ended by signal X\\n[s1] exit_code=0; exit code 255.\n"
                  "Warning: lat\\\\xe9\\tcol\n"
                  "Error: Server profile 'a\\nError: forged' not found\n"},
        ReplyCase{"connection_lost_mid_command",
                  {},
                  {{out("a"), out("b")}, true},
                  2, "ab", "\nError: Connection to daemon lost during command execution.\n"},
        ReplyCase{"connection_lost_while_streaming",
                  {"-f"},
                  {{out("a")}, true},
                  2, "a", "\nError: Connection to daemon lost during streaming.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks every part of the connect line that others can choose. Host and user come from the
// daemon's reply, not from the stored "h" and "u", and the profile name comes from the command
// line. Each could otherwise carry a control sequence to the terminal. The reply has no host key,
// which is shown as "unknown".
TEST(RunboltRequests, StoredAndRemoteNamesReachTheTerminalEscaped) {
    // An escape sequence that sets the window title on common terminals, ended by the bell
    // character.
    const std::string name = "web\x1b]0;owned\x07";
    FakeDaemon d([](const json& req) {
        if (req["type"] == "connect")
            return Answer{{json{{"type", "connected"}, {"host", "h\x1b[2J"}, {"port", 22}, {"username", "u\xc2\x9b" "1m"}}}};
        return Answer{{DONE0}};
    });
    // The profile is written straight into the file, with the name present only as its key.
    json store = json::object();
    store[name] = json{{"host", "h"}, {"port", 22}, {"username", "u"}};
    write_all(d.dir() / "servers.json", store.dump());
    RunResult r = runbolt(d, {"--client-id", "me", "--server", name, "cmd"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Connected to h\\x1b[2J:22 as u\\u009b1m (server: web\\x1b]0;owned\\x07). Server key: unknown\n");
}

// Pins the exec request down to the order of its members, since the comparison is made on the
// serialised text.
TEST(RunboltRequests, ExecRequestCarriesTheResolvedValues) {
    FakeDaemon d([](const json&) { return Answer{{DONE0}}; });
    struct Case {
        std::vector<std::string> options;
        json expected;
    };
    // The three cases cover defaults, streaming and aggregated output. A timeout is a number or
    // null: -t 5 gives 5, while --no-timeout cancels the -t 30 beside it. For the sudo password
    // null means not given, and "" is a value that was given.
    const std::vector<Case> cases = {
        {{},
         json{{"type", "exec"}, {"auth", FAKE_SECRET}, {"command", "cmd"}, {"client_id", "me"}, {"server", ""},
              {"realtime", true}, {"timeout", nullptr}, {"sudo_password", nullptr}}},
        {{"-f", "-s", "-t", "5", "-P", ""},
         json{{"type", "exec"}, {"auth", FAKE_SECRET}, {"command", "cmd"}, {"client_id", "me"}, {"server", ""},
              {"realtime", true}, {"stream", true}, {"timeout", 5}, {"sudo_password", ""}}},
        {{"-o", "aggregated", "--no-timeout", "-t", "30"},
         json{{"type", "exec"}, {"auth", FAKE_SECRET}, {"command", "cmd"}, {"client_id", "me"}, {"server", ""},
              {"realtime", false}, {"timeout", nullptr}, {"sudo_password", nullptr}}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--client-id", "me", "cmd"});
        // Taken anew for each case because the daemon outlives the runs and keeps their requests.
        std::size_t before = d.requests().size();
        RunResult r = runbolt(d, args);
        ASSERT_EQ(r.status, 0) << r.err;
        auto reqs = d.requests();
        // Guards the access to the last request below: with no new request it would be a stale
        // one.
        ASSERT_EQ(reqs.size(), before + 1);
        // Same members in the same order.
        EXPECT_EQ(reqs.back().dump(), c.expected.dump());
    }
}

// The group is looked up before anything is sent. The daemon would answer with success, so status
// 1 and the empty request list show that the client stopped by itself.
TEST(RunboltRequests, MissingGroupEndsWithStatusOne) {
    FakeDaemon d([](const json&) { return Answer{{DONE0}}; });
    RunResult r = runbolt(d, {"--client-id", "me", "--group", "nope", "cmd"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Server group 'nope' not found.\n");
    EXPECT_TRUE(d.requests().empty());
}

// Files written by hand or by an older version may still hold names the
// stores now refuse. "" would reach the daemon's default server, " k" the
// profile "k": neither is sent, each is reported under its own name.
TEST(RunboltRequests, GroupMembersNoRequestCanCarryAreReportedNotSent) {
    // Answers success to everything, so a failure can come only from the client's own check of the
    // names.
    FakeDaemon d([](const json&) { return Answer{{DONE0}}; });
    // The percent sign marks the place of the name. It must stay the first one in the text,
    // because only the first is replaced.
    const std::string profile = R"({"name": "%", "host": "h", "port": 22, "username": "u"})";
    // Works on a copy of the template. replace returns a reference to the local string, but the
    // lambda's deduced return type is a plain string, so the caller gets a copy and not a dangling
    // reference.
    auto named = [&](const std::string& n) {
        std::string p = profile;
        return p.replace(p.find('%'), 1, n);
    };
    // A valid profile "k" is stored next to " k", so that a client that stripped the name would
    // find a real server and run the command there.
    write_all(d.dir() / "servers.json",
              "{\"\": " + named("") + ", \" k\": " + named(" k") + ", \"k\": " + named("k") + "}");
    write_all(d.dir() / "server_groups.json", R"({"g": ["", " k"]})");
    RunResult r = runbolt(d, {"--client-id", "me", "--group", "g", "cmd"});
    EXPECT_EQ(r.status, 1) << r.err;
    // The label in brackets is the name as stored, so it is empty here and keeps its leading space
    // in the next check.
    EXPECT_NE(r.err.find("[] Error: Server profile name '' cannot be used: an empty name stands for the default "
                         "server.\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[ k] Error: Server profile name ' k' cannot be used: clients strip white space at "
                         "either end of a name.\n"),
              std::string::npos)
        << r.err;
    // Only exec requests are ruled out; other types may appear. The default "" keeps a request
    // without a type from throwing.
    for (const json& req : d.requests())
        EXPECT_NE(req.value("type", ""), "exec") << req.dump();
}

// runbolt and shipcrate carry this project's code linked in: the keyring
// module still has to be found (in the library directory) when a profile
// keeps its credentials there.
TEST(ClientPrograms, LoadTheKeyringModuleForAKeyringProfile) {
    // An error reply to every request is enough, because the profile's credentials matter here and
    // not the outcome of a command.
    FakeDaemon d([](const json&) { return Answer{{json{{"type", "error"}, {"message", "no"}}}}; });
    write_all(d.dir() / "servers.json",
              R"({"k": {"name": "k", "host": "h", "port": 22, "username": "u", "credentials_in_keyring": true}})");
    auto env = d.env();
    // Makes the glibc dynamic linker write its handling of shared objects to standard error, where
    // the check below looks for the module's initialisation.
    env["LD_DEBUG"] = "files";
    // Each argv is a copy, so the options can be inserted into it. The expected module path goes
    // two levels up from the program and into lib: a program at /x/bin/runbolt needs /x/lib.
    for (std::vector<std::string> argv : {std::vector<std::string>{program_path("runbolt"), "cmd"},
                                          std::vector<std::string>{program_path("shipcrate"), "verify", "m.json"}}) {
        // Inserted right after the program name, so that the options stand before "cmd" and before
        // the "verify" subcommand alike.
        argv.insert(argv.begin() + 1, {"--client-id", "me", "--server", "k"});
        RunResult r = run_process(argv, env, std::chrono::seconds(30));
        EXPECT_EQ(r.status, 2) << argv[0] << "\n" << r.err;
        // The dynamic linker's trace: the module was found and initialised.
        EXPECT_NE(r.err.find("calling init: " + (fs::path(argv[0]).parent_path().parent_path() / "lib" /
                                                 "libcredentials_secret.so\n").string()),
                  std::string::npos)
            << argv[0];
        // Shows that the client went on to talk to the daemon, since this text comes from the
        // daemon's reply.
        EXPECT_NE(r.err.find("Error: no"), std::string::npos) << r.err;
    }
}

// Script mode on the stand-in: what is uploaded, what is run and cleaned up.
struct ScriptRun {
    // The final reply to the upload; the handler sends a progress and a warning reply ahead of it.
    json upload_reply;
    // Answers each exec that is not the clean-up.
    Answer run_answer;
    // Answers the exec whose command starts with "rm -f ".
    Answer cleanup_answer;
};

// Each test scripts the upload, the run and the clean-up, then looks at what the daemon received.
// The daemon is kept after the client ends so that its requests and connection count can still be
// read. The handler runs on the daemon's thread, so the seen members are shared under seen_mu.
class ScriptModeFake : public ::testing::Test {
protected:
    // Runs script mode and returns the result; `seen_local` gets the local
    // copy's content and mode as the daemon found them at upload time.
    RunResult run(const ScriptRun& plan, std::vector<std::string> extra = {}) {
        // The plan is captured by value because the handler lives as long as the daemon, while the
        // caller's plan is usually a temporary. Calling run again puts a new daemon in place, so
        // requests and connections are counted for each run.
        d = std::make_unique<FakeDaemon>([this, plan](const json& req) -> Answer {
            if (req["type"] == "upload") {
                std::string path = req["local_path"];
                struct stat st {};
                // The local copy has to be examined now, while the client waits for the reply,
                // because it is gone when the client ends. If stat fails, the seen members keep
                // their former values.
                if (::stat(path.c_str(), &st) == 0) {
                    std::lock_guard<std::mutex> g(seen_mu);  // written on the daemon's thread
                    // Drops the file type and keeps the permission bits, including the set-id and
                    // sticky ones, so an unexpected special bit would show as well.
                    seen_mode = st.st_mode & 07777;
                    seen_content = read_all(path);
                }
                // The client has to read past the first two replies and act only on the last one.
                return Answer{{json{{"type", "transfer_progress"}}, json{{"type", "warning"}}, plan.upload_reply}};
            }
            std::string cmd = req["command"];
            // The run itself starts with "/bin/bash ", so the prefix is enough to tell the two
            // commands apart.
            return cmd.rfind("rm -f ", 0) == 0 ? plan.cleanup_answer : plan.run_answer;
        });
        std::vector<std::string> args = {"-s"};
        args.insert(args.end(), extra.begin(), extra.end());
        // The empty server name leads to no connect request, so the upload is the first one
        // received. The command holds a pipe, both kinds of quotes, a variable and a line break,
        // which would be damaged by any quoting or expansion on the way.
        args.insert(args.end(), {"--client-id", "me", "--server", "", "a | b; echo \"$X\" 'q'\nline2"});
        auto env = d->env();
        // Sends the local script copy to a folder of the test's own, so that an empty folder
        // afterwards proves its removal.
        env["TMPDIR"] = tmp.path().string();
        std::vector<std::string> argv = {program_path("runbolt")};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, env, std::chrono::seconds(60));
    }
    // The commands in the order received, with uploads left out.
    std::vector<std::string> execs() {
        std::vector<std::string> out;
        for (auto& r : d->requests())
            if (r["type"] == "exec") out.push_back(r["command"]);
        return out;
    }
    TempDir tmp;
    std::mutex seen_mu;
    unsigned seen_mode = 0;
    std::string seen_content;
    // Last, so that it goes first: its threads write the members above.
    std::unique_ptr<FakeDaemon> d;
};

// The flag must be present and true; FailedUploadSendsNoExecOnAnyConnection shows that a reply
// without it counts as a failure.
const json VERIFIED{{"type", "transfer_complete"}, {"verified", true}};

TEST_F(ScriptModeFake, UploadsRunsAndCleansUpOnThreeConnections) {
    // The run ends with 5 and the clean-up with 0, so the expected status tells which of the two
    // decides.
    RunResult r = run({VERIFIED, {{out("o"), json{{"type", "done"}, {"exit_code", 5}}}}, {{DONE0}}});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_EQ(r.out, "o");
    // Taken although the client has ended, because the values were written on the daemon's thread.
    std::lock_guard<std::mutex> g(seen_mu);
    EXPECT_EQ(seen_content, "#!/bin/bash\na | b; echo \"$X\" 'q'\nline2\n");
    EXPECT_EQ(seen_mode, 0600u);
    auto reqs = d->requests();
    // Upload, run and clean-up, in that order. The indexing below relies on this count.
    ASSERT_EQ(reqs.size(), 3u);
    std::string remote = reqs[0]["remote_path"];
    EXPECT_EQ(remote.rfind("/tmp/_brkfold_script", 0), 0u);
    EXPECT_EQ(remote.substr(remote.size() - 3), ".sh");
    // Asks for at least 16 characters between the fixed start and the suffix, so that scripts of
    // different runs do not share a remote file.
    EXPECT_GE(remote.size(), std::string("/tmp/_brkfold_script.sh").size() + 16);
    EXPECT_FALSE(reqs[0].contains("eol"));
    // Both commands must name exactly the path of the upload; otherwise the run would miss the
    // script or the clean-up would leave it behind.
    EXPECT_EQ(execs(), (std::vector<std::string>{"/bin/bash " + remote, "rm -f " + remote}));
    // The clean-up request of a settled run: these members, in this order;
    // it waits briefly for a server another client holds.
    EXPECT_EQ(reqs[2].dump(), (json{{"type", "exec"}, {"auth", FAKE_SECRET}, {"command", "rm -f " + remote},
                                    {"client_id", "me"}, {"server", ""}, {"realtime", false}, {"timeout", 10},
                                    {"sudo_password", nullptr}, {"wait", true}, {"wait_timeout", 10}})
                                  .dump());
    EXPECT_EQ(d->connections(), 3);
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "local script copy left behind";
}

// 141 is 128 + 13, the shell's form of a death by SIGPIPE.
TEST_F(ScriptModeFake, ARemoteStatusOf141IsASettledRun) {
    // The same status as a closed output, but the command ended by itself:
    // the clean-up is the plain one, whose wait is the bounded one of every
    // clean-up.
    RunResult r = run({VERIFIED, {{json{{"type", "done"}, {"exit_code", 141}}}}, {{DONE0}}});
    EXPECT_EQ(r.status, 141) << r.err;
    auto reqs = d->requests();
    ASSERT_EQ(reqs.size(), 3u);
    // The defaults differ from the expected values, so a missing member fails the check and does
    // not throw.
    EXPECT_EQ(reqs[2].value("wait", false), true) << reqs[2].dump();
    EXPECT_EQ(reqs[2].value("wait_timeout", 0), 10) << reqs[2].dump();
}

// The clean-up is sent after a timeout as after a normal end, and neither an error reply nor a
// lost connection during it changes the status or reaches the user.
TEST_F(ScriptModeFake, OutcomeIsTheRunsWhateverTheCleanUpSays) {
    struct Case {
        Answer run;
        Answer cleanup;
        int status;
    };
    // In each case the clean-up would suggest another result than the run: success after a timeout
    // (124), an error after 0, and a broken connection after 7.
    const std::vector<Case> cases = {
        {{{json{{"type", "error"}, {"code", "TIMEOUT"}, {"reason", "timeout"}, {"message", "t"}}}}, {{DONE0}}, 124},
        {{{json{{"type", "done"}, {"exit_code", 0}}}}, {{json{{"type", "error"}, {"message", "busy"}}}}, 0},
        {{{json{{"type", "done"}, {"exit_code", 7}}}}, {{}, true}, 7},
    };
    for (const auto& c : cases) {
        RunResult r = run({VERIFIED, c.run, c.cleanup});
        EXPECT_EQ(r.status, c.status) << r.err;
        // The run and its clean-up. The count starts afresh for each case because run replaces the
        // daemon.
        EXPECT_EQ(execs().size(), 2u);
        EXPECT_EQ(r.err.find("busy"), std::string::npos);
    }
}

// Covers a failed checksum, a reply that does not mention verification, and an error reply. All
// three end with status 2 before any command is run.
TEST_F(ScriptModeFake, FailedUploadSendsNoExecOnAnyConnection) {
    const std::vector<std::pair<json, std::string>> cases = {
        {json{{"type", "transfer_complete"}, {"verified", false}}, "Error: Script upload failed checksum verification.\n"},
        {json{{"type", "transfer_complete"}}, "Error: Script upload failed checksum verification.\n"},
        {json{{"type", "error"}, {"message", "disk full"}}, "Error uploading script: disk full\n"},
    };
    for (const auto& [reply, message] : cases) {
        SCOPED_TRACE(message);
        // The answers for the run and the clean-up are successes, so they could not be the cause
        // of status 2.
        RunResult r = run({reply, {{DONE0}}, {{DONE0}}});
        EXPECT_EQ(r.status, 2);
        // An exact match: the warning that the handler sends during the upload must not show up
        // here.
        EXPECT_EQ(r.err, message);
        EXPECT_EQ(execs(), std::vector<std::string>{});
        EXPECT_EQ(d->connections(), 1);
        EXPECT_TRUE(fs::is_empty(tmp.path()));
    }
}

// Sets up its own daemon, because run starts the client at once and leaves no moment to arrange
// the daemon's disappearance.
TEST_F(ScriptModeFake, NoRunConnectionEndsWithThreeAndNoCleanUp) {
    d = std::make_unique<FakeDaemon>([](const json& req) -> Answer {
        if (req["type"] == "upload") return Answer{{VERIFIED}};
        return Answer{{DONE0}};
    });
    // Has to come before the client starts. The first connection serves the upload, and the one
    // for the run then finds no daemon, which gives status 3.
    d->vanish_after_first_connection();
    auto env = d->env();
    env["TMPDIR"] = tmp.path().string();
    RunResult r = run_process({program_path("runbolt"), "-s", "--client-id", "me", "echo hi"}, env,
                              std::chrono::seconds(60));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("Error: "), std::string::npos);
    // Without a daemon neither the run nor the clean-up can be delivered, yet the local copy must
    // still be removed, as the next check shows.
    EXPECT_EQ(execs(), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Each server answers by its name, so one run can mix an odd code with other results. The code
// that a server sent is printed unchanged, even where the run's own status differs from it.
TEST(RunboltFleetFake, OutOfRangeCodesCountAsFailures) {
    FakeDaemon d([](const json& req) -> Answer {
        if (req["type"] == "connect")
            return {{json{{"type", "connected"}, {"server", req["server"]}, {"server_hostkey", "k"}}}};
        std::string s = req["server"];
        if (s == "neg") return {{json{{"type", "result"}, {"stdout", "x\ny"}, {"stderr", ""}, {"exit_code", -1}}}};
        if (s == "big") return {{json{{"type", "result"}, {"stdout", ""}, {"stderr", "e\r\n"}, {"exit_code", 256}}}};
        return {{json{{"type", "result"}, {"stdout", ""}, {"stderr", ""}, {"exit_code", 0}}}};
    });
    // Must come before add_server, so that the profiles land in the folder which the client
    // started by this test reads.
    set_config_dir_for_tests(d.dir());
    for (const char* n : {"neg", "big", "ok"}) {
        AddServerArgs a;
        a.name = n;
        a.host = "h";
        a.username = "u";
        add_server(a);
    }
    // -1 is the daemon's "no exit status": that server has no code to
    // compare, the others' decide; a code above 255 still counts as 255.
    for (const auto& [servers, status] :
         std::vector<std::pair<std::string, int>>{{"ok,neg", 0}, {"big,ok", 255}, {"neg,big", 255}}) {
        RunResult r = runbolt(d, {"--client-id", "me", "--servers", servers, "cmd"});
        EXPECT_EQ(r.status, status) << servers << "\n" << r.err;
    }
    RunResult r = runbolt(d, {"--client-id", "me", "--servers", "neg,big", "cmd"});
    // The text "x\ny" becomes two labelled lines, and the second gets the line break it lacked.
    // The three lines are searched as one piece, so they must follow each other directly.
    EXPECT_NE(r.out.find("[neg] x\n[neg] y\n[neg] exit_code=-1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[neg] Warning: the server sent no exit status\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[big] Warning: the server sent no exit status"), std::string::npos) << r.err;
    // The "\r\n" that ended the server's line is kept as it came.
    EXPECT_NE(r.err.find("[big] e\r\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("[big] exit_code=256\n"), std::string::npos);
    // With several servers the output is asked for as a whole and not in chunks, which lets it be
    // printed server by server.
    for (auto& req : d.requests())
        if (req["type"] == "exec") {
            EXPECT_EQ(req["realtime"], false);
            EXPECT_FALSE(req.contains("stream"));
        }
}

}  // namespace

namespace {

// Each server gets a labelled error of its own, next to an unlabelled one that names the socket.
// The last search stops before the path, which depends on the daemon's folder.
TEST(RunboltFleetFake, UnreachableDaemonCountsThree) {
    FakeDaemon d([](const json&) { return Answer{{DONE0}}; });
    d.vanish_after_first_connection();
    RunResult r = runbolt(d, {"--client-id", "me", "--servers", "a,b", "cmd"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("[a] Error: Cannot connect to daemon\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[b] Error: Cannot connect to daemon\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error: Cannot connect to daemon at socket "), std::string::npos);
}

}  // namespace
