#include "core/jsonform.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace bf {
namespace {

json sample() {
    json v = json::object();
    v["k"] = "caf\xc3\xa9";
    v["n"] = json::array({1, 2.0, 1e16, nullptr, true});
    v["e"] = json::object();
    v["a"] = json::array();
    v["c"] = "\x01\x1f\x7f\b\f\n\r\t\"\\";
    v["emo"] = "\xf0\x9f\x98\x80";
    return v;
}

TEST(JsonForm, PrettyLayout) {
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
    json v = json::array({std::nan(""), inf, -inf, 1.0, 0.1, 1e-05, -0.0, 123456789012345.6});
    EXPECT_EQ(json_line(v), "[NaN, Infinity, -Infinity, 1.0, 0.1, 1e-05, -0.0, 123456789012345.6]");
}

TEST(JsonForm, InvalidUtf8NeverThrows) {
    struct Case {
        std::string in;
        const char* line;   // json_line
        const char* ascii;  // json_line_ascii
    };
    const Case cases[] = {
        {"a\xff" "b", "[\"a\xef\xbf\xbd" "b\"]", "[\"a\\ufffdb\"]"},
        {"\xc3", "[\"\xef\xbf\xbd\"]", "[\"\\ufffd\"]"},
        {"\xed\xa0\x80", "[\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"]", "[\"\\ufffd\\ufffd\\ufffd\"]"},
    };
    for (const auto& c : cases) {
        json v = json::array({c.in});
        std::string line, ascii, pretty;
        ASSERT_NO_THROW(line = json_line(v));
        ASSERT_NO_THROW(ascii = json_line_ascii(v));
        ASSERT_NO_THROW(pretty = json_pretty(json{{c.in, c.in}}));
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(ascii, c.ascii);
        // The result is valid JSON again.
        EXPECT_NO_THROW(json_parse(line));
        EXPECT_NO_THROW(json_parse(pretty));
    }
}

TEST(JsonForm, MemberOrderKept) {
    json v = json_parse(R"({"zeta": 1, "alpha": 2, "mid": {"y": 1, "b": 2}})");
    EXPECT_EQ(json_wire(v), R"({"zeta":1,"alpha":2,"mid":{"y":1,"b":2}})");
}

TEST(JsonForm, ParseErrorThrows) {
    EXPECT_THROW(json_parse("{\"a\":"), json::parse_error);
    EXPECT_THROW(json_parse(""), json::parse_error);
}

TEST(JsonForm, ParseErrorsWithoutTheTextRead) {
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
            ADD_FAILURE() << c.name << ": parsed";
        } catch (const json::parse_error& e) {
            const std::string shown = json_error_without_content(e.what());
            EXPECT_EQ(shown.rfind(c.expected, 0), 0u) << c.name << ": " << shown;
            EXPECT_EQ(shown.find("secret"), std::string::npos) << c.name;
            EXPECT_EQ(shown.find("tail"), std::string::npos) << c.name;
        }
    }
    EXPECT_EQ(json_error_without_content("plain message"), "plain message");
}

TEST(JsonForm, IntOnlyForIntegersThatFit) {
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

}  // namespace
}  // namespace bf
