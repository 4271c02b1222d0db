// The inactivity watchdog with an injected idle clock.
#include "daemon/watchdog.hpp"

#include "daemon/fake_session.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace bf {
namespace {

using bf::testing::FakeSession;

// Drives the watchdog synchronously: a test puts a fake session in the pool, sets its idle seconds
// in a map, and calls watchdog_pass, so no real time has to go by. The context holds pointers to
// the fixture's pool, shutdown event and warning record, so what one pass leaves there is seen by
// the next pass and by the assertions. Results are read from the captured log lines, the fake's
// disconnect count and what remains in the pool. The last test instead runs the watchdog loop on a
// thread.
class WatchdogTest : public ::testing::Test {
protected:
    AppConfig config;
    std::map<std::string, std::shared_ptr<FakeSession>> made;
    // The factory writes to made, which is declared earlier and so is constructed before the pool
    // and destroyed after it.
    SessionPool pool{config, [this](const SessionSpec& s) {
                         auto f = std::make_shared<FakeSession>(s);
                         made[s.server_name] = f;
                         return f;
                     }};
    std::map<std::string, double> idle;
    ShutdownEvent shutdown;
    WarningsSent warned;
    bf::testing::ScopedLogCapture logs;
    WatchdogContext ctx;

    void SetUp() override {
        ctx.pool = &pool;
        ctx.log = &get_logger("brackenfold.daemon");
        ctx.inactivity_timeout = 1800;
        ctx.shutdown = &shutdown;
        ctx.warnings_sent = &warned;
        // at() throws for a name without an entry, so a test sets the idle time before a pass asks
        // for it.
        ctx.seconds_since = [this](const std::string& n) { return idle.at(n); };
    }
    // Relies on get_or_create running the factory, which files the new fake under its server name;
    // only then can it be marked connected.
    std::shared_ptr<FakeSession> connected(const std::string& name) {
        pool.get_or_create(name);
        made[name]->connected = true;
        return made[name];
    }
    // Keeps only the daemon logger's records, so output from other loggers cannot upset the exact
    // line counts.
    std::vector<std::pair<int, std::string>> lines() {
        std::vector<std::pair<int, std::string>> out;
        for (auto& r : logs->snapshot())
            if (r.name == "brackenfold.daemon") out.emplace_back(r.level, r.message);
        return out;
    }
};

using Lines = std::vector<std::pair<int, std::string>>;

TEST_F(WatchdogTest, WarnsOnceAt80And95ThenDisconnectsAtLimit) {
    auto s = connected("web");
    // 80% of 1800 is 1440 and 95% is 1710, so 1450.3 crosses only the first mark. The 349.7
    // seconds left are logged as 349, and the second pass adds no line.
    idle["web"] = 1450.3;
    watchdog_pass(ctx);
    watchdog_pass(ctx);
    EXPECT_EQ(lines(), (Lines{{LOG_INFO, "[web] Inactivity warning: SSH disconnect in 349 seconds."}}));

    idle["web"] = 1720;
    watchdog_pass(ctx);
    EXPECT_EQ(lines().back(), (std::pair<int, std::string>{LOG_WARNING, "[web] FINAL inactivity warning: SSH disconnect in 80 seconds."}));
    EXPECT_EQ(lines().size(), 2u);

    // The idle time is rounded, not cut: 1800.4 is logged as 1800 here, and 42.7 as 43 in the next
    // test.
    idle["web"] = 1800.4;
    watchdog_pass(ctx);
    EXPECT_EQ(lines().back(), (std::pair<int, std::string>{LOG_INFO, "[web] Idle for 1800 seconds (limit: 1800) \u2014 auto-disconnecting."}));
    EXPECT_EQ(s->disconnects, 1);
    EXPECT_FALSE(pool.get("web"));
    EXPECT_FALSE(warned.count("web"));
}

TEST_F(WatchdogTest, LimitPassedAtFirstLookDoesEverythingInOnePass) {
    ctx.inactivity_timeout = 30;
    auto s = connected("db");
    idle["db"] = 42.7;
    watchdog_pass(ctx);
    // 30 - 42.7 is -12.7, cut toward zero to -12; a late first look gives a negative remainder,
    // and both warnings still come before the disconnect.
    EXPECT_EQ(lines(), (Lines{{LOG_INFO, "[db] Inactivity warning: SSH disconnect in -12 seconds."},
                              {LOG_WARNING, "[db] FINAL inactivity warning: SSH disconnect in -12 seconds."},
                              {LOG_INFO, "[db] Idle for 43 seconds (limit: 30) \u2014 auto-disconnecting."}}));
    EXPECT_EQ(s->disconnects, 1);
}

TEST_F(WatchdogTest, SessionInUseIsNeverCut) {
    auto s = connected("web");
    idle["web"] = 1500;
    watchdog_pass(ctx);  // warned at 80
    ASSERT_TRUE(warned.count("web"));
    auto lock = pool.get("web")->lock;
    ASSERT_TRUE(lock->try_acquire("agent-1"));
    idle["web"] = 99999;
    watchdog_pass(ctx);
    watchdog_pass(ctx);
    EXPECT_EQ(s->disconnects, 0);
    EXPECT_TRUE(pool.get("web"));
    EXPECT_FALSE(warned.count("web"));  // reset while in use
    EXPECT_EQ(lock->busy_info()->at("client_id"), "agent-1");
    lock->release();
    // The long request ended with no request after it: both warnings, then the cut.
    watchdog_pass(ctx);
    EXPECT_EQ(s->disconnects, 1);
    // One warning from before the lock was taken, then two warnings and the disconnect line after
    // its release; the passes during use logged nothing.
    EXPECT_EQ(lines().size(), 4u);
}

TEST_F(WatchdogTest, DisconnectedSessionsAndDisabledLimitAreLeftAlone) {
    pool.get_or_create("down");  // never connected
    idle["down"] = 99999;
    watchdog_pass(ctx);
    EXPECT_TRUE(pool.get("down"));
    EXPECT_TRUE(lines().empty());

    auto s = connected("web");
    // 1500 lies between the marks at 1440 and 1710, so only 80 is recorded.
    idle["web"] = 1500;
    watchdog_pass(ctx);
    for (std::int64_t limit : {0, -5}) {
        ctx.inactivity_timeout = limit;
        idle["web"] = 99999;
        watchdog_pass(ctx);
    }
    EXPECT_EQ(s->disconnects, 0);
    EXPECT_EQ(warned.at("web"), (std::set<int>{80}));  // untouched while off
}

TEST_F(WatchdogTest, FailedDisconnectIsLoggedAndLockReleased) {
    auto s = connected("web");
    s->fail_disconnect = true;
    idle["web"] = 2000;
    watchdog_pass(ctx);
    EXPECT_EQ(lines().back().first, LOG_ERROR);
    EXPECT_EQ(lines().back().second.rfind("[web] Error during inactivity auto-disconnect.", 0), 0u);
    EXPECT_TRUE(pool.get("web"));  // stays after a failed disconnect
    EXPECT_FALSE(pool.get("web")->lock->busy_info());
    EXPECT_FALSE(warned.count("web"));
    s->fail_disconnect = false;
    // The idle time is still 2000; with the warning record cleared, this pass goes through the
    // whole sequence again.
    watchdog_pass(ctx);  // warned again and tried again
    EXPECT_EQ(s->disconnects, 1);
}

TEST_F(WatchdogTest, ThreadRunsPassesAndEndsAtOnceOnShutdown) {
    auto s = connected("web");
    idle["web"] = 5000;
    ctx.period = Seconds(0.05);
    std::thread t([&] { _inactivity_watchdog(ctx); });
    EXPECT_TRUE(bf::testing::wait_until([&] { return !pool.get("web"); }));
    shutdown.set();
    t.join();

    // A shutdown while the thread waits out a long period wakes it: no pass
    // runs after the wait.
    ShutdownEvent second;
    WatchdogContext slow = ctx;
    slow.period = Seconds(60);
    // The copied context still points at the first event, which is already set and would end the
    // loop at once.
    slow.shutdown = &second;
    std::atomic<bool> waiting{false}, ticked{false};
    slow.on_wait = [&] { waiting = true; };
    slow.on_tick = [&] { ticked = true; };
    std::thread t2([&] { _inactivity_watchdog(slow); });
    // Setting the event only after on_wait has fired makes sure the shutdown meets the 60-second
    // wait, not the time before it.
    ASSERT_TRUE(bf::testing::wait_until([&] { return waiting.load(); }));
    second.set();
    t2.join();
    EXPECT_FALSE(ticked);
}

}  // namespace
}  // namespace bf
