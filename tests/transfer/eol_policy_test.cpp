/*
 * Tests the eol_policy feature from pattern matching up to the verdict a transfer gets. The
 * evaluator is called directly with a rule, a request and a request type, and then through
 * FakeEngine, which fetches it from the registry and hands the first accepted rule to
 * get_eol_policy_verdict. That function turns the rule's force_eol parameter into "enabled",
 * "disabled" or no verdict. Log captures tell quiet outcomes from logged ones. The engine tests
 * need the evaluator to be registered before they run, which happens at load time.
 */
#include "transfer/eol_policy.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace bf {
namespace {

using testing::ScopedLogCapture;

PolicyRule rule_with(std::optional<std::string> pattern, json params = json::object()) {
    PolicyRule r;
    r.pattern = std::move(pattern);
    r.params = std::move(params);
    return r;
}

// exec is refused even when the pattern fits. The path tested is remote_path, with local_path used
// only when the remote one is empty, null or missing: /srv/x.bat wins over C:/work/x.sh, so \.sh$
// fails there. With no path at all, even an empty or absent pattern gives false.
TEST(EolPolicyEvaluator, Table) {
    struct Case {
        const char* req_type;
        json request;
        std::optional<std::string> pattern;
        // Matching is a case-sensitive search anywhere in the path unless anchored: deploy is
        // found in srv/deploy/x.txt but not in srv/Deploy/x.txt. An invalid pattern such as
        // [unclosed counts as no match instead of throwing.
        bool expected;
    } cases[] = {
        {"exec", {{"remote_path", "/srv/run.sh"}}, std::nullopt, false},
        {"exec", {{"remote_path", "/srv/run.sh"}}, "\\.sh$", false},
        {"upload", {{"remote_path", "/srv/app/run.sh"}}, "\\.sh$", true},
        {"upload", {{"remote_path", "/srv/app/run.sh.bak"}}, "\\.sh$", false},
        {"upload", {{"remote_path", ""}, {"local_path", "C:/work/setup.bat"}}, "\\.bat$", true},
        {"download", {{"remote_path", nullptr}, {"local_path", "C:/work/setup.bat"}}, "^C:/", true},
        {"upload", {{"remote_path", "/srv/x.bat"}, {"local_path", "C:/work/x.sh"}}, "\\.sh$", false},
        {"download", json::object(), std::nullopt, false},
        {"download", json::object(), "", false},
        {"download", {{"remote_path", ""}, {"local_path", ""}}, "", false},
        {"download", {{"remote_path", "/any"}}, "", true},
        {"download", {{"remote_path", "/any"}}, std::nullopt, true},
        {"upload", {{"remote_path", "srv/deploy/x.txt"}}, "deploy", true},
        {"upload", {{"remote_path", "srv/Deploy/x.txt"}}, "deploy", false},
        {"upload", {{"remote_path", "srv/deploy/x.txt"}}, "[unclosed", false},
        {"upload", {{"remote_path", "/srv/café/menu.txt"}}, "caf.\\/", true},
        {"upload", {{"remote_path", "/srv/a\xff/b"}}, "b$", true},
    };
    for (auto& c : cases) {
        // One request holds the byte 0xff, which is not valid UTF-8. dump throws on that by
        // default, so the replace handler is needed to build the trace text.
        SCOPED_TRACE(std::string(c.req_type) + " " + c.request.dump(-1, ' ', false, json::error_handler_t::replace) + " " + c.pattern.value_or("<none>"));
        ScopedLogCapture cap;
        EXPECT_EQ(eol_policy_evaluator(rule_with(c.pattern), c.request, c.req_type, "agent"), c.expected);
        // No row may log, not even the one with the invalid pattern.
        EXPECT_TRUE(cap->snapshot().empty());
    }
}

TEST(EolPolicyEvaluator, PrefersTheEnginesCompiledPattern) {
    PolicyRule r = rule_with("nomatch");
    // The two patterns disagree about this path: nomatch is not found in /srv/deploy/x but deploy
    // is, so a true result can only come from the compiled one.
    r._compiled_pattern = CompiledPattern::compile("deploy");
    ASSERT_TRUE(r._compiled_pattern);
    EXPECT_TRUE(eol_policy_evaluator(r, {{"remote_path", "/srv/deploy/x"}}, "upload", "c"));
}

TEST(EolPolicyEvaluator, NonTextPathIsAnError) {
    // A number is rejected, unlike null, which the table above treats as an absent path.
    EXPECT_THROW(eol_policy_evaluator(rule_with("x"), {{"remote_path", 5}}, "upload", "c"), std::invalid_argument);
    // Refused request types are decided before the request is looked at.
    EXPECT_FALSE(eol_policy_evaluator(rule_with("x"), {{"remote_path", 5}}, "exec", "c"));
}

// A stand-in for the daemon's engine: picks the first rule that the
// feature's registered evaluator accepts, or fails on demand.
class FakeEngine : public PolicyRuleSource {
public:
    std::optional<PolicyRule> find_feature_rule(const std::string& client_id, const std::string& feature,
                                                const json& request, const std::string& req_type) override {
        // Recorded before the failure check and the lookup, so a call that throws or matches
        // nothing is still in the list.
        calls.push_back({client_id, feature, request, req_type});
        if (fail) throw std::runtime_error("policy store unreadable");
        // Going through the registry makes the tests that use this engine depend on the load-time
        // registration as well.
        auto eval = registered_evaluator(feature);
        if (!eval) return std::nullopt;
        // Order decides: the first accepted rule is returned as a copy and later ones are not
        // tried.
        for (auto& r : rules)
            if ((*eval)(r, request, req_type, client_id)) return r;
        return std::nullopt;
    }
    struct Call {
        std::string client_id, feature;
        json request;
        std::string req_type;
    };
    std::vector<PolicyRule> rules;
    std::vector<Call> calls;
    bool fail = false;
};

TEST(EolPolicyVerdict, ThroughRegisteredEvaluator) {
    FakeEngine engine;
    engine.rules.push_back(rule_with("\\.sh$", {{"force_eol", "disabled"}}));
    engine.rules.push_back(rule_with("\\.bat$", {{"force_eol", "enabled"}}));
    // This rule and the three after it are accepted for their paths yet give no verdict: the value
    // is compared case-sensitively, and an unknown string, a missing key or null all leave the
    // question open.
    engine.rules.push_back(rule_with("\\.upper$", {{"force_eol", "ENABLED"}}));
    engine.rules.push_back(rule_with("\\.yes$", {{"force_eol", "yes"}}));
    engine.rules.push_back(rule_with("\\.none$", {{"other", 1}}));
    engine.rules.push_back(rule_with("\\.null$", {{"force_eol", nullptr}}));
    struct Case {
        const char* path;
        const char* req_type;
        std::optional<std::string> verdict;
    } cases[] = {
        {"/srv/app/run.sh", "upload", "disabled"},
        {"/srv/app/setup.bat", "download", "enabled"},
        {"/srv/app/setup.bat", "exec", std::nullopt},
        {"/srv/app/x.upper", "upload", std::nullopt},
        {"/srv/app/x.yes", "upload", std::nullopt},
        {"/srv/app/x.none", "upload", std::nullopt},
        {"/srv/app/x.null", "upload", std::nullopt},
        {"/srv/app/readme.md", "upload", std::nullopt},
    };
    for (auto& c : cases) {
        json req = {{"remote_path", c.path}};
        EXPECT_EQ(get_eol_policy_verdict(&engine, "agent-7", req, c.req_type), c.verdict) << c.path << " " << c.req_type;
        ASSERT_FALSE(engine.calls.empty());
        // The last entry is the call just made. In the exec row its req_type shows that the engine
        // was asked and that the evaluator did the refusing.
        auto& call = engine.calls.back();
        EXPECT_EQ(call.client_id, "agent-7");
        EXPECT_EQ(call.feature, "eol_policy");
        EXPECT_EQ(call.request, req);
        EXPECT_EQ(call.req_type, c.req_type);
    }
}

TEST(EolPolicyVerdict, EngineFailureAndAbsence) {
    FakeEngine engine;
    engine.fail = true;
    {
        ScopedLogCapture cap;
        // The engine's exception does not reach the caller, who sees no verdict; one warning
        // carries the exception text.
        EXPECT_EQ(get_eol_policy_verdict(&engine, "c", {{"remote_path", "/a"}}, "upload"), std::nullopt);
        auto recs = cap->snapshot();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].level, LOG_WARNING);
        EXPECT_EQ(recs[0].name, "brackenfold.linefold");
        EXPECT_EQ(recs[0].message, "Error querying eol_policy: policy store unreadable");
    }
    {
        ScopedLogCapture cap;
        // Having no engine also gives no verdict, but without a log record.
        EXPECT_EQ(get_eol_policy_verdict(nullptr, "c", {{"remote_path", "/a"}}, "upload"), std::nullopt);
        EXPECT_TRUE(cap->snapshot().empty());
    }
}

