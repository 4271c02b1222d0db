// A scan's entries filed under their folders: the order and the paths they
// give are those of a map of the whole paths.
#include "sync/scan_entries.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace bf {
namespace {

// Names that sort around the slash ("a-b" and "a.txt" before "a/...",
// "a0" after it), a byte above 0x7f, and folders filed only on the way to
// an entry.
const std::vector<std::string> kPaths = {
    "a",       "a-b",     "a/c",   "a.txt",   "a/c/d",  "a0",   "a/c-",  "a/c.d/e", "b", "\xff", "\xff/x",
    "x/y/z",   "a/c/d/e", "a/ca",  "a/c0/f",  " ",      "!/q",  "a b",   "ab/c",    "a/b", "z"};

TEST(ScanEntries, OrderAndPathsAreThoseOfTheWholePaths) {
    ScanEntries entries;
    std::map<std::string, std::uint64_t> want;
    for (std::size_t i = 0; i < kPaths.size(); ++i) {
        entries[kPaths[i]].size = i;
        want[kPaths[i]] = i;
    }
    EXPECT_EQ(entries.size(), kPaths.size());

    std::vector<std::pair<std::string, std::uint64_t>> got;
    for (const auto& [path, e] : entries) got.emplace_back(path, e.size);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>(want.begin(), want.end())));

    for (const auto& [path, size] : want) {
        const SyncEntry* e = entries.find(path);
        ASSERT_NE(e, nullptr) << path;
        EXPECT_EQ(e->size, size) << path;
    }
    // Folders on the way to an entry are places, no entries.
    for (const char* none : {"x", "x/y", "a/c.d", "!", "a/c/d/e/f", "q", ""}) EXPECT_EQ(entries.count(none), 0u) << none;

    // The texts of the places asked for in any order, each made from the
    // one before.
    std::vector<ScanEntries::Id> order = entries.in_order();
    ASSERT_EQ(order.size() + 1, entries.places());
    std::mt19937 shuffle(53);
    for (int round = 0; round < 3; ++round) {
        PathText text;
        for (ScanEntries::Id id : order) {
            const RelPath& p = entries.path(id);
            EXPECT_EQ(text.of(p), p.str());
            EXPECT_TRUE(p == text.of(p)) << p;
            EXPECT_EQ(entries.child(entries.parent(id), p.name()), id) << p;
        }
        std::shuffle(order.begin(), order.end(), shuffle);
    }
}

TEST(RelPath, TextsRoundTrip) {
    for (const char* text : {"", "a", "a/b", "a//b", "a/", "/a", "d/d/d/f"}) {
        const RelPath p(text);
        EXPECT_EQ(p.str(), text);
        EXPECT_TRUE(p == text) << text;
        EXPECT_EQ(p.length(), std::string(text).size()) << text;
    }
    EXPECT_FALSE(RelPath("a/b") == "a-b");
    EXPECT_FALSE(RelPath("a/b") == "ab");
    EXPECT_EQ(RelPath("a/b").child("c").depth(), 3u);
}

TEST(RelPath, AChainAHundredThousandFoldersDeepIsLetGo) {
    RelPath p;
    for (int i = 0; i < 100000; ++i) p = p.child("d");
    PathText text;
    EXPECT_EQ(text.of(p).size(), 2u * 100000 - 1);
    p = RelPath();  // no nested destructor calls: no overflow of the stack
    EXPECT_TRUE(p.empty());
}

}  // namespace
}  // namespace bf
