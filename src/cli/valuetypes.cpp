/*
 * Converts command-line text to JSON numbers and reads typed fields back from the parsed
 * arguments. The converters trim white space, allow single underscores between digits and report
 * bad text by exception. The getters all rest on find(): the optional, fallback and list forms
 * treat a missing field like a JSON null, while get() throws for a missing one. A present value of
 * the wrong type throws in each typed getter, so a fallback never hides it.
 */
#include "cli/argparser.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace bf::cli {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns a view into the caller's text, which must stay alive while the view is used.
std::string_view strip(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Digits with single underscores between them; appends the digits to out.
// Returns the number of characters read (0 when no digit starts at s).
std::size_t read_digits(std::string_view s, std::string& out) {
    std::size_t i = 0;
    if (i >= s.size() || !is_digit(s[i])) return 0;
    // An underscore is passed over only with a digit right after it. "1_0" reads 3 characters and
    // yields "10"; "1__0" and "1_" read just 1, which callers notice because text is left over.
    while (i < s.size()) {
        if (is_digit(s[i])) {
            out += s[i++];
        } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) {
            ++i;
        } else {
            break;
        }
    }
    return i;
}

// Only a is lowered, so b must be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

// Accepts an optional sign and decimal digits, so " -1_000 " gives -1000. Malformed text throws
// invalid_argument, and a value outside the signed 64-bit range throws out_of_range.
json parse_int(const std::string& text) {
    std::string_view s = strip(text);
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    std::string digits;
    std::size_t n = read_digits(s, digits);
    if (n == 0 || n != s.size()) throw std::invalid_argument("not an integer");
    // The magnitude is read unsigned because the lowest int64 has one that is 1 above the highest
    // int64.
    std::uint64_t mag = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    // The text holds digits only by now, so the one way to fail is a number beyond 64 bits.
    if (r.ec != std::errc()) throw std::out_of_range("integer too large");
    constexpr std::uint64_t lim = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (neg) {
        if (mag > lim + 1) throw std::out_of_range("integer too large");
        // The lowest value is returned directly: its magnitude does not fit into int64, so it
        // cannot be made by negation.
        return json(mag == lim + 1 ? std::numeric_limits<std::int64_t>::min()
                                   : -static_cast<std::int64_t>(mag));
    }
    if (mag > lim) throw std::out_of_range("integer too large");
    return json(static_cast<std::int64_t>(mag));
}

// Checks the grammar by hand and copies the text without underscores to clean. "1.", ".5" and
// "1_0.5e-3" pass; ".", "1e" and "0x10" do not.
json parse_float(const std::string& text) {
    std::string_view s = strip(text);
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    double sign = neg ? -1.0 : 1.0;
    if (iequals(s, "inf") || iequals(s, "infinity")) return json(sign * std::numeric_limits<double>::infinity());
    // A sign before "nan" is accepted and has no effect.
    if (iequals(s, "nan")) return json(std::numeric_limits<double>::quiet_NaN());
    std::string clean;
    std::size_t i = read_digits(s, clean);
    bool int_part = i > 0;
    bool frac_part = false;
    if (i < s.size() && s[i] == '.') {
        clean += '.';
        ++i;
        // read_digits() counts the underscores that it leaves out of clean, so i follows s and not
        // the length of clean.
        std::size_t k = read_digits(s.substr(i), clean);
        frac_part = k > 0;
        i += k;
    }
    // One side of the point may be empty, but not both; this also turns away an empty text.
    if (!int_part && !frac_part) throw std::invalid_argument("not a number");
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        clean += 'e';
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
        std::size_t k = read_digits(s.substr(i), clean);
        if (k == 0) throw std::invalid_argument("not a number");
        i += k;
    }
    if (i != s.size()) throw std::invalid_argument("not a number");
    // The text is plain decimal by now; strtod also saturates to inf / 0.
    double v = std::strtod(clean.c_str(), nullptr);
    // The sign was taken off before the digits were read; multiplying keeps it even for zero, so
    // "-0" gives -0.0.
    return json(sign * v);
}

}  // namespace

Converter int_type() { return Converter{"int", parse_int}; }
Converter float_type() { return Converter{"float", parse_float}; }

