#include "core/shellword.hpp"

namespace bf {

namespace {

bool shell_safe(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '%': case '+': case ',': case '-': case '.': case '/': case ':': case '=': case '@': case '_':
            return true;
        default:
            return false;
    }
}

// `text` between single quotes; a quote, which cannot stand inside them,
// ends the quoted part, is written as `quote` and the quoting starts again.
std::string single_quoted(std::string_view text, std::string_view quote) {
    std::string out = "'";
    out.reserve(text.size() + 2);
    for (char c : text) {
        if (c == '\'')
            out += quote;
        else
            out += c;
    }
    out += "'";
    return out;
}

}  // namespace

std::string shell_quote(std::string_view text) {
    if (text.empty()) return "''";
    for (char c : text)
        if (!shell_safe(c)) return single_quoted(text, "'\"'\"'");
    return std::string(text);
}

std::string shell_quote_always(std::string_view text) { return single_quoted(text, "'\\''"); }

}  // namespace bf
