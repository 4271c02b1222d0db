// The comparison rules: what a plan makes of two scans, and content checksums.
#include "sync/sync_manager.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace bf {
namespace {

// An entry with the path a scan files it under.
struct Named : SyncEntry {
    // Kept beside the entry because a scan's map holds the path as its key; scan_of moves it
    // there.
    std::string path;
};

// Leaves kind at its default, so a test that needs a directory sets that field by hand. A missing
// sum stands for a file that was not hashed.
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
    // The cast drops the path and stores the plain entry. Two entries with the same path would
    // leave just the later one in the scan.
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
        // Each side holds the single file "f", so the plan has one outcome to give: an update or
        // an unchanged file. A gap of 1.2 seconds (101.2 against 100) must update, one of 0.7 must
        // not.
        auto plan = compute_diff(scan_of({c.src}), scan_of({c.dst}), false, false, c.checksum);
        // Stops the test before actions[0] is read if the file was counted twice or not at all.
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
    // The three pairs that fall short of both flags. Only {true, false} asks for a deletion that
    // is then held back, so only it counts "extra" as skipped.
    for (auto [del, force] : {std::pair{false, false}, {true, false}, {false, true}}) {
        auto plan = compute_diff(src, dst, del, force, false);
        EXPECT_TRUE(plan.actions.empty());
        // Asked to delete without force: the report says what was kept.
        EXPECT_EQ(plan.deletions_skipped, del ? 1 : 0);
        // The run itself passes no errors, so the warning can only come from the plan's count of
        // skipped deletions. It must not turn up among the errors.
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
TEST(ContentChecksums, SameSizePairsOnlyAndWhatCouldNotBeHashed) {
    Named dir;
    dir.path = "d";
    dir.kind = EntryKind::Dir;
    // Of these, "new" has no partner and "other-size" is 4 bytes against 5, so both are settled
    // without reading content. The directory is on both sides but has no content to hash. That
    // leaves "same" and "unreadable".
    auto src = scan_of({file("same", 4, 1), file("other-size", 4, 1), file("new", 4, 1), file("unreadable", 4, 1), dir});
    auto dst = scan_of({file("same", 4, 1), file("other-size", 5, 1), file("unreadable", 4, 1), dir});
    std::vector<std::vector<std::string>> asked;
    auto ask = [&](const std::vector<RelPath>& p) {
        asked.emplace_back();
        for (const RelPath& r : p) asked.back().push_back(r.str());
    };
    // Answers go by position in the list asked for: "aa" belongs to "same", "cc" to "unreadable".
    DigestsFn src_fn = [&](const std::vector<RelPath>& p) {
        ask(p);
        return std::vector<std::optional<std::string>>{"aa", "cc"};
    };
    DigestsFn dst_fn = [&](const std::vector<RelPath>& p) {
        ask(p);
        return std::vector<std::optional<std::string>>{"bb", std::nullopt};
    };
    // The digests are written into both scans, which is why this has to come before compute_diff.
    auto errors = add_content_checksums(src, dst, src_fn, dst_fn);
    const std::vector<std::string> pair_paths{"same", "unreadable"};
    EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{pair_paths, pair_paths}));
    EXPECT_EQ(errors, (std::vector<std::string>{"Cannot compare 'unreadable' by content: no checksum of the "
                                                "destination copy (compared by modification time and size instead)"}));
    auto plan = compute_diff(src, dst, false, false, true);
    std::set<std::string> changed;
    for (const auto& a : plan.actions) changed.insert(a.path.str());
    // "same" differs by "aa" against "bb". "unreadable" has a digest on one side only, so its
    // equal time and size decide and it stays out.
    EXPECT_EQ(changed, (std::set<std::string>{"same", "other-size", "new"}));  // same time and size, other content

    // A side that cannot hash at all: one error, nothing compared by content.
    auto src2 = scan_of({file("a", 1, 1), file("b", 1, 1)});
    auto dst2 = src2;
    DigestsFn none = [](const std::vector<RelPath>&) -> std::vector<std::optional<std::string>> {
        throw std::runtime_error("the server has neither sha256sum nor shasum");
    };
    EXPECT_EQ(add_content_checksums(src2, dst2, none, dst_fn),
              (std::vector<std::string>{"Cannot compare files by content: the server has neither sha256sum nor "
                                        "shasum (2 files compared by modification time and size instead)"}));
    // No digest may remain on either side, so a later diff falls back to time and size for both
    // files.
    EXPECT_FALSE(src2.entries["a"].checksum);
    EXPECT_FALSE(dst2.entries["a"].checksum);
}

TEST(ComputeDiff, UnlistedSourceRootFailsAndSubdirectoryBlocksDeletes) {
    auto dst = scan_of({file("a", 1, 1)});
    ScanResult src;
    src.root = "/srv";
    src.root_listed = false;
    src.root_error = "Permission denied";
    // With both deletion flags set, an unread root taken for an empty one would plan the removal
    // of "a"; the diff has to throw instead.
    EXPECT_THROW(compute_diff(src, dst, true, true, false), SyncError);

    Named dir;
    dir.path = "locked";
    dir.kind = EntryKind::Dir;
    Named dst_dir = dir;
    Named inner;
    inner.path = "locked/inner";
    Named deeper;
    // Two levels down, so the protection must reach everything below the unlisted folder, not just
    // its direct children.
    deeper.path = "locked/sub/x";
    auto src2 = scan_of({dir});
    src2.unlisted.insert("locked");
    auto dst2 = scan_of({dst_dir, inner, deeper, file("gone", 1, 1)});
    auto plan = compute_diff(src2, dst2, true, true, false);
    // What lies below "locked" is missing from the source scan only because it could not be read,
    // so it is kept. "gone" sits in the root, which was listed, so its absence is real.
    ASSERT_EQ(plan.actions.size(), 1u);
    EXPECT_EQ(plan.actions[0].path, "gone");
}

}  // namespace
}  // namespace bf