// ---------------------------------------------------------------- ParsedArgs

const json* ParsedArgs::find(std::string_view dest) const {
    auto it = values_.find(std::string(dest));
    // Points at the value stored in values_, so it must not be used after that entry is gone.
    return it == values_.end() ? nullptr : &*it;
}

bool ParsedArgs::has(std::string_view dest) const { return find(dest) != nullptr; }

bool ParsedArgs::is_null(std::string_view dest) const {
    const json* v = find(dest);
    return !v || v->is_null();
}

const json& ParsedArgs::get(std::string_view dest) const {
    const json* v = find(dest);
    if (!v) throw std::out_of_range("no parsed field '" + std::string(dest) + "'");
    return *v;
}

std::string ParsedArgs::get_str(std::string_view dest) const {
    const json& v = get(dest);
    if (!v.is_string()) throw std::invalid_argument("field '" + std::string(dest) + "' is not text");
    return v.get<std::string>();
}

// A float such as 3.0 is refused, not rounded.
std::int64_t ParsedArgs::get_int(std::string_view dest) const {
    const json& v = get(dest);
    if (!v.is_number_integer()) throw std::invalid_argument("field '" + std::string(dest) + "' is not an integer");
    return v.get<std::int64_t>();
}

// Integers are accepted too: a stored 3 reads as 3.0.
double ParsedArgs::get_float(std::string_view dest) const {
    const json& v = get(dest);
    if (!v.is_number()) throw std::invalid_argument("field '" + std::string(dest) + "' is not a number");
    return v.get<double>();
}

bool ParsedArgs::get_bool(std::string_view dest) const {
    const json& v = get(dest);
    if (!v.is_boolean()) throw std::invalid_argument("field '" + std::string(dest) + "' is not a boolean");
    return v.get<bool>();
}

// Empty only for a missing or null field; text is required otherwise, and get_str() throws for the
// rest.
std::optional<std::string> ParsedArgs::get_opt_str(std::string_view dest) const {
    if (is_null(dest)) return std::nullopt;
    return get_str(dest);
}

std::optional<std::int64_t> ParsedArgs::get_opt_int(std::string_view dest) const {
    if (is_null(dest)) return std::nullopt;
    return get_int(dest);
}

std::optional<double> ParsedArgs::get_opt_float(std::string_view dest) const {
    if (is_null(dest)) return std::nullopt;
    return get_float(dest);
}

bool ParsedArgs::get_bool_or(std::string_view dest, bool fallback) const {
    return is_null(dest) ? fallback : get_bool(dest);
}

std::string ParsedArgs::get_str_or(std::string_view dest, std::string fallback) const {
    return is_null(dest) ? fallback : get_str(dest);
}

// A missing or null field gives an empty list. One item that is not text fails the whole call, so
// no partial list is returned.
std::vector<std::string> ParsedArgs::get_str_list(std::string_view dest) const {
    std::vector<std::string> out;
    if (is_null(dest)) return out;
    const json& v = get(dest);
    if (!v.is_array()) throw std::invalid_argument("field '" + std::string(dest) + "' is not a list");
    for (const auto& e : v) {
        if (!e.is_string()) throw std::invalid_argument("field '" + std::string(dest) + "' holds a non-text item");
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Expects a list of two-item text arrays, such as [["a", "b"], ["c", "d"]], and keeps order and
// duplicates.
std::vector<std::pair<std::string, std::string>> ParsedArgs::get_pairs(std::string_view dest) const {
    std::vector<std::pair<std::string, std::string>> out;
    if (is_null(dest)) return out;
    const json& v = get(dest);
    if (!v.is_array()) throw std::invalid_argument("field '" + std::string(dest) + "' is not a list");
    for (const auto& e : v) {
        if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string())
            throw std::invalid_argument("field '" + std::string(dest) + "' holds an item that is no pair");
        out.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
    }
    return out;
}

// Compares whole arguments, so "--help=x" does not match "--help".
bool contains_arg(const std::vector<std::string>& args, std::initializer_list<std::string_view> texts) {
    for (const auto& a : args)
        for (auto t : texts)
            if (a == t) return true;
    return false;
}

}  // namespace bf::cli
