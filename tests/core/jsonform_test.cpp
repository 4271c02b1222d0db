/*
 * Checks how JSON values are written as text and read back. The writing tests compare whole
 * strings for the indented, one-line, ASCII and compact layouts. Bytes that are not UTF-8 have to
 * survive the trip as escapes, and whole numbers too big for 64 bits have to keep their digits.
 * The reading tests cover errors and where they are placed, and the limits on nesting and members,
 * with rows just inside and just outside each limit. The last test compares the memory estimated
 * from a text with what parsing it really takes.
 */
#include "core/jsonform.hpp"
#include "core/pyform.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace bf {
namespace {

// A value with one example of each thing the layouts treat differently: non-ASCII text, floats,
// empty containers, control characters and a character above U+FFFF. Members are expected in the
// order they are added here.
json sample() {
    json v = json::object();
    v["k"] = "caf\xc3\xa9";
    // 2.0 and 1e16 are floats with whole values, and have to stay recognisable as floats when
    // written.
    v["n"] = json::array({1, 2.0, 1e16, nullptr, true});
    v["e"] = json::object();
    v["a"] = json::array();
    v["c"] = "\x01\x1f\x7f\b\f\n\r\t\"\\";
    v["emo"] = "\xf0\x9f\x98\x80";
    return v;
}

TEST(JsonForm, PrettyLayout) {
    // Control characters below 0x20, quotes and backslashes are escaped, while DEL and non-ASCII
    // text go out as they are. Empty containers stay on one line.
    EXPECT_EQ(json_pretty(sample()),
              "{\n"
              "  \"k\": \"caf\xc3\xa9\",\n"
              "  \"n\": [\n"
              "    1,\n"
              "    2.0,\n"
              "    1e+16,\n"
              "    null,\n"
              "    true\n"
              "  ],\n"
              "  \"e\": {},\n"
              "  \"a\": [],\n"
              "  \"c\": \"\\u0001\\u001f\x7f\\b\\f\\n\\r\\t\\\"\\\\\",\n"
              "  \"emo\": \"\xf0\x9f\x98\x80\"\n"
              "}");
}

TEST(JsonForm, PrettyNesting) {
    json v = json::parse(R"({"a": {"b": [1, {"c": []}]}})");
    EXPECT_EQ(json_pretty(v),
              "{\n  \"a\": {\n    \"b\": [\n      1,\n      {\n        \"c\": []\n      }\n    ]\n  }\n}");
    // An empty array inside another gets a line of its own, but is not itself opened up.
    EXPECT_EQ(json_pretty(json::array({json::array()})), "[\n  []\n]");
    EXPECT_EQ(json_pretty(json::object()), "{}");
    EXPECT_EQ(json_pretty(json::array()), "[]");
}

TEST(JsonForm, OneLineLayouts) {
    EXPECT_EQ(json_line(sample()),
              "{\"k\": \"caf\xc3\xa9\", \"n\": [1, 2.0, 1e+16, null, true], \"e\": {}, \"a\": [], "
              "\"c\": \"\\u0001\\u001f\x7f\\b\\f\\n\\r\\t\\\"\\\\\", \"emo\": \"\xf0\x9f\x98\x80\"}");
    // ASCII form: lower-case hex, surrogate pairs above the BMP, DEL escaped
    // too (only printable ASCII passes as is).
    EXPECT_EQ(json_line_ascii(sample()),
              "{\"k\": \"caf\\u00e9\", \"n\": [1, 2.0, 1e+16, null, true], \"e\": {}, \"a\": [], "
              "\"c\": \"\\u0001\\u001f\\u007f\\b\\f\\n\\r\\t\\\"\\\\\", \"emo\": \"\\ud83d\\ude00\"}");
    // The compact layout has no space after commas or colons.
    EXPECT_EQ(json_wire(json{{"a", json::array({1, "x"})}, {"b", nullptr}}), "{\"a\":[1,\"x\"],\"b\":null}");
}

TEST(JsonForm, NonAsciiKeysFollowTheLayout) {
    json v = json::object();
    v["\xc3\xa9t\xc3\xa9"] = 1;
    EXPECT_EQ(json_line(v), "{\"\xc3\xa9t\xc3\xa9\": 1}");
    EXPECT_EQ(json_line_ascii(v), "{\"\\u00e9t\\u00e9\": 1}");
}

TEST(JsonForm, Floats) {
    const double inf = std::numeric_limits<double>::infinity();
    // Standard JSON has no way to write NaN or the infinities; here they become bare words.
    // Negative zero keeps its sign, and the other numbers come out in their short form.
    json v = json::array({std::nan(""), inf, -inf, 1.0, 0.1, 1e-05, -0.0, 123456789012345.6});
    EXPECT_EQ(json_line(v), "[NaN, Infinity, -Infinity, 1.0, 0.1, 1e-05, -0.0, 123456789012345.6]");
}

TEST(JsonForm, BytesThatAreNotUtf8TravelAsLoneSurrogateEscapes) {
    struct Case {
        std::string in;
        const char* line;   // json_line
        const char* ascii;  // json_line_ascii
    };
    const Case cases[] = {
        {"a\xff" "b", "[\"a\\udcffb\"]", "[\"a\\udcffb\"]"},
        {"caf\xe9", "[\"caf\\udce9\"]", "[\"caf\\udce9\"]"},
        {"\xc3", "[\"\\udcc3\"]", "[\"\\udcc3\"]"},
        // UTF-8 of a surrogate is no UTF-8: three bytes.
        {"\xed\xa0\x80", "[\"\\udced\\udca0\\udc80\"]", "[\"\\udced\\udca0\\udc80\"]"},
        // Valid text beside them stays as it is; U+FFFD and the byte mark too.
        {"\xc3\xa9\xe9\xef\xbf\xbd", "[\"\xc3\xa9\\udce9\xef\xbf\xbd\"]", "[\"\\u00e9\\udce9\\ufffd\"]"},
        {"\xef\xb7\x90\xe9", "[\"\xef\xb7\x90\\udce9\"]", "[\"\\ufdd0\\udce9\"]"},
    };
    for (const auto& c : cases) {
        json v = json::array({c.in});
        std::string line, ascii, pretty;
        // The JSON library's own writer throws by default on text that is not UTF-8, so not
        // throwing is a check in itself.
        ASSERT_NO_THROW(line = json_line(v));
        ASSERT_NO_THROW(ascii = json_line_ascii(v));
        // The text serves as key and as value, since both have to survive.
        ASSERT_NO_THROW(pretty = json_pretty(json{{c.in, c.in}}));
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(ascii, c.ascii);
        // Read back: the same bytes, in values and in keys.
        EXPECT_EQ(json_parse(line)[0], c.in);
        EXPECT_EQ(json_parse(ascii)[0], c.in);
        EXPECT_EQ(json_parse(json_wire(v))[0], c.in);
        json back = json_parse(pretty);
        ASSERT_TRUE(back.contains(c.in)) << pretty;
        EXPECT_EQ(back[c.in], c.in);
        // The size bound is for the text alone; the 4 leaves room for the array's brackets and the
        // quotes.
        EXPECT_LE(json_wire(v).size(), json_wire_text_size_bound(c.in) + 4);
    }
}

TEST(JsonForm, LoneByteEscapesReadAsThePeerMeantThem) {
    struct Case {
        const char* text;
        std::string value;
    };
    const Case cases[] = {
        {R"(["caf\udce9"])", "caf\xe9"},
        {R"(["\uDCFF\udc80"])", "\xff\x80"},
        // A surrogate pair stays one character; its low half is no byte.
        {R"(["\ud83d\udc80"])", "\xf0\x9f\x92\x80"},
        // The mark itself, escaped or not, next to bytes.
        {R"(["\ufdd0\udce9\ufdd0"])", "\xef\xb7\x90\xe9\xef\xb7\x90"},
        {"[\"\xef\xb7\x90\\ue0e9\"]", "\xef\xb7\x90\xee\x83\xa9"},
        {R"(["\\udce9"])", "\\udce9"},  // an escaped backslash: no escape
    };
    for (const auto& c : cases) {
        json v;
        ASSERT_NO_THROW(v = json_parse(c.text)) << c.text;
        EXPECT_EQ(v[0], c.value) << c.text;
    }
    // Nested values and keys.
    json v = json_parse(R"({"a\udce9": {"k": ["x\udcff"]}, "b": 1})");
    EXPECT_EQ(v["a\xe9"]["k"][0], "x\xff");
    EXPECT_EQ(json_wire(v), R"({"a\udce9":{"k":["x\udcff"]},"b":1})");
    // What no peer writes stays refused: a lone high half, a low half below 0x80.
    EXPECT_THROW(json_parse(R"(["\ud800"])"), json::parse_error);
    // 0x41 is plain ASCII and would be written as "A", so an escape that stands for it is refused.
    EXPECT_THROW(json_parse(R"(["\udc41"])"), json::parse_error);
}

TEST(JsonForm, MemberOrderKept) {
    // The names are out of alphabetical order on purpose, at both levels, so a container that
    // sorts its members would fail here.
    json v = json_parse(R"({"zeta": 1, "alpha": 2, "mid": {"y": 1, "b": 2}})");
    EXPECT_EQ(json_wire(v), R"({"zeta":1,"alpha":2,"mid":{"y":1,"b":2}})");
}

TEST(JsonForm, ParseErrorThrows) {
    EXPECT_THROW(json_parse("{\"a\":"), json::parse_error);
    // An empty text is an error, not null.
    EXPECT_THROW(json_parse(""), json::parse_error);
}

TEST(JsonForm, ParseErrorsWithoutTheTextRead) {
    // `expected` is just the beginning of the message. In the last row the "t" in column 4 could
    // still start "true", so the error comes at the "a" in column 5.
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"invalid literal", "hunter2-secret",
         "parse error at line 1, column 1: syntax error while parsing value - invalid literal"},
        {"truncated", "{\"a\": ",
         "parse error at line 1, column 7: syntax error while parsing value - unexpected end of input; expected "
         "'[', '{', or a literal"},
        {"trailing text", "{} tail",
         "parse error at line 1, column 5: syntax error while parsing value - invalid literal"},
    };
    for (const auto& c : cases) {
        try {
            json_parse(c.text);
            // Reached when the text was accepted. Without this line such a row would pass without
            // checking anything.
            ADD_FAILURE() << c.name << ": parsed";
        } catch (const json::parse_error& e) {
            const std::string shown = json_error_without_content(e.what());
            // rfind with position 0 finds a match at the very start or not at all, which makes it
            // a test for a prefix.
            EXPECT_EQ(shown.rfind(c.expected, 0), 0u) << c.name << ": " << shown;
            EXPECT_EQ(shown.find("secret"), std::string::npos) << c.name;
            EXPECT_EQ(shown.find("tail"), std::string::npos) << c.name;
        }
    }
    // A message without the parser's quoted piece comes back unchanged.
    EXPECT_EQ(json_error_without_content("plain message"), "plain message");
}

