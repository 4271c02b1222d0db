// The session pool on stand-in sessions: one session per name up to the
// maximum, the status listing (with a fresh round trip of the idle ones)
// and disconnecting all.
#include "daemon/session_pool.hpp"
#include "daemon/fake_session.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace bf;
using namespace bf::testing;
using namespace std::chrono_literals;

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
    // While a status times an idle session's link, that session is free.
    bool free_meanwhile = false;
    f.made[1]->on_sample = [&] {
        auto b = pool.get("b");
        free_meanwhile = b->lock->try_acquire("agent-2");
        if (free_meanwhile) b->lock->release();
    };
    json status = pool.all_status();
    EXPECT_TRUE(free_meanwhile);
    EXPECT_EQ(status["a"]["session_locked"], true);
    EXPECT_EQ(status["a"]["lock_holder"]["client_id"], "agent-1");
    EXPECT_EQ(status["b"]["session_locked"], false);
    EXPECT_FALSE(status["b"].contains("lock_holder"));
    // Only the session nobody uses times its link, and its lock is free.
    EXPECT_EQ(f.made[0]->round_trip_samples, 0);
    EXPECT_EQ(f.made[1]->round_trip_samples, 1);
    EXPECT_TRUE(pool.get("b")->lock->try_acquire("agent-2"));

    f.made[0]->fail_disconnect = true;
    pool.disconnect_all();
    EXPECT_EQ(f.made[1]->disconnects, 1);
    EXPECT_TRUE(pool.server_names().empty());
}
