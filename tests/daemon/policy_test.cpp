// Policy files: loading, the status listing, mandatory files, reloading and
// the rule lookup used by the "eol_policy" feature.
#include "policy/policy_engine.hpp"

#include "support/test_support.hpp"
#include "transfer/eol_policy.hpp"

#include <gtest/gtest.h>

namespace bf {
namespace {

namespace fs = std::filesystem;
using bf::testing::write_all;

// Each test fills a temporary folder with policy files, loads it through a PolicyEngine and checks
// the policies, listing, failures, log or verdicts that come out. The engine reads its time from
// the fixture's now, so a test makes a reload due by adding seconds to it. Reloading happens
// within the call that asks for policies, so its effect is visible in that call's result. Files
// must therefore be written, and the clock moved, before the call that should notice them.
class PolicyTest : public ::testing::Test {
protected:
    bf::testing::TempDir tmp;
    bf::testing::ScopedLogCapture logs;
    fs::path dir = tmp / "policies";
    std::chrono::steady_clock::time_point now{};

    void SetUp() override { fs::create_directories(dir); }
    void put(const std::string& name, const json& doc) { write_all(dir / name, doc.dump()); }
    // The lambda reads now through this fixture, so later changes to now reach an engine already
    // built, and the engine must not outlive the fixture.
    PolicyEngine::Options options(std::vector<std::string> mandatory = {}) {
        PolicyEngine::Options o;
        o.policy_dir = dir;
        o.mandatory = std::move(mandatory);
        o.clock = [this] { return now; };
        return o;
    }
};

// One rule is limited by path and the other by client, so each can be matched alone. The doubled
// backslash is C++ escaping; the pattern itself is "\.sh$".
const json kEolPolicy = {
    {"__header", {{"author", "ops"}, {"contact", "ops@example.org"}, {"version", "2"}, {"description", "line ends"},
                  {"priority", 10}}},
    {"name", "line-endings"},
    {"rules", json::array({{{"feature", "eol_policy"}, {"pattern", "\\.sh$"}, {"params", {{"force_eol", "enabled"}}}},
                           {{"feature", "eol_policy"}, {"client", "ci-.*"}, {"params", {{"force_eol", "disabled"}}}}})}};

TEST_F(PolicyTest, ListingGivesHeaderOrDefaults) {
    put("a.json", kEolPolicy);
    put("b.json", json{{"rules", json::array()}});
    put("c.json", json{{"__header", json::object()}, {"rules", json::array({{{"feature", "x"}}})}});
    write_all(dir / "notes.txt", "not a policy");
    PolicyEngine e(options());
    e.load();
    const json d = PolicyHeader::default_header().to_json();
    json expected = {
        {"line-endings", {{"rule_count", 2}, {"author", "ops"}, {"contact", "ops@example.org"}, {"version", "2"},
                          {"description", "line ends"}, {"priority", 10}}},
        {"b", {{"rule_count", 0}}},
        {"c", {{"rule_count", 1}}},
    };
    // b.json has no header and c.json an empty one; both must list the same default fields beside
    // their own rule_count.
    for (const char* n : {"b", "c"})
        for (auto& [k, v] : d.items()) expected[n][k] = v;
    EXPECT_EQ(e.listing(), expected);
    EXPECT_TRUE(e.mandatory_failures().empty());
}

// Four of the five mandatory names fail, reported in the order they were given. The two bad files
// that are not mandatory leave just a log line.
TEST_F(PolicyTest, BadFilesAreLeftOutAndMandatoryOnesReported) {
    put("good.json", kEolPolicy);
    write_all(dir / "broken.json", "{not json");
    put("badrule.json", json{{"rules", json::array({{{"feature", "eol_policy"}, {"pattern", "[unclosed"}}})}});
    put("badheader.json", json{{"__header", {{"priority", "high"}}}});
    write_all(dir / "secret.policy.enc", "opaque");
    write_all(dir / "signed.policy.signed", "opaque");
    PolicyEngine e(options({"broken.json", "secret.policy.enc", "signed.policy.signed", "missing.json", "good.json"}));
    e.load();
    EXPECT_EQ(e.get_all_policies().size(), 1u);
    auto failures = e.mandatory_failures();
    ASSERT_EQ(failures.size(), 4u);
    EXPECT_EQ(failures[0].rfind("broken.json: ", 0), 0u);
    EXPECT_EQ(failures[1].rfind("secret.policy.enc: ", 0), 0u);
    EXPECT_EQ(failures[2].rfind("signed.policy.signed: ", 0), 0u);
    EXPECT_EQ(failures[3].rfind("missing.json: ", 0), 0u);
    EXPECT_TRUE(logs->contains("Policy file badrule.json not loaded"));
    EXPECT_TRUE(logs->contains("Policy file badheader.json not loaded"));
}

// good.json is valid and would load by default, so its absence and the single failure both come
// from require_signed.
TEST_F(PolicyTest, RequireSignedRejectsPlainFiles) {
    put("good.json", kEolPolicy);
    auto o = options({"good.json"});
    o.require_signed = true;
    PolicyEngine e(o);
    e.load();
    EXPECT_TRUE(e.get_all_policies().empty());
    EXPECT_EQ(e.mandatory_failures().size(), 1u);
}

// With an interval of 30 the clock stands at 10, 35, 66 and 97 seconds for the four calls; the
// first is too early and each of the others reloads.
TEST_F(PolicyTest, ReloadsAfterIntervalAndKeepsEarlierVersionOfBrokenEdit) {
    put("a.json", kEolPolicy);
    auto o = options();
    o.reload_interval = 30;
    PolicyEngine e(o);
    e.load();
    put("b.json", json{{"rules", json::array()}});
    now += std::chrono::seconds(10);
    EXPECT_EQ(e.get_all_policies().size(), 1u);  // not due yet
    now += std::chrono::seconds(25);
    EXPECT_EQ(e.get_all_policies().size(), 2u);

    write_all(dir / "a.json", "{broken");
    now += std::chrono::seconds(31);
    auto all = e.get_all_policies();
    // The broken a.json still counts, by its earlier version, beside b.json.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].first, "line-endings");
    fs::remove(dir / "a.json");
    now += std::chrono::seconds(31);
    // Deleting the file does drop its policy, so only b.json is left.
    EXPECT_EQ(e.get_all_policies().size(), 1u);
}

TEST_F(PolicyTest, FeatureRuleLookupDrivesEolVerdict) {
    put("a.json", kEolPolicy);
    // Higher priority wins over file order.
    put("z.json", json{{"__header", {{"priority", 90}}},
                       {"rules", json::array({{{"feature", "eol_policy"},
                                               {"client", "boss"},
                                               {"request", "upload"},
                                               {"params", {{"force_eol", "disabled"}}}}})}});
    PolicyEngine e(options());
    e.load();
    auto verdict = [&](const std::string& client, const std::string& path, const std::string& type) {
        return get_eol_policy_verdict(&e, client, json{{"remote_path", path}}, type);
    };
    EXPECT_EQ(verdict("agent", "/srv/run.sh", "upload"), "enabled");
    // Both policies match this upload, and priority 90 in z.json wins over 10 in a.json.
    EXPECT_EQ(verdict("boss", "/srv/run.sh", "upload"), "disabled");
    EXPECT_EQ(verdict("boss", "/srv/run.sh", "download"), "enabled");  // request pattern is whole-text
    // The path does not end in .sh, so the first rule is passed over and the client rule decides.
    EXPECT_EQ(verdict("ci-7", "/srv/notes.txt", "download"), "disabled");
    EXPECT_EQ(verdict("xci-7", "/srv/notes.txt", "download"), std::nullopt);  // client pattern is whole-text
    // The path fits the first rule, but this request type gets no verdict.
    EXPECT_EQ(verdict("agent", "/srv/run.sh", "exec"), std::nullopt);
    EXPECT_FALSE(e.find_feature_rule("agent", "other_feature", json::object(), "upload"));
}

}  // namespace
}  // namespace bf
