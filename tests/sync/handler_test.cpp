// Whole "sync" requests against a directory standing in for the server,
// with the replies read back from the client end of a socket pair.
#include "core/side_name.hpp"
#include "fake_remote.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace bf {
namespace {

using namespace bf::testing;
using ::testing::HasSubstr;

// The members are built in order, so tmp must come before the two roots made from it. gtest builds
// a new fixture for each test, but a loop over both directions inside one test shares the trees
// and the target, and has to reset what it needs fresh.
struct SyncFixture : ::testing::Test {
    TempDir tmp;
    fs::path local = tmp / "local";
    fs::path remote = tmp / "remote";
    FakeTarget target;

    void SetUp() override {
        fs::create_directories(local);
        fs::create_directories(remote);
    }
    // Keys in extra are written last and so replace the defaults; a test adds flags such as
    // "delete" this way.
    json request(const std::string& direction, json extra = json::object()) {
        json r{{"type", "sync"},           {"local_dir", local.string()}, {"remote_dir", remote.string()},
               {"direction", direction},   {"client_id", "agent"},        {"server", "web"}};
        for (auto& [k, v] : extra.items()) r[k] = v;
        return r;
    }
    // The source and destination side of a direction.
    fs::path src(const std::string& dir) { return dir == "upload" ? local : remote; }
    fs::path dst(const std::string& dir) { return dir == "upload" ? remote : local; }
    // Takes the report from the last reply. A wrong type fails the test but does not stop it, and
    // an empty list returns early because back() on it would be undefined; the caller then gets an
    // empty object.
    static json complete(const std::vector<json>& replies) {
        EXPECT_FALSE(replies.empty());
        if (replies.empty()) return json::object();
        EXPECT_EQ(replies.back().value("type", ""), "sync_complete") << replies.back().dump();
        return replies.back().value("report", json::object());
    }
    static int progress_count(const std::vector<json>& replies) {
        int n = 0;
        // The comparison adds 1 for a progress reply and 0 for any other.
        for (auto& r : replies) n += r.value("type", "") == "sync_progress";
        return n;
    }
};

// Three files in two nested folders, 5 + 6 + 7 = 18 bytes in all, which the counts in the tests
// below rest on. The fixed old time lets a test tell a kept time from the time of copying.
void make_source(const fs::path& root) {
    fs::create_directories(root / "sub" / "deep");
    write_all(root / "a.txt", "alpha");
    write_all(root / "sub" / "b.txt", "bravo!");
    write_all(root / "sub" / "deep" / "c.txt", "charlie");
    for (auto p : {"a.txt", "sub/b.txt", "sub/deep/c.txt"}) set_mtime(root / p, 1'000'000);
}

TEST_F(SyncFixture, FirstRunCopiesEverythingSecondDoesNothing) {
    for (std::string dir : {"upload", "download"}) {
        SCOPED_TRACE(dir);
        // Both roots are emptied because the upload pass leaves files on both sides, which the
        // download pass would find already there.
        fs::remove_all(local);
        fs::remove_all(remote);
        fs::create_directories(local);
        fs::create_directories(remote);
        make_source(src(dir));

        auto first = run_request(target, request(dir));
        auto report = complete(first);
        EXPECT_EQ(report["summary"]["added"], 3);
        EXPECT_EQ(report["summary"]["dirs_created"], 2);
        EXPECT_EQ(report["errors"], json::array());
        // "alpha" has 5 bytes, "bravo!" 6 and "charlie" 7.
        EXPECT_EQ(report["total_bytes"], 18);
        EXPECT_EQ(tree(dst(dir)), tree(src(dir)));
        // Parents come before their contents.
        std::vector<std::string> order;
        for (auto& r : first)
            if (r["type"] == "sync_progress") order.push_back(r["action"].get<std::string>() + " " + r["path"].get<std::string>());
        EXPECT_THAT(order, ::testing::ElementsAre("add a.txt", "mkdir sub", "add sub/b.txt", "mkdir sub/deep",
                                                  "add sub/deep/c.txt"));
        // Five steps take the indexes 0 to 4, so this is the last progress reply, where the bytes
        // done must have reached the total; the reply after it is the final one.
        EXPECT_EQ(first[4]["bytes_done"], 18);
        EXPECT_EQ(first[4]["bytes_total"], 18);

        auto second = run_request(target, request(dir));
        // With nothing to do there is no progress reply, just the closing report.
        ASSERT_EQ(second.size(), 1u);
        auto r2 = complete(second);
        EXPECT_EQ(r2["summary"]["added"], 0);
        EXPECT_EQ(r2["summary"]["updated"], 0);
        EXPECT_EQ(r2["summary"]["unchanged"], 3);
    }
    // Four runs went through this one target, two for each direction, and each channel opened must
    // have been closed again.
    EXPECT_EQ(target.opens, target.closes);
}

TEST_F(SyncFixture, DryRunReportsButChangesNothing) {
    make_source(local);
    // A file only the destination has, so that the dry run has a deletion to report besides the
    // copies.
    write_all(remote / "extra.txt", "x");
    auto before = tree(remote);
    auto replies = run_request(target, request("upload", {{"dry_run", true}, {"delete", true}, {"force", true}}));
    auto report = complete(replies);
    EXPECT_EQ(tree(remote), before);
    EXPECT_EQ(report["dry_run"], true);
    EXPECT_EQ(report["summary"]["added"], 3);
    EXPECT_EQ(report["summary"]["deleted"], 1);
    // Two folders made, three files added and one deleted: a dry run sends a progress reply for
    // each step it would take.
    EXPECT_EQ(progress_count(replies), 6);
}

TEST_F(SyncFixture, DeleteRemovesExtrasOnlyWithForce) {
    for (std::string dir : {"upload", "download"}) {
        SCOPED_TRACE(dir);
        fs::remove_all(local);
        fs::remove_all(remote);
        make_source(src(dir));
        // An old folder holding another one with a file in it, so that removal has to work from
        // the inside out; rmdir fails on a folder that is not empty.
        fs::create_directories(dst(dir) / "old" / "inner");
        write_all(dst(dir) / "old" / "inner" / "x", "x");
        write_all(dst(dir) / "stale.txt", "s");

        // Without force this run copies the source and keeps the extras, so the run with force
        // below has only deletions left to do.
        complete(run_request(target, request(dir, {{"delete", true}})));
        EXPECT_TRUE(fs::exists(dst(dir) / "stale.txt"));

        auto report = complete(run_request(target, request(dir, {{"delete", true}, {"force", true}})));
        EXPECT_EQ(tree(dst(dir)), tree(src(dir)));
        // The files are stale.txt and old/inner/x; the folders, counted on their own, are
        // old/inner and old.
        EXPECT_EQ(report["summary"]["deleted"], 2);
        EXPECT_EQ(report["summary"]["dirs_removed"], 2);
    }
}

TEST_F(SyncFixture, ExcludedPathsAreNeitherCopiedNorDeleted) {
    make_source(local);
    fs::create_directories(local / "build");
    write_all(local / "build" / "out.o", "o");
    write_all(local / "debug.log", "l");
    // Exists on the server alone, so delete with force would take it if the exclusion did not
    // cover the destination as well.
    write_all(remote / "server.log", "keep me");
    auto report = complete(run_request(
        target, request("upload", {{"excludes", {"*.log", "build"}}, {"delete", true}, {"force", true}})));
    EXPECT_FALSE(fs::exists(remote / "build"));
    EXPECT_FALSE(fs::exists(remote / "debug.log"));
    EXPECT_EQ(read_all(remote / "server.log"), "keep me");
    // Just the three files of make_source; out.o and debug.log are not counted as added.
    EXPECT_EQ(report["summary"]["added"], 3);
}

// Same size, same time, other content: only a comparison by content finds
// it, in either direction; "no_checksum" wins over "checksum".
TEST_F(SyncFixture, ChecksumFlagFindsSameSizeChange) {
    for (std::string dir : {"upload", "download"}) {
        SCOPED_TRACE(dir);
        // Both sides are written anew in each pass, since the upload pass ends with the two copies
        // of f alike.
        write_all(src(dir) / "f", "AAAA");
        write_all(dst(dir) / "f", "BBBB");
        write_all(src(dir) / "g", "same");
        write_all(dst(dir) / "g", "same");
        for (auto p : {"f", "g"}) {
            // Equal sizes and equal times on both sides leave the content as the one difference
            // between the copies of f.
            set_mtime(local / p, 1'000'000);
            set_mtime(remote / p, 1'000'000);
        }
        // Both flags at once: f counts as unchanged although its bytes differ, which shows that
        // the comparison went by time and size.
        auto by_time = complete(run_request(target, request(dir, {{"checksum", true}, {"no_checksum", true}})));
        EXPECT_EQ(by_time["summary"]["unchanged"], 2);
        EXPECT_EQ(read_all(dst(dir) / "f"), "BBBB");

        // The same trees without "no_checksum": f is now found and replaced, while g, alike in
        // content, is left alone.
        auto by_content = complete(run_request(target, request(dir, {{"checksum", true}})));
        EXPECT_EQ(by_content["summary"]["updated"], 1);
        EXPECT_EQ(by_content["summary"]["unchanged"], 1);
        EXPECT_EQ(by_content["errors"], json::array());
        EXPECT_EQ(read_all(dst(dir) / "f"), "AAAA");
    }
}

// A server that cannot hash: the flag is not honoured silently; the report
// says so and the files are compared by time and size.
TEST_F(SyncFixture, ChecksumFlagThatCannotBeHonouredIsReported) {
    write_all(local / "f", "AAAA");
    write_all(remote / "f", "BBBB");
    set_mtime(local / "f", 1'000'000);
    set_mtime(remote / "f", 1'000'000);
    // The flag makes the fake pass the request on to the base class instead of hashing the local
    // files itself.
    target.setup = [](DirRemoteFs& fs) { fs.no_checksums = true; };
    auto report = complete(run_request(target, request("upload", {{"checksum", true}})));
    // The contents differ, yet size and time agree, so the fallback comparison takes the file for
    // unchanged. The error list below is what tells the user that the comparison was weaker than
    // asked for.
    EXPECT_EQ(report["summary"]["unchanged"], 1);
    EXPECT_EQ(report["errors"], json::array({"Cannot compare files by content: the server offers no checksums (1 "
                                             "file compared by modification time and size instead)"}));
}

// Copies take the source's time, so that a later change to another time,
// older ones included, is found in either direction.
TEST_F(SyncFixture, CopiesKeepTheSourceTimeAndOlderSameSizeChangesAreSent) {
    for (std::string dir : {"upload", "download"}) {
        SCOPED_TRACE(dir);
        fs::remove_all(local);
        fs::remove_all(remote);
        fs::create_directories(local);
        fs::create_directories(remote);
        write_all(src(dir) / "app.cfg", "version=2");
        // A time well in the past: a copy stamped with the moment of copying could not pass the
        // comparison below.
        set_mtime(src(dir) / "app.cfg", 1'500'000'000);
        EXPECT_EQ(complete(run_request(target, request(dir)))["summary"]["added"], 1);
        EXPECT_EQ(fs::last_write_time(dst(dir) / "app.cfg"), fs::last_write_time(src(dir) / "app.cfg"));

        // An older release unpacked over the source: same size, older time.
        write_all(src(dir) / "app.cfg", "version=1");
        // Both versions are nine bytes long, so the time alone can show the change, and it went
        // backwards. A rule that sends only newer sources would miss it.
        set_mtime(src(dir) / "app.cfg", 1'400'000'000);
        auto report = complete(run_request(target, request(dir)));
        EXPECT_EQ(report["summary"]["updated"], 1);
        EXPECT_EQ(read_all(dst(dir) / "app.cfg"), "version=1");
        EXPECT_EQ(fs::last_write_time(dst(dir) / "app.cfg"), fs::last_write_time(src(dir) / "app.cfg"));
        // A third run finds nothing to do, so the older time was carried over to the copy too.
        EXPECT_EQ(complete(run_request(target, request(dir)))["summary"]["unchanged"], 1);
    }
}

// An empty local folder makes the missing remote one; delete without force
// keeps the extras and says so.
TEST_F(SyncFixture, EmptySourceMakesTheRootAndSkippedDeletionsAreReported) {
    // The remote root is gone and the local one is empty, so making the root is the only effect
    // this run can have.
    fs::remove_all(remote);
    auto report = complete(run_request(target, request("upload")));
    EXPECT_TRUE(fs::is_directory(remote));
    EXPECT_EQ(report["errors"], json::array());
    EXPECT_EQ(report["warnings"], json::array());

    for (std::string dir : {"upload", "download"}) {
        SCOPED_TRACE(dir);
        // For the upload pass the destination is the remote root that the run above has just made.
        write_all(dst(dir) / "extra1", "x");
        write_all(dst(dir) / "extra2", "x");
        report = complete(run_request(target, request(dir, {{"delete", true}})));
        EXPECT_TRUE(fs::exists(dst(dir) / "extra1"));
        EXPECT_EQ(report["summary"]["deleted"], 0);
        EXPECT_EQ(report["warnings"],
                  json::array({"2 entries absent from the source not deleted: deleting needs --force"}));
        EXPECT_EQ(report["errors"], json::array());
        // The extras have to go before the next pass: left on the server, they would be source
        // files for the download and be copied instead of reported.
        fs::remove(dst(dir) / "extra1");
        fs::remove(dst(dir) / "extra2");
    }
    // A dry run makes nothing.
    fs::remove_all(remote);
    // The remote root was removed again just before, so a dry run that made it would be noticed.
    complete(run_request(target, request("upload", {{"dry_run", true}})));
    EXPECT_FALSE(fs::exists(remote));
}

TEST_F(SyncFixture, UploadCreatesMissingRemoteRootAndReportsFailedFiles) {
    make_source(local);
    fs::remove_all(remote);
    // Only the put of this one path fails. The set is filled in setup because each run opens a new
    // DirRemoteFs.
    target.setup = [&](DirRemoteFs& fs) { fs.failing_puts.insert((remote / "sub" / "b.txt").string()); };
    auto replies = run_request(target, request("upload"));
    auto report = complete(replies);
    EXPECT_EQ(read_all(remote / "a.txt"), "alpha");
    // This file comes after the failing one and lies deeper, so its arrival shows that one failed
    // copy does not end the run.
    EXPECT_EQ(read_all(remote / "sub" / "deep" / "c.txt"), "charlie");
    EXPECT_EQ(report["summary"]["added"], 2);
    ASSERT_EQ(report["errors"].size(), 1u);
    EXPECT_THAT(report["errors"][0].get<std::string>(), HasSubstr("add sub/b.txt: Permission denied"));
}

// A download with delete and force must not empty the local tree because
// the remote side could not be read.
TEST_F(SyncFixture, UnlistableRemoteSourceNeverWipesLocalTree) {
    make_source(local);
    auto before = tree(local);
    // The two flags under which a source wrongly taken for empty would cost the user the whole
    // local tree.
    json opts{{"delete", true}, {"force", true}};

    // A listing refused at the root itself leaves nothing to compare with, so the run must end in
    // an error, not in a plan.
    target.setup = [&](DirRemoteFs& fs) { fs.unlistable.insert(remote.string()); };
    auto replies = run_request(target, request("download", opts));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["code"], "SYNC_FAILED");
    EXPECT_THAT(replies[0]["message"].get<std::string>(), HasSubstr("Sync failed: Cannot list source directory"));
    EXPECT_EQ(tree(local), before);

    // Listings work normally again, so the next failure comes from a directory that really is
    // missing.
    target.setup = nullptr;
    auto missing = request("download", opts);
    missing["remote_dir"] = (tmp / "no-such-dir").string();
    EXPECT_EQ(run_request(target, missing).at(0)["code"], "SYNC_FAILED");
    EXPECT_EQ(tree(local), before);

    // An unreadable subdirectory keeps what lies below it locally.
    make_source(remote);
    // Two local extras, one at the top, where the remote listing is known, and one below sub,
    // where it is not. Only the first may be deleted.
    write_all(local / "stale.txt", "s");
    write_all(local / "sub" / "deep" / "mine.txt", "m");
    target.setup = [&](DirRemoteFs& fs) { fs.unlistable.insert((remote / "sub").string()); };
    auto report = complete(run_request(target, request("download", opts)));
    EXPECT_FALSE(fs::exists(local / "stale.txt"));
    EXPECT_EQ(read_all(local / "sub" / "deep" / "mine.txt"), "m");
    // The local copy from the start of the test, still there although the server's sub could not
    // be listed.
    EXPECT_EQ(read_all(local / "sub" / "b.txt"), "bravo!");
    ASSERT_EQ(report["errors"].size(), 1u);
    EXPECT_THAT(report["errors"][0].get<std::string>(), HasSubstr("Cannot list remote directory 'sub'"));
}

// An upload sync removes the remote copies whose writer has ended that the
// listing shows as the login's files with one link, unchanged for a while
// by the server's clock (for a day where the writer cannot be asked, and
// for a resumable copy); a dry run, a download, a login that cannot be
// told, and every other file named like one (a fresh one, one the user
// excluded) keep them.
TEST_F(SyncFixture, TheSweepRemovesOnlyLeftoversOfOurs) {
    write_all(local / "a.txt", "alpha");
    write_all(remote / "user.txt", "the user's\n");
    fs::create_directories(remote / "sub");
    const std::string ended = ended_process_side_tag();
    // Lives until the end of the test, so the copy named with its tag has a living writer in every
    // run.
    const SideTag held;
    std::string released;
    {
        // The inner scope destroys this tag before any run starts: its text goes on in released,
        // but nobody holds it any more.
        const SideTag cut;
        released = cut.str();
    }
    std::string elsewhere = ended;
    // Changes the first character whatever it was: a 0 becomes a 1 and anything else a 0. The rest
    // of the tag stays that of the ended process.
    elsewhere[0] = elsewhere[0] == '0' ? '1' : '0';
    // Filled by the rows when they make their files and handed to the fake server through setup,
    // so the listing can show an owner that the real file does not have.
    std::map<std::string, std::optional<std::uint32_t>> owners;
    // One file in the server's tree: the name appears in failure messages, make creates it at
    // path, and removed says whether it must be gone after the last upload.
    struct Row {
        const char* name;
        fs::path path;
        std::function<void(const fs::path&)> make;
        bool removed;
    };
    auto aged_by = [](const fs::path& p, int seconds) {
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
    };
    // A minute past the shortest age, so that time spent running the test cannot put the file on
    // the wrong side of the limit.
    auto aged = [aged_by](const fs::path& p) { aged_by(p, LEFTOVER_MIN_AGE_SECONDS + 60); };
    auto file = [&](const fs::path& p) {
        write_all(p, "cut short");
        aged(p);
    };
    // Unchanged for a day, or nearly.
    auto file_of_days_ago = [&](const fs::path& p) {
        write_all(p, "cut short long ago");
        aged_by(p, LEFTOVER_UNASKED_AGE_SECONDS + 60);
    };
    auto file_of_hours_ago = [&](const fs::path& p) {
        write_all(p, "cut short lately");
        // An hour short of the longer limit, which leaves ample room for a slow run before the
        // file would come of age.
        aged_by(p, LEFTOVER_UNASKED_AGE_SECONDS - 3600);
    };
    // A daemon that ran as process 1 of a container's pid namespace, both
    // gone (another machine's tag without the right to make one).
    const std::string container = ended_namespace_side_tag().value_or(elsewhere);
    // Returns a maker that writes an aged file and records the owner to be listed for it. A uid of
    // nullopt means that the listing tells no owner, which is not the same as having no entry:
    // then the file's real owner is shown.
    auto owned_by = [&](std::optional<std::uint32_t> uid) {
        return [&owners, uid, aged](const fs::path& p) {
            write_all(p, "someone's");
            aged(p);
            owners[p.string()] = uid;
        };
    };
    fs::create_directories(remote / "excl");
    // Where a row must stay, its tag, age, owner, kind, link count or folder speaks against
    // removing it. The first argument of side_file_name varies so that no two rows share a path.
    const Row rows[] = {
        {"an ended process's copy", remote / side_file_name("a.txt", ended), file, true},
        {"an ended process's copy in a subfolder", remote / "sub" / side_file_name("b", ended), file, true},
        {"a copy under a tag given back", remote / side_file_name("c", released), file, true},
        {"a copy under a tag held", remote / side_file_name("d", held.str()), file, false},
        {"another machine's copy", remote / side_file_name("e", elsewhere), file, false},
        // Whose writer cannot be asked from here: a day without a change.
        {"another machine's copy unchanged for a day", remote / side_file_name("e2", elsewhere), file_of_days_ago,
         true},
        {"an ended container's copy unchanged for a day", remote / side_file_name("e3", container), file_of_days_ago,
         true},
        {"an ended container's copy unchanged for hours", remote / side_file_name("e4", container),
         file_of_hours_ago, false},
        {"the fixed name", remote / side_file_name("a.txt"), file, false},
        // A cut single upload's copy, kept for a resume until it expires.
        {"the fixed name unchanged for a day", remote / side_file_name("l"), file_of_days_ago, true},
        {"the fixed name unchanged for hours", remote / side_file_name("m"), file_of_hours_ago, false},
        {"another owner's file", remote / side_file_name("f", ended), owned_by(::getuid() + 1), false},
        {"a file whose owner is not told", remote / side_file_name("g", ended), owned_by(std::nullopt), false},
        {"a link to a user's file", remote / side_file_name("h", ended),
         [&](const fs::path& p) { fs::create_hard_link(remote / "user.txt", p); }, false},
        {"a folder", remote / side_file_name("i", ended), [](const fs::path& p) { fs::create_directory(p); }, false},
        {"a copy changed just now", remote / side_file_name("j", ended),
         [](const fs::path& p) { write_all(p, "still written?"); }, false},
        {"a copy in an excluded folder", remote / "excl" / side_file_name("k", ended), file, false},
    };
    // All rows are made before the first run and are not made again, so the runs that must keep
    // everything come first and the one that removes comes last.
    for (const Row& r : rows) r.make(r.path);
    // These two are captured by reference in setup and read whenever a channel is opened, so
    // changing them between runs changes what the next run is told.
    std::optional<std::uint32_t> login = ::getuid();
    std::optional<std::uint32_t> made_owner;
    target.setup = [&](DirRemoteFs& fs) {
        fs.listed_owner = owners;
        fs.login = login;
        fs.made_owner = made_owner;
    };
    auto all_there = [&](const char* after) {
        for (const Row& r : rows) EXPECT_TRUE(fs::exists(r.path)) << r.name << " after " << after;
    };
    complete(run_request(target, request("upload", {{"dry_run", true}})));
    all_there("a dry run");
    complete(run_request(target, request("download")));
    all_there("a download");
    // With made_owner empty as well, the fake's folder_facts has no owner to give either, so
    // neither source tells who the login is.
    login.reset();
    complete(run_request(target, request("upload")));
    all_there("an upload by a login that cannot be told");

    // `id -u` names the other owner; the file the login makes there says
    // who it is.
    login = ::getuid() + 1;
    // The two answers now disagree. The listed owner of the ordinary rows is the real uid, so they
    // go only if the probe file's owner counts. The "another owner's file" row carries the uid
    // that the login claims, and must still be kept.
    made_owner = ::getuid();
    // Twelve bytes in place of five, so this upload also has an ordinary file to send beside the
    // sweep.
    write_all(local / "a.txt", "alpha, again");
    auto report = complete(run_request(target, request("upload", {{"excludes", json::array({"excl/*"})}})));
    EXPECT_EQ(report["errors"], json::array());
    // Checks both ways at once: a row marked removed must be gone and any other must still be
    // there.
    for (const Row& r : rows) EXPECT_EQ(fs::exists(r.path), !r.removed) << r.name;
    EXPECT_EQ(read_all(remote / "user.txt"), "the user's\n");
    EXPECT_EQ(read_all(remote / "a.txt"), "alpha, again");
}

// A deep local tree absent from the server goes whole, files at every
// level and the folders, deepest first.
TEST_F(SyncFixture, ADeepLocalTreeIsDeletedWhole) {
    write_all(remote / "kept.txt", "kept");
    // Each level adds two characters, "/d", so the deepest path grows by about 3000, which stays
    // below Linux's limit of 4096 for a path as long as the temporary directory's own name is
    // short.
    const int depth = 1500;
    fs::path p = local;
    for (int i = 0; i < depth; ++i) {
        p /= "d";
        fs::create_directory(p);
        // Levels 0, 100 and so on up to 1400 get a file: 15 of them, the depth / 100 expected
        // below.
        if (i % 100 == 0) write_all(p / "f", "f");
    }
    auto report = complete(run_request(target, request("download", {{"delete", true}, {"force", true}})));
    EXPECT_EQ(report["errors"], json::array());
    EXPECT_EQ(report["summary"]["dirs_removed"], depth);
    EXPECT_EQ(report["summary"]["deleted"], depth / 100);
    // kept.txt comes from the server in the same run; it gives the source something to list and is
    // all that may remain.
    EXPECT_EQ(tree(local), (std::map<std::string, std::string>{{"kept.txt", "kept"}}));
}

TEST_F(SyncFixture, HostileRemoteNamesAreRefused) {
    // A sibling of both roots, so "../victim" would lead to it from either side if such a name
    // were ever joined to a root.
    fs::create_directories(tmp / "victim");
    write_all(tmp / "victim" / "v.txt", "victim");
    write_all(remote / "ok.txt", "ok");
    // The explicit length keeps the zero byte and what follows it; built from the literal alone,
    // the string would end after "x".
    const std::vector<std::string> bad = {"../victim", "a/b", "", ".", "..", std::string("x\0y", 3)};
    target.setup = [&](DirRemoteFs& fs) {
        for (auto& n : bad) {
            // Each name is sent once as a regular file and once as a folder, since the two kinds
            // lead to different steps.
            fs.injected[remote.string()].push_back({n, 0100644, 5, 1});
            fs.injected[remote.string()].push_back({n, 040755, 0, 1});
        }
    };
    // Download: nothing lands outside the local root.
    auto report = complete(run_request(target, request("download")));
    EXPECT_EQ(read_all(local / "ok.txt"), "ok");
    EXPECT_EQ(tree(local).size(), 1u);
    // "." and ".." are dropped by the listing; the other four names twice each.
    EXPECT_EQ(report["errors"].size(), 8u);
    // Injected entries follow the real ones in the order of bad, so the first refusal belongs to
    // the first name.
    EXPECT_THAT(report["errors"][0].get<std::string>(), HasSubstr("Refused remote entry name '../victim'"));

    // Upload with delete and force: a hostile name is never a deletion target.
    auto up = complete(run_request(target, request("upload", {{"delete", true}, {"force", true}})));
    EXPECT_EQ(read_all(tmp / "victim" / "v.txt"), "victim");
    // The download above brought ok.txt to the local side, so no proper entry on the server is
    // extra either and the count must be zero.
    EXPECT_EQ(up["summary"]["deleted"], 0);
}

TEST_F(SyncFixture, DownloadNeverWritesThroughLocalLinks) {
    fs::create_directories(tmp / "outside");
    write_all(tmp / "outside" / "secret", "precious");
    fs::create_directories(remote / "dir");
    write_all(remote / "file", "new content");
    write_all(remote / "dir" / "x", "x");
    // Two links with names the server also uses: one stands where a file is to be written, the
    // other where a folder is to be entered. They are handled differently, as the checks below
    // show.
    fs::create_symlink(tmp / "outside" / "secret", local / "file");
    fs::create_directory_symlink(tmp / "outside", local / "dir");

    auto report = complete(run_request(target, request("download")));
    EXPECT_EQ(read_all(tmp / "outside" / "secret"), "precious");
    EXPECT_FALSE(fs::exists(tmp / "outside" / "x"));
    // The link itself was replaced by a regular file. Had the write gone through it, the file
    // outside would hold the new content.
    EXPECT_FALSE(fs::is_symlink(local / "file"));
    EXPECT_EQ(read_all(local / "file"), "new content");
    // Only the folder is an error: a linked folder is neither replaced nor entered, so x is not
    // written at all.
    ASSERT_EQ(report["errors"].size(), 1u);
    EXPECT_THAT(report["errors"][0].get<std::string>(),
                HasSubstr("Cannot sync directory 'dir': the destination is a symbolic link"));
}

TEST_F(SyncFixture, SourceLinksAreSkippedNotFollowed) {
    write_all(tmp / "secret", "s");
    // The link leads out of the local root; following it would upload a file that the user did not
    // put in the tree.
    fs::create_symlink(tmp / "secret", local / "link");
    auto report = complete(run_request(target, request("upload")));
    EXPECT_FALSE(fs::exists(remote / "link"));
    EXPECT_EQ(report["summary"]["skipped"], 1);
}

// ---- reply sequences and error replies

TEST_F(SyncFixture, NotConnectedAnswersOnceWithoutChannel) {
    ScopedLogCapture logs;
    target.active = false;
    auto replies = run_request(target, request("upload", {{"dry_run", true}}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].dump(),
              R"({"type":"error","code":"NOT_CONNECTED","message":"SSH session is not connected."})");
    // The session is checked before a channel is asked for, and that holds for a dry run as well.
    EXPECT_EQ(target.opens, 0);
    // The start of the request is logged even though it is then refused; the log writes the flag
    // as True, unlike the JSON.
    EXPECT_TRUE(logs->contains("sync start direction=upload local=" + local.string() + " remote=" +
                               remote.string() + " dry_run=True"));
    EXPECT_FALSE(logs->contains("sync complete"));
}

TEST_F(SyncFixture, MissingLocalDirectoryClosesChannel) {
    auto req = request("upload");
    req["local_dir"] = (tmp / "absent").string();
    auto replies = run_request(target, req);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["code"], "LOCAL_DIR_NOT_FOUND");
    EXPECT_EQ(replies[0]["message"], "Local directory not found: " + (tmp / "absent").string());
    // The channel is opened before the missing directory is reported, so this error path has to
    // close it too.
    EXPECT_EQ(target.opens, 1);
    EXPECT_EQ(target.closes, 1);
    EXPECT_TRUE(target.listed.empty()) << "the server was asked before the local root was checked";
}

// The local walk runs beside the remote listings, on a thread of its own,
// and is whole when the plan is made.
TEST_F(SyncFixture, LocalWalkBesideTheRemoteListingIsWhole) {
    // Several times the scan's step size in each folder, so that a walk which loses entries
    // between steps would show in the counts.
    const int per_dir = 3 * LocalScan::STEP_ENTRIES;
    for (auto d : {"d0", "d1", "d2"}) {
        fs::create_directories(local / d / "inner");
        for (int i = 0; i < per_dir; ++i) write_all(local / d / ("f" + std::to_string(i)), std::to_string(i));
        write_all(local / d / "inner" / "last", "z");
    }
    // Three folders, each with its per_dir numbered files and one more in inner.
    const int files = 3 * (per_dir + 1);
    auto first = complete(run_request(target, request("upload")));
    EXPECT_EQ(first["summary"]["added"], files);
    EXPECT_EQ(tree(remote), tree(local));

    // The list belongs to the target and grows over all its runs; cleared, it shows what the
    // second run alone asked for.
    target.listed.clear();
    auto second = run_request(target, request("upload"));
    ASSERT_EQ(second.size(), 1u);
    auto report = complete(second);
    EXPECT_EQ(report["summary"]["unchanged"], files);
    EXPECT_EQ(report["summary"]["added"], 0);
    EXPECT_EQ(report["errors"], json::array());
    EXPECT_EQ(target.listed.size(), 7u);  // the root, three directories, three inner ones
}

// The remote scan failing while the local walk is under way: one
// "SYNC_FAILED" with the remote failure, the channel closed.
TEST_F(SyncFixture, RemoteFailureDuringTheLocalWalk) {
    ScopedLogCapture logs;
    for (auto d : {"d0", "d1"}) {
        fs::create_directories(local / d);
        fs::create_directories(remote / d);
        for (int i = 0; i < 2 * LocalScan::STEP_ENTRIES; ++i) write_all(local / d / ("f" + std::to_string(i)), "x");
    }
    // A lost channel throws a plain runtime_error, not the RemoteIOError of a folder that cannot
    // be read. The latter is reported and the run goes on; this one must end the run.
    target.setup = [this](DirRemoteFs& fs) { fs.lost_at = {(remote / "d1").string()}; };
    auto replies = run_request(target, request("upload"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].dump(), R"({"type":"error","code":"SYNC_FAILED","message":"Sync failed: channel lost"})");
    EXPECT_TRUE(logs->contains("sync failed: channel lost"));
    EXPECT_EQ(target.closes, 1);
    // The server could list d0, but no copy starts before the whole scan has succeeded.
    EXPECT_FALSE(fs::exists(remote / "d0" / "f0"));
}

TEST_F(SyncFixture, ChannelFailureIsSyncFailed) {
    ScopedLogCapture logs;
    // open_remote throws before it has made a channel, so there is nothing to close and the
    // failure must still reach the client as a reply.
    target.fail_open = true;
    auto replies = run_request(target, request("upload"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].dump(),
              R"({"type":"error","code":"SYNC_FAILED","message":"Sync failed: channel refused"})");
    EXPECT_TRUE(logs->contains("sync failed: channel refused"));
}

TEST_F(SyncFixture, ReplyShapes) {
    ScopedLogCapture logs;
    write_all(local / "a", "12345");
    auto replies = run_request(target, request("upload"));
    ASSERT_EQ(replies.size(), 2u);
    // Comparing the dumped text also fixes the order of the keys, which a comparison of JSON
    // objects could let pass.
    EXPECT_EQ(replies[0].dump(),
              R"({"type":"sync_progress","action":"add","path":"a","bytes_done":5,"bytes_total":5})");
    std::vector<std::string> keys;
    for (auto& [k, v] : replies[1].items()) keys.push_back(k);
    EXPECT_THAT(keys, ::testing::ElementsAre("type", "report"));
    auto& report = replies[1]["report"];
    EXPECT_EQ(report["server"], "web");
    EXPECT_EQ(report["direction"], "upload");
    EXPECT_EQ(report["source"], local.string());
    EXPECT_EQ(report["destination"], remote.string());
    for (auto k : {"added", "updated", "deleted", "unchanged"}) EXPECT_TRUE(report["summary"].contains(k)) << k;
    // The expected text stops before the duration, the one value here that differs from run to
    // run.
    EXPECT_TRUE(logs->contains("sync complete direction=upload added=1 updated=0 deleted=0 errors=0 duration_ms="));
}

TEST_F(SyncFixture, ClientGoneMidRun) {
    ScopedLogCapture logs;
    make_source(local);
    // The socket pair is made by hand because the client end has to be closed before the run
    // begins.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Socket daemon_side(sv[0]);
    ::close(sv[1]);
    auto final_reply = run_sync_request(daemon_side, target, SyncRequest.validate(request("upload")), "web",
                                        get_logger("brackenfold.daemon"));
    // The run stops before its next step, for no one is waiting for it: its
    // channel is closed and the server is let go; the reply is lost.
    EXPECT_FALSE(std::filesystem::exists(remote / "sub" / "deep" / "c.txt"));
    EXPECT_EQ(target.closes, 1);
    // The run still builds its final reply, as an error, although nobody is left to read it.
    ASSERT_TRUE(final_reply.message());
    EXPECT_EQ(final_reply.message()->value("code", ""), "SYNC_FAILED");
    EXPECT_EQ(final_reply.message()->value("message", ""), "Sync failed: the client went away");
    EXPECT_TRUE(logs->contains("sync failed: the client went away"));
    // Sending is a separate step after the run, so the caller is the one who meets the closed
    // socket, as an exception.
    EXPECT_THROW(final_reply.send(daemon_side), SocketError);
    EXPECT_FALSE(logs->contains("sync complete direction="));
}

}  // namespace
}  // namespace bf
