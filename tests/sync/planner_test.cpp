// The comparison rules and the safe local writer, tested directly.
#include "core/side_name.hpp"
#include "sync/local_tree.hpp"
#include "sync/sync_manager.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

namespace bf {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// An entry with the path a scan files it under.
struct Named : SyncEntry {
    std::string path;
};

Named file(const std::string& path, std::uint64_t size, double mtime, std::optional<std::string> sum = std::nullopt) {
    Named e;
    e.path = path;
    e.size = size;
    e.mtime = mtime;
    e.checksum = std::move(sum);
    return e;
}

ScanResult scan_of(std::vector<Named> entries) {
    ScanResult s;
    s.root = "/r";
    for (auto& e : entries) s.entries[e.path] = static_cast<const SyncEntry&>(e);
    return s;
}

TEST(ComputeDiff, ChangeDetection) {
    struct Case {
        const char* name;
        Named src, dst;
        bool checksum;
        bool update;
    } cases[] = {
        {"same size and time", file("f", 10, 100), file("f", 10, 100), false, false},
        {"size differs", file("f", 11, 100), file("f", 10, 100), false, true},
        {"source newer", file("f", 10, 200), file("f", 10, 100), false, true},
        // What unpacking or restoring an older release gives.
        {"source older", file("f", 10, 100), file("f", 10, 200), false, true},
        {"a second apart", file("f", 10, 101.2), file("f", 10, 100), false, true},
        {"within the second SFTP keeps", file("f", 10, 100.7), file("f", 10, 100), false, false},
        {"checksums differ, size and time equal", file("f", 10, 100, "aa"), file("f", 10, 100, "bb"), true, true},
        {"checksums equal, source newer", file("f", 10, 500, "aa"), file("f", 10, 100, "aa"), true, false},
        {"checksums ignored without the flag", file("f", 10, 100, "aa"), file("f", 10, 100, "bb"), false, false},
        {"no checksum on one side: time and size", file("f", 10, 500, "aa"), file("f", 10, 100), true, true},
    };
    for (const auto& c : cases) {
        auto plan = compute_diff(scan_of({c.src}), scan_of({c.dst}), false, false, c.checksum);
        ASSERT_EQ(plan.actions.size() + plan.unchanged, 1u) << c.name;
        EXPECT_EQ(!plan.actions.empty(), c.update) << c.name;
        if (c.update) {
            EXPECT_EQ(plan.actions[0].type, ActionType::Update) << c.name;
        }
    }
}

TEST(ComputeDiff, DeletionNeedsDeleteAndForce) {
    auto src = scan_of({file("keep", 1, 1)});
    auto dst = scan_of({file("keep", 1, 1), file("extra", 1, 1)});
    for (auto [del, force] : {std::pair{false, false}, {true, false}, {false, true}}) {
        auto plan = compute_diff(src, dst, del, force, false);
        EXPECT_TRUE(plan.actions.empty());
        // Asked to delete without force: the report says what was kept.
        EXPECT_EQ(plan.deletions_skipped, del ? 1 : 0);
        auto report = build_sync_result(plan, "/s", "/d", "web", "upload", 0, 0.0, {}, false).to_dict();
        EXPECT_EQ(report["warnings"], del ? json::array({"1 entry absent from the source not deleted: deleting "
                                                         "needs --force"})
                                          : json::array());
        EXPECT_EQ(report["errors"], json::array());
    }
    auto plan = compute_diff(src, dst, true, true, false);
    ASSERT_EQ(plan.actions.size(), 1u);
    EXPECT_EQ(plan.actions[0].type, ActionType::Delete);
    EXPECT_EQ(plan.actions[0].path, "extra");
    EXPECT_EQ(plan.deletions_skipped, 0);
}

// Only files that both sides hold with the same size are hashed, each side
// once; what cannot be hashed is reported and compared by time and size.
// The listed errors fit the budget, in their order; the rest are counted.
TEST(SyncReport, ErrorsPastTheBudgetAreCountedNotListed) {
    const struct {
        std::size_t errors, size, budget, listed;
    } cases[] = {
        {0, 10, 100, 0},       // nothing to cap
        {5, 10, 1000, 5},      // all fit
        {5, 10, 13 * 2, 2},    // each takes its text, two quotes and a comma
        {3, 2000, 100, 0},     // not even the first
    };
    for (const auto& c : cases) {
        SyncReport r;
        for (std::size_t i = 0; i < c.errors; ++i) r.errors.push_back(std::string(c.size - 1, 'e') + char('0' + i));
        const auto first = r.errors;
        cap_report_errors(r, c.budget);
        ASSERT_EQ(r.errors.size(), c.listed) << c.errors << " " << c.budget;
        EXPECT_EQ(r.errors_not_listed, c.errors - c.listed);
        EXPECT_EQ(r.error_count(), c.errors);
        EXPECT_TRUE(std::equal(r.errors.begin(), r.errors.end(), first.begin()));
        const json j = r.to_dict();
        EXPECT_EQ(j.contains("errors_not_listed"), c.listed < c.errors);
    }
}

TEST(ContentChecksums, SameSizePairsOnlyAndWhatCouldNotBeHashed) {
    Named dir;
    dir.path = "d";
    dir.kind = EntryKind::Dir;
    auto src = scan_of({file("same", 4, 1), file("other-size", 4, 1), file("new", 4, 1), file("unreadable", 4, 1), dir});
    auto dst = scan_of({file("same", 4, 1), file("other-size", 5, 1), file("unreadable", 4, 1), dir});
    std::vector<std::vector<std::string>> asked;
    DigestsFn src_fn = [&](const std::vector<std::string>& p) {
        asked.push_back(p);
        return std::vector<std::optional<std::string>>{"aa", "cc"};
    };
    DigestsFn dst_fn = [&](const std::vector<std::string>& p) {
        asked.push_back(p);
        return std::vector<std::optional<std::string>>{"bb", std::nullopt};
    };
    auto errors = add_content_checksums(src, dst, src_fn, dst_fn);
    const std::vector<std::string> pair_paths{"same", "unreadable"};
    EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{pair_paths, pair_paths}));
    EXPECT_EQ(errors, (std::vector<std::string>{"Cannot compare 'unreadable' by content: no checksum of the "
                                                "destination copy (compared by modification time and size instead)"}));
    auto plan = compute_diff(src, dst, false, false, true);
    std::set<std::string> changed;
    for (const auto& a : plan.actions) changed.insert(a.path.str());
    EXPECT_EQ(changed, (std::set<std::string>{"same", "other-size", "new"}));  // same time and size, other content

    // A side that cannot hash at all: one error, nothing compared by content.
    auto src2 = scan_of({file("a", 1, 1), file("b", 1, 1)});
    auto dst2 = src2;
    DigestsFn none = [](const std::vector<std::string>&) -> std::vector<std::optional<std::string>> {
        throw std::runtime_error("the server has neither sha256sum nor shasum");
    };
    EXPECT_EQ(add_content_checksums(src2, dst2, none, dst_fn),
              (std::vector<std::string>{"Cannot compare files by content: the server has neither sha256sum nor "
                                        "shasum (2 files compared by modification time and size instead)"}));
    EXPECT_FALSE(src2.entries["a"].checksum);
    EXPECT_FALSE(dst2.entries["a"].checksum);
}