TEST(JsonForm, IntOnlyForIntegersThatFit) {
    // The rows lie on both sides of the int range. Cut to 32 bits, 4294967296 would turn into 0
    // and 18446744073709551615 into -1, so the check has to come before the conversion. Floats are
    // refused even when whole, as 0.0 is.
    struct Case {
        const char* text;
        std::optional<int> expected;
    } cases[] = {
        {"0", 0},
        {"-7", -7},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", std::nullopt},
        {"4294967296", std::nullopt},
        {"-4294967296", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"123456789012345678901234567890", std::nullopt},
        {"0.0", std::nullopt},
        {"1.5", std::nullopt},
        {"\"0\"", std::nullopt},
        {"false", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(json_int(json_parse(c.text)), c.expected) << c.text;
}

// Builds a text of `levels` containers, arrays at even levels and objects at odd ones, around
// `inner` or 1. nested_text(2) gives [{"k":1}]. The second loop counts down so that the closing
// signs match in reverse order.
std::string nested_text(std::size_t levels, const std::string& inner = "") {
    std::string s;
    for (std::size_t i = 0; i < levels; ++i) s += i % 2 ? "{\"k\":" : "[";
    s += inner.empty() ? "1" : inner;
    for (std::size_t i = levels; i-- > 0;) s += i % 2 ? "}" : "]";
    return s;
}

TEST(JsonForm, ParseRefusesTextNestedPastTheLimit) {
    // One text, the depth allowed for it, and whether it must be accepted.
    struct Case {
        const char* name;
        std::string text;
        std::size_t max_depth;
        bool accepted;
    };
    // The two sibling groups reach depth 51 each, counting the outer array. A counter that did not
    // go down at closing brackets would arrive at 101 and refuse them. The rows with brackets
    // inside texts need a scan that knows where a text ends, escaped quotes included.
    const Case cases[] = {
        {"at the limit", nested_text(MAX_JSON_DEPTH), MAX_JSON_DEPTH, true},
        {"one past the limit", nested_text(MAX_JSON_DEPTH + 1), MAX_JSON_DEPTH, false},
        {"far past the limit", nested_text(100000), MAX_JSON_DEPTH, false},
        {"a smaller limit", nested_text(4), 3, false},
        {"siblings do not add up", "[" + std::string(50, '[') + std::string(50, ']') + "," +
                                       std::string(50, '[') + std::string(50, ']') + "]", MAX_JSON_DEPTH, true},
        {"brackets inside texts do not count", nested_text(3, "\"" + std::string(200, '[') + "\\\"{{\""),
         MAX_JSON_DEPTH, true},
        {"an escaped quote does not end the text", "[\"\\\"[[[[[\"]", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            EXPECT_NO_THROW(json_parse(c.text, c.max_depth));
            // The scan alone has to agree with the parser: npos when the depth is fine, a position
            // when it is not.
            EXPECT_EQ(json_too_deep_at(c.text, c.max_depth), std::string_view::npos);
        } else {
            EXPECT_THROW(json_parse(c.text, c.max_depth), json::parse_error);
            EXPECT_NE(json_too_deep_at(c.text, c.max_depth), std::string_view::npos);
        }
    }
    try {
        json_parse("{\"a\":\n" + std::string(80, '[') + std::string(80, ']') + "}");
        ADD_FAILURE() << "accepted";
    } catch (const json::parse_error& e) {
        EXPECT_NE(std::string(e.what()).find("line 2, column 64: nesting deeper than 64 levels"), std::string::npos)
            << e.what();
    }
}

TEST(JsonForm, ParseRefusesTextWithMoreMembersThanTheLimit) {
    // Makes an object of `n` members with distinct names, each holding an array: object_of(2)
    // gives {"0":[0],"1":[1]}.
    auto object_of = [](int n) {
        std::string t = "{";
        for (int i = 0; i < n; ++i) t += (i ? ",\"" : "\"") + std::to_string(i) + "\":[" + std::to_string(i) + "]";
        return t + "}";
    };
    struct Case {
        const char* name;
        std::string text;
        std::size_t max_members;
        bool accepted;
    };
    // Members are counted over the whole text, not per object: the nested row has a, b, c, d and
    // e, which is 5 against a limit of 4. Colons inside names and texts must not count, and an
    // array passes even with a limit of 0.
    const Case cases[] = {
        {"at the limit", object_of(10), 10, true},
        {"one past the limit", object_of(11), 10, false},
        {"members of nested objects add up", "{\"a\":{\"b\":1,\"c\":2},\"d\":{\"e\":3}}", 4, false},
        {"colons inside texts do not count", "{\"a:b:c\":\"::::\\\":\"}", 1, true},
        {"arrays hold no members", "[" + std::string(200, '1').insert(1, ",") + "]", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            EXPECT_NO_THROW(json_parse(c.text, MAX_JSON_DEPTH, c.max_members));
            EXPECT_EQ(json_too_many_members_at(c.text, c.max_members), std::string_view::npos);
        } else {
            EXPECT_THROW(json_parse(c.text, MAX_JSON_DEPTH, c.max_members), json::parse_error);
            EXPECT_NE(json_too_many_members_at(c.text, c.max_members), std::string_view::npos);
        }
    }
    try {
        json_parse(object_of(3), MAX_JSON_DEPTH, 2);
        ADD_FAILURE() << "accepted";
    } catch (const json::parse_error& e) {
        EXPECT_NE(std::string(e.what()).find("more than 2 object members"), std::string::npos) << e.what();
    }
}

// A value built in memory has no depth limit; writing it must not use the
// thread's stack per level.
TEST(JsonForm, DeepValuesAreWrittenWithoutRecursion) {
    // Deep enough that a writer calling itself once per level would be likely to run out of stack.
    constexpr std::size_t levels = 200000;
    // Arrays holding an object holding an array ..., innermost 1.
    json root = json::array();
    // Points to the innermost container so far. Each container receives a single child, so nothing
    // is added beside it later that could move it and leave the pointer dangling.
    json* cur = &root;
    for (std::size_t i = 1; i < levels; ++i) {
        if (cur->is_array()) {
            cur->push_back(json::object());
            cur = &cur->back();
        } else {
            (*cur)["k"] = json::array();
            cur = &(*cur)["k"];
        }
    }
    // Level 0 is an array and the kinds alternate, so with 200000 levels the last one, 199999, is
    // an object. The test looks instead of assuming, and so still works if the number is changed.
    const bool innermost_is_array = cur->is_array();
    if (innermost_is_array)
        cur->push_back(1);
    else
        (*cur)["k"] = 1;
    // Builds the expected text in a loop. Closing signs are gathered from the outside in and then
    // reversed; `key` is the only thing in which the layouts differ.
    auto expected = [&](const std::string& key) {
        std::string open = "[", close = "]";
        for (std::size_t i = 1; i < levels; ++i) {
            open += i % 2 ? "{" : key + "[";
            close += i % 2 ? "}" : "]";
        }
        std::reverse(close.begin(), close.end());
        return open + (innermost_is_array ? "1" : key + "1") + close;
    };
    EXPECT_EQ(json_wire(root), expected("\"k\":"));
    EXPECT_EQ(json_line(root), expected("\"k\": "));
    // Sorting has to cope with the depth too, and so do the two forms below, which write keys in
    // single quotes.
    EXPECT_EQ(json_wire(json_sorted(root)), expected("\"k\":"));
    EXPECT_EQ(text_form(root), expected("'k': "));
    EXPECT_EQ(literal_form(root), expected("'k': "));
}

TEST(JsonForm, ExactParseKeepsEveryDigitOfWholeNumbersBeyond64Bits) {
    const std::string text =
        R"({"a": 123456789012345678901234567890, "b": [-98765432109876543210987, 18446744073709551615,)"
        R"( 18446744073709551616, -9223372036854775808, -9223372036854775809, 1.5e30, 7],)"
        R"( "names": [100000000000000000000000], "s": "123456789012345678901234567890"})";
    // By default a big integer everywhere, written back digit for digit.
    const json v = json_parse_exact(text);
    // The digits are compared as text, because no built-in number type could hold them exactly.
    EXPECT_EQ(json_big_integer_text(v["a"]), "123456789012345678901234567890");
    EXPECT_EQ(v["b"][1], json(18446744073709551615ull));  // fits: an ordinary integer
    EXPECT_EQ(json_line(v),
              R"({"a": 123456789012345678901234567890, "b": [-98765432109876543210987, 18446744073709551615,)"
              R"( 18446744073709551616, -9223372036854775808, -9223372036854775809, 1.5e+30, 7],)"
              R"( "names": [100000000000000000000000], "s": "123456789012345678901234567890"})");
    // Sorting makes a new value, and the big integer must not turn into a rounded float on the
    // way.
    EXPECT_EQ(json_line(json_sorted(v)).find("1.2345678901234568e+29"), std::string::npos);
    // A text made of digits is not a big integer, and neither is the binary value with another
    // subtype below.
    EXPECT_FALSE(json_big_integer_text(v["s"]));
    EXPECT_FALSE(json_big_integer_text(json::binary(json::binary_t::container_type{'1'}, 7)));

    // Chosen by place: texts under /names, floats elsewhere.
    ExactParse how;
    // The callback gets the place of the number. "/names/0" has the parent "/names" and becomes
    // text; "/a" has the root as its parent and becomes a float.
    how.big = [](const json::json_pointer& p) {
        return p.parent_pointer() == json::json_pointer("/names") ? BigNumber::as_text : BigNumber::as_float;
    };
    const json w = json_parse_exact(text, how);
    EXPECT_EQ(w["names"][0], "100000000000000000000000");
    EXPECT_TRUE(w["a"].is_number_float());

    // NaN and Infinity only when asked for; the limits of json_parse hold.
    EXPECT_THROW(json_parse_exact("[NaN]"), json::parse_error);
    ExactParse non_finite;
    non_finite.non_finite = true;
    const json n = json_parse_exact("[NaN, -Infinity, Infinity, 12345678901234567890123]", non_finite);
    EXPECT_TRUE(std::isnan(n[0].get<double>()));
    EXPECT_EQ(n[1].get<double>(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(json_line(n[3]), "12345678901234567890123");
    EXPECT_THROW(json_parse_exact(std::string(MAX_JSON_DEPTH + 1, '[') + std::string(MAX_JSON_DEPTH + 1, ']')),
                 json::parse_error);
}

TEST(JsonForm, ExactParseReadsLoneByteEscapesAndPlacesErrorsInTheText) {
    ExactParse non_finite;
    non_finite.non_finite = true;
    // Through each of its ways: plain, with NaN swapped, with a big number.
    for (const std::string tail : {"", ", NaN", ", 123456789012345678901234"}) {
        SCOPED_TRACE(tail);
        const json v = json_parse_exact(R"({"k\udcfe": ["a\udcff\ufdd0")" + tail + "]}", non_finite);
        EXPECT_EQ(v.begin().key(), "k\xfe");
        EXPECT_EQ(v["k\xfe"][0], "a\xff\xef\xb7\x90");
    }
    // An error after such an escape is placed, and its piece shown, as in
    // the text: as for an escape of the same length that needs no mark
    // (\u00XX for \udcXX, \u0fd0 for \ufdd0).
    const std::string cases[] = {
        "[\"\\udcff\", x]",
        "[\"\\udcff\\ufdd0\",\n \"\\udc80\" 1]",
        "[\"\\udcff\",\n  NaN, tru]",
    };
    // Returns the text of the parse error, or "accepted" if there was none, so that two runs can
    // be compared as strings.
    auto message = [&](const std::string& text, auto parse) {
        try {
            parse(text);
        } catch (const json::parse_error& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    // Replaces each occurrence of `from`. The search goes on behind the inserted text, so a
    // replacement is not itself searched.
    auto swapped = [](std::string text, std::string_view from, std::string_view to) {
        for (auto p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
            text.replace(p, from.size(), to);
        return text;
    };
    auto plain = [&](const std::string& t) { return swapped(swapped(t, "\\udc", "\\u00"), "\\ufdd0", "\\u0fd0"); };
    auto marked = [&](const std::string& t) { return swapped(swapped(t, "\\u00", "\\udc"), "\\u0fd0", "\\ufdd0"); };
    auto exact = [&](const std::string& t) { json_parse_exact(t, non_finite); };
    for (const std::string& c : cases) {
        SCOPED_TRACE(c);
        const std::string expected = marked(message(plain(c), exact));
        // Guards the comparison below: if both texts were accepted, the two strings would be equal
        // and prove nothing.
        EXPECT_NE(expected.find("line"), std::string::npos) << expected;
        EXPECT_EQ(message(c, exact), expected);
    }
    auto core = [](const std::string& t) { json_parse(t); };
    EXPECT_EQ(message(cases[0], core), marked(message(plain(cases[0]), core)));
    const std::string inside = message("[\"\\udcff\x01\"]", [](const std::string& t) { json_parse_exact(t); });
    // The bracket and the quote take columns 1 and 2 and the escape 3 to 8, so the control
    // character is in column 9. The position counts the escape as it stands in the text.
    EXPECT_NE(inside.find("column 9"), std::string::npos) << inside;
    EXPECT_NE(inside.find("last read: '\"\\udcff<U+0001>'"), std::string::npos) << inside;
}

TEST(JsonForm, ValueBytesAreCloseToWhatParsingBuilds) {
    // Each shape many times over: the estimate from the text is close to
    // what the parse takes (not far below, which would let a shape through;
    // not far above, which would refuse files the size would allow).
    if (!testing::kMemoryBoundsHold) GTEST_SKIP() << "memory bounds do not hold under the sanitizers";
    // A text is built as `head`, then `unit` repeated `units` times, then `tail`. Units end in a
    // comma, so the tail has to bring one last element. A "#" in the unit is replaced by the
    // running number.
    struct Shape {
        const char* name;
        std::string head, unit, tail;
        int units = 500000;
    };
    const Shape shapes[] = {
        {"numbers", "[", "0,", "0]"},
        {"empty arrays", "[", "[],", "[]]"},
        {"empty objects", "[", "{},", "{}]"},
        {"short texts", "[", "\"ab\",", "\"\"]"},
        {"long texts", "[", "\"abcdefghijklmnopqrstuvwxyz\",", "\"\"]"},
        {"arrays of one", "[", "[1],", "[]]"},
        {"NaN", "[", "NaN,", "NaN]"},
        {"big numbers", "[", "123456789012345678901234,", "0]"},
        {"members", "{", "\"#\": 1,", "\"\": 0}"},
        {"members of long keys", "{", "\"key-of-some-length-#\": {},", "\"\": 0}"},
        {"members of texts", "{", "\"#\": \"text\",", "\"\": 0}"},
        {"objects of one member", "[", "{\"a\": 1},", "{}]"},
        {"objects of twenty members", "[",
         R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":0,)"
         R"("k":1,"l":2,"m":3,"n":4,"o":5,"p":6,"q":7,"r":8,"s":9,"t":0},)",
         "{}]", 50000},
    };
    // NaN is allowed because one of the shapes consists of it.
    ExactParse non_finite;
    non_finite.non_finite = true;
    non_finite.limits = false;  // as the state import reads
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::string text = shape.head;
        for (int i = 0; i < shape.units; ++i) {
            std::string unit = shape.unit;
            // The number keeps the member names distinct, so the members add up instead of
            // replacing one another.
            if (auto at = unit.find('#'); at != std::string::npos) unit.replace(at, 1, std::to_string(i));
            text += unit;
        }
        text += shape.tail;
        // Taken before the memory is measured, so that the work of estimating does not count as
        // parsing.
        const std::size_t estimate = json_value_bytes(text);
        ::malloc_trim(0);
        // The peak has to start afresh for each shape; otherwise a larger shape before it would
        // hide what this one takes.
        if (!testing::reset_peak_memory()) GTEST_SKIP() << "the kernel does not reset the peak";
        // What the process holds already, the text itself included. It is subtracted from the
        // peak, which leaves the memory added by parsing.
        const long before = testing::status_kb(::getpid(), "VmRSS");
        {
            const json v = json_parse_exact(text, non_finite);
            ASSERT_FALSE(v.empty());
        }
        // The peak is used rather than the final size, so memory needed just during the parse
        // counts too. The figures are in kB, hence the factor 1024.
        const long built = (testing::status_kb(::getpid(), "VmHWM") - before) * 1024;
        // How much of what was freed on the way the allocator keeps varies.
        EXPECT_GE(static_cast<long>(estimate) * 5 / 4, built) << estimate / shape.units << " bytes a unit";
        // Together the two bounds let the estimate lie between four fifths and twice the measured
        // amount: for 80 MB built, anything from 64 MB to 160 MB passes.
        EXPECT_LE(static_cast<long>(estimate), 2 * built) << built / shape.units << " bytes a unit built";
    }
}

}  // namespace
}  // namespace bf
