// Single-file transfers: sizes as shown, the BOM-free copy of an upload, and
// how shipcrate turns the daemon's replies into output, files and exit
// status, against a stand-in daemon that sends exactly the replies of each
// case.
#include "core/jsonform.hpp"
#include "shipcrate/shipcrate.hpp"
#include "stand_in_daemon.hpp"
#include "support/as_other_user.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

using namespace bf;
using namespace bf::shipcrate;
using namespace bf::testing;

namespace {

// Points TMPDIR at a private directory for the scope of a test, so that
// the BOM-free copies it makes can be counted.
class ScopedTmpDir {
public:
    // This changes the environment of the test process itself, which is what the direct calls of
    // _strip_bom_if_needed see.
    ScopedTmpDir() {
        const char* old = std::getenv("TMPDIR");
        // Copied into a string because the pointer from getenv may no longer be valid after
        // setenv.
        if (old) old_ = old;
        ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    }
    // The destructor body runs before the members are destroyed, so TMPDIR is put back before tmp_
    // goes away.
    ~ScopedTmpDir() {
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    const fs::path& path() const { return tmp_.path(); }
    // Counts direct entries only: a copy inside its own directory counts as one.
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(path()), fs::directory_iterator()));
    }

private:
    TempDir tmp_;
    // Empty when TMPDIR was not set at all, which is restored by unsetting it and not by setting
    // an empty value.
    std::optional<std::string> old_;
};

TEST(FormatBytes, UnitsAndBoundaries) {
    const double K = 1024;
    struct Case {
        double n;
        const char* text;
    };
    // Plain bytes are cut to a whole number, so 1023.9 shows as 1023. The unit is chosen before
    // rounding: 1048575 / 1024 is just under 1024, so it stays in KB and then rounds to "1024.0
    // KB". TB is the largest unit, so 1024 TB is not converted further, and a negative size stays
    // in bytes.
    const Case cases[] = {
        {0, "0 B"},           {1023, "1023 B"},          {1023.9, "1023 B"},          {1024, "1.0 KB"},
        {1.5 * K, "1.5 KB"},  {K * K - 1, "1024.0 KB"},  {K * K, "1.0 MB"},           {K * K * K, "1.0 GB"},
        {K * K * K * K, "1.0 TB"}, {K * K * K * K * K, "1024.0 TB"}, {-5, "-5 B"},    {10 * K * K, "10.0 MB"},
    };
    for (const auto& c : cases) EXPECT_EQ(_format_bytes(c.n), c.text) << c.n;
    EXPECT_EQ(_format_bytes(json(1536)), "1.5 KB");
    // A string is refused even when it holds digits, so a malformed reply does not pass as a size.
    EXPECT_THROW(_format_bytes(json("12")), ReplyError);
}

TEST(StripBom, FilesWithoutAMarkYieldNothingAndLeaveNoCopy) {
    TempDir d;
    ScopedTmpDir tmp;
    struct Case {
        const char* name;
        std::string content;
    };
    // These cover files shorter than the three bytes of the mark, a third byte that differs by one
    // (BE, not BF), and a mark that is not at the start. A \x escape takes in every hex digit
    // after it, so text following one in the same literal must not begin with 0-9 or a-f.
    const Case cases[] = {
        {"empty", ""},       {"one", "\xEF"},      {"two", "\xEF\xBB"}, {"almost", "\xEF\xBB\xBExyz"},
        {"plain", "hello"}, {"late_bom", "x\xEF\xBB\xBF"},
    };
    for (const auto& c : cases) {
        write_all(d / c.name, c.content);
        EXPECT_FALSE(_strip_bom_if_needed((d / c.name).string())) << c.name;
    }
    EXPECT_FALSE(_strip_bom_if_needed((d / "missing").string()));
    EXPECT_FALSE(_strip_bom_if_needed(d.path().string()));  // a directory
    // Checked once at the end, so it covers the missing file and the directory as well as the
    // listed contents.
    EXPECT_EQ(tmp.entries(), 0u);
}

