/*
 * Runs tables of ordinary and extreme waits through timeout_duration, which gives a steady_clock
 * duration, and whole_ms, which gives an int of milliseconds. Both must stay within their result
 * type for huge values and infinity, and both turn NaN into zero.
 */
#include "core/timeutil.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <limits>

namespace bf {
namespace {

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

TEST(TimeoutDuration, HugeValuesMeanPracticallyNoneWithoutOverflow) {
    using std::chrono::steady_clock;
    // The cap comes from the function under test, so the huge cases only show that they all meet
    // at one value; the last check of this test keeps that value above 50 years.
    const auto cap = timeout_duration(MAX_TIMEOUT);
    struct Case {
        const char* name;
        double seconds;
        steady_clock::duration want;
    };
    const Case cases[] = {
        {"ordinary", 1.5, std::chrono::milliseconds(1500)},
        {"zero", 0, steady_clock::duration::zero()},
        {"ten billion", 1e10, cap},
        {"1e308", 1e308, cap},
        {"infinity", inf, cap},
        {"negative huge", -1e308, -cap},
        {"NaN", nan, steady_clock::duration::zero()},
    };
    const auto now = steady_clock::now();
    for (const auto& c : cases) {
        EXPECT_EQ(timeout_duration(Seconds(c.seconds)), c.want) << c.name;
        // A deadline made from it lies on the right side of now.
        if (c.seconds > 0) {
            // A sum that overflowed the clock's range could land before now and make the deadline
            // look already past.
            EXPECT_GT(now + timeout_duration(Seconds(c.seconds)), now) << c.name;
        }
    }
    EXPECT_GT(cap, std::chrono::hours(24 * 365 * 50));
}

TEST(TimeoutDuration, WholeMillisecondsRoundUpAndNeverMeanNoWaitByMistake) {
    struct Case {
        const char* name;
        Seconds wait;
        int want;
    };
    // Parts round up: 1001 microseconds are 1.001 ms and give 2. A month is 2,592,000,000 ms, more
    // than an int holds, so it stops at INT_MAX.
    const Case cases[] = {
        {"whole seconds", Seconds(3.0), 3000},
        {"fraction without binary noise", Seconds(4.03), 4030},
        {"a quarter", Seconds(0.25), 250},
        {"from milliseconds", std::chrono::milliseconds(300), 300},
        {"a part of a millisecond", Seconds(0.0004), 1},
        {"one nanosecond", std::chrono::nanoseconds(1), 1},
        {"a millisecond and a bit", std::chrono::microseconds(1001), 2},
        {"zero", Seconds(0), 0},
        {"negative", Seconds(-1), 0},
        {"NaN", Seconds(nan), 0},
        {"a month", std::chrono::hours(24 * 30), INT_MAX},
        {"infinity", Seconds(inf), INT_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(whole_ms(c.wait), c.want) << c.name;
}

}  // namespace
}  // namespace bf
