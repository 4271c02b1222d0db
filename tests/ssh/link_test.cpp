// Sessions over a link that goes silent: this program runs in a network
// namespace of its own (its loopback, its server), where nftables drops
// stand for an outage. Keepalives come every second here, three unanswered
// ending the connection, so that nothing waits a minute.
#include "ssh_test_util.hpp"
#include "support/link_fixture.hpp"
#include "support/process_fixture.hpp"

#include <future>

namespace bf::testing {
namespace {

::testing::Environment* const own_network =
    ::testing::AddGlobalTestEnvironment(new OwnNetwork("brksshlink", [] { set_keepalive(Seconds(1), 3); }));

TestSshd& link_server() {
    static TestSshd server("openssh");
    server.start();
    return server;
}

class SilentLink : public ::testing::Test {
protected:
    void SetUp() override {
        if (!no_own_network().empty()) GTEST_SKIP() << no_own_network();
        session = std::make_unique<SSHSession>();
        session->set_host_key_store(std::make_shared<MemoryHostKeyStore>());
        session->connect(password_params(link_server()));
    }
    void TearDown() override {
        session.reset();
        end_server_connections(link_server().pid());
    }
    std::unique_ptr<SSHSession> session;
};

// A command running when the link goes down for good ends with the lost
// connection named (well before its own time-out), and once the link is
// back the next command connects again and runs.
TEST_F(SilentLink, ADeadLinkEndsTheRunningCommandAndTheNextOneReconnects) {
    std::unique_ptr<Outage> outage;
    std::string error, code;
    try {
        session->execute(
            "echo started; sleep 120",
            [&](const json& m) {
                if (m.value("type", "") == "output" && !outage) outage = std::make_unique<Outage>(link_server().port());
            },
            ExecOptions{.realtime = true, .timeout = Seconds(200)});
    } catch (const SSHError& e) {
        code = e.code;
        error = e.message;
    }
    ASSERT_NE(outage, nullptr) << "the command printed nothing";
    EXPECT_EQ(code, "CONN_LOST") << error;
    EXPECT_EQ(error.rfind("SSH connection lost: the server did not answer keepalives for ", 0), 0u) << error;
    outage->end();
    auto msgs = session->execute("echo back", ExecOptions{.realtime = false, .timeout = Seconds(60)});
    EXPECT_NE(find_type(msgs, "reconnected"), nullptr) << json(msgs).dump();
    ASSERT_NE(find_type(msgs, "result"), nullptr) << json(msgs).dump();
    EXPECT_EQ((*find_type(msgs, "result"))["stdout"], "back\n");
}

// A command that prints nothing for many keepalive intervals on a healthy
// link is never cut: every keepalive is answered.
TEST_F(SilentLink, AQuietCommandOnAHealthyLinkRunsToItsEnd) {
    auto msgs = session->execute("sleep 8; echo done", ExecOptions{.realtime = false, .timeout = Seconds(120)});
    ASSERT_NE(find_type(msgs, "result"), nullptr) << json(msgs).dump();
    EXPECT_EQ((*find_type(msgs, "result"))["stdout"], "done\n");
    EXPECT_EQ((*find_type(msgs, "result"))["exit_code"], 0);
}

// A round-trip sample taken while the link is down finds no answer within
// its bound and gives up without touching the connection: once the link is
// back, the next command runs on it, and the next sample first takes the
// answer still owed, then times one of its own.
TEST_F(SilentLink, ARoundTripSampleDuringAnOutageGivesUpAndKeepsTheConnection) {
    ASSERT_TRUE(session->sample_round_trip());
    {
        Outage outage(link_server().port());
        EXPECT_FALSE(session->sample_round_trip());
    }
    auto msgs = session->execute("echo back", ExecOptions{.realtime = false, .timeout = Seconds(60)});
    EXPECT_EQ(find_type(msgs, "reconnected"), nullptr) << json(msgs).dump();
    ASSERT_NE(find_type(msgs, "result"), nullptr) << json(msgs).dump();
    EXPECT_EQ((*find_type(msgs, "result"))["stdout"], "back\n");
    // Samples are taken a second apart at most.
    EXPECT_TRUE(wait_until([&] { return session->sample_round_trip(); }, std::chrono::seconds(10)));
    const json q = session->get_status()["quality"];
    EXPECT_TRUE(q["avg_rtt_ms"].is_number()) << q.dump();
    EXPECT_TRUE(q["jitter_ms"].is_number()) << q.dump();
    EXPECT_EQ(q["reconnect_count"], 0);
}

// How often the client's socket to `port` has doubled its retransmission
// time-out for what the link does not deliver, as `ss` tells (0: never).
int backoff_to(int port) {
    const RunResult r = run_process({"/usr/bin/ss", "-tinH", "state", "established", "dport", "= :" + std::to_string(port)});
    const auto at = r.out.find("backoff:");
    return at == std::string::npos ? 0 : std::atoi(r.out.c_str() + at + 8);
}

// A request goes out while the link is down, and waits past the server's
// time to answer (2 seconds here) with its bytes unacknowledged: the link,
// not the server, holds it up, so it waits as long as keepalives would
// (20 seconds here); the link comes back within that and the command runs
// on the same connection.
TEST(ShortOutage, ARequestHeldUpByTheLinkWaitsForItsReturn) {
    if (!no_own_network().empty()) GTEST_SKIP() << no_own_network();
    set_keepalive(Seconds(2), 9);
    struct Restore {
        ~Restore() { set_keepalive(Seconds(1), 3); }
    } restore;
    auto session = std::make_unique<SSHSession>();
    session->set_host_key_store(std::make_shared<MemoryHostKeyStore>());
    auto p = password_params(link_server());
    p.connect_timeout = Seconds(2);
    session->connect(p);
    Outage outage(link_server().port());
    auto run = std::async(std::launch::async, [&] {
        // No time-out of its own: the server's 2 seconds apply.
        return session->execute("echo through", ExecOptions{.realtime = false});
    });
    // Down for longer than the server's 2 seconds: the request has been
    // sent again four times, each after twice the wait of the last (at
    // least 200, 400, 800 and 1600 ms).
    EXPECT_TRUE(wait_until([&] { return backoff_to(link_server().port()) >= 4; }, std::chrono::seconds(60)));
    outage.end();
    std::vector<json> msgs;
    try {
        msgs = run.get();
    } catch (const SSHError& e) {
        FAIL() << e.code << ": " << e.message;
    }
    EXPECT_EQ(find_type(msgs, "reconnected"), nullptr) << json(msgs).dump();
    ASSERT_NE(find_type(msgs, "result"), nullptr) << json(msgs).dump();
    EXPECT_EQ((*find_type(msgs, "result"))["stdout"], "through\n");
    EXPECT_EQ(session->get_status()["quality"]["reconnect_count"], 0);
    session.reset();
    end_server_connections(link_server().pid());
}

}  // namespace
}  // namespace bf::testing