TEST(StripBom, CopyIsPrivateCarriesTheSourceModeAndLacksExactlyOneMark) {
    TempDir d;
    ScopedTmpDir tmp;
    std::string big(200000, 'x');
    // The pattern repeats every 26 bytes and 65536 leaves a remainder of 16 when divided by 26, so
    // chunks written in the wrong order would break the sequence of letters.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    struct Case {
        const char* name;
        std::string content;
        std::string expected;
    };
    // With "double_bom" only the first mark may go: the second one belongs to the content.
    // "only_bom" must still yield a copy, an empty one, and not the empty result that means there
    // was nothing to strip.
    const Case cases[] = {
        {"only_bom", "\xEF\xBB\xBF", ""},
        {"double_bom", "\xEF\xBB\xBF\xEF\xBB\xBFtext", "\xEF\xBB\xBFtext"},
        {"big", "\xEF\xBB\xBF" + big, big},  // several 64 KiB chunks
    };
    const mode_t modes[] = {0644, 0600, 0755};
    std::size_t n = 0;
    for (const auto& c : cases) {
        // Pairs each case with one mode in turn: 0644, 0600, 0755. The chmod after writing sets
        // the mode exactly, whatever the umask made of it.
        const mode_t mode = modes[n++ % 3];
        write_all(d / c.name, c.content);
        ::chmod((d / c.name).c_str(), mode);
        auto copy = _strip_bom_if_needed((d / c.name).string());
        // Has to be an ASSERT because the next lines dereference the optional.
        ASSERT_TRUE(copy) << c.name;
        fs::path p(*copy);
        // The copy sits in a directory of its own that only the user enters.
        EXPECT_EQ(p.parent_path().parent_path(), tmp.path());
        EXPECT_EQ(p.parent_path().filename().string().rfind("brkfput_nobom_", 0), 0u) << *copy;
        EXPECT_EQ(file_mode(p.parent_path()), 0700u) << c.name;
        EXPECT_EQ(p.filename().string().rfind("brkfput_nobom_", 0), 0u) << *copy;
        EXPECT_EQ(file_mode(p), static_cast<unsigned>(mode)) << c.name;
        EXPECT_EQ(read_all(p), c.expected) << c.name;
        EXPECT_EQ(read_all(d / c.name), c.content) << "the user's file is untouched";
        // Takes the path of the file but must remove its directory too, as the count of 0 that
        // follows requires.
        _remove_bom_copy(*copy);
        EXPECT_EQ(tmp.entries(), 0u) << c.name;
    }
}

TEST(StripBom, UnreadableFileYieldsNothing) {
    // Root reads every file: as root the check runs as an unprivileged
    // account, which reaches the folder but not the file.
    TempDir d;
    write_all(d / "f", "\xEF\xBB\xBFx");
    ::chmod(d.path().c_str(), 0711);
    ::chmod((d / "f").c_str(), 0);
    EXPECT_TRUE(bf::testing::as_unprivileged([&] { return !_strip_bom_if_needed((d / "f").string()); }));
}

// The numbers are sent as doubles, yet a size below 1024 must still show without a decimal, as in
// "1 B / 2 B".
json progress(double done, double total, double pct) {
    return json{{"type", "transfer_progress"}, {"bytes_transferred", done}, {"total_bytes", total}, {"percent", pct}};
}

// Downloads: no local file needed.
struct TransferCase {
    const char* name;
    std::vector<json> replies;
    // Set only for the case in which the connection ends before a final reply.
    bool hang_up;
    int status;
    std::string out;
    std::string err_tail;  // what follows the announcement line
};

class TransferReplies : public ::testing::TestWithParam<TransferCase> {};

