#define PCRE2_CODE_UNIT_WIDTH 8
#include "transfer/policy_seam.hpp"

#include <pcre2.h>

#include <map>
#include <mutex>

namespace bf {

CompiledPattern::~CompiledPattern() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

std::shared_ptr<const CompiledPattern> CompiledPattern::compile(std::string_view pattern) {
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
    if (!code) return nullptr;
    return std::shared_ptr<const CompiledPattern>(new CompiledPattern(code));
}

bool CompiledPattern::search(std::string_view subject) const {
    auto* code = static_cast<pcre2_code*>(code_);
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
    if (!md) throw std::bad_alloc();
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;
}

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
