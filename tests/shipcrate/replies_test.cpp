// How shipcrate turns the daemon's replies into output, files and exit
// status, against a stand-in daemon that sends exactly the replies of each
// case.
#include "core/jsonform.hpp"
#include "support/fake_daemon.hpp"
#include "support/process_fixture.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <mutex>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace bf;
using namespace bf::testing;

namespace {

using Answer = FakeDaemon::Answer;

// Runs the real program against the given fake daemon. Entries are added to the daemon's
// environment with insert, which keeps existing keys, so env can add variables but not redirect
// the client elsewhere. A run gets at most 120 seconds.
RunResult shipcrate(FakeDaemon& d, std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), program_path("shipcrate"));
    auto e = d.env();
    e.insert(env.begin(), env.end());
    return run_process(args, e, std::chrono::seconds(120));
}

// Counts the direct entries and does not descend, so a folder with a file in it counts as one. A
// missing folder throws.
std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

const std::string SUM = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The same digits as SUM in capitals. They stand for the same number, but verify compares the text
// and must report a mismatch.
const std::string UPPER_SUM = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// The sizes are doubles so that a case can write 1.5 * 1024 * 1024 directly, which is 1572864
// bytes.
json progress(double done, double total, double pct) {
    return json{{"type", "transfer_progress"}, {"bytes_transferred", done}, {"total_bytes", total}, {"percent", pct}};
}

// ---- single-file transfers (download: no local file needed) ----

struct TransferCase {
    const char* name;
    std::vector<json> replies;
    bool hang_up;
    int status;
    std::string out;
    std::string err_tail;  // what follows the announcement line
};

class TransferReplies : public ::testing::TestWithParam<TransferCase> {};

