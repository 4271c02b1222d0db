// Objects keep insertion order and find members through an index: checked
// against a plain list of members, and by the work per member as objects grow.
#include "core/jsonform.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace bf {
namespace {

using Members = std::vector<std::pair<std::string, int>>;

Members members_of(const json& obj) {
    Members out;
    for (auto it = obj.begin(); it != obj.end(); ++it) out.emplace_back(it.key(), it.value().get<int>());
    return out;
}

// Random inserts, overwrites, erasures (by name and by position) and
// look-ups on one object, each checked against the same steps on a list.
TEST(JsonMap, AgreesWithAPlainListOfMembers) {
    std::mt19937 rng(12345);
    for (int names : {5, 40, 3000}) {
        SCOPED_TRACE(names);
        json obj = json::object();
        Members ref;
        auto ref_find = [&](const std::string& k) {
            for (std::size_t i = 0; i < ref.size(); ++i)
                if (ref[i].first == k) return static_cast<long>(i);
            return -1L;
        };
        for (int step = 0; step < 20000; ++step) {
            const std::string k = "k" + std::to_string(rng() % names);
            const int v = static_cast<int>(rng() % 1000);
            switch (rng() % 6) {
                case 0:
                case 1: {  // insert or overwrite: keeps the first place
                    obj[k] = v;
                    if (long i = ref_find(k); i >= 0)
                        ref[static_cast<std::size_t>(i)].second = v;
                    else
                        ref.emplace_back(k, v);
                    break;
                }
                case 2: {  // emplace: never overwrites
                    obj.emplace(k, v);
                    if (ref_find(k) < 0) ref.emplace_back(k, v);
                    break;
                }
                case 3: {  // erase by name
                    EXPECT_EQ(obj.erase(k), ref_find(k) >= 0 ? 1u : 0u);
                    if (long i = ref_find(k); i >= 0) ref.erase(ref.begin() + i);
                    break;
                }
                case 4: {  // erase by position
                    if (ref.empty()) break;
                    const std::size_t at = rng() % ref.size();
                    obj.erase(std::next(obj.begin(), static_cast<long>(at)));
                    ref.erase(ref.begin() + static_cast<long>(at));
                    break;
                }
                default: {  // look-ups
                    const long i = ref_find(k);
                    ASSERT_EQ(obj.contains(k), i >= 0);
                    if (i >= 0) {
                        ASSERT_EQ(obj.at(k).get<int>(), ref[static_cast<std::size_t>(i)].second);
                        ASSERT_EQ(obj.find(k).key(), k);
                    }
                    break;
                }
            }
            if (step % 997 == 0) {
                ASSERT_EQ(members_of(obj), ref);
            }
        }
        ASSERT_EQ(members_of(obj), ref);
        // Copies and moved-to objects find their members too.
        json copy = obj;
        json moved = std::move(copy);
        for (const auto& [k, v] : ref) ASSERT_EQ(moved.at(k).get<int>(), v);
        EXPECT_EQ(moved, obj);
    }
}

TEST(JsonMap, ParsedDuplicatesKeepTheFirstPlaceAndTheLastValue) {
    std::string text = "{";
    for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k3\":-3,\"k90\":-90}";
    json v = json_parse(text);
    ASSERT_EQ(v.size(), 100u);
    EXPECT_EQ(std::next(v.begin(), 3).key(), "k3");
    EXPECT_EQ(v["k3"], -3);
    EXPECT_EQ(v["k90"], -90);
    EXPECT_EQ(std::prev(v.end()).key(), "k99");
}

// The work of parsing and then reading an object grows with its members,
// not with their square: the names compared per member stay the same from
// a thousand members to eighty thousand.
TEST(JsonMap, WorkPerMemberDoesNotGrowWithTheObject) {
    auto compares_per_member = [](int n) {
        std::string text = "{";
        for (int i = 0; i < n; ++i) text += (i ? ",\"" : "\"") + std::to_string(i * 7919) + "x\":" + std::to_string(i);
        text += "}";
        const auto before = json_key_compares();
        json v = json_parse(text);
        for (int i = 0; i < n; ++i)
            if (!v.contains(std::to_string(i * 7919) + "x")) ADD_FAILURE() << "member " << i << " missing";
        return static_cast<double>(json_key_compares() - before) / n;
    };
    const double small = compares_per_member(1000);
    const double large = compares_per_member(80000);
    EXPECT_LE(large, 4.0);
    EXPECT_LE(large, small * 2 + 1);
}

// A member's value moves when its object grows, whatever its size: copying
// it would make an object of deep members cost the square of its depth.
// The value's own storage stays where it was.
TEST(JsonMap, GrowingAnObjectMovesItsValuesInsteadOfCopyingThem) {
    json obj = json::object();
    obj["first"] = json::array({std::string(1000, 'x')});
    const json* inner = &obj["first"][0];
    const std::string* text = obj["first"][0].get_ptr<const std::string*>();
    for (int i = 0; i < 5000; ++i) obj[std::to_string(i)] = i;
    obj.get_ref<json::object_t&>().reserve(100000);
    EXPECT_EQ(&obj["first"][0], inner);
    EXPECT_EQ(obj["first"][0].get_ptr<const std::string*>(), text);
    // A value taken from the object itself as it grows is copied whole.
    json self = json::object();
    self["a"] = "payload";
    for (int i = 0; i < 64; ++i) {
        const json& a = self["a"];
        self.get_ref<json::object_t&>().emplace("copy" + std::to_string(i), a);
    }
    for (int i = 0; i < 64; ++i) EXPECT_EQ(self["copy" + std::to_string(i)], "payload");
}

}  // namespace
}  // namespace bf
