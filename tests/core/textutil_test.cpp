// Reading members of decoded messages and stored records as text.
#include "core/textutil.hpp"

#include <gtest/gtest.h>

namespace bf {
namespace {

// One member of every kind a peer or a hand-edited file may give, read both
// ways: null is "None" in text form, but absent for the or-none reader.
TEST(MemberText, EveryKindOfMemberBothWays) {
    const json obj = json::parse(R"({"t": "a b", "empty": "", "n": null, "i": 5, "f": 1.5, "b": true,
                                     "l": ["x", 1], "o": {"k": "v"}})");
    struct Case {
        const char* key;
        std::string text;                     // member_text with fallback "dflt"
        std::optional<std::string> or_none;  // member_text_or_none
    };
    const std::vector<Case> cases = {
        {"t", "a b", "a b"},          {"empty", "", ""},       {"n", "None", std::nullopt},
        {"i", "5", "5"},              {"f", "1.5", "1.5"},     {"b", "True", "True"},
        {"l", "['x', 1]", "['x', 1]"}, {"o", "{'k': 'v'}", "{'k': 'v'}"}, {"missing", "dflt", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(member_text(obj, c.key, "dflt"), c.text) << c.key;
        EXPECT_EQ(member_text_or_none(obj, c.key), c.or_none) << c.key;
    }
    EXPECT_EQ(member_text(obj, "missing"), "");
}

// A message that is no object has no members: the fallback, never a throw.
TEST(MemberText, NoObjectGivesTheFallback) {
    for (const json& v : {json(nullptr), json("text"), json(3), json::array({"t"})}) {
        EXPECT_EQ(member_text(v, "t", "dflt"), "dflt") << v.dump();
        EXPECT_EQ(member_text_or_none(v, "t"), std::nullopt) << v.dump();
    }
}

}  // namespace
}  // namespace bf
