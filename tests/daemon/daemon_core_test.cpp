#include "daemon/audit.hpp"
#include "daemon/handler.hpp"
#include "daemon/session_lock.hpp"
#include "daemon/session_pool.hpp"

#include "core/protocol.hpp"
#include "daemon/fake_session.hpp"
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
    EXPECT_FALSE(lock.acquire_wait("B", -1.0));  // a negative time-out gives up at once

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(lock.acquire_wait("B", 0.3));
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, 280ms);
    EXPECT_LT(waited, 60s);  // gave up, with room for a busy machine
    EXPECT_EQ(lock.busy_info().value()["client_id"], "A");

    lock.release();  // by anybody
    lock.release();  // on a free lock: nothing
    EXPECT_TRUE(lock.acquire_wait("C", -5.0));  // free: taken whatever the time-out
    lock.release();
}

TEST(SessionLock, WaitersWakeOnReleaseOneAtATime) {
    for (std::optional<double> timeout : {std::optional<double>(), std::optional<double>(0.0)}) {
        SessionLock lock;
        ASSERT_TRUE(lock.try_acquire("A"));
        std::atomic<int> got{0};
        std::thread b([&] { got += lock.acquire_wait("B", timeout); });
        std::thread c([&] { got += lock.acquire_wait("C", 120.0); });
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
    const std::vector<std::pair<std::string, std::optional<double>>> waiters = {
        {"W0", 0.3}, {"W1", std::nullopt}, {"W2", 120.0}, {"W3", 0.3}, {"W4", 0.0}, {"W5", 120.0}};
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
    EXPECT_TRUE(lock.acquire_wait("B", -1.0));  // free and nobody in line: at once
}

TEST(SessionLock, HugeTimeOutsWaitForTheRelease) {
    for (double huge : {1e10, 1e308, std::numeric_limits<double>::infinity()}) {
        SessionLock lock;
        ASSERT_TRUE(lock.try_acquire("A"));
        bool got = false;
        std::thread b([&] { got = lock.acquire_wait("B", huge); });
        std::this_thread::sleep_for(50ms);
        lock.release();
        b.join();
        EXPECT_TRUE(got) << huge;  // not given up at once
        EXPECT_EQ(lock.busy_info().value()["client_id"], "B") << huge;
    }
}

namespace {

struct PoolFixture {
    AppConfig config;
    std::vector<std::shared_ptr<FakeSession>> made;
    SessionFactory factory = [this](const SessionSpec& spec) {
        auto s = std::make_shared<FakeSession>(spec);
        made.push_back(s);
        return s;
    };
};

}  // namespace

TEST(SessionPool, CreatesOncePerNameUpToTheMaximum) {
    PoolFixture f;
    f.config.max_sessions = 2;
    f.config.pty.term = "xterm";
    f.config.sudo_prompt_pattern = "pw:";
    SessionPool pool(f.config, f.factory);
    auto a1 = pool.get_or_create("a");
    auto a2 = pool.get_or_create("a");
    EXPECT_EQ(a1.session, a2.session);
    EXPECT_EQ(a1.lock, a2.lock);
    EXPECT_EQ(f.made[0]->spec.pty_term, "xterm");
    EXPECT_EQ(f.made[0]->spec.sudo_prompt_pattern, "pw:");
    EXPECT_EQ(f.made[0]->spec.server_name, "a");
    pool.get_or_create("b");
    try {
        pool.get_or_create("c");
        FAIL();
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code, "EXEC_FAILED");
        EXPECT_EQ(e.message, "Maximum number of concurrent sessions (2) reached. Disconnect an unused server first.");
    }
    EXPECT_EQ(f.made.size(), 2u);  // a full pool builds nothing

    ASSERT_TRUE(a1.lock->try_acquire("x"));
    EXPECT_TRUE(pool.remove("a"));
    EXPECT_FALSE(pool.remove("a"));
    EXPECT_FALSE(pool.get("a").has_value());
    EXPECT_EQ(f.made[0]->disconnects, 0);                       // removal does not disconnect
    EXPECT_EQ(a1.lock->busy_info().value()["client_id"], "x");  // nor touch the lock
    pool.get_or_create("c");
    EXPECT_EQ(pool.server_names(), (std::vector<std::string>{"b", "c"}));
    ASSERT_TRUE(pool.remove("b"));
    auto a3 = pool.get_or_create("a");  // a name created again goes last, new and free
    EXPECT_NE(a3.session, a1.session);
    EXPECT_FALSE(a3.lock->busy_info().has_value());
    EXPECT_EQ(pool.server_names(), (std::vector<std::string>{"c", "a"}));
    // Removal of a name only while it still holds a given session.
    EXPECT_FALSE(pool.remove_if_holds("a", a1.session));
    EXPECT_TRUE(pool.remove_if_holds("a", a3.session));
    EXPECT_FALSE(pool.remove_if_holds("a", a3.session));
    EXPECT_EQ(pool.server_names(), (std::vector<std::string>{"c"}));
}

