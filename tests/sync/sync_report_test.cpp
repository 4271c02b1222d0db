// The run's report: errors kept within the reply's budget.
#include "sync/sync_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace bf {
namespace {

// The listed errors fit the budget, in their order; the rest are counted.
TEST(SyncReport, ErrorsPastTheBudgetAreCountedNotListed) {
    const struct {
        std::size_t errors, size, budget, listed;
    } cases[] = {
        {0, 10, 100, 0},       // nothing to cap
        {5, 10, 1000, 5},      // all fit
        {5, 10, 13 * 2, 2},    // each takes its text, two quotes and a comma
        {3, 2000, 100, 0},     // not even the first
    };
    for (const auto& c : cases) {
        SyncReport r;
        for (std::size_t i = 0; i < c.errors; ++i) r.errors.push_back(std::string(c.size - 1, 'e') + char('0' + i));
        const auto first = r.errors;
        cap_report_errors(r, c.budget);
        ASSERT_EQ(r.errors.size(), c.listed) << c.errors << " " << c.budget;
        EXPECT_EQ(r.errors_not_listed, c.errors - c.listed);
        EXPECT_EQ(r.error_count(), c.errors);
        EXPECT_TRUE(std::equal(r.errors.begin(), r.errors.end(), first.begin()));
        const json j = r.to_dict();
        EXPECT_EQ(j.contains("errors_not_listed"), c.listed < c.errors);
    }
}

}  // namespace
}  // namespace bf
