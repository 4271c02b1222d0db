/*
 * Holds a process-wide map from feature name to evaluator, guarded by one mutex. The map is built
 * on first use, so registering works during static initialisation in whatever order that runs.
 */
#include "transfer/policy_seam.hpp"

#include <map>
#include <mutex>

namespace bf {

namespace {

struct EvaluatorRegistry {
    std::mutex mu;
    std::map<std::string, FeatureEvaluator> by_feature;
};

EvaluatorRegistry& evaluators() {
    // Filled from static initialisers of other libraries: never destroyed.
    static auto* r = new EvaluatorRegistry();
    return *r;
}

}  // namespace

void register_evaluator(const std::string& feature, FeatureEvaluator evaluator) {
    auto& r = evaluators();
    std::lock_guard<std::mutex> g(r.mu);
    // A second registration for the same feature replaces the first.
    r.by_feature[feature] = std::move(evaluator);
}

std::optional<FeatureEvaluator> registered_evaluator(const std::string& feature) {
    auto& r = evaluators();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.by_feature.find(feature);
    if (it == r.by_feature.end()) return std::nullopt;
    return it->second;
}

}  // namespace bf
