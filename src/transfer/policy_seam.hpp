#pragma once
// The small part of the policy engine that transfer code relies on.
//
// The engine keeps rules per feature and asks a feature's registered
// evaluator whether a rule applies to a request. Until the engine proper
// exists, the evaluator registry lives here and the engine is reached only
// through the PolicyRuleSource interface.
#include "core/jsonform.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bf {

// A compiled rule pattern (PCRE2, UTF-8, no options besides Unicode
// properties). Rules and ad-hoc compilation must use this one form so that
// a precompiled pattern and a freshly compiled one match alike.
class CompiledPattern {
public:
    ~CompiledPattern();
    CompiledPattern(const CompiledPattern&) = delete;
    CompiledPattern& operator=(const CompiledPattern&) = delete;

    // No value when the pattern does not compile.
    static std::shared_ptr<const CompiledPattern> compile(std::string_view pattern);
    // Unanchored, case-sensitive search anywhere in `subject`.
    bool search(std::string_view subject) const;

private:
    explicit CompiledPattern(void* code) : code_(code) {}
    void* code_;  // pcre2_code_8*
};

// The fields of a policy rule that feature evaluators read.
struct PolicyRule {
    std::optional<std::string> pattern;                       // empty / none: every path
    std::shared_ptr<const CompiledPattern> _compiled_pattern;  // the engine's compiled `pattern`
    json params = json::object();
};

// Whether `rule` applies to `request` (req_type "upload", "exec", ...).
using FeatureEvaluator = std::function<bool(const PolicyRule& rule, const json& request,
                                            const std::string& req_type, const std::string& client_id)>;

// The registry the engine consults when matching rules of a feature.
void register_evaluator(const std::string& feature, FeatureEvaluator evaluator);
std::optional<FeatureEvaluator> registered_evaluator(const std::string& feature);

// The engine as rule lookups see it; the daemon's engine implements it.
class PolicyRuleSource {
public:
    virtual ~PolicyRuleSource() = default;
    // The rule of `feature` to apply to this client's request, if any.
    virtual std::optional<PolicyRule> find_feature_rule(const std::string& client_id, const std::string& feature,
                                                        const json& request, const std::string& req_type) = 0;
};

}  // namespace bf
