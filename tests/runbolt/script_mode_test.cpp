// Script mode: the local copy of a script, the remote script's text and
// name, and what is uploaded, run and cleaned up through a stand-in daemon.
#include "runbolt/runbolt.hpp"
#include "stand_in_daemon.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <mutex>

using namespace bf;
using namespace bf::testing;

namespace {

// Checks how runbolt's script mode turns a command into a script, uploads it, runs it and removes
// it again. The first test calls the helper functions directly; the others start the real program
// against a FakeDaemon, mostly through ScriptModeFake::run(), whose handler answers the upload,
// the run and the clean-up from a ScriptRun plan. A run that goes well uses three connections in
// that order, and a failed upload stops after the first. TMPDIR points at a directory owned by the
// test, so finding it empty afterwards shows that the local copy was deleted.
TEST(RunboltScriptMode, LocalScriptCopyIsPrivateAndUnique) {
    TempDir tmp;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    std::string a = _write_local_script("#!/bin/bash\necho 1\n");
    std::string b = _write_local_script("x");
    ::unsetenv("TMPDIR");
    EXPECT_NE(a, b);
    for (const auto& p : {a, b}) {
        fs::path path(p);
        EXPECT_EQ(path.parent_path(), tmp.path());
        EXPECT_EQ(path.filename().string().rfind("brkfold_", 0), 0u);
        EXPECT_EQ(path.extension(), ".sh");
        EXPECT_EQ(file_mode(path), 0600u);
    }
    EXPECT_EQ(read_all(a), "#!/bin/bash\necho 1\n");
    // The text is wrapped, not quoted: a first line naming bash and a final newline are added,
    // while quotes, pipes and inner line breaks stay as they are.
    EXPECT_EQ(_script_content("a 'b' | c\nd"), "#!/bin/bash\na 'b' | c\nd\n");
    EXPECT_NE(_new_remote_script_path(), _new_remote_script_path());
}

// Script mode on the stand-in: what is uploaded, what is run and cleaned up.
struct ScriptRun {
    // Sent last in answer to the upload, after a progress message and a warning, so the client has
    // to read past those two to find the outcome.
    json upload_reply;
    Answer run_answer;
    Answer cleanup_answer;
};

// run() replaces the daemon each time, so in a test that loops, d and execs() speak of the latest
// run only. The temporary directory stays the same throughout the test.
class ScriptModeFake : public ::testing::Test {
protected:
    // Runs script mode and returns the result; `seen_local` gets the local
    // copy's content and mode as the daemon found them at upload time.
    RunResult run(const ScriptRun& plan, std::vector<std::string> extra = {}) {
        // The plan is captured by value, so the handler does not depend on the caller's temporary
        // object, which is gone once run() returns while the daemon lives on.
        d = std::make_unique<FakeDaemon>([this, plan](const json& req) -> Answer {
            if (req["type"] == "upload") {
                std::string path = req["local_path"];
                struct stat st {};
                // The copy must be examined now, while the upload is being answered, because the
                // client deletes it later. If it cannot be found, seen_mode stays 0 and the test's
                // comparison with 0600 fails.
                if (::stat(path.c_str(), &st) == 0) {
                    std::lock_guard<std::mutex> g(seen_mu);  // written on the daemon's thread
                    // Drops the file type bits: a regular file's 0100600 becomes 0600.
                    seen_mode = st.st_mode & 07777;
                    seen_content = read_all(path);
                }
                return Answer{{json{{"type", "transfer_progress"}}, json{{"type", "warning"}}, plan.upload_reply}};
            }
            std::string cmd = req["command"];
            // The clean-up is told from the run by its command alone, since both are exec
            // requests.
            return cmd.rfind("rm -f ", 0) == 0 ? plan.cleanup_answer : plan.run_answer;
        });
        std::vector<std::string> args = {"-s"};
        args.insert(args.end(), extra.begin(), extra.end());
        // Pipe, quotes, a dollar sign and a line break would each be changed by one more round of
        // shell parsing, so the uploaded content shows whether the command came through whole.
        args.insert(args.end(), {"--client-id", "me", "--server", "", "a | b; echo \"$X\" 'q'\nline2"});
        auto env = d->env();
        // Set in the child's environment only, which makes the program write its local copy into
        // tmp.
        env["TMPDIR"] = tmp.path().string();
        std::vector<std::string> argv = {program_path("runbolt")};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, env, std::chrono::seconds(60));
    }
    // The commands in the order in which they reached the daemon, with uploads left out.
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

const json VERIFIED{{"type", "transfer_complete"}, {"verified", true}};

TEST_F(ScriptModeFake, UploadsRunsAndCleansUpOnThreeConnections) {
    // The run ends with 5 and the clean-up with 0, so the status shows which of the two the
    // program passes on.
    RunResult r = run({VERIFIED, {{out("o"), json{{"type", "done"}, {"exit_code", 5}}}}, {{DONE0}}});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_EQ(r.out, "o");
    std::lock_guard<std::mutex> g(seen_mu);
    EXPECT_EQ(seen_content, "#!/bin/bash\na | b; echo \"$X\" 'q'\nline2\n");
    EXPECT_EQ(seen_mode, 0600u);
    auto reqs = d->requests();
    ASSERT_EQ(reqs.size(), 3u);
    std::string remote = reqs[0]["remote_path"];
    EXPECT_EQ(remote.rfind("/tmp/_brkfold_script", 0), 0u);
    EXPECT_EQ(remote.substr(remote.size() - 3), ".sh");
    // At least 16 characters beyond the fixed parts of the name, which leaves room for the part
    // that differs from run to run.
    EXPECT_GE(remote.size(), std::string("/tmp/_brkfold_script.sh").size() + 16);
    EXPECT_FALSE(reqs[0].contains("eol"));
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

TEST_F(ScriptModeFake, ARemoteStatusOf141IsASettledRun) {
    // The same status as a closed output, but the command ended by itself:
    // the clean-up is the plain one, whose wait is the bounded one of every
    // clean-up.
    RunResult r = run({VERIFIED, {{json{{"type", "done"}, {"exit_code", 141}}}}, {{DONE0}}});
    EXPECT_EQ(r.status, 141) << r.err;
    auto reqs = d->requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[2].value("wait", false), true) << reqs[2].dump();
    EXPECT_EQ(reqs[2].value("wait_timeout", 0), 10) << reqs[2].dump();
}

TEST_F(ScriptModeFake, OutcomeIsTheRunsWhateverTheCleanUpSays) {
    struct Case {
        Answer run;
        Answer cleanup;
        int status;
    };
    // In each row the clean-up disagrees with the run: success after a timeout, an error after 0,
    // and no reply after 7. The expected status is the run's each time, with a timeout reported as
    // 124.
    const std::vector<Case> cases = {
        {{{json{{"type", "error"}, {"code", "TIMEOUT"}, {"reason", "timeout"}, {"message", "t"}}}}, {{DONE0}}, 124},
        {{{json{{"type", "done"}, {"exit_code", 0}}}}, {{json{{"type", "error"}, {"message", "busy"}}}}, 0},
        {{{json{{"type", "done"}, {"exit_code", 7}}}}, {{}, true}, 7},
    };
    for (const auto& c : cases) {
        RunResult r = run({VERIFIED, c.run, c.cleanup});
        EXPECT_EQ(r.status, c.status) << r.err;
        // The clean-up is sent even after the timeout, so the remote script is not left behind
        // just because the run failed.
        EXPECT_EQ(execs().size(), 2u);
        EXPECT_EQ(r.err.find("busy"), std::string::npos);
    }
}

TEST_F(ScriptModeFake, FailedUploadSendsNoExecOnAnyConnection) {
    // A reply without "verified" counts the same as one where it is false: the script runs only
    // after an explicit true.
    const std::vector<std::pair<json, std::string>> cases = {
        {json{{"type", "transfer_complete"}, {"verified", false}}, "Error: Script upload failed checksum verification.\n"},
        {json{{"type", "transfer_complete"}}, "Error: Script upload failed checksum verification.\n"},
        {json{{"type", "error"}, {"message", "disk full"}}, "Error uploading script: disk full\n"},
    };
    for (const auto& [reply, message] : cases) {
        SCOPED_TRACE(message);
        // Run and clean-up are set to succeed, so only the client's own decision keeps an exec
        // from being sent.
        RunResult r = run({reply, {{DONE0}}, {{DONE0}}});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, message);
        EXPECT_EQ(execs(), std::vector<std::string>{});
        EXPECT_EQ(d->connections(), 1);
        EXPECT_TRUE(fs::is_empty(tmp.path()));
    }
}

TEST_F(ScriptModeFake, NoRunConnectionEndsWithThreeAndNoCleanUp) {
    d = std::make_unique<FakeDaemon>([](const json& req) -> Answer {
        if (req["type"] == "upload") return Answer{{VERIFIED}};
        return Answer{{DONE0}};
    });
    // The upload succeeds on the first connection and the next one fails, which puts the failure
    // between the upload and the run.
    d->vanish_after_first_connection();
    auto env = d->env();
    env["TMPDIR"] = tmp.path().string();
    RunResult r = run_process({program_path("runbolt"), "-s", "--client-id", "me", "echo hi"}, env,
                              std::chrono::seconds(60));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("Error: "), std::string::npos);
    // Neither the run nor the "rm -f" arrives, as there is no daemon left to take them; the local
    // copy is still removed.
    EXPECT_EQ(execs(), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
