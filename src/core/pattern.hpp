#pragma once
// A compiled PCRE2 pattern (UTF-8, no options besides Unicode properties).
// Policy rules and ad-hoc compilation use this one form so that a
// precompiled pattern and a freshly compiled one match alike.
#include <memory>
#include <string_view>

namespace bf {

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

}  // namespace bf
