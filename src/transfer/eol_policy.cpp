/*
 * Decides from policy rules whether line-ending conversion is forced for a transfer. At load the
 * evaluator is handed to the registry under the same feature name that the verdict query later
 * passes to the engine. The evaluator matches a rule's pattern against the request's path; the
 * verdict function reads "force_eol" from the rule it gets back. A failed query counts as no
 * verdict, whereas a malformed rule throws to the caller.
 */
#include "transfer/eol_policy.hpp"

#include "core/log.hpp"

#include <stdexcept>

namespace bf {

namespace {

const Logger& log() { return get_logger("brackenfold.linefold"); }

// A missing, null or empty entry means "no path here"; anything else that
// is not text is a malformed request.
std::optional<std::string> path_entry(const json& request, const char* key) {
    if (!request.is_object()) throw std::invalid_argument("request is not an object");
    auto it = request.find(key);
    if (it == request.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw std::invalid_argument(std::string("request field '") + key + "' is not text");
    const auto& s = it->get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace

bool eol_policy_evaluator(const PolicyRule& rule, const json& request, const std::string& req_type,
                          const std::string& /*client_id*/) {
    if (req_type != "upload" && req_type != "download") return false;
    std::optional<std::string> path = path_entry(request, "remote_path");
    // The local path is looked up only when the remote one is absent, null or empty; a remote path
    // that is not text throws before this.
    if (!path) path = path_entry(request, "local_path");
    if (!path) return false;
    // Tested after the path, so even a rule without a pattern does not apply to a request that
    // names no path.
    if (!rule.pattern || rule.pattern->empty()) return true;
    std::shared_ptr<const CompiledPattern> expr = rule._compiled_pattern;
    // Compiled for this call alone, since the rule is const and cannot keep the result. A null
    // result makes the rule match nothing.
    if (!expr) expr = CompiledPattern::compile(*rule.pattern);
    if (!expr) return false;
    return expr->search(*path);
}

std::optional<std::string> get_eol_policy_verdict(PolicyRuleSource* policy_engine, const std::string& client_id,
                                                  const json& request, const std::string& req_type) {
    if (!policy_engine) return std::nullopt;
    std::optional<PolicyRule> rule;
    // Only the query is guarded. The checks on the rule's params below stay outside, so their
    // exceptions reach the caller.
    try {
        rule = policy_engine->find_feature_rule(client_id, EOL_POLICY_FEATURE, request, req_type);
    } catch (const std::exception& e) {
        log().warning(std::string("Error querying eol_policy: ") + e.what());
        return std::nullopt;
    } catch (...) {
        log().warning("Error querying eol_policy: unknown error");
        return std::nullopt;
    }
    if (!rule) return std::nullopt;
    if (!rule->params.is_object()) throw std::invalid_argument("eol_policy rule has no params");
    auto it = rule->params.find("force_eol");
    if (it == rule->params.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw std::invalid_argument("eol_policy force_eol is not text");
    const auto& v = it->get_ref<const std::string&>();
    if (v == "enabled" || v == "disabled") return v;
    // Unrecognised text is treated like a missing entry and leaves the choice to the option.
    return std::nullopt;
}

void _register_eol_policy(RegisterEvaluatorFn register_fn) {
    if (!register_fn) {
        log().debug("Policy engine not available; eol_policy evaluator not registered");
        return;
    }
    register_fn(EOL_POLICY_FEATURE, &eol_policy_evaluator);
}

namespace {
// Registration at load; kept in this file so that linking the evaluator
// always brings it along.
[[maybe_unused]] const bool eol_policy_registered = (_register_eol_policy(), true);
}  // namespace

}  // namespace bf