TEST(ComputeDiff, UnlistedSourceRootFailsAndSubdirectoryBlocksDeletes) {
    auto dst = scan_of({file("a", 1, 1)});
    ScanResult src;
    src.root = "/srv";
    src.root_listed = false;
    src.root_error = "Permission denied";
    EXPECT_THROW(compute_diff(src, dst, true, true, false), SyncError);

    Named dir;
    dir.path = "locked";
    dir.kind = EntryKind::Dir;
    Named dst_dir = dir;
    Named inner;
    inner.path = "locked/inner";
    Named deeper;
    deeper.path = "locked/sub/x";
    auto src2 = scan_of({dir});
    src2.unlisted.insert("locked");
    auto dst2 = scan_of({dst_dir, inner, deeper, file("gone", 1, 1)});
    auto plan = compute_diff(src2, dst2, true, true, false);
    ASSERT_EQ(plan.actions.size(), 1u);
    EXPECT_EQ(plan.actions[0].path, "gone");
}

// Runs of small transfers go out as one call each; everything else, and the
// order of progress and errors, stays as it is one action at a time.
TEST(ExecuteSync, SmallTransfersInBatchesWithProgressInActionOrder) {
    SyncPlan plan;
    auto add = [&](ActionType t, const std::string& path, std::uint64_t size = 0, bool replace_link = false) {
        plan.actions.push_back({t, path, size, replace_link});
    };
    add(ActionType::Mkdir, "d");
    add(ActionType::Add, "d/1", 10);
    add(ActionType::Update, "d/2", 20);  // fails
    add(ActionType::Add, "d/big", BATCH_FILE_BYTES + 1);
    add(ActionType::Add, "d/3", 30);
    add(ActionType::Update, "d/link", 5, true);
    // One batch full, and the rest in another.
    const int run = static_cast<int>(BATCH_FILES) + 44;
    for (int i = 0; i < run; ++i) add(ActionType::Add, "e/" + std::to_string(10000 + i), 1);
    add(ActionType::Delete, "old");

    std::vector<std::string> calls, progress;
    SyncCallbacks cb;
    cb.transfer_fn = [&](const FileCopy& f) { calls.push_back("put " + f.src + " " + f.dst); };
    cb.delete_fn = [&](const std::string& p) { calls.push_back("delete " + p); };
    cb.mkdir_fn = [&](const std::string& p) { calls.push_back("mkdir " + p); };
    cb.rmdir_fn = [&](const std::string& p) { calls.push_back("rmdir " + p); };
    cb.transfer_many_fn = [&](const FileCopies& files) {
        calls.push_back("batch of " + std::to_string(files.size()) + " from " + files.front().src);
        std::vector<std::optional<std::string>> out(files.size());
        for (std::size_t i = 0; i < files.size(); ++i)
            if (files[i].dst == "/dst/d/2") out[i] = "Permission denied";
        return out;
    };
    ExecResult r = execute_sync(plan, cb, "/src", "/dst", false,
                                [&](const std::string& a, const std::string& p, std::uint64_t done, std::uint64_t) {
                                    progress.push_back(a + " " + p + " " + std::to_string(done));
                                });
    EXPECT_EQ(calls, (std::vector<std::string>{"mkdir /dst/d", "batch of 2 from /src/d/1", "put /src/d/big /dst/d/big",
                                               "batch of 1 from /src/d/3", "delete /dst/d/link",
                                               "put /src/d/link /dst/d/link", "batch of " + std::to_string(BATCH_FILES) + " from /src/e/10000",
                                               "batch of 44 from /src/e/" + std::to_string(10000 + BATCH_FILES),
                                               "delete /dst/old"}));
    EXPECT_EQ(r.errors, (std::vector<std::string>{"update d/2: Permission denied"}));
    const std::uint64_t big = BATCH_FILE_BYTES + 1;
    ASSERT_EQ(progress.size(), plan.actions.size() - 1);
    EXPECT_EQ(progress[0], "mkdir d 0");
    EXPECT_EQ(progress[1], "add d/1 10");
    EXPECT_EQ(progress[2], "add d/big " + std::to_string(10 + big));
    EXPECT_EQ(progress[3], "add d/3 " + std::to_string(40 + big));
    EXPECT_EQ(progress[4], "update d/link " + std::to_string(45 + big));
    EXPECT_EQ(progress.back(), "delete old " + std::to_string(45 + run + big));
    EXPECT_EQ(r.total_bytes, 45 + run + big);
    EXPECT_FALSE(plan.actions[2].done);
    EXPECT_TRUE(plan.actions[1].done);

    // A batch whose call fails as a whole: every file of it is an error.
    SyncPlan two;
    two.actions = {{ActionType::Add, "x", 1}, {ActionType::Add, "y", 1}};
    cb.transfer_many_fn = [](const FileCopies&) -> std::vector<std::optional<std::string>> {
        throw std::runtime_error("channel lost");
    };
    ExecResult failed = execute_sync(two, cb, "/src", "/dst", false);
    EXPECT_EQ(failed.errors, (std::vector<std::string>{"add x: channel lost", "add y: channel lost"}));
    EXPECT_EQ(failed.total_bytes, 0u);
}

