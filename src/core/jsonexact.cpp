// JSON text read with every digit of its whole numbers, and the literals
// NaN and Infinity where asked for: each such token is swapped for an
// ordinary number of the same length (so that error positions stay right)
// before the library parses, and its value put back when the library hands
// over the number with that ordinal.
#include "core/jsonform.hpp"

#include <cctype>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace bf {

namespace {

bool is_ident_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A whole number token that no 64-bit integer holds.
bool beyond_64_bits(std::string_view token) {
    if (token.find_first_of(".eE") != std::string_view::npos) return false;
    const bool negative = !token.empty() && token[0] == '-';
    if (negative) token.remove_prefix(1);
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    if (token.size() != limit.size()) return token.size() > limit.size();
    return token > limit;
}

// Where the parser is, as the callback sees it.
struct Frame {
    bool array = false;
    std::string key;
    std::size_t index = 0;
};

json::json_pointer pointer_of(const std::vector<Frame>& frames) {
    json::json_pointer p;
    for (const Frame& f : frames) p /= f.array ? std::to_string(f.index) : f.key;
    return p;
}

}  // namespace

json json_big_integer(const std::string& digits) {
    return json::binary(json::binary_t::container_type(digits.begin(), digits.end()), JSON_BIG_INTEGER);
}

std::optional<std::string> json_big_integer_text(const json& v) {
    if (!v.is_binary()) return std::nullopt;
    const auto& b = v.get_binary();
    if (!b.has_subtype() || b.subtype() != JSON_BIG_INTEGER) return std::nullopt;
    return std::string(b.begin(), b.end());
}

json json_parse_exact(const std::string& text, const ExactParse& how) {
    if (how.limits) json_check_limits(text);
    // Most texts hold neither: one tight pass finds that out. A whole number
    // beyond 64 bits has at least 19 digits in a row.
    bool special = how.non_finite && (text.find("NaN") != std::string::npos || text.find("Infinity") != std::string::npos);
    for (std::size_t i = 0, run = 0; !special && i < text.size(); ++i) {
        run = (text[i] >= '0' && text[i] <= '9') ? run + 1 : 0;
        special = run >= 19;
    }
    if (!special) return detail::parse_lone_bytes(text);
    // The text is copied only for a literal that must be swapped.
    std::string copy;
    const std::string* src = &text;
    auto swap_in = [&](std::size_t at, std::size_t len, const char* with) {
        if (src != &copy) {
            copy = text;
            src = &copy;
        }
        copy.replace(at, len, with);
    };
    const std::string& work = text;
    std::vector<std::pair<std::size_t, double>> swapped;  // number ordinal -> value
    std::vector<std::pair<std::size_t, std::string>> big;  // number ordinal -> digits
    std::size_t ordinal = 0;
    for (std::size_t i = 0; i < work.size(); ++i) {
        const char c = work[i];
        if (c == '"') {
            // On to the closing quote: the first one after an even run of
            // backslashes (memchr keeps the long texts cheap to pass).
            for (std::size_t from = i + 1;;) {
                const void* q = std::memchr(work.data() + from, '"', work.size() - from);
                if (!q) {
                    i = work.size();
                    break;
                }
                i = static_cast<std::size_t>(static_cast<const char*>(q) - work.data());
                std::size_t run = 0;
                while (work[i - 1 - run] == '\\') ++run;
                if (run % 2 == 0) break;
                from = i + 1;
            }
            continue;
        }
        const bool starts_token = i == 0 || !is_ident_char(work[i - 1]);
        auto literal_at = [&](std::string_view lit) {
            return how.non_finite && starts_token && work.compare(i, lit.size(), lit) == 0 &&
                   (i + lit.size() == work.size() || !is_ident_char(work[i + lit.size()]));
        };
        if (c == '-' && literal_at("-Infinity")) {
            swap_in(i, 9, "-1.000000");
            swapped.emplace_back(ordinal++, -INFINITY);
            i += 8;
        } else if (c == 'I' && (i == 0 || work[i - 1] != '-') && literal_at("Infinity")) {
            swap_in(i, 8, "1.000000");
            swapped.emplace_back(ordinal++, INFINITY);
            i += 7;
        } else if (c == 'N' && (i == 0 || work[i - 1] != '-') && literal_at("NaN")) {
            swap_in(i, 3, "0.0");
            swapped.emplace_back(ordinal++, NAN);
            i += 2;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            // One number token: skip the rest of it.
            const std::size_t start = i;
            while (i + 1 < work.size() && (std::isdigit(static_cast<unsigned char>(work[i + 1])) ||
                                           work[i + 1] == '.' || work[i + 1] == 'e' || work[i + 1] == 'E' ||
                                           work[i + 1] == '+' || work[i + 1] == '-'))
                ++i;
            const std::string_view token(work.data() + start, i - start + 1);
            if (beyond_64_bits(token)) big.emplace_back(ordinal, std::string(token));
            ++ordinal;
        }
    }
    if (swapped.empty() && big.empty()) return detail::parse_lone_bytes(*src);
    std::size_t seen = 0;
    std::size_t next = 0, next_big = 0;
    std::vector<Frame> frames;
    auto advance = [&] {
        if (!frames.empty() && frames.back().array) ++frames.back().index;
    };
    json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& v) {
        switch (ev) {
            case json::parse_event_t::object_start: frames.push_back({false, {}, 0}); break;
            case json::parse_event_t::array_start: frames.push_back({true, {}, 0}); break;
            case json::parse_event_t::key: frames.back().key = v.get<std::string>(); break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                frames.pop_back();
                advance();
                break;
            case json::parse_event_t::value:
                if (v.is_number()) {
                    if (next < swapped.size() && swapped[next].first == seen) v = swapped[next++].second;
                    if (next_big < big.size() && big[next_big].first == seen) {
                        const BigNumber form = how.big ? how.big(pointer_of(frames)) : BigNumber::as_integer;
                        if (form == BigNumber::as_text) v = big[next_big].second;
                        if (form == BigNumber::as_integer) v = json_big_integer(big[next_big].second);
                        ++next_big;
                    }
                    ++seen;
                }
                advance();
                break;
        }
        return true;
    };
    return detail::parse_lone_bytes(*src, cb);
}

}  // namespace bf