TEST_P(TransferReplies, OutputAndStatus) {
    const TransferCase& c = GetParam();
    FakeDaemon d([&](const json&) { return Answer{c.replies, c.hang_up}; });
    // The local path contains ".." so that the announcement shows it normalised to /tmp/f.
    RunResult r = run_shipcrate(d, {"--client-id", "me", "download", "/srv/f", "/tmp/x/../f"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "Downloading /srv/f \u2192 /tmp/f\n" + c.err_tail);
}

// 10 * 1024 * 1024 is 10485760, which stdout shows as it is and stderr as "10.0 MB".
const json COMPLETE{{"type", "transfer_complete"}, {"verified", true}, {"checksum", SUM},
                    {"bytes", 10 * 1024 * 1024}, {"note", "caf\u00e9"}};

// A progress line starts with a carriage return and has no newline, so that the next one
// overwrites it. Warnings, the mismatch message and error replies therefore begin with a newline,
// even when no progress came first. A size that is no number is reported straight after the
// progress line. "reconnected" prints nothing. verified may be any true value, such as 1, and if
// it is missing the transfer counts as a mismatch with status 1, though the JSON is still printed.
// Only the first 16 digits of the checksum are shown, or none if the reply lacks it.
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

// Only the local path is made absolute and normalised. The remote path keeps its ".." and its
// space, since it names something on the other side.
TEST(ShipcrateTransfer, DownloadRequestCarriesAbsolutePathAndOptions) {
    FakeDaemon d([](const json&) { return Answer{{COMPLETE}}; });
    RunResult r = run_shipcrate(d, {"--client-id", "me", "--server", "", "download", "--resume", "--eol", "off",
                                "rel/../remote dir/f", "sub/./f"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), 1u);
    json want = {{"type", "download"}, {"remote_path", "rel/../remote dir/f"},
                 {"local_path", fs::current_path().string() + "/sub/f"}, {"resume", true}, {"eol", "off"},
                 {"client_id", "me"}, {"server", ""}, {"auth", FAKE_SECRET}};
    // Comparing the serialised lines checks the order of the members along with their values.
    EXPECT_EQ(json_line(reqs[0]), json_line(want));
    EXPECT_NE(r.err.find(" [resume] [eol=off]\n"), std::string::npos) << r.err;
}

// ---- uploads: the BOM-free copy and the manifest ----

class UploadReplies : public ::testing::Test {
protected:
    // work must stay declared before file and manifest, whose initialisers use it.
    TempDir work, tmp;
    fs::path file = work / "conf.txt";
    // The "deploy" directory does not exist at first, so recording an upload has to create it.
    std::string manifest = (work / "deploy/manifest.json").string();

    RunResult upload(FakeDaemon& d, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--client-id", "me", "upload", file.string(), "/srv/conf.txt",
                                         "--manifest", manifest};
        args.insert(args.end(), extra.begin(), extra.end());
        // Sets TMPDIR for the child alone and leaves the test process as it is, unlike
        // ScopedTmpDir.
        return run_shipcrate(d, args, {{"TMPDIR", tmp.path().string()}});
    }
};