// A destination root that cannot be made is the run's one error: nothing
// else is tried under it; a missing parent is named.
TEST(ExecuteSync, ARootThatCannotBeMadeIsTheOneError) {
    const struct {
        std::string why, error;
    } rows[] = {
        {"No such file", "Cannot make the destination directory '/missing/dst': No such file (its parent '/missing' "
                         "does not exist); nothing was copied."},
        {"Permission denied", "Cannot make the destination directory '/missing/dst': Permission denied; nothing was "
                              "copied."},
    };
    for (const auto& row : rows) {
        SyncPlan plan;
        plan.create_dest_root = true;
        plan.actions = {{ActionType::Mkdir, "d", 0}, {ActionType::Add, "d/1", 1}, {ActionType::Add, "2", 1}};
        int tried = 0;
        SyncCallbacks cb;
        cb.mkdir_fn = [&](const std::string& p) {
            if (p == "/missing/dst") throw std::runtime_error(row.why);
            ++tried;
        };
        cb.transfer_fn = [&](const FileCopy&) { ++tried; };
        cb.transfer_many_fn = [&](const FileCopies& files) {
            tried += static_cast<int>(files.size());
            return std::vector<std::optional<std::string>>(files.size());
        };
        ExecResult r = execute_sync(plan, cb, "/src", "/missing/dst", false);
        EXPECT_EQ(r.errors, (std::vector<std::string>{row.error}));
        EXPECT_EQ(tried, 0);
        for (const auto& a : plan.actions) EXPECT_FALSE(a.done) << a.path;
    }
}

// A run of small transfers of more bytes than a batch holds goes in batches
// of at most that many bytes (the file that crosses the bound the last of
// its batch), in order.
TEST(ExecuteSync, BatchesEndAtTheirByteBound) {
    SyncPlan plan;
    const std::uint64_t per_batch = (BATCH_BYTES + BATCH_FILE_BYTES - 1) / BATCH_FILE_BYTES;
    for (std::uint64_t i = 0; i < per_batch + 2; ++i)
        plan.actions.push_back({ActionType::Add, "f" + std::to_string(i), BATCH_FILE_BYTES, false});
    std::vector<std::size_t> batches;
    std::vector<std::string> sent;
    SyncCallbacks cb;
    cb.transfer_fn = [](const FileCopy&) { FAIL() << "every file fits a batch"; };
    cb.transfer_many_fn = [&](const FileCopies& files) {
        batches.push_back(files.size());
        for (const auto& f : files) sent.push_back(f.src);
        return std::vector<std::optional<std::string>>(files.size());
    };
    ExecResult r = execute_sync(plan, cb, "/src", "/dst", false);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(batches, (std::vector<std::size_t>{per_batch, 2}));
    ASSERT_EQ(sent.size(), plan.actions.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], "/src/f" + std::to_string(i));
}

