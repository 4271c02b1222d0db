// Limits as messages print them and as libssh takes them.
#include "ssh/sftp_codec.hpp"
#include "ssh/session_shared.hpp"

#include <gtest/gtest.h>

namespace bf {
namespace {

// Table-driven checks of three conversions: a limit in seconds to message text, the same limit to
// the whole number libssh takes, and an SFTP reply's body to the limits it announces. The tests
// share no state, and a failure is labelled with its row.
TEST(LimitForms, MessagesPrintWholeSecondsWithoutAFraction) {
    struct Case {
        Seconds limit;
        const char* text;
    };
    const Case cases[] = {
        {Seconds(15), "15"},   {Seconds(150), "150"},      {Seconds(2.5), "2.5"},
        {Seconds(0.3), "0.3"}, {std::chrono::milliseconds(300), "0.3"}, {Seconds(0), "0"},
        {Seconds(1800), "1800"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt_seconds(c.limit), c.text) << c.text;
}

TEST(LimitForms, LibsshGetsWholeSecondsAndNeverZeroForAPositiveLimit) {
    struct Case {
        const char* name;
        Seconds limit;
        long want;
    };
    // A fraction is cut, not rounded (2.9 gives 2), yet 0.5 gives 1, so only a limit of zero comes
    // out as 0. 1e300 fits no long, hence the cap.
    const Case cases[] = {
        {"whole", Seconds(15), 15},
        {"fraction dropped", Seconds(2.9), 2},
        {"below a second", Seconds(0.5), 1},
        {"one nanosecond", std::chrono::nanoseconds(1), 1},
        {"zero", Seconds(0), 0},
        {"huge", Seconds(1e300), static_cast<long>(MAX_TIMEOUT.count())},
    };
    for (const auto& c : cases) EXPECT_EQ(libssh_timeout(c.limit), c.want) << c.name;
}

// A limits@openssh.com reply is read as far as it goes; one of another
// type, or too short for the read length, says nothing.
TEST(LimitForms, AServersAnnouncedLimitsAreReadAsFarAsItGivesThem) {
    // The extra bytes form a partial last field: one value and 7 bytes make 15, one short of a
    // second 8-byte value.
    auto body = [](std::initializer_list<std::uint64_t> values, std::size_t extra = 0) {
        std::string b;
        for (auto v : values) put_u64(b, v);
        return b + std::string(extra, '\x01');
    };
    struct Case {
        const char* what;
        std::uint8_t type;
        std::string body;
        // Read is the body's second value and handles its fourth; nullopt means no limits are
        // returned at all, while a missing handle count is 0.
        std::optional<std::uint64_t> read, handles;
    };
    const Case cases[] = {
        {"all four", FXP_EXTENDED_REPLY, body({262144, 261120, 261120, 1019}), 261120, 1019},
        {"no read limit", FXP_EXTENDED_REPLY, body({262144, 0, 0, 0}), 0, 0},
        {"the read length, no more", FXP_EXTENDED_REPLY, body({262144, 65536}), 65536, 0},
        {"a handle count cut short", FXP_EXTENDED_REPLY, body({262144, 65536, 65536}, 5), 65536, 0},
        {"too short for the read length", FXP_EXTENDED_REPLY, body({262144}, 7), std::nullopt, std::nullopt},
        {"a status", FXP_STATUS, body({262144, 65536, 65536, 9}), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = announced_limits(c.type, c.body);
        ASSERT_EQ(got.has_value(), c.read.has_value());
        // Past this point c.read holds a value too, as the assertion above ends the test on a
        // mismatch.
        if (!got) continue;
        EXPECT_EQ(got->read, *c.read);
        EXPECT_EQ(got->handles, *c.handles);
    }
}

}  // namespace
}  // namespace bf
