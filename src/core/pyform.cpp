/*
 * Turns UTF-8 text and JSON values into the plain and quoted forms shown in messages. The
 * functions that read UTF-8 share one strict decoder, valid_seq, and differ in what they do with a
 * byte it refuses: report it, replace it, count it as one or map it to a lone surrogate.
 * quote_text works on decoded code points and escapes what is_printable turns down, such
 * surrogates included. Values go through form, which writes scalars directly and keeps open lists
 * and objects on its own stack.
 */
#include "core/pyform.hpp"

#include "core/uchar.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace bf {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t valid_seq(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t n;
    char32_t min;
    // C0 and C1 could only start overlong forms, and F5 and up nothing within U+10FFFF, so they
    // are refused like stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2; cp = c & 0x1F; min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3; cp = c & 0x0F; min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4; cp = c & 0x07; min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        unsigned char cc = b(i + k);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms fail on min: E0 80 80 has the right shape but decodes to 0, below 0x800. ED
    // A0 80 decodes to U+D800, a surrogate, and is refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

std::vector<char32_t> decode_utf8(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = valid_seq(s, i, cp);
        if (n == 0) {
            // Only bytes from 0x80 up get here, since ASCII is valid on its own, so the result
            // lies in U+DC80 to U+DCFF: 0xFF becomes U+DCFF. Valid input never decodes to a
            // surrogate, which keeps the two apart.
            out.push_back(0xDC00 + static_cast<unsigned char>(s[i]));
            ++i;
        } else {
            out.push_back(cp);
            i += n;
        }
    }
    return out;
}

std::size_t utf8_seq_at(std::string_view s, std::size_t i) {
    char32_t cp;
    return valid_seq(s, i, cp);
}

// Does not check cp: a surrogate would come out as three bytes that valid_seq refuses, so
// quote_text escapes surrogates before it gets here.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = valid_seq(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string sanitize_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = valid_seq(s, i, cp);
        if (n == 0) {
            // One U+FFFD for each refused byte, not for each run: a three-byte character cut to E2
            // 82 gives two, as neither byte starts a valid sequence.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::size_t utf8_length(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t k = valid_seq(s, i, cp);
        i += k ? k : 1;
        ++n;
    }
    return n;
}

bool is_printable(char32_t cp) {
    // ASCII is settled without the category table; this also lets the plain space pass, which as a
    // Zs character would be turned down below.
    if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
    switch (uchar::general_category(cp)) {
        case U_CONTROL_CHAR:          // Cc
        case U_FORMAT_CHAR:           // Cf
        case U_SURROGATE:             // Cs
        case U_PRIVATE_USE_CHAR:      // Co
        case U_UNASSIGNED:            // Cn
        case U_LINE_SEPARATOR:        // Zl
        case U_PARAGRAPH_SEPARATOR:   // Zp
        case U_SPACE_SEPARATOR:       // Zs
            return false;
        default:
            return true;
    }
}

std::string quote_text(std::string_view s) {
    bool has_single = s.find('\'') != std::string_view::npos;
    bool has_double = s.find('"') != std::string_view::npos;
    // Double quotes only when they save escaping: it's becomes "it's", but a text with both kinds
    // gets single quotes and has its own single quotes escaped.
    char q = (has_single && !has_double) ? '"' : '\'';
    std::string out;
    out.reserve(s.size() + 2);
    out += q;
    char buf[16];
    for (char32_t cp : decode_utf8(s)) {
        if (cp == static_cast<char32_t>(q) || cp == U'\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (cp == U'\n') {
            out += "\\n";
        } else if (cp == U'\r') {
            out += "\\r";
        } else if (cp < 0x20 || cp == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
            out += buf;
        } else if (cp < 0x7F) {
            out += static_cast<char>(cp);
        } else if (!is_printable(cp)) {
            if (cp < 0x100)
                std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
            else if (cp < 0x10000)
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            else
                std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
            out += buf;
        } else {
            append_utf8(out, cp);
        }
    }
    out += q;
    return out;
}

std::string float_repr(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    // Shortest round-trip digits in scientific form, then laid out the way
    // Python's repr() does: positional for exponents -4..15, else d.ddde+XX.
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double,
    // whatever the locale: 1234.5 gives 1.2345e+03.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp = std::stoi(sci.substr(epos + 1));
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out = neg ? "-" : "";
    // exp is the power of ten of the first digit. Digits 12 with exp -4 get three zeros in front:
    // 0.00012. Digits 15 with exp 3 get two behind: 1500.0. Digits 12345 with exp 3 are split
    // after the fourth: 1234.5.
    if (exp >= -4 && exp < 16) {
        int ndig = static_cast<int>(digits.size());
        if (exp < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        } else if (exp + 1 >= ndig) {
            out += digits;
            out.append(static_cast<std::size_t>(exp + 1 - ndig), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(exp + 1));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(exp + 1));
        }
    } else {
        out += digits.substr(0, 1);
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        char eb[16];
        std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out += eb;
    }
    return out;
}

namespace {
// Nested values are written through an explicit stack of open lists and
// objects, so no value's depth can exhaust the thread's stack.
std::string form(const json& root, bool quote) {
    struct Frame {
        const json* v;
        json::const_iterator it;
    };
    std::vector<Frame> stack;
    std::string out;
    // Writes a scalar whole, but of a list or object only the opening bracket: the pushed frame
    // makes the loop below write the members and the closing bracket.
    auto put = [&](const json& v, bool quoted) {
        switch (v.type()) {
            case json::value_t::null: out += "None"; return;
            case json::value_t::boolean: out += v.get<bool>() ? "True" : "False"; return;
            case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
            case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
            case json::value_t::number_float: out += float_repr(v.get<double>()); return;
            case json::value_t::string:
                out += quoted ? quote_text(v.get_ref<const std::string&>()) : v.get_ref<const std::string&>();
                return;
            case json::value_t::array:
            case json::value_t::object:
                out += v.is_array() ? '[' : '{';
                stack.push_back(Frame{&v, v.cbegin()});
                return;
            default: out += "None"; return;
        }
    };
    put(root, quote);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.it == f.v->cend()) {
            out += f.v->is_array() ? ']' : '}';
            stack.pop_back();
            continue;
        }
        if (f.it != f.v->cbegin()) out += ", ";
        if (f.v->is_object()) {
            out += quote_text(f.it.key());
            out += ": ";
        }
        const json& child = *f.it;
        // Stepped before put, because put may push a frame and move the stack's storage; child
        // refers into the tree and stays valid.
        ++f.it;
        put(child, true);  // may grow the stack: f is not used after this
    }
    return out;
}
}  // namespace

// The flag reaches only the root: a text abc stays bare here, while a list holding it gives
// ['abc'] in both forms.
std::string text_form(const json& v) { return form(v, false); }
std::string literal_form(const json& v) { return form(v, true); }

}  // namespace bf
