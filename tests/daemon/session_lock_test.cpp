// The session lock: who holds it, who waits for it and in what order.
#include "daemon/session_lock.hpp"
#include "core/utctime.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

using namespace bf;
using namespace bf::testing;
using namespace std::chrono_literals;

namespace {

std::string now_utc() {
    return utc_stamp(std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
}

}  // namespace

TEST(SessionLock, OwnershipAndRefusals) {
    SessionLock lock;
    EXPECT_FALSE(lock.busy_info().has_value());
    std::string before = now_utc();
    ASSERT_TRUE(lock.try_acquire("A"));
    auto info = lock.busy_info().value();
    EXPECT_EQ(info["client_id"], "A");
    EXPECT_GE(info["since"].get<std::string>(), before);
    EXPECT_FALSE(lock.try_acquire("A"));  // not re-entrant
    EXPECT_FALSE(lock.try_acquire("B"));
    EXPECT_FALSE(lock.acquire_wait("B", Seconds(-1.0)));  // a negative time-out gives up at once

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(lock.acquire_wait("B", Seconds(0.3)));
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 280ms);
    EXPECT_LT(waited, 60s);  // gave up, with room for a busy machine
    EXPECT_EQ(lock.busy_info().value()["client_id"], "A");

    lock.release();  // by anybody
    lock.release();  // on a free lock: nothing
    EXPECT_TRUE(lock.acquire_wait("C", Seconds(-5.0)));  // free: taken whatever the time-out
    lock.release();
}

TEST(SessionLock, WaitersWakeOnReleaseOneAtATime) {
    for (std::optional<Seconds> timeout : {std::optional<Seconds>(), std::optional<Seconds>(0.0)}) {
        SessionLock lock;
        ASSERT_TRUE(lock.try_acquire("A"));
        std::atomic<int> got{0};
        std::thread b([&] { got += lock.acquire_wait("B", timeout); });
        std::thread c([&] { got += lock.acquire_wait("C", Seconds(120.0)); });
        EXPECT_TRUE(wait_until([&] { return lock.waiting() == 2; }));
        lock.release();
        EXPECT_TRUE(wait_until([&] { return got.load() == 1; }));
        EXPECT_EQ(lock.waiting(), 1u);  // exactly one waiter took it, the other waits on
        lock.release();
        b.join();
        c.join();
        EXPECT_EQ(got.load(), 2);
    }
}

TEST(SessionLock, WaitersAreServedInTheOrderTheyCame) {
    // Waiters queue one after another behind A; two of them (the first in
    // line and one in the middle) give up on the way. Each release then
    // serves the oldest waiter left, whatever the order of wake-ups.
    SessionLock lock;
    ASSERT_TRUE(lock.try_acquire("A"));
    const std::vector<std::pair<std::string, std::optional<Seconds>>> waiters = {
        {"W0", Seconds(0.3)}, {"W1", std::nullopt},     {"W2", Seconds(120.0)},
        {"W3", Seconds(0.3)}, {"W4", Seconds(0.0)}, {"W5", Seconds(120.0)}};
    std::mutex mu;
    std::vector<std::string> served;
    std::atomic<std::size_t> gave_up{0};
    std::vector<std::thread> threads;
    struct Joiner {  // also when an assertion ends the test early
        SessionLock& lock;
        std::vector<std::thread>& threads;
        ~Joiner() {
            while (lock.waiting() > 0) {
                lock.release();
                std::this_thread::sleep_for(1ms);
            }
            lock.release();
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } joiner{lock, threads};
    for (std::size_t i = 0; i < waiters.size(); ++i) {
        threads.emplace_back([&, i] {
            if (lock.acquire_wait(waiters[i].first, waiters[i].second)) {
                std::lock_guard<std::mutex> g(mu);
                served.push_back(waiters[i].first);
            } else {
                ++gave_up;
            }
        });
        // In line (or already given up) before the next one comes.
        ASSERT_TRUE(wait_until([&] { return lock.waiting() + gave_up.load() == i + 1; }));
    }
    ASSERT_TRUE(wait_until([&] { return gave_up.load() == 2; }));
    EXPECT_EQ(lock.waiting(), 4u);
    for (std::size_t n = 1; n <= 4; ++n) {
        lock.release();
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> g(mu);
            return served.size() == n;
        }));
    }
    lock.release();
    for (auto& t : threads) t.join();
    EXPECT_EQ(served, (std::vector<std::string>{"W1", "W2", "W4", "W5"}));
    EXPECT_EQ(lock.waiting(), 0u);
    EXPECT_TRUE(lock.acquire_wait("B", Seconds(-1.0)));  // free and nobody in line: at once
}

TEST(SessionLock, HugeTimeOutsWaitForTheRelease) {
    for (double huge : {1e10, 1e308, std::numeric_limits<double>::infinity()}) {
        SessionLock lock;
        ASSERT_TRUE(lock.try_acquire("A"));
        bool got = false;
        std::thread b([&] { got = lock.acquire_wait("B", Seconds(huge)); });
        ASSERT_TRUE(wait_until([&] { return lock.waiting() == 1; })) << huge;
        lock.release();
        b.join();
        EXPECT_TRUE(got) << huge;  // not given up at once
        EXPECT_EQ(lock.busy_info().value()["client_id"], "B") << huge;
    }
}
