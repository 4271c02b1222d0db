#pragma once
// The small part of the policy engine that transfer code relies on.
//
// The engine keeps rules per feature and asks a feature's registered
// evaluator whether a rule applies to a request. The engine is built with
// the daemon; the evaluator registry lives here so that transfer code
// registers its evaluators and looks rules up (through PolicyRuleSource)
// without linking the engine.
#include "core/jsonform.hpp"
#include "core/pattern.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bf {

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
