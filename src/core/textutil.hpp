#pragma once
// Small text and value helpers shared by the stores, the daemon and the
// client side.
#include "core/jsonform.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bf {

// Without ASCII white space (space, \t, \n, \r, \v, \f) at both ends.
std::string strip_ascii_ws(std::string_view s);

// A whole decimal integer: one optional sign, then ASCII digits only, no
// white space. No value for anything else or on overflow.
std::optional<long long> parse_decimal(std::string_view s);

// `s` with each ASCII control character (C0 and DEL) replaced by '?', so
// text from a peer cannot steer the terminal it is shown on.
std::string controls_replaced(std::string_view s);

// Truth of a JSON value: false for null, false, 0, and empty text, array or
// object.
bool truthy(const json& v);

// A member of a JSON object in its text form (texts as they are), or
// `fallback` when it is absent or `obj` is no object.
std::string member_text(const json& obj, const char* key, const std::string& fallback = "");
// The same, no value when the member is absent or null.
std::optional<std::string> member_text_or_none(const json& obj, const char* key);
// A member of a JSON object as it is; null when it is absent or `obj` is no
// object.
json member_or_null(const json& obj, const char* key);

// The items in order, `sep` between them ("a, b, c" by default).
std::string joined_text(const std::vector<std::string>& items, std::string_view sep = ", ");

}  // namespace bf
