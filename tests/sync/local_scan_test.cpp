// The local walk: side files swept where asked, a walk in steps whole.
#include "core/side_name.hpp"
#include "sync/sync_manager.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace bf {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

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

}  // namespace
}  // namespace bf
