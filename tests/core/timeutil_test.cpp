#include "core/timeutil.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace bf {
namespace {

TEST(TimeoutDuration, HugeValuesMeanPracticallyNoneWithoutOverflow) {
    using std::chrono::steady_clock;
    const double inf = std::numeric_limits<double>::infinity();
    const auto cap = timeout_duration(MAX_TIMEOUT_SECONDS);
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
        {"NaN", std::numeric_limits<double>::quiet_NaN(), steady_clock::duration::zero()},
    };
    const auto now = steady_clock::now();
    for (const auto& c : cases) {
        EXPECT_EQ(timeout_duration(c.seconds), c.want) << c.name;
        // A deadline made from it lies on the right side of now.
        if (c.seconds > 0) {
            EXPECT_GT(now + timeout_duration(c.seconds), now) << c.name;
        }
    }
    EXPECT_GT(cap, std::chrono::hours(24 * 365 * 50));
}

}  // namespace
}  // namespace bf
