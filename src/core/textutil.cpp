/*
 * Stateless helpers that trim, parse and join text and read values out of JSON. The member lookups
 * accept a value that is no object and treat it like one lacking the key, so callers need not
 * check the type first.
 */
#include "core/textutil.hpp"

#include "core/pyform.hpp"

#include <limits>

namespace bf {

std::string strip_ascii_ws(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\v\f";
    auto b = s.find_first_not_of(ws);
    // Blank or empty text ends here, since the length below needs a real first and last position.
    if (b == std::string_view::npos) return "";
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

std::optional<long long> parse_decimal(std::string_view t) {
    std::size_t i = 0;
    bool neg = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        neg = t[0] == '-';
        i = 1;
    }
    if (i >= t.size()) return std::nullopt;
    long long v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        // Tested before the multiplication, so that v * 10 + 9 fits whatever the digit. v is built
        // without its sign, and negating it at the end cannot overflow.
        if (v > (std::numeric_limits<long long>::max() - 9) / 10) return std::nullopt;
        v = v * 10 + (t[i] - '0');
    }
    return neg ? -v : v;
}

std::string controls_replaced(std::string_view s) {
    std::string out(s);
    // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is signed,
    // and would be replaced as well.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

bool truthy(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return false;
        case json::value_t::boolean: return v.get<bool>();
        case json::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case json::value_t::number_float: return v.get<double>() != 0.0;
        case json::value_t::string:
        case json::value_t::array:
        case json::value_t::object: return !v.empty();
        // Kinds not listed above count as false.
        default: return false;
    }
}

std::string member_text(const json& obj, const char* key, const std::string& fallback) {
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    // A member that is present but null is not absent: it gives the text form of null, not the
    // fallback.
    return it == obj.end() ? fallback : text_form(*it);
}

json member_or_null(const json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    // The result is a copy, and a caller cannot tell an absent member from a null one.
    return it == obj.end() ? json(nullptr) : *it;
}

std::optional<std::string> member_text_or_none(const json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    // Null is caught before text_form can turn it into text.
    if (it == obj.end() || it->is_null()) return std::nullopt;
    return text_form(*it);
}

std::string joined_text(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The separator goes before each item but the first, so no items give "", and empty items
        // keep their place: "a", "", "b" become "a, , b".
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

}  // namespace bf
