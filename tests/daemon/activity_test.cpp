// The table of each server's last activity.
#include "daemon/handler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace bf;
using namespace std::chrono_literals;

// A server's reading grows as time passes; a name never touched reads
// the global time.
TEST(Activity, ReadingsGrowAndAnUntouchedNameReadsTheGlobalTime) {
    _touch_activity("web");
    std::this_thread::sleep_for(50ms);
    EXPECT_GE(_seconds_since_activity("web"), 0.04);
    // A name never touched reads like "_global": read between two readings
    // of it (the figures grow as time passes).
    const double global_before = _seconds_since_activity("_global");
    const double never = _seconds_since_activity("never-named");
    EXPECT_LE(global_before, never);
    EXPECT_LE(never, _seconds_since_activity("_global"));
    _touch_activity();
    const double global = _seconds_since_activity();
    EXPECT_GT(_seconds_since_activity("web"), global);
}

// The table holds a bounded number of names of bounded length; a name left
// out (too long, or pushed out) reads the global time, which is never older
// than its own, so nothing is cut early for it.
TEST(Activity, TableKeepsBoundedNamesAndTexts) {
    for (std::size_t i = 0; i < MAX_ACTIVITY_ENTRIES + 500; ++i) _touch_activity("srv-" + std::to_string(i));
    EXPECT_LE(_activity_entries(), MAX_ACTIVITY_ENTRIES);
    const std::size_t before = _activity_entries();
    _touch_activity(std::string(MAX_ACTIVITY_NAME_BYTES + 1, 'n'));
    EXPECT_EQ(_activity_entries(), before);
    // The most recent names are kept; the oldest one went.
    _touch_activity("late");
    std::this_thread::sleep_for(50ms);
    _touch_activity("other");
    // Pushed out: the global time, newer than the kept "late".
    const double pushed_out = _seconds_since_activity("srv-0");
    EXPECT_GT(_seconds_since_activity("late"), pushed_out + 0.04);
}
