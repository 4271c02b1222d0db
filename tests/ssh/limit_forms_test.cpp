// Limits as messages print them and as libssh takes them.
#include "ssh/ssh_internal.hpp"

#include <gtest/gtest.h>

namespace bf {
namespace {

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

}  // namespace
}  // namespace bf
