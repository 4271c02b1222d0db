// Compiles PCRE2 patterns over 8-bit code units, a width that must be defined before pcre2.h is
// included, and searches text with them. Each search makes its own match data, so searches sharing
// one pattern write no common state.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/pattern.hpp"

#include <pcre2.h>

#include <new>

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
    // Negative results cover both no match and matching errors, such as an exceeded match limit;
    // either one reads as not found.
    return rc >= 0;
}

}  // namespace bf
