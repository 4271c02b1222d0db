// Verify: the checksum request and how shipcrate classifies each answer,
// against a stand-in daemon that sends exactly the replies of each case.
#include "core/jsonform.hpp"
#include "shipcrate/shipcrate.hpp"
#include "stand_in_daemon.hpp"

#include <gtest/gtest.h>

using namespace bf;
using namespace bf::shipcrate;
using namespace bf::testing;

namespace {

// The request is compared as one line of text, so member order, spacing and the explicit null of
// sudo_password are all part of what is fixed here. The path holds a space, which puts it in
// single quotes for the remote shell, and the "--" in front keeps sha256sum from reading a path
// that begins with a dash as an option.
TEST(ChecksumRequest, AsksForTheDigestOfTheQuotedPath) {
    json req = _checksum_request("/a b", "me", "srv", "sec");
    EXPECT_EQ(json_line(req),
              "{\"type\": \"exec\", \"auth\": \"sec\", \"command\": \"sha256sum -- '/a b'\", \"client_id\": \"me\", "
              "\"server\": \"srv\", \"realtime\": false, \"timeout\": 60, \"sudo_password\": null}");
}

// Sixty-four hex digits in upper case. The sixteen shown for it in the mismatch message differ
// from those of SUM in letter case alone, so the FAIL expected for /upper holds the comparison to
// exact letters.
const std::string UPPER_SUM = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// Each test writes its manifest to m.json in a private folder and runs the verify command against
// a daemon it scripts itself. What is then checked is what a user gets: exit status, text on
// stderr, JSON on stdout.
class VerifyReplies : public ::testing::Test {
protected:
    // Has to stay above manifest, whose initializer uses it: members are initialized in the order
    // they are declared.
    TempDir work;
    std::string manifest = (work / "m.json").string();
    // The path is a parameter although most tests pass manifest, so that a test can also name a
    // file that does not exist.
    RunResult verify(FakeDaemon& d, const std::string& path) {
        return run_shipcrate(d, {"--client-id", "me", "--server", "", "verify", path});
    }
};

// One manifest entry for each kind of answer, run together so that the order and the totals are
// checked too. Ten entries are announced, /skip has no checksum and drops out, and the nine left
// split into 3 PASS, 2 FAIL and 4 ERROR.
TEST_F(VerifyReplies, EveryOutcomeIsClassified) {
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
    // The answer is chosen by the exact command, so wrong quoting falls through to the
    // "unexpected" error at the end, and that text then breaks the comparison of the output below.
    FakeDaemon d([](const json& req) -> Answer {
        const std::string cmd = req["command"];
        auto result = [](const std::string& out, int code) {
            return json{{"type", "result"}, {"stdout", out}, {"stderr", ""}, {"exit_code", code}};
        };
        // Two things stand before the digest here: a message of another type ahead of the result,
        // and an empty line at the start of stdout. Neither may stop the entry from passing.
        if (cmd == "sha256sum -- /pass") return {{json{{"type", "warning"}}, result("\n" + SUM + "  /pass\n", 0)}};
        // Exit code 1 with no output is taken as a file that is not there: a FAIL about the file,
        // not an ERROR about the check.
        if (cmd == "sha256sum -- /missing") return {{result("", 1)}};
        if (cmd == "sha256sum -- /upper") return {{result(UPPER_SUM + "  /upper\n", 0)}};
        if (cmd == "sha256sum -- /busy")
            return {{json{{"type", "error"}, {"code", "SESSION_BUSY"}, {"message", "Server x is locked"}}}};
        // With exit code 2 the output is left aside and the code alone is reported.
        if (cmd == "sha256sum -- /exit2") return {{result("junk", 2)}};
        // An answer that ends well but carries no stdout. Exit code 0 must not count as a match,
        // so it becomes could_not_compute, with the 0 kept in the JSON.
        if (cmd == "sha256sum -- /done0") return {{json{{"type", "done"}, {"exit_code", 0}}}};
        // No reply is sent for this command. The entry is reported with exit code -1, which no
        // answer of this daemon contains, and the entries after it are still checked.
        if (cmd == "sha256sum -- /lost") return {{}, true};
        if (cmd == "sha256sum -- '/my file'") return {{result(SUM + "  /my file\n", 0)}};
        // The name after the digest is "x", not the path asked for, and the entry still passes:
        // the digest alone decides. The accented letter also brings the path into quotes, as the
        // space does above.
        if (cmd == "sha256sum -- '/caf\u00e9'") return {{result(SUM + "  x\n", 0)}};
        return {{json{{"type", "error"}, {"message", "unexpected " + cmd}}}};
    });
    RunResult r = verify(d, manifest);
    EXPECT_EQ(r.status, 1);
    // The first line counts all ten entries and the last one only the nine that were checked. A
    // mismatch shows sixteen digits of each digest here; the JSON below has them whole.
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
    // The skipped entry does not appear under "files" and is not in "total". Non-ASCII text
    // differs between the two outputs: stdout writes the accented letter as an escape, stderr
    // writes it as it is.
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
        if (cmd == "sha256sum -- ./-") return {{result(SUM + "  ./-\n")}};
        // Read without the C++ escapes, the answer is one backslash, the digest, and the name with
        // its backslash doubled. The leading backslash has to go before the comparison, or 65
        // characters would be held against 64.
        if (cmd == "sha256sum -- '/back\\slash'") return {{result("\\" + SUM + "  /back\\\\slash\n")}};
        // The command carries a real line break inside the quotes, while the answer has a
        // backslash and an "n" in its place, so the answer stays on one line.
        if (cmd == "sha256sum -- '/new\nline'") return {{result("\\" + SUM + "  /new\\nline\n")}};
        return {{json{{"type", "error"}, {"message", "unexpected " + cmd}}}};
    });
    RunResult r = verify(d, manifest);
    EXPECT_EQ(r.status, 0) << r.err;
    // "unknown" stands for a manifest without the deployed_at member; one that holds null is shown
    // as None, which another test covers.
    EXPECT_EQ(r.err,
              "Verifying 3 files from manifest (deployed: unknown)\n\n"
              // A line break in a name is shown written out: one entry, one
              // line; a backslash as it is.
              "  PASS  -\n  PASS  /back\\slash\n  PASS  /new\\nline\n"
              "\nVerification: 3/3 PASS, 0 FAIL, 0 ERROR\n");
}