// With mkdir_many_fn, the directories are made first, a level per call, and
// the runs of small transfers go on across them; progress and errors keep
// the order of the actions.
TEST(ExecuteSync, DirectoriesFirstLevelByLevelThenBatchesAcrossThem) {
    SyncPlan plan;
    auto add = [&](ActionType t, const std::string& path, std::uint64_t size = 0) {
        plan.actions.push_back({t, path, size, false});
    };
    add(ActionType::Mkdir, "a");
    add(ActionType::Add, "a/1", 1);
    add(ActionType::Mkdir, "a/deep");
    add(ActionType::Add, "a/deep/2", 2);
    add(ActionType::Mkdir, "b");  // cannot be made
    add(ActionType::Add, "b/3", 3);
    add(ActionType::Add, "big", BATCH_FILE_BYTES + 1);
    add(ActionType::Mkdir, "c");
    add(ActionType::Add, "c/4", 4);

    std::vector<std::string> calls, progress;
    SyncCallbacks cb;
    cb.transfer_fn = [&](const FileCopy& f) { calls.push_back("put " + f.src); };
    cb.delete_fn = [&](const std::string& p) { calls.push_back("delete " + p); };
    cb.mkdir_fn = [&](const std::string& p) { calls.push_back("mkdir " + p); };
    cb.rmdir_fn = [&](const std::string& p) { calls.push_back("rmdir " + p); };
    cb.transfer_many_fn = [&](const FileCopies& files) {
        std::string call = "batch";
        for (const auto& f : files) call += " " + f.src;
        calls.push_back(call);
        return std::vector<std::optional<std::string>>(files.size());
    };
    cb.mkdir_many_fn = [&](const std::vector<std::string>& paths) {
        std::string call = "mkdirs";
        std::vector<std::optional<std::string>> out(paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            call += " " + paths[i];
            if (paths[i] == "/dst/b") out[i] = "Permission denied";
        }
        calls.push_back(call);
        return out;
    };
    auto record = [&](const std::string& a, const std::string& p, std::uint64_t done, std::uint64_t) {
        progress.push_back(a + " " + p + " " + std::to_string(done));
    };
    ExecResult r = execute_sync(plan, cb, "/src", "/dst", false, record);
    EXPECT_EQ(calls, (std::vector<std::string>{"mkdirs /dst/a /dst/b /dst/c", "mkdirs /dst/a/deep",
                                               "batch /src/a/1 /src/a/deep/2 /src/b/3", "put /src/big",
                                               "batch /src/c/4"}));
    EXPECT_EQ(r.errors, (std::vector<std::string>{"mkdir b: Permission denied"}));
    const std::string big = std::to_string(BATCH_FILE_BYTES + 1 + 6);
    EXPECT_EQ(progress, (std::vector<std::string>{"mkdir a 0", "add a/1 1", "mkdir a/deep 1", "add a/deep/2 3",
                                                  "add b/3 6", "add big " + big, "mkdir c " + big,
                                                  "add c/4 " + std::to_string(BATCH_FILE_BYTES + 1 + 10)}));

    // A level whose call fails as a whole: it and the deeper ones are made
    // one by one, in their places among the actions.
    for (auto& a : plan.actions) a.done = false;
    calls.clear();
    cb.mkdir_many_fn = [&](const std::vector<std::string>& paths) -> std::vector<std::optional<std::string>> {
        if (paths.size() == 1) throw std::runtime_error("channel lost");
        calls.push_back("mkdirs " + std::to_string(paths.size()));
        return std::vector<std::optional<std::string>>(paths.size());
    };
    r = execute_sync(plan, cb, "/src", "/dst", false);
    EXPECT_EQ(calls, (std::vector<std::string>{"mkdirs 3", "batch /src/a/1", "mkdir /dst/a/deep",
                                               "batch /src/a/deep/2 /src/b/3", "put /src/big", "batch /src/c/4"}));
    EXPECT_TRUE(r.errors.empty());
}

// The oracle: each directory listed on its own call, a failed one as the
// error it threw.
ScanResult scan_remote_one_by_one(const std::function<std::vector<DirEntry>(const std::string&)>& listdir,
                                  const std::string& remote_dir, const std::vector<std::string>& excludes) {
    auto one_by_one = [&listdir](const std::vector<std::string>& paths) {
        std::vector<DirListing> out(paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            try {
                out[i].entries = listdir(paths[i]);
            } catch (const std::runtime_error& e) {
                out[i].error = e.what();
            }
        }
        return out;
    };
    return scan_remote_levels(one_by_one, remote_dir, excludes);
}

