#pragma once
// The "eol_policy" feature: policy rules that force line-ending conversion
// on or off for paths matching a pattern.
#include "transfer/policy_seam.hpp"

#include <optional>
#include <string>

namespace bf {

inline constexpr const char* EOL_POLICY_FEATURE = "eol_policy";

// Applies to uploads and downloads whose remote (else local) path contains
// a match of the rule's pattern; an empty pattern matches every path.
bool eol_policy_evaluator(const PolicyRule& rule, const json& request, const std::string& req_type,
                          const std::string& client_id);

// "enabled", "disabled" or no value. A failing engine query is logged and
// leaves the decision to the "eol" option.
std::optional<std::string> get_eol_policy_verdict(PolicyRuleSource* policy_engine, const std::string& client_id,
                                                  const json& request, const std::string& req_type);

// How the evaluator reaches the engine's registry; none means no engine.
using RegisterEvaluatorFn = void (*)(const std::string&, FeatureEvaluator);

// Runs once at library load with the registry above.
void _register_eol_policy(RegisterEvaluatorFn register_fn = &register_evaluator);

}  // namespace bf
