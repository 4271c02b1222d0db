#pragma once
// Character classes and the one integer grammar of the system: the option
// converters, the port file, forget-host's port and the certificate
// validity all read numbers this way. Integers follow the lenient decimal
// grammar users know from scripting languages: surrounding white space, one
// sign, digits of any script, single underscores between digits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bf::textclass {

// White space: general category Zs or bidirectional class WS, B or S.
bool is_space(char32_t cp);

// A decimal integer of any size: sign and canonical ASCII digits ("0" for
// zero, never "-0").
struct BigInt {
    bool negative = false;
    std::string digits;

    bool is_zero() const { return digits == "0"; }
    // Plain decimal with a minus sign when negative.
    std::string str() const { return negative ? "-" + digits : digits; }
    // The value when it fits a signed 64-bit integer.
    std::optional<std::int64_t> to_int64() const;
};

// Reads `raw` as a base-10 integer; no value when it is not one.
std::optional<BigInt> read_int(std::string_view raw);

// The value of a decimal digit of any script (general category Nd), else -1.
// Other digits (superscripts, circled numbers) are not decimal digits.
int decimal_digit_value(char32_t cp);

}  // namespace bf::textclass
