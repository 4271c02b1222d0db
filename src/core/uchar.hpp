#pragma once
// Unicode character properties, from ICU. ICU is loaded the first time a
// property of a character outside ASCII is asked for: the callers answer
// ASCII themselves, so a short-lived program that never sees such a
// character never loads it (nor the C++ runtime ICU itself needs). Where
// ICU cannot be loaded, a warning says so once and every character outside
// ASCII reads as unassigned (Cn, other neutral, no digit).
//
// The values are ICU's own: UCharCategory, UCharDirection and the digit
// value of u_charDigitValue (<unicode/uchar.h> names them).
namespace bf::uchar {

int general_category(char32_t cp);  // u_charType
int bidi_class(char32_t cp);        // u_charDirection
int digit_value(char32_t cp);       // u_charDigitValue: 0..9, or -1

}  // namespace bf::uchar
