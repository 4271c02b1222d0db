/*
 * Checks the converters that turn raw argument text into a key/value pair, a port, a name or a
 * 64-bit integer, or refuse it with ArgumentTypeError. Refusals are driven by one table whose rows
 * pick a converter by a short key, so unlike converters share one loop through their
 * JSON-returning forms. Accepted input is mostly checked through the typed forms, with a few JSON
 * results compared as well. The tests share no state and can run in any order.
 */
#include "startup/validators.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using bf::ArgumentTypeError;
using bf::json;

using Converter = std::function<json(std::string_view)>;

// The converter field is a key for by_name, and message is compared whole, so a change of wording
// or quoting in a converter needs the same change here.
struct Rejection {
    const char* converter;
    std::string raw;
    std::string message;
};

// An unknown key throws std::logic_error, which the table loop does not catch as an
// ArgumentTypeError, so a mistyped row fails the test instead of passing as a refusal.
Converter by_name(const std::string& name) {
    if (name == "kv") return bf::kv_pair_type_json;
    if (name == "port") return bf::port_type_json;
    if (name == "host") return bf::hostname_type_json;
    if (name == "profile") return bf::profile_name_type_json;
    if (name == "pos") return bf::positive_int_type_json;
    if (name == "nonneg") return bf::non_negative_int_type_json;
    throw std::logic_error(name);
}

