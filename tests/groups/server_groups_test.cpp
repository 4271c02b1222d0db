#include "groups/server_groups.hpp"
#include "core/servername.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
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

}  // namespace
