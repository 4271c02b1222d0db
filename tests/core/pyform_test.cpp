/*
 * Pins the exact text that the quoting, float, container and UTF-8 helpers give, mostly as tables
 * of inputs beside their expected results. The quoting table runs as a parameterized suite, so
 * each row is a test with its own name; the other tables are looped over inside one test. The
 * container rows rest on the simpler forms: a string in an array is expected in its quoted form
 * and a double in its float_repr form. Printability is sampled by category, then compared with ICU
 * over the whole ASCII range.
 */
#include "core/pyform.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cmath>
#include <limits>
#include <string>

namespace bf {
namespace {

// The name becomes the last part of the test's name, so it must be unique in the table and hold
// only letters, digits and underscores. The texts are std::string because a row may hold a NUL
// byte, as ascii_controls does.
struct QuoteCase {
    const char* name;
    std::string in;
    std::string want;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of QuoteCase.
// Without it a failure would show the struct as raw bytes.
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class QuoteText : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteText, MatchesQuotedForm) {
    const auto& c = GetParam();
    EXPECT_EQ(quote_text(c.in), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteText,
    ::testing::Values(
        QuoteCase{"plain", "abc", "'abc'"},
        QuoteCase{"empty", "", "''"},
        // Quote choice: double quotes only when that avoids an escape.
        QuoteCase{"single_quote_inside", "it's", "\"it's\""},
        QuoteCase{"double_quote_inside", "say \"hi\"", "'say \"hi\"'"},
        QuoteCase{"both_quotes", "both ' and \"", "'both \\' and \"'"},
        QuoteCase{"backslash", "back\\slash", "'back\\\\slash'"},
        QuoteCase{"short_escapes", "tab\there\nnl\rcr", "'tab\\there\\nnl\\rcr'"},
        QuoteCase{"ascii_controls", std::string("\x00\x01\x1f\x7f", 4), "'\\x00\\x01\\x1f\\x7f'"},
        // Non-ASCII letters stay as they are.
        QuoteCase{"latin_letter", "caf\xc3\xa9", "'caf\xc3\xa9'"},
        QuoteCase{"cjk", "\xe4\xb8\xad\xe6\x96\x87", "'\xe4\xb8\xad\xe6\x96\x87'"},
        QuoteCase{"emoji_above_bmp", "\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},
        // Non-printable categories, shortest escape that holds the code point.
        QuoteCase{"nbsp_zs", "\xc2\xa0x", "'\\xa0x'"},
        QuoteCase{"c1_control", "\xc2\x85", "'\\x85'"},
        QuoteCase{"soft_hyphen_cf", "\xc2\xad", "'\\xad'"},
        QuoteCase{"zero_width_space_cf", "\xe2\x80\x8b", "'\\u200b'"},
        QuoteCase{"line_separator_zl", "\xe2\x80\xa8", "'\\u2028'"},
        QuoteCase{"paragraph_separator_zp", "\xe2\x80\xa9", "'\\u2029'"},
        QuoteCase{"em_space_zs", "\xe2\x80\x83", "'\\u2003'"},
        QuoteCase{"ideographic_space_zs", "\xe3\x80\x80", "'\\u3000'"},
        QuoteCase{"bom_cf", "\xef\xbb\xbf", "'\\ufeff'"},
        QuoteCase{"private_use_co", "\xee\x80\x80", "'\\ue000'"},
        QuoteCase{"unassigned_cn", "\xcd\xb8", "'\\u0378'"},
        QuoteCase{"private_use_plane15", "\xf3\xb0\x80\x80", "'\\U000f0000'"},
        QuoteCase{"tag_char_cf", "\xf3\xa0\x80\x81", "'\\U000e0001'"},
        // Invalid UTF-8: each bad byte as its surrogate escape.
        QuoteCase{"invalid_bytes", "a\xff" "b\xc3", "'a\\udcffb\\udcc3'"},
        QuoteCase{"encoded_surrogate", "\xed\xa0\x80", "'\\udced\\udca0\\udc80'"},
        QuoteCase{"overlong", "\xc0\xaf", "'\\udcc0\\udcaf'"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FloatCase {
    double in;
    const char* want;
};

// The decimal exponent picks the layout: plain digits from 1e-04 up to just below 1e16, otherwise
// an exponent with a sign and at least two digits. So 1e15 is written out in full but 1e16 is
// "1e+16", and 0.0001 stays plain but 1e-05 does not. A whole number in plain layout keeps ".0",
// which tells it from an integer.
TEST(FloatRepr, MatchesShortestRoundTripLayout) {
    const FloatCase cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {100.0, "100.0"},
        {2.5, "2.5"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {1e22, "1e+22"},
        {1e100, "1e+100"},
        {1e-05, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {-1.25e-10, "-1.25e-10"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {123456789012345.6, "123456789012345.6"},
        {1234567890123456.0, "1234567890123456.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {0.30000000000000004, "0.30000000000000004"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    // Comparing text also settles what comparing doubles cannot: -0.0 equals 0.0, and nan does not
    // equal itself.
    for (const auto& c : cases) EXPECT_EQ(float_repr(c.in), c.want) << "value " << c.want;
}

TEST(TextForm, ScalarsAndContainers) {
    // The two forms part only for a string at the top level, which text_form gives bare and
    // literal_form gives quoted. Inside an array or object both quote it.
    struct Case {
        json in;
        const char* text;     // text_form
        const char* literal;  // literal_form
    };
    // 18446744073709551615 is the largest unsigned 64-bit value; read as signed it would print as
    // -1. A braced list made up of pairs that start with a string becomes an object, hence
    // json{{"k", "v"}}, while json::array asks for an array outright.
    const Case cases[] = {
        {nullptr, "None", "None"},
        {true, "True", "True"},
        {false, "False", "False"},
        {42, "42", "42"},
        {-7, "-7", "-7"},
        {18446744073709551615ULL, "18446744073709551615", "18446744073709551615"},
        {1.0, "1.0", "1.0"},
        {1e16, "1e+16", "1e+16"},
        {"it's", "it's", "\"it's\""},
        {json::array({"a", 1}), "['a', 1]", "['a', 1]"},
        {json::array(), "[]", "[]"},
        {json::object(), "{}", "{}"},
        {json{{"k", "v"}}, "{'k': 'v'}", "{'k': 'v'}"},
        {json::array({1.0, nullptr, true, "it's", json{{"k", "v"}}}),
         "[1.0, None, True, \"it's\", {'k': 'v'}]", "[1.0, None, True, \"it's\", {'k': 'v'}]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_form(c.in), c.text) << c.in.dump();
        EXPECT_EQ(literal_form(c.in), c.literal) << c.in.dump();
    }
}

// "z" goes in before "a", so this holds only while json is a type that keeps insertion order; one
// that sorts its keys would print 'a' first.
TEST(TextForm, ObjectKeepsMemberOrder) {
    json j = json::object();
    j["z"] = 1;
    j["a"] = json::array({1, "a"});
    EXPECT_EQ(text_form(j), "{'z': 1, 'a': [1, 'a']}");
}

TEST(Utf8, DecodeLengthAndSanitize) {
    // The length counts code points, and a byte that belongs to no valid sequence counts as one.
    // The sanitized text has U+FFFD (EF BF BD) for each such byte, so the three bytes ED A0 80
    // count as 3 and grow to nine bytes.
    struct Case {
        std::string in;
        std::size_t length;
        bool valid;
        std::string sanitized;
    };
    const Case cases[] = {
        {"abc", 3, true, "abc"},
        {"caf\xc3\xa9", 4, true, "caf\xc3\xa9"},
        {"\xf0\x9f\x98\x80", 1, true, "\xf0\x9f\x98\x80"},
        {"a\xff" "b", 3, false, "a\xef\xbf\xbd" "b"},
        {"\xc3", 1, false, "\xef\xbf\xbd"},                                   // truncated sequence
        {"\xed\xa0\x80", 3, false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
        {"\xf4\x90\x80\x80", 4, false,
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_length(c.in), c.length) << c.in;
        // Both functions are held to the same number, so they must split malformed input in the
        // same way.
        EXPECT_EQ(decode_utf8(c.in).size(), c.length) << c.in;
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(sanitize_utf8(c.in), c.sanitized) << c.in;
    }
}

TEST(Utf8, EncodeRoundTrip) {
    // These are the edges of the encoded lengths: U+007F is the last code point of one byte,
    // U+07FF of two, U+FFFF of three and U+10FFFF of four, each beside the first of the next
    // length. Surrogates are left out, since their three-byte form decodes to three entries, as
    // the table above shows.
    for (char32_t cp : {U'\x01', U'\x7f', U'\x80', U'\u07ff', U'\u0800', U'\uffff', U'\U00010000', U'\U0010ffff'}) {
        std::string s;
        append_utf8(s, cp);
        auto back = decode_utf8(s);
        // Must stop the test on failure, as back[0] is read next.
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0], cp);
    }
}

TEST(IsPrintable, Categories) {
    EXPECT_TRUE(is_printable(U' '));
    EXPECT_TRUE(is_printable(U'a'));
    EXPECT_TRUE(is_printable(U'\u00e9'));
    EXPECT_FALSE(is_printable(U'\u00a0'));   // Zs other than space
    EXPECT_FALSE(is_printable(U'\n'));       // Cc
    // Given as a number because a character literal cannot name a surrogate.
    EXPECT_FALSE(is_printable(0xDC80));      // Cs
}

// ASCII is answered without ICU; the answers must be ICU's all the same.
TEST(IsPrintable, AsciiAgreesWithIcu) {
    for (char32_t cp = 0; cp < 0x80; ++cp) {
        int cat = u_charType(static_cast<UChar32>(cp));
        // The space is itself a space separator, so it has to be let through before the categories
        // are looked at. Surrogates, private use and unassigned code points do not occur below
        // 0x80, so the expression leaves them out.
        bool icu = cp == U' ' || !(cat == U_CONTROL_CHAR || cat == U_FORMAT_CHAR || cat == U_SPACE_SEPARATOR);
        EXPECT_EQ(is_printable(cp), icu) << static_cast<int>(cp);
    }
}

}  // namespace
}  // namespace bf