TEST(EolPolicyVerdict, MalformedRuleReachesCaller) {
    FakeEngine engine;
    // A rule without a pattern accepts any non-empty path, so this one is chosen. A number for
    // force_eol, or an array for params, then throws to the caller, whereas a failing engine only
    // yields an empty verdict.
    engine.rules.push_back(rule_with(std::nullopt, {{"force_eol", 5}}));
    EXPECT_THROW(get_eol_policy_verdict(&engine, "c", {{"remote_path", "/a"}}, "upload"), std::invalid_argument);
    engine.rules[0].params = json::array();
    EXPECT_THROW(get_eol_policy_verdict(&engine, "c", {{"remote_path", "/a"}}, "upload"), std::invalid_argument);
}

std::vector<std::string> g_registered;
// A plain function cannot capture a local, so the names go into a namespace-level vector. The
// evaluator is dropped, which leaves the real registry as it was.
void recording_register(const std::string& feature, FeatureEvaluator) { g_registered.push_back(feature); }

TEST(EolPolicyRegistration, RegisteredAtLoadAndWithoutEngine) {
    auto eval = registered_evaluator("eol_policy");
    ASSERT_TRUE(eval);
    EXPECT_TRUE((*eval)(rule_with(std::nullopt), {{"local_path", "a.txt"}}, "upload", "c"));
    EXPECT_FALSE((*eval)(rule_with(std::nullopt), {{"local_path", "a.txt"}}, "exec", "c"));

    // Cleared first so that a repeated run in the same process does not see earlier names.
    g_registered.clear();
    _register_eol_policy(&recording_register);
    EXPECT_EQ(g_registered, std::vector<std::string>{"eol_policy"});

    // Capturing starts only here, so the single record expected below belongs to the null call.
    ScopedLogCapture cap;
    _register_eol_policy(nullptr);
    auto recs = cap->snapshot();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, LOG_DEBUG);
    EXPECT_EQ(recs[0].message, "Policy engine not available; eol_policy evaluator not registered");
}

}  // namespace
}  // namespace bf