TEST_P(TransferReplies, OutputAndStatus) {
    const TransferCase& c = GetParam();
    // The script answers a request by its case alone, without looking at what was asked. What a
    // request contains is tested separately further down.
    FakeDaemon d([&](const json&) { return Answer{c.replies, c.hang_up}; });
    // The local path is given with a detour to show that the announcement prints it cleaned up:
    // /tmp/x/../f becomes /tmp/f.
    RunResult r = shipcrate(d, {"--client-id", "me", "download", "/srv/f", "/tmp/x/../f"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    // The whole of standard error is compared, so an additional line or a missing line break fails
    // as well as a wrong word.
    EXPECT_EQ(r.err, "Downloading /srv/f \u2192 /tmp/f\n" + c.err_tail);
}

const json COMPLETE{{"type", "transfer_complete"}, {"verified", true}, {"checksum", SUM},
                    {"bytes", 10 * 1024 * 1024}, {"note", "caf\u00e9"}};

// Progress is drawn over itself with a carriage return and no line break, so the next message has
// to start a new line. "reconnected" prints nothing. "verified" counts when it is 1 as well as
// true, while a missing one is a mismatch with status 1. An error reply, a lost connection and a
// size that is no number end with 2, without JSON.
INSTANTIATE_TEST_SUITE_P(
    Shipcrate, TransferReplies,
    ::testing::Values(
        TransferCase{"verified_with_progress",
                     {progress(1.5 * 1024 * 1024, 10 * 1024 * 1024, 15), json{{"type", "reconnected"}}, COMPLETE},
                     false, 0,
                     "{\"type\": \"transfer_complete\", \"verified\": true, \"checksum\": \"" + SUM +
                         "\", \"bytes\": 10485760, \"note\": \"caf\\u00e9\"}\n",
                     "\r  download: 1.5 MB / 10.0 MB  (15.0%)\n"
                     "Transfer complete: 10.0 MB, checksum verified (sha256:0123456789abcdef...)\n"},
        TransferCase{"warning_starts_a_new_line",
                     {progress(1, 2, 50), json{{"type", "warning"}}, progress(2, 2, 100),
                      json{{"type", "transfer_complete"}, {"verified", 1}, {"bytes", 2}}},
                     false, 0, "{\"type\": \"transfer_complete\", \"verified\": 1, \"bytes\": 2}\n",
                     "\r  download: 1 B / 2 B  (50.0%)\nWarning: \n\r  download: 2 B / 2 B  (100.0%)\n"
                     "Transfer complete: 2 B, checksum verified (sha256:...)\n"},
        TransferCase{"missing_verified_is_a_mismatch",
                     {json{{"type", "transfer_complete"}, {"checksum", "x"}, {"bytes", 5}}}, false, 1,
                     "{\"type\": \"transfer_complete\", \"checksum\": \"x\", \"bytes\": 5}\n",
                     "\nWARNING: Transfer complete but checksum MISMATCH! (5 B transferred)\n"},
        TransferCase{"error_without_message", {json{{"type", "error"}, {"code", "X"}}}, false, 2, "",
                     "\nError: Unknown error\n"},
        TransferCase{"error_with_message_after_progress",
                     {progress(0, 10, 0), json{{"type", "error"}, {"message", "No such file"}}}, false, 2, "",
                     "\r  download: 0 B / 10 B  (0.0%)\nError: No such file\n"},
        TransferCase{"connection_lost", {progress(5, 10, 50)}, true, 2, "",
                     "\r  download: 5 B / 10 B  (50.0%)\nError: Connection to daemon lost during transfer.\n"},
        TransferCase{"size_that_is_no_number", {progress(0, 10, 0), json{{"type", "transfer_progress"},
                                                                        {"bytes_transferred", "lots"}}},
                     false, 2, "",
                     "\r  download: 0 B / 10 B  (0.0%)Error: Unexpected reply from daemon: size is not a number: "
                     "\"lots\"\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShipcrateTransfer, DownloadRequestCarriesAbsolutePathAndOptions) {
    FakeDaemon d([](const json&) { return Answer{{COMPLETE}}; });
    // The remote path has to arrive exactly as typed, ".." and space included, because only the
    // server can resolve it. The local path is made absolute, since the daemon may run in another
    // folder.
    RunResult r = shipcrate(d, {"--client-id", "me", "--server", "", "download", "--resume", "--eol", "off",
                                "rel/../remote dir/f", "sub/./f"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), 1u);
    json want = {{"type", "download"}, {"remote_path", "rel/../remote dir/f"},
                 {"local_path", fs::current_path().string() + "/sub/f"}, {"resume", true}, {"eol", "off"},
                 {"client_id", "me"}, {"server", ""}, {"auth", FAKE_SECRET}};
    // The lines are compared as text, so the order of the members counts, not just their values.
    EXPECT_EQ(json_line(reqs[0]), json_line(want));
    EXPECT_NE(r.err.find(" [resume] [eol=off]\n"), std::string::npos) << r.err;
}

// ---- uploads: the BOM-free copy and the manifest ----

class UploadReplies : public ::testing::Test {
protected:
    // The folders are declared before file and manifest, whose initial values are built from work.
    // Members are initialised in the order of declaration, so this order must stay.
    TempDir work, tmp;
    fs::path file = work / "conf.txt";
    std::string manifest = (work / "deploy/manifest.json").string();

    // TMPDIR points the program at tmp, which holds nothing else, so a test can count what is left
    // there. Additional options go after the command's own arguments.
    RunResult upload(FakeDaemon& d, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--client-id", "me", "upload", file.string(), "/srv/conf.txt",
                                         "--manifest", manifest};
        args.insert(args.end(), extra.begin(), extra.end());
        return shipcrate(d, args, {{"TMPDIR", tmp.path().string()}});
    }
};

TEST_F(UploadReplies, BomCopyIsSentAndRemovedOnEveryEnding) {
    write_all(file, "\xEF\xBB\xBFhello\n");
    struct Case {
        const char* name;
        Answer answer;
        int status;
    };
    // The three endings are a success, an error reply and a lost connection. The success comes
    // first, so the manifest is there when the two failures run, and they must not spoil its
    // entry.
    const Case cases[] = {
        {"verified", {{json{{"type", "transfer_complete"}, {"verified", true}, {"checksum", SUM}, {"bytes", 6}}}}, 0},
        {"error", {{json{{"type", "error"}, {"message", "busy"}}}}, 2},
        {"lost", {{}, true}, 2},
    };
    for (const auto& c : cases) {
        std::mutex seen_mu;  // written on the daemon's thread
        std::string seen_copy, seen_content;
        // The handler runs while the client waits for its answer. This is the moment to read the
        // copy, as it is deleted by the time the client has ended.
        FakeDaemon d([&](const json& req) {
            std::lock_guard<std::mutex> g(seen_mu);
            seen_copy = req["local_path"].get<std::string>();
            seen_content = read_all(seen_copy);  // the daemon reads it itself
            return c.answer;
        });
        RunResult r = upload(d);
        // The strings were written on the daemon's thread, so the lock is taken again before they
        // are read here.
        std::lock_guard<std::mutex> g(seen_mu);
        EXPECT_EQ(r.status, c.status) << c.name << r.err;
        // The copy lies in a folder of its own inside tmp, which is why the parent is taken twice.
        // The program has to remove both the file and that folder for the count below to be zero.
        EXPECT_EQ(fs::path(seen_copy).parent_path().parent_path(), tmp.path()) << c.name;
        EXPECT_EQ(fs::path(seen_copy).filename().string().rfind("brkfput_nobom_", 0), 0u) << seen_copy;
        EXPECT_EQ(seen_content, "hello\n") << c.name;
        // The announcement names the user's file but gives the size of what is sent: 9 bytes less
        // the 3 of the mark are 6 B.
        EXPECT_NE(r.err.find("BOM detected and stripped from conf.txt\nUploading " + file.string() +
                             " \u2192 /srv/conf.txt (6 B)\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(entries(tmp.path()), 0u) << c.name << ": BOM-free copy left behind";
    }
    // Only the verified upload was recorded, under the user's file name.
    json m = json_parse(read_all(manifest));
    // The manifest must name the user's own file. The copy's path would be useless later, since
    // the copy is already deleted.
    EXPECT_EQ(m["files"]["/srv/conf.txt"]["local_path"], file.string());
    EXPECT_EQ(m["files"]["/srv/conf.txt"]["checksum"], SUM);
    EXPECT_EQ(m["files"]["/srv/conf.txt"]["bytes"], 6);
}

TEST_F(UploadReplies, InterruptRemovesTheCopy) {
    write_all(file, "\xEF\xBB\xBFslow\n");
    // The first flag tells the test that the request has arrived, the second holds back the
    // answer. Both are declared before the daemon and so are destroyed after it, as its handler
    // refers to them.
    std::atomic<bool> got{false}, release{false};
    FakeDaemon d([&](const json&) {
        got = true;
        wait_until([&] { return release.load(); });
        return Answer{{}, true};
    });
    // The path is looked up before the fork, so the child has little left to do before it becomes
    // the program.
    std::string bin = program_path("shipcrate");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", d.home().c_str(), 1);
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        // The child's output goes to /dev/null so that it does not mix with the test's own report.
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execl(bin.c_str(), bin.c_str(), "--client-id", "me", "upload", file.c_str(), "/srv/x", nullptr);
        ::_exit(127);
    }
    // Once the request is in, the copy must exist, because its path is part of the request. A
    // signal sent earlier might find nothing to clean up and prove nothing.
    ASSERT_TRUE(wait_until([&] { return got.load(); }));
    EXPECT_EQ(entries(tmp.path()), 1u);
    ::kill(pid, SIGINT);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // The process must have ended by its own exit: dying from the signal would have skipped the
    // removal of the copy. The status follows the shell's convention, 128 plus SIGINT's 2, so 130.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 130);
    EXPECT_EQ(entries(tmp.path()), 0u) << "BOM-free copy left behind after Ctrl-C";
    // Lets the waiting handler return, so that the daemon's thread need not sit out the full
    // waiting time.
    release = true;
}

TEST_F(UploadReplies, PlainFileAndNoStripBomSendTheUsersFile) {
    write_all(file, "\xEF\xBB\xBFkeep");
    FakeDaemon d([](const json&) {
        return Answer{{json{{"type", "transfer_complete"}, {"verified", false}, {"checksum", SUM}, {"bytes", 7}}}};
    });
    // With --no-strip-bom the request has to carry the user's own path, and the size in the
    // announcement includes the mark: 3 + 4 bytes are 7 B.
    RunResult r = upload(d, {"--no-strip-bom", "--resume", "--eol", "on"});
    // The scripted answer says "verified": false, so the run ends with 1 and no manifest is
    // written, even though the transfer itself was completed.
    EXPECT_EQ(r.status, 1) << r.err;
    auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), 1u);
    json want = {{"type", "upload"}, {"local_path", file.string()}, {"remote_path", "/srv/conf.txt"},
                 {"resume", true}, {"eol", "on"}, {"client_id", "me"}, {"server", ""}, {"auth", FAKE_SECRET}};
    EXPECT_EQ(json_line(reqs[0]), json_line(want));
    EXPECT_EQ(r.err.find("BOM detected"), std::string::npos);
    EXPECT_NE(r.err.find("(7 B) [resume] [eol=on]\n"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(manifest)) << "a mismatch is never recorded";
}

TEST_F(UploadReplies, MissingOrDirectoryLocalFileSendsNothing) {
    FakeDaemon d([](const json&) { return Answer{}; });
    // A folder is treated like a missing file. Both are found out before anything is asked of the
    // daemon, so the list of requests stays empty.
    for (const fs::path& p : {work / "nope.txt", work.path()}) {
        RunResult r = shipcrate(d, {"--client-id", "me", "upload", p.string(), "/srv/x"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: Local file not found: " + p.string() + "\n");
    }
    EXPECT_TRUE(d.requests().empty());
}

TEST_F(UploadReplies, ManifestThatCannotBeWrittenEndsWithoutJson) {
    write_all(file, "x");
    // A plain file named deploy stands where the manifest's folder belongs, so creating that
    // folder fails whatever rights the test runs with.
    write_all(work / "deploy", "a file where the directory should be");
    FakeDaemon d([](const json&) {
        return Answer{{json{{"type", "transfer_complete"}, {"verified", true}, {"checksum", SUM}, {"bytes", 1}}}};
    });
    RunResult r = upload(d);
    EXPECT_EQ(r.status, 1) << r.err;
    // The message about the transfer is already out when the recording fails, but the JSON line is
    // still missing. A script that waits for that line does not mistake the run for a complete
    // success.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Transfer complete: 1 B"), std::string::npos);
    EXPECT_EQ(r.err.find("Manifest updated"), std::string::npos);
}

TEST_F(UploadReplies, ADamagedManifestIsNeverRecordedInto) {
    write_all(file, "x");
    fs::create_directories(work / "deploy");
    // The text breaks off inside a string, as a write cut short would leave it. The old entry can
    // still be made out by a person, so overwriting the file would destroy something worth saving.
    const std::string damaged = "{\"deployed_at\": \"2024-03-05T07:08:09Z\", \"files\": {\"/srv/old\": {\"checksum\": \"";
    write_all(manifest, damaged);
    FakeDaemon d([](const json&) {
        return Answer{{json{{"type", "transfer_complete"}, {"verified", true}, {"checksum", SUM}, {"bytes", 1}}}};
    });
    RunResult r = upload(d);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Transfer complete: 1 B"), std::string::npos) << r.err;
    // The parser's own explanation follows the parenthesis and is not fixed here; the advice at
    // the end of the message is checked on its own.
    EXPECT_NE(r.err.find("Manifest " + manifest + " is not valid JSON ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; not recording into it. Repair the file or move it aside.\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Manifest updated"), std::string::npos) << r.err;
    EXPECT_EQ(read_all(manifest), damaged);
    // The count of 1 is the damaged manifest itself, so no temporary file of the attempted
    // recording is left next to it.
    EXPECT_EQ(entries(work / "deploy"), 1u) << "nothing left beside it";
}

// ---- verify ----

class VerifyReplies : public ::testing::Test {
protected:
    TempDir work;
    std::string manifest = (work / "m.json").string();
    // The path is a parameter and not simply the member manifest, so that a test can also name a
    // file that does not exist.
    RunResult verify(FakeDaemon& d, const std::string& path) {
        return shipcrate(d, {"--client-id", "me", "--server", "", "verify", path});
    }
};

TEST_F(VerifyReplies, EveryOutcomeIsClassified) {
    // There are ten entries, of which /skip has no checksum. The heading therefore speaks of 10
    // files, while the totals below speak of 9.
    write_all(work / "m.json", json_pretty(json{
                                   {"deployed_at", "2024-03-05T07:08:09Z"},
                                   {"files",
                                    {{"/pass", {{"checksum", SUM}}},
                                     {"/skip", {{"local_path", "x"}}},
                                     {"/missing", {{"checksum", SUM}}},
                                     {"/upper", {{"checksum", SUM}}},
                                     {"/busy", {{"checksum", SUM}}},
                                     {"/exit2", {{"checksum", SUM}}},
                                     {"/done0", {{"checksum", SUM}}},
                                     {"/lost", {{"checksum", SUM}}},
                                     {"/my file", {{"checksum", SUM}}},
                                     {"/caf\u00e9", {{"checksum", SUM}}}}}}));
    // The daemon recognises a command by its exact text, so the cases also fix how names are
    // quoted: plain ones stand bare, while those with a space or a non-ASCII letter stand in
    // single quotes. The "--" keeps a name from being taken for an option.
    FakeDaemon d([](const json& req) -> Answer {
        const std::string cmd = req["command"];
        auto result = [](const std::string& out, int code) {
            return json{{"type", "result"}, {"stdout", out}, {"stderr", ""}, {"exit_code", code}};
        };
        // The warning before the result must be passed over, and so must the empty line in front
        // of the digest.
        if (cmd == "sha256sum -- /pass") return {{json{{"type", "warning"}}, result("\n" + SUM + "  /pass\n", 0)}};
        // Exit code 1 without any output is taken to mean that the file does not exist. It is a
        // failure of the file, not an error of the check.
        if (cmd == "sha256sum -- /missing") return {{result("", 1)}};
        if (cmd == "sha256sum -- /upper") return {{result(UPPER_SUM + "  /upper\n", 0)}};
        if (cmd == "sha256sum -- /busy")
            return {{json{{"type", "error"}, {"code", "SESSION_BUSY"}, {"message", "Server x is locked"}}}};
        if (cmd == "sha256sum -- /exit2") return {{result("junk", 2)}};
        // A "done" reply has an exit code but no output. Code 0 alone must not count as a match,
        // so this becomes an error.
        if (cmd == "sha256sum -- /done0") return {{json{{"type", "done"}, {"exit_code", 0}}}};
        // The connection closes without an answer. No exit code was received, and the report shows
        // -1 in its place.
        if (cmd == "sha256sum -- /lost") return {{}, true};
        if (cmd == "sha256sum -- '/my file'") return {{result(SUM + "  /my file\n", 0)}};
        // The name after the digest is wrong on purpose: the digest decides, and the rest of the
        // line is not compared.
        if (cmd == "sha256sum -- '/caf\u00e9'") return {{result(SUM + "  x\n", 0)}};
        // A command with unexpected text comes back as an error that quotes it, so a change in the
        // quoting shows up readably in the comparison of standard error.
        return {{json{{"type", "error"}, {"message", "unexpected " + cmd}}}};
    });
    RunResult r = verify(d, manifest);
    EXPECT_EQ(r.status, 1);
    // The order is that of the manifest. The passes are /pass, /my file and /café, the failures
    // /missing and /upper, the errors /busy, /exit2, /done0 and /lost: 3 + 2 + 4 = 9.
    EXPECT_EQ(r.err,
              "Verifying 10 files from manifest (deployed: 2024-03-05T07:08:09Z)\n\n"
              "  PASS  /pass\n"
              "  SKIP  /skip (no checksum in manifest)\n"
              "  FAIL  /missing \u2014 file not found on VPS\n"
              "  FAIL  /upper\n        expected: 0123456789abcdef...\n        actual:   0123456789ABCDEF...\n"
              "  ERROR /busy: Server x is locked\n"
              "  ERROR /exit2 \u2014 sha256sum exit code 2\n"
              "  ERROR /done0 \u2014 could not compute the checksum: the server's answer holds no checksum\n"
              "  ERROR /lost \u2014 sha256sum exit code -1\n"
              "  PASS  /my file\n"
              "  PASS  /caf\u00e9\n"
              "\nVerification: 3/9 PASS, 2 FAIL, 4 ERROR\n");
    // The skipped entry appears on standard error but not in the JSON list. The digests are given
    // in full here, while the text for people shows 16 digits.
    EXPECT_EQ(r.out,
              "{\"type\": \"verify_result\", \"manifest\": \"" + manifest +
                  "\", \"deployed_at\": \"2024-03-05T07:08:09Z\", \"total\": 9, \"passed\": 3, \"failed\": 2, "
                  "\"errors\": 4, \"all_pass\": false, \"files\": ["
                  "{\"path\": \"/pass\", \"status\": \"PASS\"}, "
                  "{\"path\": \"/missing\", \"status\": \"FAIL\", \"reason\": \"file_not_found\"}, "
                  "{\"path\": \"/upper\", \"status\": \"FAIL\", \"reason\": \"checksum_mismatch\", "
                  "\"expected\": \"" + SUM + "\", \"actual\": \"" + UPPER_SUM + "\"}, "
                  "{\"path\": \"/busy\", \"status\": \"ERROR\", \"message\": \"Server x is locked\"}, "
                  "{\"path\": \"/exit2\", \"status\": \"ERROR\", \"exit_code\": 2}, "
                  "{\"path\": \"/done0\", \"status\": \"ERROR\", \"reason\": \"could_not_compute\", "
                  "\"message\": \"could not compute the checksum: the server's answer holds no checksum\", "
                  "\"exit_code\": 0}, "
                  "{\"path\": \"/lost\", \"status\": \"ERROR\", \"exit_code\": -1}, "
                  "{\"path\": \"/my file\", \"status\": \"PASS\"}, "
                  "{\"path\": \"/caf\\u00e9\", \"status\": \"PASS\"}]}\n");
    // One connection for the start-up, then one per checked entry.
    EXPECT_EQ(d.connections(), 1 + 9);
}

TEST_F(VerifyReplies, EscapedDigestsAndALoneDashPass) {
    // sha256sum writes "\<digest>" for a name it escapes (backslash, line
    // break); a lone "-" would be standard input, so it is asked as "./-".
    write_all(work / "m.json", json_pretty(json{{"files",
                                                 {{"-", {{"checksum", SUM}}},
                                                  {"/back\\slash", {{"checksum", SUM}}},
                                                  {"/new\nline", {{"checksum", SUM}}}}}}));
    FakeDaemon d([](const json& req) -> Answer {
        const std::string cmd = req["command"];
        auto result = [](const std::string& out) {
            return json{{"type", "result"}, {"stdout", out}, {"stderr", ""}, {"exit_code", 0}};
        };
        // The "./-" names a file in the current folder. The report below still shows the entry
        // under its own name, "-".
        if (cmd == "sha256sum -- ./-") return {{result(SUM + "  ./-\n")}};
        // In C++ source each pair of backslashes is one character. The command holds a single
        // backslash inside single quotes, and the answer begins with one that must be taken off
        // before the digests are compared.
        if (cmd == "sha256sum -- '/back\\slash'") return {{result("\\" + SUM + "  /back\\\\slash\n")}};
        // The line break goes into the command as it is, inside the quotes. In the answer it comes
        // back as the two characters \n, so the answer is still one line.
        if (cmd == "sha256sum -- '/new\nline'") return {{result("\\" + SUM + "  /new\\nline\n")}};
        return {{json{{"type", "error"}, {"message", "unexpected " + cmd}}}};
    });
    RunResult r = verify(d, manifest);
    EXPECT_EQ(r.status, 0) << r.err;
    // This manifest has no "deployed_at" at all, which is shown as "unknown". The backslash is
    // doubled in the display too, so a real backslash and a written-out line break can be told
    // apart.
    EXPECT_EQ(r.err,
              "Verifying 3 files from manifest (deployed: unknown)\n\n"
              // A line break in a name is shown written out: one entry, one line.
              "  PASS  -\n  PASS  /back\\\\slash\n  PASS  /new\\nline\n"
              "\nVerification: 3/3 PASS, 0 FAIL, 0 ERROR\n");
}

// An answer without a digest says nothing about the file: the server could
// not compute one (an account limited to SFTP, a shell printing a greeting).
TEST_F(VerifyReplies, AnAnswerWithoutADigestIsAnErrorNeverAVerdict) {
    write_all(work / "m.json", json_pretty(json{{"files",
                                                 {{"/greeted", {{"checksum", SUM}}},
                                                  {"/greeting-only", {{"checksum", SUM}}},
                                                  {"/sftp-only", {{"checksum", SUM}}},
                                                  {"/gone", {{"checksum", SUM}}}}}}));
    FakeDaemon d([](const json& req) -> Answer {
        const std::string cmd = req["command"];
        auto result = [](const std::string& out, int code) {
            return json{{"type", "result"}, {"stdout", out}, {"stderr", ""}, {"exit_code", code}};
        };
        // The digest does not have to be on the first line: a greeting before it is skipped and
        // the file passes.
        if (cmd == "sha256sum -- /greeted") return {{result("Welcome to the build host\n" + SUM + "  /greeted\n", 0)}};
        // Exit code 0 without a digest must not count as a pass. The server's text is quoted in
        // the message so that the cause can be seen.
        if (cmd == "sha256sum -- /greeting-only") return {{result("Welcome to the build host\n", 0)}};
        // The exit code is 1, as for a missing file, but the text says something else. Reporting
        // the file as missing would be wrong here.
        if (cmd == "sha256sum -- /sftp-only") return {{result("This service allows sftp connections only.\n", 1)}};
        // The error text of sha256sum itself is what makes this a missing file, even with a
        // greeting in front of it.
        if (cmd == "sha256sum -- /gone")
            return {{result("Welcome\nsha256sum: /gone: No such file or directory\n", 1)}};
        return {{json{{"type", "error"}, {"message", "unexpected " + cmd}}}};
    });
    RunResult r = verify(d, manifest);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Verifying 4 files from manifest (deployed: unknown)\n\n"
              "  PASS  /greeted\n"
              "  ERROR /greeting-only \u2014 could not compute the checksum: the server's answer holds no checksum "
              "(\"Welcome to the build host\")\n"
              "  ERROR /sftp-only \u2014 could not compute the checksum: sha256sum exit code 1: \"This service allows "
              "sftp connections only.\"\n"
              "  FAIL  /gone \u2014 file not found on VPS\n"
              "\nVerification: 1/4 PASS, 1 FAIL, 2 ERROR\n");
    const json result = json_parse(r.out);
    // Index 2 is the third entry of the manifest. The whole object is compared, so an additional
    // "expected" or "actual" member, which would look like a verdict, would fail.
    EXPECT_EQ(result["files"][2], json({{"path", "/sftp-only"},
                                        {"status", "ERROR"},
                                        {"reason", "could_not_compute"},
                                        {"message", "could not compute the checksum: sha256sum exit code 1: \"This "
                                                    "service allows sftp connections only.\""},
                                        {"exit_code", 1}}));
}

TEST_F(VerifyReplies, ManifestWithoutCheckedEntries) {
    FakeDaemon d([](const json&) { return Answer{}; });
    struct Case {
        std::string content;
        int status;
        std::string out, err;
    };
    // Entries without a checksum are skipped, so nothing is counted and the run passes with 0 of
    // 0. A manifest with no entries gets one line on standard error and no JSON.
    const Case cases[] = {
        {"{\"files\": {\"/a\": {}, \"/b\": {\"checksum\": \"\"}}}", 0,
         "{\"type\": \"verify_result\", \"manifest\": \"" + manifest +
             "\", \"deployed_at\": \"unknown\", \"total\": 0, \"passed\": 0, \"failed\": 0, \"errors\": 0, "
             "\"all_pass\": true, \"files\": []}\n",
         "Verifying 2 files from manifest (deployed: unknown)\n\n"
         "  SKIP  /a (no checksum in manifest)\n  SKIP  /b (no checksum in manifest)\n"
         "\nVerification: 0/0 PASS, 0 FAIL, 0 ERROR\n"},
        {"{\"deployed_at\": null, \"files\": {}}", 0, "", "Manifest is empty \u2014 nothing to verify.\n"},
    };
    for (const auto& c : cases) {
        write_all(work / "m.json", c.content);
        RunResult r = verify(d, manifest);
        EXPECT_EQ(r.status, c.status) << c.content;
        EXPECT_EQ(r.out, c.out) << c.content;
        EXPECT_EQ(r.err, c.err) << c.content;
    }
    // A manifest that cannot be read checked nothing: an error, not an
    // empty deployment that passed.
    const std::string error = "Error: Manifest " + manifest + " ";
    // Here err holds the beginning of the message, as the parser's explanation may follow. The
    // 100000 nested brackets must be refused as bad JSON and not exhaust the stack. The mark gets
    // a message of its own because it is invisible in most editors.
    const Case damaged[] = {
        {"not json", 1, "", error + "is not valid JSON ("},
        {"{\"files\": {\"/a\": {\"checksum\": \"00\"}, \"/b\"", 1, "", error + "is not valid JSON ("},
        {std::string(100000, '[') + std::string(100000, ']'), 1, "", error + "is not valid JSON ("},
        {"\xEF\xBB\xBF{\"files\": {}}", 1, "", error + "is not valid JSON (it begins with a byte-order mark).\n"},
        {"{\"deployed_at\": null}", 1, "", error + "is not a deploy manifest (no \"files\" member).\n"},
        {"[]", 1, "", error + "is not a deploy manifest (no \"files\" member).\n"},
    };
    for (const auto& c : damaged) {
        // The trace is cut to 40 characters, since one of the cases is 200000 characters long.
        SCOPED_TRACE(c.content.substr(0, 40));
        write_all(work / "m.json", c.content);
        RunResult r = verify(d, manifest);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
    }
    RunResult r = verify(d, (work / "absent.json").string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Manifest file not found: " + (work / "absent.json").string() + "\n");
    // The check covers all runs above: none of these manifests may lead to a command on the
    // server.
    EXPECT_TRUE(d.requests().empty());
}

TEST_F(VerifyReplies, NullDeployedAtShowsAsNone) {
    // A null is shown as "None" in the text and stays null in the JSON, unlike a missing member,
    // which becomes "unknown" in both.
    write_all(work / "m.json", "{\"deployed_at\": null, \"files\": {\"/a\": {\"checksum\": \"" + SUM + "\"}}}");
    FakeDaemon d([](const json&) {
        // The answer has no "stderr" member and no line break at the end, and it must be accepted
        // all the same.
        return Answer{{json{{"type", "result"}, {"stdout", SUM + "  /a"}, {"exit_code", 0}}}};
    });
    RunResult r = verify(d, manifest);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("Verifying 1 files from manifest (deployed: None)\n", 0), 0u) << r.err;
    EXPECT_NE(r.out.find("\"deployed_at\": null,"), std::string::npos) << r.out;
}

TEST_F(VerifyReplies, UnreachableDaemonForAnEntryEndsAtOnceWith3) {
    write_all(work / "m.json", "{\"files\": {\"/a\": {\"checksum\": \"c\"}, \"/b\": {\"checksum\": \"c\"}}}");
    FakeDaemon d([](const json&) { return Answer{}; });
    // The first connection is the one made at start-up. The daemon is gone when the first entry is
    // checked, so the failure falls into the middle of the verification.
    d.vanish_after_first_connection();
    RunResult r = verify(d, manifest);
    // An unreachable daemon concerns every entry alike, so the run stops with 3 instead of listing
    // an error for each. A partial JSON result or a summary would suggest that files had been
    // checked.
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: Cannot connect to daemon at socket "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Verification:"), std::string::npos);
}

// ---- sync ----

struct SyncCase {
    const char* name;
    std::vector<std::string> options;
    std::vector<json> replies;
    bool hang_up;
    int status;
    std::string out;
    // Unlike in the transfer cases, this is the whole of standard error, including the line that
    // announces the sync.
    std::string err_tail;
};

class SyncReplies : public ::testing::TestWithParam<SyncCase> {};

TEST_P(SyncReplies, OutputAndStatus) {
    const SyncCase& c = GetParam();
    FakeDaemon d([&](const json&) { return Answer{c.replies, c.hang_up}; });
    // The local folder is given as /l/./d and must be shown as /l/d, while the remote one is kept
    // as typed. The options of the case follow the folders.
    std::vector<std::string> args = {"--client-id", "me", "sync", "/l/./d", "r"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r = shipcrate(d, args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err_tail);
}

// A report carries no "type" of its own: it travels inside the "sync_complete" reply and is
// printed without that wrapping.
const json REPORT{{"summary", {{"added", 1}, {"updated", 2}, {"deleted", 0}, {"unchanged", 3}}},
                  {"errors", json::array()}, {"dry_run", false}, {"name", "\u00e9"}};

// Actions are padded to ten columns with two spaces after them, so "upload" is followed by six
// spaces and a longer action by two; a progress reply without members gives a line of 14 spaces.
// Warnings are not shown. Errors in the report lead to status 1. A reply without "report" is
// itself printed as the report, and missing counts are shown as 0.
INSTANTIATE_TEST_SUITE_P(
    Shipcrate, SyncReplies,
    ::testing::Values(
        SyncCase{"success_with_progress",
                 {},
                 {json{{"type", "sync_progress"}, {"action", "upload"}, {"path", "a.txt"}},
                  json{{"type", "warning"}, {"message", "ignored"}},
                  json{{"type", "sync_progress"}, {"action", "rmdir_extra_long"}, {"path", "b"}},
                  json{{"type", "sync_progress"}},
                  json{{"type", "sync_complete"}, {"report", REPORT}}},
                 false, 0,
                 "{\"summary\": {\"added\": 1, \"updated\": 2, \"deleted\": 0, \"unchanged\": 3}, \"errors\": [], "
                 "\"dry_run\": false, \"name\": \"\\u00e9\"}\n",
                 "Syncing /l/d \u2192 r\n  upload      a.txt\n  rmdir_extra_long  b\n              \n"
                 "Sync complete: 1 added, 2 updated, 0 deleted, 3 unchanged\n"},
        SyncCase{"report_with_errors",
                 {"--direction", "download", "--dry-run", "--delete"},
                 {json{{"type", "sync_complete"},
                       {"report", json{{"errors", json::array({json("a: denied"), json{{"path", "b"}}})}}}}},
                 false, 1, "{\"errors\": [\"a: denied\", {\"path\": \"b\"}]}\n",
                 "Syncing /l/d \u2190 r [dry-run] [delete]\n"
                 "Sync complete: 0 added, 0 updated, 0 deleted, 0 unchanged\nErrors (2):\n  a: denied\n"
                 "  {'path': 'b'}\n"},
        SyncCase{"complete_without_report",
                 {},
                 {json{{"type", "sync_complete"}, {"summary", {{"added", 4}}}}},
                 false, 0, "{\"type\": \"sync_complete\", \"summary\": {\"added\": 4}}\n",
                 "Syncing /l/d \u2192 r\nSync complete: 4 added, 0 updated, 0 deleted, 0 unchanged\n"},
        SyncCase{"error_reply",
                 {},
                 {json{{"type", "error"}, {"code", "LOCAL_DIR_NOT_FOUND"}, {"message", "no such dir"}}},
                 false, 2, "", "Syncing /l/d \u2192 r\nError: no such dir\n"},
        SyncCase{"connection_lost",
                 {},
                 {json{{"type", "sync_progress"}, {"action", "upload"}, {"path", "a"}}},
                 true, 2, "", "Syncing /l/d \u2192 r\n  upload      a\n\nError: Connection to daemon lost during sync.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShipcrateSync, RequestCarriesFlagsAndExcludes) {
    FakeDaemon d([](const json&) { return Answer{{json{{"type", "sync_complete"}, {"report", REPORT}}}}; });
    // The option --exclude may be repeated, and the patterns have to arrive in the order given.
    // The local folder need not exist, as the client merely makes its path absolute here.
    RunResult r = shipcrate(d, {"--client-id", "me", "sync", "rel", "/r", "--force", "--checksum", "--exclude",
                                "*.log", "--exclude", ".git"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["local_dir"], fs::current_path().string() + "/rel");
    EXPECT_EQ(reqs[0]["remote_dir"], "/r");
    EXPECT_EQ(reqs[0]["force"], true);
    EXPECT_EQ(reqs[0]["checksum"], true);
    // A flag that was not given is sent as false and not left out, so the request states every
    // choice explicitly.
    EXPECT_EQ(reqs[0]["delete"], false);
    EXPECT_EQ(reqs[0]["excludes"], json::array({"*.log", ".git"}));
}

// ---- start-up ----

TEST(ShipcrateStartup, AnswersBeforeAnythingElse) {
    FakeDaemon d([](const json&) { return Answer{}; });
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_start;
    };
    // A request for help wins over unknown options and over a command with missing arguments.
    // Options without a command give the usage text and 0, while an empty command line is an error
    // with 2, as is --connect after the command.
    const Case cases[] = {
        {{"--bogus", "-?"}, 0, "=== Brackenfold shipcrate v"},
        {{"upload", "--help-ai", "--exit-codes"}, 0, "=== Brackenfold shipcrate v"},
        {{"--exit-codes", "--nonsense"}, 0, "EXIT CODES\n"},
        {{"--client-id", "me", "--daemon-host", "example.invalid"}, 0, "usage: shipcrate"},
        {{}, 2, ""},
        {{"--client-id", "me", "upload", "a", "b", "--connect"}, 2, ""},
    };
    for (const auto& c : cases) {
        RunResult r = shipcrate(d, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out.rfind(c.out_start, 0), 0u) << r.out;
        EXPECT_EQ(r.err.find("Connecting to daemon at"), std::string::npos);
    }
    // No run may have opened a connection, not even to see whether the daemon is there, so help is
    // available while no daemon runs.
    EXPECT_EQ(d.connections(), 0);
}

TEST(ShipcrateStartup, UnknownProfileEndsWith1AfterThePing) {
    FakeDaemon d([](const json&) { return Answer{}; });
    RunResult r = shipcrate(d, {"--client-id", "me", "--server", "ghost", "verify", "m.json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Server profile 'ghost' not found.\n");
    // The single connection is the start-up's ping. The profile is looked up after it and fails
    // before the manifest named on the command line is opened, so there is no complaint about that
    // file.
    EXPECT_EQ(d.connections(), 1);
}

TEST(ShipcrateStartup, ErrorReplyToConnectEndsWith2) {
    FakeDaemon d([](const json&) { return Answer{{json{{"type", "error"}, {"message", "bad host"}}}}; });
    // With --connect the client first asks for a connection and only then for the download. The
    // daemon refuses the first request, so its message has to end the run with the status of an
    // error reply.
    RunResult r = shipcrate(d, {"--client-id", "me", "--connect", "download", "/a", "b"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(d.requests().at(0)["type"], "connect");
    EXPECT_NE(r.err.find("Error: bad host"), std::string::npos) << r.err;
}

}  // namespace
