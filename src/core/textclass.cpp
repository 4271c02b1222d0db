/*
 * Sorts code points into white space and decimal digits, and builds an integer reader of unlimited
 * size on those two tests. read_int strips, checks and stores canonical digits; a range enters
 * only in to_int64, whose length test relies on leading zeros being gone. ASCII is answered before
 * any Unicode lookup.
 */
#include "core/textclass.hpp"

#include "core/pyform.hpp"
#include "core/uchar.hpp"

#include <unicode/uchar.h>

#include <limits>

namespace bf::textclass {

bool is_space(char32_t cp) {
    // ASCII: \t \n \v \f \r, the separators 0x1C..0x1F and the space.
    if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
    // Lone surrogates stand for undecodable bytes; they are never space.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // Both lookups are needed: U+00A0 is found by its category, while U+0085 is a control
    // character and passes only as a block separator.
    if (uchar::general_category(cp) == U_SPACE_SEPARATOR) return true;
    switch (uchar::bidi_class(cp)) {
        case U_WHITE_SPACE_NEUTRAL:
        case U_BLOCK_SEPARATOR:
        case U_SEGMENT_SEPARATOR: return true;
        default: return false;
    }
}

std::optional<std::int64_t> BigInt::to_int64() const {
    constexpr std::uint64_t max_pos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Nineteen digits stay below 2^64, so v cannot wrap.
    if (digits.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (!negative) {
        if (v > max_pos) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (v > max_pos + 1) return std::nullopt;
    // The magnitude 9223372036854775808 has no positive signed form, so the minimum is returned
    // directly instead of by negation.
    if (v == max_pos + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(v);
}

int decimal_digit_value(char32_t cp) {
    if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
    if (cp < 0x80 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    if (uchar::general_category(cp) != U_DECIMAL_DIGIT_NUMBER) return -1;
    return uchar::digit_value(cp);
}

std::optional<BigInt> read_int(std::string_view raw) {
    auto cps = decode_utf8(raw);
    std::size_t i = 0, e = cps.size();
    while (i < e && is_space(cps[i])) ++i;
    while (e > i && is_space(cps[e - 1])) --e;
    BigInt out;
    if (i < e && (cps[i] == U'+' || cps[i] == U'-')) {
        out.negative = cps[i] == U'-';
        ++i;
    }
    // Nothing is left: the text was blank or a sign alone.
    if (i == e) return std::nullopt;
    std::string digits;
    bool prev_digit = false;
    // prev_digit tells whether an underscore may come next: "1_000" reads as 1000, while "_1" and
    // "1__0" are refused.
    for (; i < e; ++i) {
        if (cps[i] == U'_') {
            // Only a single underscore between two digits.
            if (!prev_digit) return std::nullopt;
            prev_digit = false;
            continue;
        }
        int d = decimal_digit_value(cps[i]);
        if (d < 0) return std::nullopt;
        digits += static_cast<char>('0' + d);
        prev_digit = true;
    }
    if (!prev_digit) return std::nullopt;  // trailing underscore
    // "-007" becomes "7" with the sign kept; "-000" becomes plain "0".
    std::size_t nz = digits.find_first_not_of('0');
    out.digits = nz == std::string::npos ? "0" : digits.substr(nz);
    if (out.digits == "0") out.negative = false;
    return out;
}

}  // namespace bf::textclass
