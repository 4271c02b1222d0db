#pragma once
// Pieces shared by the export and the import.
#include "core/jsonform.hpp"
#include "core/log.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace bf::snapkeeper::detail {

Logger& log();

// Where a text stops being valid UTF-8: "invalid UTF-8 byte 0xff at offset 3".
// Empty when it is valid.
std::string utf8_problem(std::string_view bytes);

// Says, by its JSON pointer, what becomes of a whole number too large for
// 64 bits (see json_parse_exact); unset: a float holding its first 17
// digits, as the JSON library reads it.
using KeepDigits = std::function<BigNumber(const json::json_pointer& where)>;

// JSON text to value. A leading byte-order mark is a syntax error. With
// `non_finite`, the bare literals NaN, Infinity and -Infinity are read as
// numbers. Throws StateValueError with the parser's description (line and
// column included, nlohmann's prefix left out).
json parse_json_text(const std::string& text, bool non_finite, const KeepDigits& keep_digits = {});

// Throws StateValueError "State file JSON nesting exceeds maximum depth (16)".
[[noreturn]] void throw_too_deep();

// Removes white space (ASCII and the Unicode space characters) at both ends.
std::string strip_ws(std::string_view s);

// One line: ", " and ": ", non-ASCII as itself. Throws StateValueError
// naming the first NaN or infinite number.
std::string serialise_compact_strict(const json& v);

}  // namespace bf::snapkeeper::detail