// The remote tree is listed a level at a time; the result is the one of
// listing each directory on its own.
TEST(ScanRemote, LevelByLevelListsEachLevelInOneCall) {
    // Entries as a listing without modes gives them: type bits only.
    const DirEntry link{"l", S_IFLNK, 0, 0, {}, {}, "a"};
    std::map<std::string, std::vector<DirEntry>> tree = {
        {"/r", {{"a", 0, 1, 5}, {"d", S_IFDIR, 0, 0}, {"e", S_IFDIR, 0, 0}, link}},
        {"/r/d", {{"b", 0, 2, 6}, {"deep", S_IFDIR, 0, 0}, {"../up", 0, 1, 1}}},
        {"/r/d/deep", {{"c", 0, 3, 7}}},
    };  // "/r/e" cannot be listed
    std::vector<std::vector<std::string>> calls;
    auto listdirs = [&](const std::vector<std::string>& paths) {
        calls.push_back(paths);
        std::vector<DirListing> out(paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            auto it = tree.find(paths[i]);
            if (it == tree.end())
                out[i].error = "No such file";
            else
                out[i].entries = it->second;
        }
        return out;
    };
    auto listdir = [&](const std::string& path) {
        auto r = listdirs({path});
        if (r[0].error) throw std::runtime_error(*r[0].error);
        return r[0].entries;
    };
    ScanResult levels = scan_remote_levels(listdirs, "/r", {"*.tmp"});
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"/r"}, {"/r/d", "/r/e"}, {"/r/d/deep"}}));
    ScanResult single = scan_remote_one_by_one(listdir, "/r", {"*.tmp"});
    std::vector<std::string> paths;
    for (const auto& [p, e] : levels.entries) paths.push_back(p);
    EXPECT_EQ(paths, (std::vector<std::string>{"a", "d", "d/b", "d/deep", "d/deep/c", "e", "l"}));
    ASSERT_EQ(levels.entries.size(), single.entries.size());
    for (const auto& [p, e] : single.entries) {
        EXPECT_EQ(levels.entries[p].kind, e.kind) << p;
        EXPECT_EQ(levels.entries[p].size, e.size) << p;
        EXPECT_EQ(levels.entries[p].link_target, e.link_target) << p;
    }
    EXPECT_EQ(levels.unlisted, (std::set<std::string>{"e"}));
    EXPECT_EQ(levels.errors.size(), 2u);  // the refused name and the unlisted directory
    std::sort(levels.errors.begin(), levels.errors.end());
    std::sort(single.errors.begin(), single.errors.end());
    EXPECT_EQ(levels.errors, single.errors);

    tree.erase("/r");
    ScanResult no_root = scan_remote_levels(listdirs, "/r", {});
    EXPECT_FALSE(no_root.root_listed);
    EXPECT_EQ(no_root.root_error, "No such file");
}

// Remote FIFOs, sockets and devices are skipped and counted, as local ones
// are, in either role; side files of uploads are no entries and are handed
// on for the sweep; a user's files named like the old side files are files.
TEST(ScanRemote, SpecialFilesAndSideFiles) {
    auto entry = [](const char* name, std::uint64_t size, bool special = false) {
        DirEntry e;
        e.name = name;
        e.size = size;
        if (special) e.mode = S_IFIFO;
        return e;
    };
    const std::string ours = side_file_name("a", new_side_tag());
    auto listdirs = [&](const std::vector<std::string>& paths) {
        std::vector<DirListing> out(paths.size());
        out[0].entries = {entry("a", 1), entry("fifo", 0, true), entry(".a.brkpart", 3), entry(ours.c_str(), 9)};
        // The owner and links the listing gave go with it to the sweep.
        out[0].entries.back().uid = 1234;
        out[0].entries.back().links = 1;
        return out;
    };
    std::vector<std::string> hashed;
    ScanResult remote = scan_remote_levels(listdirs, "/r", {}, [&](const std::string& p) {
        hashed.push_back(p);
        return std::optional<std::string>("x");
    });
    EXPECT_EQ(remote.entries["fifo"].kind, EntryKind::Other);
    EXPECT_EQ(remote.entries[".a.brkpart"].kind, EntryKind::File);
    EXPECT_EQ(remote.entries.count(ours), 0u);
    EXPECT_EQ(remote.side_files, (std::vector<ScanResult::SideFile>{{ours, 1234, 1}}));
    EXPECT_EQ(hashed, (std::vector<std::string>{"/r/a", "/r/.a.brkpart"}));

    ScanResult local;
    local.entries["a"] = SyncEntry{EntryKind::File, 1, 0.0};
    local.entries["fifo"] = SyncEntry{EntryKind::File, 4, 0.0};
    SyncPlan down = compute_diff(remote, local, true, true, false);
    EXPECT_EQ(down.skipped, 1);
    for (const auto& a : down.actions) EXPECT_NE(a.path, "fifo") << action_word(a.type);
    SyncPlan up = compute_diff(local, remote, false, false, false);
    ASSERT_EQ(up.errors.size(), 1u);
    EXPECT_NE(up.errors[0].find("'fifo': the destination is a special file"), std::string::npos) << up.errors[0];
}

// The local scan never removes a file in the source of an upload or in a
// dry run; a download's destination loses only leftovers of ours.
TEST(ScanLocal, SideFilesAreSweptOnlyWhereAsked) {
    TempDir tmp;
    const fs::path root = tmp / "tree";
    fs::create_directories(root);
    const std::vector<std::string> users = {".notes.brkpart", ".x.txt.brkpart", ".f.bin.brkpart-0123456789ab"};
    for (const auto& n : users) testing::write_all(root / n, "mine");
    const std::string left = side_file_name("f.bin");
    testing::write_all(root / left, "cut short");
    for (bool sweep : {false, true}) {
        ScanResult r = LocalScan(root.string(), {}, false, sweep).finish();
        for (const auto& n : users) {
            EXPECT_TRUE(fs::exists(root / n)) << n;
            EXPECT_EQ(r.entries.count(n), 1u) << n;
        }
        EXPECT_EQ(r.entries.count(left), 0u);
        EXPECT_EQ(fs::exists(root / left), !sweep);
    }
}

