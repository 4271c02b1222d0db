// What a sync makes of its trees is counted against its bound: a sync past
// it ends with the one error naming the bound and changes nothing, one at
// it runs whole.
#include "fake_remote.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace bf {
namespace {

using namespace bf::testing;

// `n` files with names of at least `len` bytes in each of `folders` folders
// below `root`.
void plant(const fs::path& root, int folders, int n, std::size_t len, const std::string& content = "x") {
    for (int f = 0; f < folders; ++f) {
        const fs::path dir = root / ("folder" + std::to_string(f));
        fs::create_directories(dir);
        for (int i = 0; i < n; ++i) {
            std::string name = std::to_string(i);
            name.resize(std::max(len, name.size()), 'n');
            write_all(dir / name, content);
        }
    }
}

struct Tree {
    const char* name;
    std::function<void(const fs::path& src, const fs::path& dst)> make;
};

struct SyncMemoryBound : ::testing::Test {
    TempDir tmp;
    fs::path local = tmp / "local";
    fs::path remote = tmp / "remote";
    FakeTarget target;

    void make(const Tree& tree, const std::string& direction) {
        fs::remove_all(local);
        fs::remove_all(remote);
        fs::create_directories(local);
        fs::create_directories(remote);
        if (direction == "upload")
            tree.make(local, remote);
        else
            tree.make(remote, local);
    }
    json run(const std::string& direction, bool del, bool dry, std::size_t bound) {
        json r{{"type", "sync"},         {"local_dir", local.string()}, {"remote_dir", remote.string()},
               {"direction", direction}, {"client_id", "agent"},        {"server", "web"}};
        if (dry) r["dry_run"] = true;
        if (del) r["delete"] = r["force"] = true;
        target.bound = bound;
        const auto replies = run_request(target, r);
        return replies.empty() ? json() : replies.back();
    }
};

TEST_F(SyncMemoryBound, PastTheBoundTheSyncEndsWithItsErrorAndChangesNothingAtItItRunsWhole) {
    const Tree trees[] = {
        {"one folder", [](const fs::path& s, const fs::path&) { plant(s, 1, 300, 1); }},
        {"names longer than a string holds", [](const fs::path& s, const fs::path&) { plant(s, 3, 40, 200); }},
        // Every file differs, and the destination has as many others.
        {"both sides",
         [](const fs::path& s, const fs::path& d) {
             plant(s, 2, 100, 1, "new");
             plant(d, 2, 100, 1);
             plant(d / "gone", 1, 100, 30);
         }},
    };
    for (const auto& tree : trees)
        for (std::string direction : {"upload", "download"})
            for (bool del : {false, true}) {
                SCOPED_TRACE(std::string(tree.name) + ", " + direction + (del ? ", --delete" : ""));
                make(tree, direction);
                const fs::path dst = direction == "upload" ? remote : local;
                const auto before = testing::tree(dst);
                // The least bound at which it runs, found by dry runs: what
                // is counted is what the scans and the plan keep, the same
                // for the run itself.
                auto works = [&](std::size_t bound) {
                    return run(direction, del, true, bound).value("type", "") == "sync_complete";
                };
                std::size_t lo = 1, hi = 4u << 20;
                ASSERT_TRUE(works(hi));
                while (lo < hi) {
                    const std::size_t mid = lo + (hi - lo) / 2;
                    if (works(mid))
                        hi = mid;
                    else
                        lo = mid + 1;
                }
                const json dry = run(direction, del, true, hi);
                const json past = run(direction, del, false, hi - 1);
                EXPECT_EQ(past, (json{{"type", "error"},
                                      {"code", "SYNC_FAILED"},
                                      {"message", "Sync failed: the sync would hold more than " +
                                                      std::to_string(hi - 1) +
                                                      " bytes for the scans of both trees, its plan and its errors "
                                                      "(the bound of one sync); nothing was synced. Sync a tree "
                                                      "this large a folder at a time."}}));
                EXPECT_EQ(testing::tree(dst), before);
                const json at = run(direction, del, false, hi);
                EXPECT_EQ(at.value("type", ""), "sync_complete") << at.dump();
                EXPECT_EQ(at["report"]["summary"], dry["report"]["summary"]);
                EXPECT_EQ(at["report"]["errors"], json::array());
                const auto src_tree = testing::tree(direction == "upload" ? local : remote);
                const auto dst_tree = testing::tree(dst);
                for (const auto& [path, what] : src_tree)
                    EXPECT_EQ(dst_tree.count(path) ? dst_tree.at(path) : "", what) << path;
                if (del) {
                    EXPECT_EQ(dst_tree.size(), src_tree.size());
                }
                // What is counted grows with what the trees hold: at least
                // an entry for each file.
                EXPECT_GT(hi, 300 * sizeof(SyncEntry));
            }
}

}  // namespace
}  // namespace bf
