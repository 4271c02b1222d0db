// The remote tree listed a level at a time, from listings of any shape.
#include "core/side_name.hpp"
#include "sync/sync_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace bf {
namespace {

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

}  // namespace
}  // namespace bf