int open_descriptors() {
    int n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

// The local walk in short steps: directories larger than one step, nested
// directories, excludes and links come out whole, and a walk given up half
// way leaves no directory open.
TEST(ScanLocal, StepByStepWalkIsWhole) {
    TempDir tmp;
    const fs::path root = tmp / "tree";
    std::set<std::string> want;
    auto make = [&](const std::string& rel, const std::string& data) {
        fs::create_directories((root / rel).parent_path());
        testing::write_all(root / rel, data);
    };
    const int big = 3 * LocalScan::STEP_ENTRIES + 5;
    for (int i = 0; i < big; ++i) make("big/f" + std::to_string(i), std::string(static_cast<std::size_t>(i), 'x'));
    make("big/inner/deeper/last", "z");
    make("a.txt", "alpha");
    make("skip.tmp", "excluded");
    make("big/inner/skip.tmp", "excluded");
    fs::create_directories(root / "empty");
    fs::create_symlink("a.txt", root / "link");

    LocalScan walk(root.string(), {"*.tmp"});
    int steps = 1;
    while (walk.step()) ++steps;
    EXPECT_GT(steps, 3);
    EXPECT_FALSE(walk.step());
    ScanResult r = walk.finish();

    EXPECT_EQ(r.root, root.string());
    EXPECT_TRUE(r.root_listed);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(r.entries.size(), static_cast<std::size_t>(big) + 7);  // big, inner, deeper, last, a.txt, empty, link
    for (int i = 0; i < big; ++i) {
        const SyncEntry* e = r.entries.find("big/f" + std::to_string(i));
        ASSERT_NE(e, nullptr) << i;
        EXPECT_EQ(e->kind, EntryKind::File);
        EXPECT_EQ(e->size, static_cast<std::uint64_t>(i));
    }
    for (auto dir : {"big", "big/inner", "big/inner/deeper", "empty"}) EXPECT_EQ(r.entries[dir].kind, EntryKind::Dir) << dir;
    EXPECT_EQ(r.entries["big/inner/deeper/last"].size, 1u);
    EXPECT_EQ(r.entries["link"].kind, EntryKind::Symlink);
    EXPECT_EQ(r.entries["link"].link_target, "a.txt");
    EXPECT_EQ(r.entries.count("skip.tmp") + r.entries.count("big/inner/skip.tmp"), 0u);

    // Whole walks agree; an abandoned one closes what it opened.
    EXPECT_EQ(LocalScan(root.string(), {"*.tmp"}).finish().entries.size(), r.entries.size());
    const int before = open_descriptors();
    {
        LocalScan half(root.string(), {});
        for (int i = 0; i < 3; ++i) half.step();
        EXPECT_GT(open_descriptors(), before);
    }
    EXPECT_EQ(open_descriptors(), before);

    EXPECT_THROW(LocalScan((tmp / "absent").string(), {}), LocalDirNotFound);
    EXPECT_THROW(LocalScan((root / "a.txt").string(), {}), LocalDirNotFound);
}

// The side file a fill writes has no name of its own: a failure to write it
// (a full disk, as a download reports it) names the file it was to become.
TEST(LocalTree, AFailedFillNamesTheFileNotItsDescriptor) {
    TempDir tmp;
    LocalTree t(tmp.path().string());
    const std::string dest = (tmp / "d" / "f").string();
    try {
        t.write_file(
            dest,
            [](const std::string& side) { throw std::runtime_error("Cannot write " + side + ": No space left on device"); },
            1'234'567'890.5, std::nullopt);
        ADD_FAILURE() << "the fill's failure was lost";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot write " + dest + ": No space left on device");
    }
    EXPECT_FALSE(fs::exists(dest));
}

// Both ways of writing a file: through a fill callback, and with the
// content at hand (which keeps the last directory open between files).
TEST(LocalTree, RefusesPathsOutsideAndLinkedParents) {
    for (bool bytes : {false, true}) {
        SCOPED_TRACE(bytes ? "write_bytes" : "write_file");
        TempDir tmp;
        fs::create_directories(tmp / "root");
        fs::create_directories(tmp / "outside");
        fs::create_directory_symlink(tmp / "outside", tmp / "root" / "linked");
        LocalTree t((tmp / "root").string());
        auto write = [&](const fs::path& p, bool fail = false) {
            if (bytes) {
                if (fail) throw std::runtime_error("lost");
                t.write_bytes(p.string(), "data", 1'234'567'890.5, std::nullopt);
            } else {
                t.write_file(
                    p.string(),
                    [fail](const std::string& tmp_path) {
                        if (fail) throw std::runtime_error("lost");
                        testing::write_all(tmp_path, "data");
                    },
                    1'234'567'890.5, std::nullopt);
            }
        };

        EXPECT_THROW(write(tmp / "elsewhere"), UnsafePathError);
        for (const char* rel : {"/../x", "/a/../../x", "/a/b/../../../x", "/a//x", "/./x", "/a/./x", "//x", "/x/"}) {
            SCOPED_TRACE(rel);
            EXPECT_THROW(write((tmp / "root").string() + rel), UnsafePathError);
        }
        EXPECT_FALSE(fs::exists(tmp / "x"));
        EXPECT_THROW(write(tmp / "root" / "linked" / "f"), UnsafePathError);
        EXPECT_THROW(t.make_dirs((tmp / "root" / "linked" / "d").string()), UnsafePathError);
        EXPECT_THROW(t.remove_file((tmp / "root" / "linked" / "f").string()), UnsafePathError);
        EXPECT_TRUE(fs::is_empty(tmp / "outside"));

        // A link at the destination itself is replaced, not written through.
        testing::write_all(tmp / "outside" / "target", "precious");
        fs::create_symlink(tmp / "outside" / "target", tmp / "root" / "f");
        write(tmp / "root" / "f");
        EXPECT_FALSE(fs::is_symlink(tmp / "root" / "f"));
        EXPECT_EQ(testing::read_all(tmp / "root" / "f"), "data");
        EXPECT_EQ(testing::read_all(tmp / "outside" / "target"), "precious");

        // New parents are created, the copy takes the given time; a failed
        // fill leaves no temporary file.
        write(tmp / "root" / "a" / "b" / "c");
        EXPECT_EQ(testing::read_all(tmp / "root" / "a" / "b" / "c"), "data");
        struct stat st{};
        ASSERT_EQ(::stat((tmp / "root" / "a" / "b" / "c").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1'234'567'890);
        EXPECT_EQ(st.st_mtim.tv_nsec, 500'000'000);
        if (!bytes) {
            EXPECT_THROW(write(tmp / "root" / "a" / "d", true), std::runtime_error);
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "root" / "a"), fs::directory_iterator()), 1);

        // The directory of the last file removed and made again: the next
        // file lands in the new one.
        fs::remove(tmp / "root" / "a" / "b" / "c");
        t.remove_dir((tmp / "root" / "a" / "b").string());
        t.make_dirs((tmp / "root" / "a" / "b").string());
        write(tmp / "root" / "a" / "b" / "e");
        EXPECT_EQ(testing::read_all(tmp / "root" / "a" / "b" / "e"), "data");
    }
}

// The folder a run of files goes to is held open between them: a link
// swapped in for it meanwhile is never written through, whether the file
// is new or replaces one.
TEST(LocalTree, AFolderSwappedForALinkMeanwhileIsNotWrittenThrough) {
    TempDir tmp;
    fs::create_directories(tmp / "root" / "a");
    fs::create_directories(tmp / "outside");
    testing::write_all(tmp / "outside" / "x", "precious");
    LocalTree t((tmp / "root").string());
    t.write_bytes((tmp / "root" / "a" / "x").string(), "x", 1'234'567'890.5, std::nullopt);
    fs::rename(tmp / "root" / "a", tmp / "root" / "moved");
    fs::create_directory_symlink(tmp / "outside", tmp / "root" / "a");
    for (const char* name : {"x", "z"}) {  // replacing, new
        SCOPED_TRACE(name);
        t.write_bytes((tmp / "root" / "a" / name).string(), "data", 1'234'567'890.5, std::nullopt);
        EXPECT_EQ(testing::read_all(tmp / "root" / "moved" / name), "data");
    }
    EXPECT_EQ(testing::read_all(tmp / "outside" / "x"), "precious");
    EXPECT_FALSE(fs::exists(tmp / "outside" / "z"));

    // A fresh tree walks the path again and refuses the link.
    LocalTree fresh((tmp / "root").string());
    EXPECT_THROW(fresh.write_bytes((tmp / "root" / "a" / "w").string(), "data", 0, std::nullopt), UnsafePathError);
    EXPECT_FALSE(fs::exists(tmp / "outside" / "w"));
}

// Below a scanned root only what the scan saw is written into or removed:
// the root renamed and a link to another folder put at its name changes
// nothing (the root is held since the scan); a folder or a file that is
// another one now is an error, and nothing is written or removed there.
TEST(LocalTree, BelowAScannedRootOnlyWhatTheScanSawIsWrittenOrRemoved) {
    TempDir tmp;
    const fs::path root = tmp / "root", held = tmp / "root.old", outside = tmp / "outside";
    for (const fs::path& top : {root, outside}) {
        fs::create_directories(top / "a");
        fs::create_directories(top / "b");
        testing::write_all(top / "a" / "f", "f");
        testing::write_all(top / "b" / "g", "g");
        testing::write_all(top / "gone", "gone");
    }
    const ScanResult scan = LocalScan(root.string(), {}).finish();
    ASSERT_TRUE(scan.held_root);
    LocalTree t(std::make_shared<LocalFolders>(scan.held_root, &scan));
    fs::rename(root, held);
    fs::create_directory_symlink(outside, root);
    fs::rename(held / "b", held / "b.old");
    fs::create_directory(held / "b");
    fs::rename(held / "gone", held / "gone.old");
    testing::write_all(held / "gone", "planted");

    t.write_bytes((root / "a" / "new").string(), "data", 0, std::nullopt);
    EXPECT_EQ(testing::read_all(held / "a" / "new"), "data");
    t.remove_file((root / "a" / "f").string());
    EXPECT_FALSE(fs::exists(held / "a" / "f"));
    struct Refused {
        const char* what;
        std::function<void()> act;
    };
    const Refused refused[] = {
        {"a write in a replaced folder", [&] { t.write_bytes((root / "b" / "x").string(), "data", 0, std::nullopt); }},
        {"a removal in a replaced folder", [&] { t.remove_file((root / "b" / "g").string()); }},
        {"a replaced folder's removal", [&] { t.remove_dir((root / "b").string()); }},
        {"a replaced file's removal", [&] { t.remove_file((root / "gone").string()); }},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_THROW(r.act(), UnsafePathError);
    }
    EXPECT_TRUE(fs::is_empty(held / "b"));
    EXPECT_EQ(testing::read_all(held / "b.old" / "g"), "g");
    EXPECT_EQ(testing::read_all(held / "gone"), "planted");
    for (const char* rel : {"a/f", "b/g", "gone"}) EXPECT_TRUE(fs::exists(outside / rel)) << rel;
    EXPECT_FALSE(fs::exists(outside / "a" / "new"));
    EXPECT_FALSE(fs::exists(outside / "b" / "x"));
}

// Files of many folders in turn (as a download's replies come) each land
// in their own folder, a folder removed and made again among them too.
TEST(LocalTree, FilesOfManyFoldersInTurnLandInTheirOwn) {
    TempDir tmp;
    LocalTree t(tmp.path().string());
    const int folders = 11;  // more than it keeps open
    auto file = [&](int round, int f) { return tmp / ("d" + std::to_string(f)) / ("f" + std::to_string(round)); };
    for (int round = 0; round < 3; ++round) {
        if (round == 2) {
            for (const auto& e : fs::directory_iterator(tmp / "d3")) t.remove_file(e.path().string());
            t.remove_dir((tmp / "d3").string());
        }
        for (int f = 0; f < folders; ++f)
            t.write_bytes(file(round, f).string(), std::to_string(round) + "/" + std::to_string(f), 0, 0644, true);
    }
    for (int f = 0; f < folders; ++f) {
        SCOPED_TRACE(f);
        const std::size_t want = f == 3 ? 1 : 3;
        EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp / ("d" + std::to_string(f))),
                                                         fs::directory_iterator())),
                  want);
        for (int round = f == 3 ? 2 : 0; round < 3; ++round)
            EXPECT_EQ(testing::read_all(file(round, f)), std::to_string(round) + "/" + std::to_string(f));
    }
}

// The folders walked last are kept for the next path: one that shares only
// the beginning of a name with them is another folder, and removals
// climbing back up end in the right one.
TEST(LocalTree, FoldersWhoseNamesShareABeginningAreToldApart) {
    TempDir tmp;
    LocalTree t(tmp.path().string());
    const char* files[] = {"a/b/f", "ab/f", "a/bc/f", "a/b/c/f", "a/b/g", "a/f", "abc/d/f", "a/b/c/d/e/f"};
    for (const char* rel : files) t.write_bytes((tmp / rel).string(), rel, 0, std::nullopt);
    for (const char* rel : files) EXPECT_EQ(testing::read_all(tmp / rel), rel);
    for (const char* rel : {"a/b/c/d/e/f", "a/b/c/f", "a/b/g", "ab/f"}) t.remove_file((tmp / rel).string());
    for (const char* rel : {"a/b/c/d/e", "a/b/c/d", "a/b/c", "ab"}) t.remove_dir((tmp / rel).string());
    for (const char* rel : {"a/b/f", "a/bc/f", "a/f", "abc/d/f"}) EXPECT_TRUE(fs::exists(tmp / rel)) << rel;
    for (const char* rel : {"a/b/c", "a/b/g", "ab"}) EXPECT_FALSE(fs::exists(tmp / rel)) << rel;
}

// A new file's bits are the source's masked by the umask, whether the
// folder leaves them to the umask or holds a default ACL that would take
// some away at creation; a read-only source's too.
TEST(LocalTree, ANewFileTakesTheSourceModeMaskedByTheUmaskAlsoUnderADefaultAcl) {
    TempDir tmp;
    fs::create_directories(tmp / "root" / "plain");
    fs::create_directories(tmp / "root" / "acl");
    // A default ACL granting the owner all and anyone else nothing, in the
    // kernel's stored form: user, group and other entries.
    std::string acl;
    auto put = [&acl](std::uint32_t v, std::size_t n) {
        for (std::size_t b = 0; b < n; ++b) acl.push_back(static_cast<char>((v >> (8 * b)) & 0xff));
    };
    put(2, 4);  // version
    for (std::uint32_t tag : {0x01u, 0x04u, 0x20u}) {
        put(tag, 2);
        put(tag == 0x01u ? 07 : 0, 2);
        put(0xffffffffu, 4);
    }
    if (::setxattr((tmp / "root" / "acl").c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "no POSIX ACLs here: " << std::strerror(errno);

    struct Case {
        std::optional<mode_t> source;
        mode_t mode;
    };
    const Case cases[] = {{0666, 0640}, {0755, 0750}, {0400, 0400}, {std::nullopt, 0640}, {0, 0}};
    const mode_t before = ::umask(027);
    {
        LocalTree t((tmp / "root").string());
        for (const char* folder : {"plain", "acl"})
            for (std::size_t i = 0; i < std::size(cases); ++i) {
                SCOPED_TRACE(std::string(folder) + " " + std::to_string(i));
                const fs::path p = tmp / "root" / folder / ("f" + std::to_string(i));
                t.write_bytes(p.string(), "data", 1'234'567'890.5, cases[i].source, true);
                struct stat st{};
                ASSERT_EQ(::lstat(p.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, cases[i].mode);
                EXPECT_EQ(st.st_mtim.tv_sec, 1'234'567'890);
                EXPECT_EQ(testing::read_all(p), "data");
            }
    }
    ::umask(before);
}

}  // namespace
}  // namespace bf