// An answer without a digest says nothing about the file: the server could
// not compute one (an account limited to SFTP, a shell printing a greeting).
TEST_F(VerifyReplies, AnAnswerWithoutADigestIsAnErrorNeverAVerdict) {
    // Two entries get exit code 0 and two get exit code 1, and in each pair the outcome differs.
    // The exit code alone therefore cannot decide; the text of the answer has to be read as well.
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
        // The digest is on the second line. Taking the first word of the output would compare
        // "Welcome" with the checksum and report a mismatch for a file that is intact.
        if (cmd == "sha256sum -- /greeted") return {{result("Welcome to the build host\n" + SUM + "  /greeted\n", 0)}};
        if (cmd == "sha256sum -- /greeting-only") return {{result("Welcome to the build host\n", 0)}};
        // Exit code 1 alone would read as "file not found". This text is not sha256sum reporting a
        // missing file, so the entry has to end as an ERROR that quotes it.
        if (cmd == "sha256sum -- /sftp-only") return {{result("This service allows sftp connections only.\n", 1)}};
        // The greeting comes first here too, but sha256sum's own message follows it, and that
        // makes exit code 1 a statement about the file: FAIL.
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
    EXPECT_EQ(result["files"][2], json({{"path", "/sftp-only"},
                                        {"status", "ERROR"},
                                        {"reason", "could_not_compute"},
                                        {"message", "could not compute the checksum: sha256sum exit code 1: \"This "
                                                    "service allows sftp connections only.\""},
                                        {"exit_code", 1}}));
}

// None of these manifests leads to a checksum request. The one daemon serves every run, so the
// look at its requests at the very end covers them all.
TEST_F(VerifyReplies, ManifestWithoutCheckedEntries) {
    FakeDaemon d([](const json&) { return Answer{}; });
    struct Case {
        std::string content;
        int status;
        std::string out, err;
    };
    // An entry without a checksum and one with an empty checksum are both skipped, and with a
    // total of 0 all_pass is true. A manifest with no entries at all prints no JSON, just the
    // notice, and also ends with 0.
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
    // For these cases err is the beginning of the message, since the parser's own words may
    // follow. The second is cut off after a complete first entry, which must not be checked on its
    // own; the third nests 100,000 brackets and has to end in a message, not in an exhausted
    // stack.
    const Case damaged[] = {
        {"not json", 1, "", error + "is not valid JSON ("},
        {"{\"files\": {\"/a\": {\"checksum\": \"00\"}, \"/b\"", 1, "", error + "is not valid JSON ("},
        {std::string(100000, '[') + std::string(100000, ']'), 1, "", error + "is not valid JSON ("},
        {"\xEF\xBB\xBF{\"files\": {}}", 1, "", error + "is not valid JSON (it begins with a byte-order mark).\n"},
        {"{\"deployed_at\": null}", 1, "", error + "is not a deploy manifest (no \"files\" member).\n"},
        {"[]", 1, "", error + "is not a deploy manifest (no \"files\" member).\n"},
    };
    for (const auto& c : damaged) {
        // Forty characters are enough to tell the cases apart and keep the 200,000 brackets out of
        // a failure report.
        SCOPED_TRACE(c.content.substr(0, 40));
        write_all(work / "m.json", c.content);
        RunResult r = verify(d, manifest);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // rfind with position 0 can match at the start alone, so this asks whether the message
        // begins with the expected text.
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
    }
    RunResult r = verify(d, (work / "absent.json").string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Manifest file not found: " + (work / "absent.json").string() + "\n");
    EXPECT_TRUE(d.requests().empty());
}

// The null takes two forms: None in the text for the reader, and a JSON null, not a string, on
// stdout.
TEST_F(VerifyReplies, NullDeployedAtShowsAsNone) {
    write_all(work / "m.json", "{\"deployed_at\": null, \"files\": {\"/a\": {\"checksum\": \"" + SUM + "\"}}}");
    FakeDaemon d([](const json&) {
        // The answer has no line break after the name and no stderr member; the entry passes
        // without either.
        return Answer{{json{{"type", "result"}, {"stdout", SUM + "  /a"}, {"exit_code", 0}}}};
    });
    RunResult r = verify(d, manifest);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("Verifying 1 files from manifest (deployed: None)\n", 0), 0u) << r.err;
    EXPECT_NE(r.out.find("\"deployed_at\": null,"), std::string::npos) << r.out;
}

// Losing the daemon differs from an ERROR on one entry: the run stops at the first entry, prints
// neither the result JSON nor the summary, and ends with 3 where a failed verification ends with
// 1.
TEST_F(VerifyReplies, UnreachableDaemonForAnEntryEndsAtOnceWith3) {
    write_all(work / "m.json", "{\"files\": {\"/a\": {\"checksum\": \"c\"}, \"/b\": {\"checksum\": \"c\"}}}");
    FakeDaemon d([](const json&) { return Answer{}; });
    // The start-up takes the first connection, so the next one, for /a, is the one that fails.
    d.vanish_after_first_connection();
    RunResult r = verify(d, manifest);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: Cannot connect to daemon at socket "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Verification:"), std::string::npos);
}

}  // namespace
