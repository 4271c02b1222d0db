#pragma once
// Text forms that users and scripts of this system see in messages: the
// quoted form of texts, the text form of values (None, True, 1.0, 1e+16) and
// the printable test they rest on.
#include "core/jsonmap.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace bf {

// Decodes UTF-8. A byte that does not start a valid sequence becomes
// U+DC80 + byte (a lone surrogate), so nothing is lost or guessed.
std::vector<char32_t> decode_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t cp);
bool is_valid_utf8(std::string_view s);
// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the
// byte there starts none.
std::size_t utf8_seq_at(std::string_view s, std::size_t i);
// Replaces every invalid sequence by U+FFFD.
std::string sanitize_utf8(std::string_view s);
std::size_t utf8_length(std::string_view s);  // code points

// Printable in the sense of the quoted form: not Cc, Cf, Cs, Co, Cn, Zl, Zp,
// nor Zs other than the plain space.
bool is_printable(char32_t cp);

// The quoted form of a text: 'abc', "it's", with \t \n \r \\ and \xNN,
// \uNNNN, \UNNNNNNNN for what is not printable.
std::string quote_text(std::string_view s);

// Shortest round-trip text of a double: 1.0, 0.1, 1e+16, 1e-05, inf, nan.
std::string float_repr(double d);

// Text form of a value: texts as they are, None, True, False, integers in
// decimal, floats by float_repr, lists and objects in their literal form.
std::string text_form(const json& v);
// Literal form: like text_form but texts are quoted.
std::string literal_form(const json& v);

}  // namespace bf