TEST(Validators, EveryRejectionCarriesItsExactMessage) {
    // Kept apart from the text after it because a hex escape takes in every hex digit that
    // follows: "\xA0B" would be read as one escape. The split literals in the table, such as
    // "A\x1f" "B=1", are there for the same reason.
    const std::string nbsp = "\xC2\xA0";
    // Text that is not an integer is quoted as typed, while an integer out of range is shown as
    // parsed: "0065536" is reported as 65536. The host rows also fix the order of checks: 254
    // spaces fail on length before their characters are looked at.
    const std::vector<Rejection> cases = {
        {"kv", "noequals", "must be KEY=VALUE (got 'noequals')"},
        {"kv", "", "must be KEY=VALUE (got '')"},
        {"kv", "it's", "must be KEY=VALUE (got \"it's\")"},
        {"kv", "=x", "KEY must be non-empty (got '=x')"},
        {"kv", "MY VAR=1", "KEY must not contain whitespace (got 'MY VAR')"},
        {"kv", "A\tB=1", "KEY must not contain whitespace (got 'A\\tB')"},
        {"kv", "A" + nbsp + "B=1", "KEY must not contain whitespace (got 'A\\xa0B')"},
        {"kv", "A\x1f" "B=1", "KEY must not contain whitespace (got 'A\\x1fB')"},
        {"kv", "A\xE2\x80\x83" "B=1", "KEY must not contain whitespace (got 'A\\u2003B')"},
        {"port", "0", "must be 1..65535 (got: 0)"},
        {"port", "65536", "must be 1..65535 (got: 65536)"},
        {"port", "-1", "must be 1..65535 (got: -1)"},
        {"port", "0065536", "must be 1..65535 (got: 65536)"},
        {"port", "1234567890123456789012345", "must be 1..65535 (got: 1234567890123456789012345)"},
        {"port", "-1234567890123456789012345", "must be 1..65535 (got: -1234567890123456789012345)"},
        {"port", "80.0", "must be an integer 1..65535 (got '80.0')"},
        {"port", "8e1", "must be an integer 1..65535 (got '8e1')"},
        {"port", "0x50", "must be an integer 1..65535 (got '0x50')"},
        {"port", "eighty", "must be an integer 1..65535 (got 'eighty')"},
        {"port", "", "must be an integer 1..65535 (got '')"},
        {"port", "   ", "must be an integer 1..65535 (got '   ')"},
        {"port", "_80", "must be an integer 1..65535 (got '_80')"},
        {"port", "80_", "must be an integer 1..65535 (got '80_')"},
        {"port", "8__0", "must be an integer 1..65535 (got '8__0')"},
        {"port", "+-80", "must be an integer 1..65535 (got '+-80')"},
        {"port", "- 80", "must be an integer 1..65535 (got '- 80')"},
        {"port", "8 0", "must be an integer 1..65535 (got '8 0')"},
        {"host", "", "must be a non-empty hostname"},
        {"host", std::string(254, 'a'), "exceeds RFC 1035 max length of 253 chars"},
        {"host", std::string(254, ' '), "exceeds RFC 1035 max length of 253 chars"},
        {"host", "my host", "contains invalid characters (got 'my host')"},
        {"host", "db\n", "contains invalid characters (got 'db\\n')"},
        {"host", "caf\xC3\xA9", "contains invalid characters (got 'caf\xC3\xA9')"},
        {"host", "a/b", "contains invalid characters (got 'a/b')"},
        {"profile", "", "profile name must match [A-Za-z0-9_.-]{1,64} (got '')"},
        {"profile", "a/b", "profile name must match [A-Za-z0-9_.-]{1,64} (got 'a/b')"},
        {"profile", "a b", "profile name must match [A-Za-z0-9_.-]{1,64} (got 'a b')"},
        {"profile", "web\n", "profile name must match [A-Za-z0-9_.-]{1,64} (got 'web\\n')"},
        {"profile", std::string(65, 'p'),
         "profile name must match [A-Za-z0-9_.-]{1,64} (got '" + std::string(65, 'p') + "')"},
        {"pos", "0", "must be > 0 (got: 0)"},
        {"pos", "-0", "must be > 0 (got: 0)"},
        {"pos", "-5", "must be > 0 (got: -5)"},
        {"pos", "abc", "must be a positive integer (got 'abc')"},
        {"pos", "1.5", "must be a positive integer (got '1.5')"},
        {"nonneg", "-1", "must be >= 0 (got: -1)"},
        {"nonneg", "x", "must be a non-negative integer (got 'x')"},
    };
    for (const auto& c : cases) {
        // The replace handler keeps dump from throwing on a raw value that is not valid UTF-8, and
        // JSON escaping makes tabs and newlines visible in the trace.
        SCOPED_TRACE(std::string(c.converter) + " " + bf::json(c.raw).dump(-1, ' ', false, json::error_handler_t::replace));
        try {
            json v = by_name(c.converter)(c.raw);
            // Records the failure without leaving the test, so the remaining rows still run.
            ADD_FAILURE() << "accepted, gave " << v.dump();
        } catch (const ArgumentTypeError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(Validators, KeyValuePairsSplitAtTheFirstEquals) {
    struct Case {
        std::string raw, key, value;
    } cases[] = {
        {"A=", "A", ""},
        {"A=b=c", "A", "b=c"},
        {"PATH=/usr/bin:/bin", "PATH", "/usr/bin:/bin"},
        {"K=  spaced  ", "K", "  spaced  "},
        {"it's=1", "it's", "1"},
        {"k\xC3\xA9y=v", "k\xC3\xA9y", "v"},
    };
    for (const auto& c : cases) {
        auto [k, v] = bf::kv_pair_type(c.raw);
        EXPECT_EQ(k, c.key) << c.raw;
        EXPECT_EQ(v, c.value) << c.raw;
    }
    // The JSON form is a two-element array, key first, not an object.
    EXPECT_EQ(bf::kv_pair_type_json("A=b=c"), json::array({"A", "b=c"}));
}

TEST(Validators, IntegersReadLikeDecimalLiterals) {
    struct Case {
        std::string raw;
        int port;
    } ports[] = {
        {"1", 1},
        {"65535", 65535},
        {" 443 ", 443},
        {"\t443\n", 443},
        {"+443", 443},
        {"0080", 80},
        {"8_0", 80},
        {"\xD9\xA4\xD9\xA4\xD9\xA3", 443},   // Arabic-Indic digits
        {"\xC2\xA0" "22\xE3\x80\x80", 22},   // no-break and ideographic space around
        {"\x1c" "22\x1f", 22},
    };
    // The digits 4, 4, 3 in Arabic-Indic script give 443, and a single underscore between digits
    // is dropped, so "8_0" gives 80, whereas the rejection table refuses "8__0".
    for (const auto& c : ports) EXPECT_EQ(bf::port_type(c.raw), c.port) << c.raw;

    EXPECT_EQ(bf::positive_int_type("1"), 1);
    EXPECT_EQ(bf::positive_int_type("1_800"), 1800);
    // The largest signed 64-bit value is itself still accepted.
    EXPECT_EQ(bf::positive_int_type("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(bf::non_negative_int_type("0"), 0);
    // Minus zero counts as 0, which is allowed here but refused by the positive converter.
    EXPECT_EQ(bf::non_negative_int_type("-0"), 0);
    EXPECT_EQ(bf::positive_int_type_json("30"), json(30));
}

TEST(Validators, IntegersBeyondSixtyFourBitsAreRefusedNotWrapped) {
    // One more than INT64_MAX; wrapped into 64 bits it would turn negative.
    EXPECT_THROW(bf::positive_int_type("9223372036854775808"), ArgumentTypeError);
    try {
        bf::non_negative_int_type("100000000000000000000");
        // FAIL returns from the test rather than throwing, so the handler below sees only what the
        // converter throws.
        FAIL();
    } catch (const ArgumentTypeError& e) {
        EXPECT_EQ(std::string(e.what()), "must be <= 9223372036854775807 (got: 100000000000000000000)");
    }
}

TEST(Validators, NamesPassUnchanged) {
    // The last name has exactly 253 characters, the longest accepted; the rejection table holds
    // the 254 case.
    for (const std::string& h : std::vector<std::string>{"[fe80::1]", "::1", "192.168.1.10", "db_host", "Example.COM", std::string(253, 'a')})
        EXPECT_EQ(bf::hostname_type(h), h);
    // Likewise 64 characters is the upper limit, with 65 refused in the table.
    for (const std::string& p : std::vector<std::string>{"web-01.prod_a", "a", std::string(64, 'x')}) EXPECT_EQ(bf::profile_name_type(p), p);
    // Length counts characters, not bytes: 126 two-byte letters are short
    // enough, so the character test decides.
    std::string wide;
    for (int i = 0; i < 126; ++i) wide += "\xC3\xA9";
    try {
        bf::hostname_type(wide);
        FAIL();
    } catch (const ArgumentTypeError& e) {
        // Searching backwards from position 0 can match only at the start, so this compares the
        // prefix and ignores the rest of the message.
        EXPECT_EQ(std::string(e.what()).rfind("contains invalid characters", 0), 0u);
    }
}

}  // namespace
