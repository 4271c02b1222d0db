#include "groups/server_groups.hpp"
#include "core/servername.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using namespace bf;
using namespace bf::testing;

namespace {

using M = GroupMembers;

TEST(ServerGroups, SixOperations) {
    ScopedConfigDir cfg;
    EXPECT_TRUE(list_groups().empty());
    EXPECT_FALSE(get_group("web"));

    EXPECT_EQ(add_to_group("web", {"a", "b", "a"}), (M{"a", "b"}));
    EXPECT_EQ(add_to_group("web", {"c", "b"}), (M{"a", "b", "c"}));
    EXPECT_EQ(get_group("web"), (M{"a", "b", "c"}));

    add_group("db", {"z", "y", "y"});  // kept as given
    EXPECT_EQ(get_group("db"), (M{"z", "y", "y"}));
    add_group("db", {"q"});
    auto all = list_groups();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all["db"], (M{"q"}));
    EXPECT_EQ(all["web"], (M{"a", "b", "c"}));

    EXPECT_EQ(remove_from_group("web", {"b", "nobody"}), (M{"a", "c"}));
    EXPECT_EQ(remove_from_group("web", {"a", "c"}), M{});
    EXPECT_EQ(get_group("web"), M{});  // an emptied group stays
    EXPECT_FALSE(remove_from_group("ghost", {"a"}));

    EXPECT_TRUE(remove_group("web"));
    EXPECT_FALSE(remove_group("web"));
    EXPECT_FALSE(get_group("web"));
    EXPECT_EQ(list_groups().size(), 1u);
}

TEST(ServerGroups, MembersNoRequestCanCarryAreRefused) {
    // A fleet run sends each member's name; the empty name would reach the
    // daemon's default server, a blank at either end would be stripped.
    ScopedConfigDir cfg;
    add_to_group("g", {"s1"});
    const std::string before = read_all(GROUPS_FILE());
    const std::vector<std::pair<const char*, std::function<void()>>> doors = {
        {"add_to_group empty", [] { add_to_group("g", {"s2", ""}); }},
        {"add_to_group blank", [] { add_to_group("g2", {" s1"}); }},
        {"add_group", [] { add_group("g", {"s1", "s1\n"}); }},
        {"member with a line feed inside", [] { add_to_group("g", {"s\n1"}); }},
        // The empty group is no group to the clients; a control character
        // in a group name would forge lines of the group listing.
        {"empty group name", [] { add_to_group("", {"s1"}); }},
        {"group name with a line feed", [] { add_to_group("g\nfake: line", {"s1"}); }},
        {"add_group with ESC in the name", [] { add_group("g\x1b[2J", {"s1"}); }},
        {"add_group empty", [] { add_group("", {"s1"}); }},
    };
    for (const auto& [what, door] : doors) {
        SCOPED_TRACE(what);
        EXPECT_THROW(door(), ServerNameError);
    }
    EXPECT_EQ(read_all(GROUPS_FILE()), before);
}

TEST(ServerGroups, StoreIsPrivateJsonWithTrailingNewline) {
    ScopedConfigDir cfg;
    add_to_group("g", {"s1", "s\u00e9"});
    EXPECT_EQ(GROUPS_FILE().parent_path(), cfg.dir());
    EXPECT_EQ(file_mode(GROUPS_FILE()), 0600u);
    EXPECT_EQ(read_all(GROUPS_FILE()), "{\n  \"g\": [\n    \"s1\",\n    \"s\u00e9\"\n  ]\n}\n");
}

TEST(ServerGroups, DamagedFileReadsEmptyAndIsNeverOverwritten) {
    ScopedConfigDir cfg;
    fs::create_directories(cfg.dir());
    const std::vector<std::string> damaged = {"{not json", "[1, 2]", "{\"g\": \"a\"}", "{\"g\": [1]}",
                                              std::string("{\"g\": [\"\xff\"]}")};
    for (const auto& text : damaged) {
        write_all(GROUPS_FILE(), text);
        EXPECT_TRUE(list_groups().empty()) << text;
        EXPECT_FALSE(get_group("g")) << text;
        EXPECT_THROW(add_to_group("g", {"a"}), GroupStoreError) << text;
        EXPECT_THROW(add_group("h", {"a"}), GroupStoreError) << text;
        EXPECT_FALSE(remove_group("g")) << text;
        EXPECT_EQ(read_all(GROUPS_FILE()), text);
    }
}


// The work of adding names to a group, counted: hashing and comparing
// names, for a group of n members given n more (half of them already
// there, some twice). A search of the list per name compared n * n.
std::size_t hashes = 0, comparisons = 0;
struct CountedHash {
    std::size_t operator()(const std::string& s) const {
        ++hashes;
        return std::hash<std::string>{}(s);
    }
};
struct CountedEqual {
    bool operator()(const std::string& a, const std::string& b) const {
        ++comparisons;
        return a == b;
    }
};

TEST(ServerGroups, AddingNamesCostsTheirNumberNotItsSquare) {
    auto work = [](std::size_t n) {
        M members, names;
        for (std::size_t i = 0; i < n; ++i) members.push_back("web-" + std::to_string(2 * i));
        for (std::size_t i = 0; i < n; ++i) names.push_back("web-" + std::to_string(i));
        names.push_back("web-1");  // given twice: added once
        hashes = comparisons = 0;
        append_new_members<CountedHash, CountedEqual>(members, names);
        // Those not held yet (the odd ones) at the end, in the order given.
        EXPECT_EQ(members.size(), n + n / 2);
        EXPECT_EQ(members[n], "web-1");
        EXPECT_EQ(members.back(), "web-" + std::to_string(n - 1));
        return hashes + comparisons;
    };
    const std::size_t small = work(5000), large = work(20000);
    // Linear: four times the names, about four times the work, a few steps
    // a name (comparisons only where hashes collide).
    EXPECT_LE(large, 5 * small);
    EXPECT_LE(large, 8 * 2 * 20000u);
}

TEST(ServerGroups, ManyNamesInOneCallAreAddedOnceEachInOrder) {
    ScopedConfigDir cfg;
    M first, second, expected;
    for (int i = 0; i < 3000; ++i) first.push_back("s" + std::to_string(i));
    for (int i = 3000; i > 0; --i) second.push_back("s" + std::to_string(i));  // 1..2999 held, 3000 new
    expected = first;
    expected.push_back("s3000");
    EXPECT_EQ(add_to_group("big", first), first);
    EXPECT_EQ(add_to_group("big", second), expected);
    EXPECT_EQ(get_group("big"), expected);
}

}  // namespace