TEST(SessionPool, StatusListingAndDisconnectAll) {
    PoolFixture f;
    f.config.max_sessions = 0;
    {
        SessionPool none(f.config, f.factory);
        EXPECT_THROW(none.get_or_create("a"), SSHError);
        EXPECT_EQ(none.all_status(), json::object());
    }
    f.config.max_sessions = 5;
    SessionPool pool(f.config, f.factory);
    auto a = pool.get_or_create("a");
    pool.get_or_create("b");
    a.lock->try_acquire("agent-1");
    json status = pool.all_status();
    EXPECT_EQ(status["a"]["session_locked"], true);
    EXPECT_EQ(status["a"]["lock_holder"]["client_id"], "agent-1");
    EXPECT_EQ(status["b"]["session_locked"], false);
    EXPECT_FALSE(status["b"].contains("lock_holder"));

    f.made[0]->fail_disconnect = true;
    pool.disconnect_all();
    EXPECT_EQ(f.made[1]->disconnects, 1);
    EXPECT_TRUE(pool.server_names().empty());
}

TEST(Activity, ClientIdRuleAndErrorReplies) {
    struct Case {
        json request;
        std::string type;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {json::object(), "exec", std::nullopt},
        {json{{"client_id", ""}}, "exec", std::nullopt},
        {json::object(), "status", ""},
        {json::object(), "ping", ""},
        {json{{"client_id", 7}}, "exec", "7"},
        {json{{"client_id", " "}}, "sync", " "},
        {json{{"client_id", "me"}}, "invalidate_session", "me"},
    };
    for (const auto& c : cases) EXPECT_EQ(_require_client_id(c.request, c.type), c.expected) << c.request.dump();

    ScopedLogCapture logs;
    EXPECT_EQ(_error_response("PROTOCOL_ERROR", "Invalid request format."),
              (json{{"type", "error"}, {"code", "PROTOCOL_ERROR"}, {"message", "Invalid request format."}}));
    EXPECT_TRUE(logs->snapshot().empty());
    auto r = _error_response("X", "msg", "detail");
    EXPECT_EQ(r["message"], "msg");
    EXPECT_TRUE(logs->contains("IPC error [X]: detail"));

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

namespace {

// _setup_logging changes the process-wide log set-up: each case gets a
// private configuration directory and the previous set-up back afterwards.
class LogSetup : public ::testing::Test {
protected:
    void TearDown() override {
        logging::clear_handlers();
        logging::set_root_level(old_level_);
    }
    std::string log_text() const { return read_all(LOG_FILE()); }

    ScopedConfigDir cfg_;
    int old_level_ = logging::root_level();
};

struct LevelCase {
    const char* name;
    const char* level_name;
    int level;
};

class LogLevelNames : public LogSetup, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LogLevelNames, RootLevelDecidesWhatReachesTheLog) {
    const LevelCase& c = GetParam();
    _setup_logging(c.level_name);
    EXPECT_EQ(logging::root_level(), c.level);
    get_logger("brackenfold.daemon").debug("debug record");
    _audit("disconnect", {{"client_id", "me"}, {"server", "web"}});
    get_logger("brackenfold.daemon").warning("warning record");
    const std::string text = log_text();
    EXPECT_EQ(text.find("debug record") != std::string::npos, c.level <= LOG_DEBUG) << text;
    // The audit trail is INFO records: written only at INFO or below.
    EXPECT_EQ(text.find("\"event\": \"disconnect\"") != std::string::npos, c.level <= LOG_INFO) << text;
    EXPECT_EQ(text.find("warning record") != std::string::npos, c.level <= LOG_WARNING) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, LogLevelNames,
    ::testing::Values(LevelCase{"debug", "DEBUG", LOG_DEBUG}, LevelCase{"info", "INFO", LOG_INFO},
                      LevelCase{"lower_case_warning", "warning", LOG_WARNING},
                      LevelCase{"mixed_case_error", "Error", LOG_ERROR}, LevelCase{"critical", "CRITICAL", LOG_CRITICAL},
                      LevelCase{"unknown_name_is_info", "verbose", LOG_INFO},
                      LevelCase{"empty_name_is_info", "", LOG_INFO}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogSetup, UnopenableLogFileFailsTheSetUp) {
    fs::create_directories(LOG_FILE());  // a directory where the file belongs
    EXPECT_THROW(_setup_logging("INFO"), std::system_error);
    // Nothing half installed: records still take the command-line path.
    EXPECT_FALSE(get_logger("brackenfold.daemon").enabled_for(LOG_INFO));
}

}  // namespace
