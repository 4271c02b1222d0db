/*
 * Converts option text to typed values, throwing an ArgumentTypeError with the text to show
 * whenever a check fails. Failures go through reject(), which does not return, so the code after a
 * check may rely on it. Integers are first read as BigInt and narrowed afterwards, so a number too
 * large for 64 bits can still be quoted in the message. The JSON forms only wrap the typed ones,
 * so a changed rule reaches both.
 */
#include "startup/validators.hpp"

#include "core/pyform.hpp"
#include "core/textclass.hpp"

#include <limits>

namespace bf {

namespace {

using textclass::BigInt;

[[noreturn]] void reject(const std::string& msg) { throw ArgumentTypeError(msg); }

// Takes an unsigned char, so bytes of multi-byte UTF-8 characters compare above 'z' and fail.
// Colons and brackets let an IPv6 literal such as [::1] through.
bool in_hostname_set(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '[' || c == ']' || c == '-';
}

bool in_profile_set(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

std::string int64_max_text() { return std::to_string(std::numeric_limits<std::int64_t>::max()); }

// The value of a non-negative number that has passed its lower-bound test.
std::int64_t bounded(const BigInt& n) {
    // 9223372036854775808, one above the maximum, gives no value here and is refused, not wrapped.
    auto v = n.to_int64();
    if (!v) reject("must be <= " + int64_max_text() + " (got: " + n.str() + ")");
    return *v;
}

}  // namespace

std::pair<std::string, std::string> kv_pair_type(std::string_view raw) {
    // Only the first "=" splits: "A=b=c" gives "A" and "b=c", and "A=" gives an empty value.
    auto eq = raw.find('=');
    if (eq == std::string_view::npos) reject("must be KEY=VALUE (got " + quote_text(raw) + ")");
    std::string_view key = raw.substr(0, eq);
    if (key.empty()) reject("KEY must be non-empty (got " + quote_text(raw) + ")");
    for (char32_t cp : decode_utf8(key))
        if (textclass::is_space(cp)) reject("KEY must not contain whitespace (got " + quote_text(key) + ")");
    return {std::string(key), std::string(raw.substr(eq + 1))};
}

int port_type(std::string_view raw) {
    auto n = textclass::read_int(raw);
    if (!n) reject("must be an integer 1..65535 (got " + quote_text(raw) + ")");
    auto v = n->to_int64();
    // The empty optional is tested first, so a number beyond 64 bits is refused before *v is read.
    if (!v || *v < 1 || *v > 65535) reject("must be 1..65535 (got: " + n->str() + ")");
    return static_cast<int>(*v);
}

std::string hostname_type(std::string_view raw) {
    if (raw.empty()) reject("must be a non-empty hostname");
    // Length is tested before the characters, so an overlong name with bad characters is reported
    // as too long.
    if (utf8_length(raw) > static_cast<std::size_t>(HOSTNAME_MAX))
        reject("exceeds RFC 1035 max length of " + std::to_string(HOSTNAME_MAX) + " chars");
    for (unsigned char c : raw)
        if (!in_hostname_set(c)) reject("contains invalid characters (got " + quote_text(raw) + ")");
    return std::string(raw);
}

std::string profile_name_type(std::string_view raw) {
    // Counting bytes is enough: only ASCII passes the loop below, where a byte is a character.
    bool ok = !raw.empty() && raw.size() <= 64;
    for (unsigned char c : raw) ok = ok && in_profile_set(c);
    if (!ok) reject("profile name must match [A-Za-z0-9_.-]{1,64} (got " + quote_text(raw) + ")");
    return std::string(raw);
}

std::int64_t positive_int_type(std::string_view raw) {
    auto n = textclass::read_int(raw);
    if (!n) reject("must be a positive integer (got " + quote_text(raw) + ")");
    // The sign must be settled before bounded(), whose message speaks only of the upper limit.
    if (n->negative || n->is_zero()) reject("must be > 0 (got: " + n->str() + ")");
    return bounded(*n);
}

std::int64_t non_negative_int_type(std::string_view raw) {
    auto n = textclass::read_int(raw);
    if (!n) reject("must be a non-negative integer (got " + quote_text(raw) + ")");
    if (n->negative) reject("must be >= 0 (got: " + n->str() + ")");
    return bounded(*n);
}

json kv_pair_type_json(std::string_view raw) {
    auto [k, v] = kv_pair_type(raw);
    return json::array({k, v});
}
json port_type_json(std::string_view raw) { return port_type(raw); }
json hostname_type_json(std::string_view raw) { return hostname_type(raw); }
json profile_name_type_json(std::string_view raw) { return profile_name_type(raw); }
json positive_int_type_json(std::string_view raw) { return positive_int_type(raw); }
json non_negative_int_type_json(std::string_view raw) { return non_negative_int_type(raw); }

}  // namespace bf