TEST_F(UploadReplies, BomCopyIsSentAndRemovedOnEveryEnding) {
    write_all(file, "\xEF\xBB\xBFhello\n");
    struct Case {
        const char* name;
        Answer answer;
        int status;
    };
    // The 6 bytes are those of "hello\n" without the mark. The last case sends no reply and hangs
    // up.
    const Case cases[] = {
        {"verified", {{json{{"type", "transfer_complete"}, {"verified", true}, {"checksum", SUM}, {"bytes", 6}}}}, 0},
        {"error", {{json{{"type", "error"}, {"message", "busy"}}}}, 2},
        {"lost", {{}, true}, 2},
    };
    for (const auto& c : cases) {
        // The mutex and both strings are declared before the daemon, so they outlive the daemon
        // that writes to them through the lambda.
        std::mutex seen_mu;  // written on the daemon's thread
        std::string seen_copy, seen_content;
        FakeDaemon d([&](const json& req) {
            std::lock_guard<std::mutex> g(seen_mu);
            seen_copy = req["local_path"].get<std::string>();
            // The content has to be read while the request is being answered, because the copy is
            // gone once shipcrate has ended.
            seen_content = read_all(seen_copy);  // the daemon reads it itself
            return c.answer;
        });
        RunResult r = upload(d);
        std::lock_guard<std::mutex> g(seen_mu);
        EXPECT_EQ(r.status, c.status) << c.name << r.err;
        EXPECT_EQ(fs::path(seen_copy).parent_path().parent_path(), tmp.path()) << c.name;
        EXPECT_EQ(fs::path(seen_copy).filename().string().rfind("brkfput_nobom_", 0), 0u) << seen_copy;
        EXPECT_EQ(seen_content, "hello\n") << c.name;
        // The size shown is that of the copy, 6 bytes, while the path is the user's own file,
        // which holds 9.
        EXPECT_NE(r.err.find("BOM detected and stripped from conf.txt\nUploading " + file.string() +
                             " \u2192 /srv/conf.txt (6 B)\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(entries(tmp.path()), 0u) << c.name << ": BOM-free copy left behind";
    }
    // Only the verified upload was recorded, under the user's file name.
    json m = json_parse(read_all(manifest));
    // The manifest keeps the path of the user's file because the copy that was sent no longer
    // exists. All three runs share this manifest, so the two failed ones must leave the entry
    // alone.
    EXPECT_EQ(m["files"]["/srv/conf.txt"]["local_path"], file.string());
    EXPECT_EQ(m["files"]["/srv/conf.txt"]["checksum"], SUM);
    EXPECT_EQ(m["files"]["/srv/conf.txt"]["bytes"], 6);
}

TEST_F(UploadReplies, InterruptRemovesTheCopy) {
    write_all(file, "\xEF\xBB\xBFslow\n");
    // got tells the test that the request has arrived, and release lets the handler finish. Until
    // then shipcrate is still waiting for a reply, so the signal arrives in the middle of the
    // transfer.
    std::atomic<bool> got{false}, release{false};
    FakeDaemon d([&](const json&) {
        got = true;
        wait_until([&] { return release.load(); });
        return Answer{{}, true};
    });
    std::string bin = program_path("shipcrate");
    // Forked by hand because run_shipcrate returns only when the program has ended, and this test
    // needs the process id while it runs.
    pid_t pid = ::fork();
    // If execl fails, _exit ends the child at once, without running the exit handlers or
    // destructors it inherited from the test process.
    if (pid == 0) {
        ::setenv("HOME", d.home().c_str(), 1);
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execl(bin.c_str(), bin.c_str(), "--client-id", "me", "upload", file.c_str(), "/srv/x", nullptr);
        ::_exit(127);
    }
    ASSERT_TRUE(wait_until([&] { return got.load(); }));
    // Makes sure there is a copy to remove; without this the count of 0 at the end would prove
    // nothing.
    EXPECT_EQ(entries(tmp.path()), 1u);
    ::kill(pid, SIGINT);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // Holds only if shipcrate catches SIGINT and exits by itself. A process killed by the signal
    // would not count as exited.
    ASSERT_TRUE(WIFEXITED(st));
    // 130 is 128 plus 2, the number of SIGINT, as shells report it.
    EXPECT_EQ(WEXITSTATUS(st), 130);
    EXPECT_EQ(entries(tmp.path()), 0u) << "BOM-free copy left behind after Ctrl-C";
    // Lets the waiting handler return before the daemon is destroyed.
    release = true;
}

TEST_F(UploadReplies, PlainFileAndNoStripBomSendTheUsersFile) {
    // Three bytes of mark and four of text make the 7 bytes expected in the announcement, which
    // shows that the mark was left in.
    write_all(file, "\xEF\xBB\xBFkeep");
    FakeDaemon d([](const json&) {
        return Answer{{json{{"type", "transfer_complete"}, {"verified", false}, {"checksum", SUM}, {"bytes", 7}}}};
    });
    RunResult r = upload(d, {"--no-strip-bom", "--resume", "--eol", "on"});
    // The daemon answers with verified false, so the run ends with 1 although every byte was sent.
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

// The local file is checked before an upload request goes out. A directory is reported in the same
// words as a missing file.
TEST_F(UploadReplies, MissingOrDirectoryLocalFileSendsNothing) {
    FakeDaemon d([](const json&) { return Answer{}; });
    for (const fs::path& p : {work / "nope.txt", work.path()}) {
        RunResult r = run_shipcrate(d, {"--client-id", "me", "upload", p.string(), "/srv/x"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: Local file not found: " + p.string() + "\n");
    }
    EXPECT_TRUE(d.requests().empty());
}

// A plain file takes the place of the "deploy" directory, so the manifest's folder cannot be
// created. The upload itself succeeds and is reported on stderr, but status 1 and an empty stdout
// tell a calling script that it was not recorded.
TEST_F(UploadReplies, ManifestThatCannotBeWrittenEndsWithoutJson) {
    write_all(file, "x");
    write_all(work / "deploy", "a file where the directory should be");
    FakeDaemon d([](const json&) {
        return Answer{{json{{"type", "transfer_complete"}, {"verified", true}, {"checksum", SUM}, {"bytes", 1}}}};
    });
    RunResult r = upload(d);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Transfer complete: 1 B"), std::string::npos);
    EXPECT_EQ(r.err.find("Manifest updated"), std::string::npos);
}

TEST_F(UploadReplies, ADamagedManifestIsNeverRecordedInto) {
    write_all(file, "x");
    fs::create_directories(work / "deploy");
    // The text breaks off inside a string, so it cannot be parsed, yet it still names an older
    // file that a fresh manifest would lose.
    const std::string damaged = "{\"deployed_at\": \"2024-03-05T07:08:09Z\", \"files\": {\"/srv/old\": {\"checksum\": \"";
    write_all(manifest, damaged);
    FakeDaemon d([](const json&) {
        return Answer{{json{{"type", "transfer_complete"}, {"verified", true}, {"checksum", SUM}, {"bytes", 1}}}};
    });
    RunResult r = upload(d);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Transfer complete: 1 B"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Manifest " + manifest + " is not valid JSON ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; not recording into it. Repair the file or move it aside.\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Manifest updated"), std::string::npos) << r.err;
    // The damaged file must stay the same byte for byte, so that it can still be repaired by hand.
    EXPECT_EQ(read_all(manifest), damaged);
    // The one entry is the manifest itself, so no temporary file may remain in the folder.
    EXPECT_EQ(entries(work / "deploy"), 1u) << "nothing left beside it";
}

}  // namespace
