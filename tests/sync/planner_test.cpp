// The comparison rules and the safe local writer, tested directly.
#include "sync/local_tree.hpp"
#include "sync/sync_manager.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace bf {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

SyncEntry file(const std::string& path, std::uint64_t size, double mtime,
               std::optional<std::string> sum = std::nullopt) {
    SyncEntry e;
    e.path = path;
    e.size = size;
    e.mtime = mtime;
    e.checksum = std::move(sum);
    return e;
}

ScanResult scan_of(std::vector<SyncEntry> entries) {
    ScanResult s;
    s.root = "/r";
    for (auto& e : entries) s.entries[e.path] = e;
    return s;
}

TEST(ComputeDiff, ChangeDetection) {
    struct Case {
        const char* name;
        SyncEntry src, dst;
        bool checksum;
        bool update;
    } cases[] = {
        {"same size and time", file("f", 10, 100), file("f", 10, 100), false, false},
        {"size differs", file("f", 11, 100), file("f", 10, 100), false, true},
        {"source newer", file("f", 10, 200), file("f", 10, 100), false, true},
        {"destination newer", file("f", 10, 100), file("f", 10, 200), false, false},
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
        if (c.update) EXPECT_EQ(plan.actions[0].type, ActionType::Update) << c.name;
    }
}

TEST(ComputeDiff, DeletionNeedsDeleteAndForce) {
    auto src = scan_of({file("keep", 1, 1)});
    auto dst = scan_of({file("keep", 1, 1), file("extra", 1, 1)});
    for (auto [del, force] : {std::pair{false, false}, {true, false}, {false, true}})
        EXPECT_TRUE(compute_diff(src, dst, del, force, false).actions.empty());
    auto plan = compute_diff(src, dst, true, true, false);
    ASSERT_EQ(plan.actions.size(), 1u);
    EXPECT_EQ(plan.actions[0].type, ActionType::Delete);
    EXPECT_EQ(plan.actions[0].path, "extra");
}

TEST(ComputeDiff, UnlistedSourceRootFailsAndSubdirectoryBlocksDeletes) {
    auto dst = scan_of({file("a", 1, 1)});
    ScanResult src;
    src.root = "/srv";
    src.root_listed = false;
    src.root_error = "Permission denied";
    EXPECT_THROW(compute_diff(src, dst, true, true, false), SyncError);

    SyncEntry dir;
    dir.path = "locked";
    dir.kind = EntryKind::Dir;
    SyncEntry dst_dir = dir;
    SyncEntry inner;
    inner.path = "locked/inner";
    SyncEntry deeper;
    deeper.path = "locked/sub/x";
    auto src2 = scan_of({dir});
    src2.unlisted.insert("locked");
    auto dst2 = scan_of({dst_dir, inner, deeper, file("gone", 1, 1)});
    auto plan = compute_diff(src2, dst2, true, true, false);
    ASSERT_EQ(plan.actions.size(), 1u);
    EXPECT_EQ(plan.actions[0].path, "gone");
}

TEST(LocalTree, RefusesPathsOutsideAndLinkedParents) {
    TempDir tmp;
    fs::create_directories(tmp / "root");
    fs::create_directories(tmp / "outside");
    fs::create_directory_symlink(tmp / "outside", tmp / "root" / "linked");
    LocalTree t((tmp / "root").string());
    auto fill = [](const std::string& p) { testing::write_all(p, "data"); };

    EXPECT_THROW(t.write_file((tmp / "elsewhere").string(), fill), UnsafePathError);
    EXPECT_THROW(t.write_file((tmp / "root").string() + "/../x", fill), UnsafePathError);
    EXPECT_THROW(t.write_file((tmp / "root" / "linked" / "f").string(), fill), UnsafePathError);
    EXPECT_THROW(t.make_dirs((tmp / "root" / "linked" / "d").string()), UnsafePathError);
    EXPECT_THROW(t.remove_file((tmp / "root" / "linked" / "f").string()), UnsafePathError);
    EXPECT_TRUE(fs::is_empty(tmp / "outside"));

    // A link at the destination itself is replaced, not written through.
    testing::write_all(tmp / "outside" / "target", "precious");
    fs::create_symlink(tmp / "outside" / "target", tmp / "root" / "f");
    t.write_file((tmp / "root" / "f").string(), fill);
    EXPECT_FALSE(fs::is_symlink(tmp / "root" / "f"));
    EXPECT_EQ(testing::read_all(tmp / "root" / "f"), "data");
    EXPECT_EQ(testing::read_all(tmp / "outside" / "target"), "precious");

    // New parents are created; a failed fill leaves no temporary file.
    t.write_file((tmp / "root" / "a" / "b" / "c").string(), fill);
    EXPECT_EQ(testing::read_all(tmp / "root" / "a" / "b" / "c"), "data");
    EXPECT_THROW(t.write_file((tmp / "root" / "a" / "d").string(),
                              [](const std::string&) { throw std::runtime_error("lost"); }),
                 std::runtime_error);
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "root" / "a"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace bf
