#pragma once
// JSON text in the layouts this system writes. Floats use the shortest
// round-trip form (1.0, 1e+16). Texts are bytes: a byte that is not part of
// valid UTF-8 (file names, remote output) is written as the lone surrogate
// escape \udc80 + byte, as a surrogateescape peer writes it, and read back
// as that byte, so a name reaches the other side exactly as it was.
#include "core/jsonmap.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bf {

struct JsonLayout {
    int indent = -1;              // < 0: one line
    bool ensure_ascii = false;    // non-ASCII as \uXXXX (surrogate pairs above the BMP)
    const char* item_sep = ", ";  // between members on one line
    const char* key_sep = ": ";
};

std::string json_dumps(const json& v, const JsonLayout& layout);

// Two-space indentation, non-ASCII as itself: the store files' layout
// (no trailing newline; writers add it).
std::string json_pretty(const json& v);
// One line with ", " and ": ", non-ASCII as itself (audit records).
std::string json_line(const json& v);
// One line with ", " and ": ", non-ASCII escaped.
std::string json_line_ascii(const json& v);
// Wire form of a message: compact, non-ASCII as itself.
std::string json_wire(const json& v);

// An upper bound of the bytes that text takes as a JSON string in the wire
// form, quotes excluded (an invalid byte counted as its six-byte escape).
std::size_t json_wire_text_size_bound(std::string_view text);

// A copy with the members of every object sorted by key, at every depth.
json json_sorted(const json& v);

// Deepest nesting of arrays and objects that parsed text may have. Values
// are copied and compared recursively (by the JSON library too), so text
// from outside never builds a deeper value.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// Offset of the bracket that opens the (max_depth + 1)-th nested array or
// object of the text, or npos when the text nests no deeper than max_depth.
// Brackets inside strings do not count; one pass, no recursion.
std::size_t json_too_deep_at(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

// Most object members (over all objects) that parsed text may hold. Work
// per member is constant, so this bounds memory more than time: well above
// any store of this system, far below what a hostile file could ask for.
inline constexpr std::size_t MAX_JSON_MEMBERS = std::size_t{1} << 22;

// Offset of the ':' of the (max_members + 1)-th object member of the text,
// or npos when it holds no more than max_members. One pass, as above.
std::size_t json_too_many_members_at(std::string_view text, std::size_t max_members = MAX_JSON_MEMBERS);

// The bytes of memory that parsing the text builds (the value, and what
// json_parse_exact adds to swap numbers), estimated from the text in one
// pass as the limits above: from its members, array elements, containers,
// texts and numbers. It tells before anything is built what the shape of a
// text costs, which its size alone does not (three bytes of "{}," build
// about 100). For valid JSON text; with glibc about 0.9 to 1.8 times what
// the value takes.
std::size_t json_value_bytes(std::string_view text);

// Parses JSON text, a lone \udc80..\udcff escape giving back its byte;
// throws nlohmann::json::parse_error on malformed input,
// on text nested deeper than max_depth and on text with more than
// max_members object members (both found before anything is built).
json json_parse(const std::string& text, std::size_t max_depth = MAX_JSON_DEPTH,
                std::size_t max_members = MAX_JSON_MEMBERS);

// Throws the parse error of json_parse for text beyond those limits.
void json_check_limits(const std::string& text, std::size_t max_depth = MAX_JSON_DEPTH,
                       std::size_t max_members = MAX_JSON_MEMBERS);

// ---- whole numbers beyond 64 bits ----
// The JSON library has no integer that large and reads one as a float that
// keeps its first 17 digits. json_parse_exact keeps every digit: as a big
// integer value (a binary value of subtype JSON_BIG_INTEGER holding the
// number's text), which json_dumps writes back as that number, or where a
// name is expected as the text of its digits.
inline constexpr std::uint64_t JSON_BIG_INTEGER = 0x424947;
json json_big_integer(const std::string& digits);
// The number's text of a big integer value; no value for any other value.
std::optional<std::string> json_big_integer_text(const json& v);

enum class BigNumber { as_float, as_integer, as_text };
struct ExactParse {
    // The bare literals NaN, Infinity and -Infinity read as numbers.
    bool non_finite = false;
    // The depth and member limits of json_parse (off: the caller checks).
    bool limits = true;
    // The form of each whole number beyond 64 bits, by its place; unset:
    // a big integer everywhere.
    std::function<BigNumber(const json::json_pointer& where)> big;
};
// json_parse with those readings; throws nlohmann::json::parse_error.
json json_parse_exact(const std::string& text, const ExactParse& how = {});

namespace detail {
// The JSON library's parse of `text` (through `cb` when set), a lone
// \udc80..\udcff escape read back as its byte; a parse error names its
// place in `text`. Shared by json_parse and json_parse_exact.
json parse_lone_bytes(const std::string& text, const json::parser_callback_t& cb = nullptr);
}  // namespace detail

// The parser's account of a failure without its "[json.exception...] "
// prefix and without the piece of the text it last read: for files whose
// content must not reach a message (a link may have pulled in a secret).
std::string json_error_without_content(std::string_view what);

// The value when it is a JSON integer that an int holds exactly; no value
// for anything else (a float, a text, an integer out of range).
std::optional<int> json_int(const json& v);

}  // namespace bf
