// The character classes of the integer grammar: ASCII is answered without
// ICU, and must agree with it.
#include "core/textclass.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

using namespace bf;

namespace {

TEST(TextClass, AsciiSpaceAgreesWithIcu) {
    for (char32_t cp = 0; cp < 0x80; ++cp) {
        auto c = static_cast<UChar32>(cp);
        UCharDirection dir = u_charDirection(c);
        bool icu = u_charType(c) == U_SPACE_SEPARATOR || dir == U_WHITE_SPACE_NEUTRAL || dir == U_BLOCK_SEPARATOR ||
                   dir == U_SEGMENT_SEPARATOR;
        EXPECT_EQ(textclass::is_space(cp), icu) << static_cast<int>(cp);
    }
}

TEST(TextClass, DigitsAndSpacesOfOtherScripts) {
    struct Case {
        const char* text;
        const char* digits;  // no value: not an integer
    };
    for (const Case& c : {Case{"\xd9\xa3", "3"},                       // ARABIC-INDIC DIGIT THREE
                          Case{"\xe2\x80\x83" "12\xe3\x80\x80", "12"},  // EM SPACE, IDEOGRAPHIC SPACE
                          Case{"\xef\xbc\x91_\xef\xbc\x90", "10"},      // FULLWIDTH ONE, FULLWIDTH ZERO
                          Case{"\xc2\xb2", nullptr},                    // SUPERSCRIPT TWO: no decimal digit
                          Case{"\xc2\xa0" "7", "7"}}) {                 // NO-BREAK SPACE
        auto v = textclass::read_int(c.text);
        if (!c.digits) {
            EXPECT_FALSE(v) << c.text;
            continue;
        }
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(v->digits, c.digits);
    }
}

}  // namespace
