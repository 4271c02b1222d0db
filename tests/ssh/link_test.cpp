// Sessions over a link that goes silent: this program runs in a network
// namespace of its own (its loopback, its server), where nftables drops
// stand for an outage. Keepalives come every second here, three unanswered
// ending the connection, so that nothing waits a minute.
#include "ssh_test_util.hpp"
#include "support/link_fixture.hpp"

namespace bf::testing {
namespace {

// Why this program cannot make its own network; empty when it has one.
std::string g_no_network;

struct OwnNetwork : ::testing::Environment {
    void SetUp() override {
        ::setenv("BRK_TEST_SSH_USER", "brksshlink", 0);
        g_no_network = enter_own_network();
        set_keepalive(1, 3);
    }
};
::testing::Environment* const own_network = ::testing::AddGlobalTestEnvironment(new OwnNetwork);

TestSshd& link_server() {
    static TestSshd server("openssh");
    server.start();
    return server;
}

class SilentLink : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_no_network.empty()) GTEST_SKIP() << g_no_network;
        session = std::make_unique<SSHSession>();
        session->set_host_key_store(std::make_shared<MemoryHostKeyStore>());
        session->connect(password_params(link_server()));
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
            ExecOptions{.realtime = true, .timeout = 200});
    } catch (const SSHError& e) {
        code = e.code;
        error = e.message;
    }
    ASSERT_NE(outage, nullptr) << "the command printed nothing";
    EXPECT_EQ(code, "CONN_LOST") << error;
    EXPECT_EQ(error.rfind("SSH connection lost: the server did not answer keepalives for ", 0), 0u) << error;
    outage->end();
    auto msgs = session->execute("echo back", ExecOptions{.realtime = false, .timeout = 60});
    EXPECT_NE(find_type(msgs, "reconnected"), nullptr) << json(msgs).dump();
    ASSERT_NE(find_type(msgs, "result"), nullptr) << json(msgs).dump();
    EXPECT_EQ((*find_type(msgs, "result"))["stdout"], "back\n");
}

// A command that prints nothing for many keepalive intervals on a healthy
// link is never cut: every keepalive is answered.
TEST_F(SilentLink, AQuietCommandOnAHealthyLinkRunsToItsEnd) {
    auto msgs = session->execute("sleep 8; echo done", ExecOptions{.realtime = false, .timeout = 120});
    ASSERT_NE(find_type(msgs, "result"), nullptr) << json(msgs).dump();
    EXPECT_EQ((*find_type(msgs, "result"))["stdout"], "done\n");
    EXPECT_EQ((*find_type(msgs, "result"))["exit_code"], 0);
}

}  // namespace
}  // namespace bf::testing
