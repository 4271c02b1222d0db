// What a stored profile holds reaches the server it describes, and nothing
// else: runbolt through the real daemon against the real test sshd.
#include "core/config.hpp"
#include "servers/servers.hpp"
#include "support/process_fixture.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace bf;
using namespace bf::testing;

namespace {

class StoredProfilesE2E : public ::testing::Test {
protected:
    // The daemon holds the agent: it is the one that forwards it.
    static void SetUpTestSuite() {
        sshd().start();
        agent_ = new LocalAgent;
        home_ = new TempDir;
        const char* old = std::getenv("SSH_AUTH_SOCK");
        const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("SSH_AUTH_SOCK", agent_->sock().c_str(), 1);
        daemon_ = new DaemonProcess(home_->path());
        daemon_->start();
        if (saved)
            ::setenv("SSH_AUTH_SOCK", saved->c_str(), 1);
        else
            ::unsetenv("SSH_AUTH_SOCK");
        set_config_dir_for_tests(daemon_->config_dir());
    }
    static void TearDownTestSuite() {
        delete daemon_;
        delete home_;
        delete agent_;
        daemon_ = nullptr;
        home_ = nullptr;
        agent_ = nullptr;
    }
    static RunResult run(const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), program_path(program));
        auto env = daemon_->client_env();
        env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
        return run_process(args, env, std::chrono::seconds(120));
    }
    // A record as a hand edit or an older version leaves it: the store's
    // own checks are not asked.
    static void put_record(const std::string& name, long long port) {
        auto lock = _lock_store();
        json store = _load_all();
        store[name] = {{"host", "127.0.0.1"},
                       {"port", port},
                       {"username", sshd().user()},
                       {"password", sshd().password()}};
        _save_all(store);
    }
    static LocalAgent* agent_;
    static TempDir* home_;
    static DaemonProcess* daemon_;
};
LocalAgent* StoredProfilesE2E::agent_ = nullptr;
TempDir* StoredProfilesE2E::home_ = nullptr;
DaemonProcess* StoredProfilesE2E::daemon_ = nullptr;

TEST_F(StoredProfilesE2E, AgentForwardingOfTheProfileReachesTheServer) {
    ASSERT_TRUE(agent_->ok());
    for (bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "forwarding" : "no forwarding");
        const std::string name = forward ? "fwd" : "nofwd";
        AddServerArgs a;
        a.name = name;
        a.host = "127.0.0.1";
        a.port = sshd().port();
        a.username = sshd().user();
        a.password = sshd().password();
        a.agent_forwarding = forward;
        add_server(a);
        // The remote ssh-add lists the keys of the agent forwarded to it.
        RunResult r = run("runbolt", {"--server", name, "--client-id", "af", "ssh-add -l"});
        if (forward) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("plain"), std::string::npos) << r.out;
        } else {
            EXPECT_NE(r.status, 0) << r.out;
            EXPECT_EQ(r.out.find("plain"), std::string::npos) << r.out;
        }
    }
}

TEST_F(StoredProfilesE2E, PortsOutsideTheRangeReachNoServer) {
    // 65536 + the server's port is the server's port once the resolver has
    // kept the low 16 bits: the run must still be refused, not reach it.
    const long long wrapped = 65536LL + sshd().port();
    for (long long port : {0LL, -22LL, 99999LL, wrapped}) {
        SCOPED_TRACE(port);
        const std::string message = "port " + std::to_string(port) + " is outside 1-65535";
        const std::string name = "p" + std::to_string(port);

        // The doors that make a profile refuse it.
        RunResult add = run("fleetdeck", {"server", "add", "--name", "added", "-H", "127.0.0.1", "-p",
                                          std::to_string(port), "-u", "u"});
        EXPECT_EQ(add.status, 2) << add.out << add.err;
        const fs::path config = home_->path() / "ssh_config";
        write_all(config, "Host imported\n  HostName 127.0.0.1\n  Port " + std::to_string(port) + "\n");
        RunResult imported = run("fleetdeck", {"server", "import-ssh-config", "--file", config.string()});
        EXPECT_EQ(imported.status, 0) << imported.err;
        EXPECT_NE(imported.out.find("  - imported: P" + message.substr(1) + "\n"), std::string::npos) << imported.out;
        EXPECT_FALSE(get_server("added"));
        EXPECT_FALSE(get_server("imported"));

        // A hand-edited store: the daemon's own connect refuses the port.
        put_record(name, port);
        RunResult r = run("runbolt", {"--server", name, "--client-id", "ports", "echo reached"});
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find("Error: " + message), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("reached"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Connected to"), std::string::npos) << r.out;

        // A direct connect names the port too.
        RunResult direct = run("fleetdeck", {"connect", "-H", "127.0.0.1", "-p", std::to_string(port), "-u", "u",
                                             "--client-id", "ports"});
        EXPECT_EQ(direct.status, 1) << direct.out << direct.err;
        EXPECT_NE(direct.err.find("Error: " + message), std::string::npos) << direct.err;
        EXPECT_EQ(direct.out.find("Connected to"), std::string::npos) << direct.out;
    }
    // The last port of the range is a port: stored, and tried.
    put_record("p65535", 65535);
    RunResult r = run("runbolt", {"--server", "p65535", "--client-id", "ports", "echo reached"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err.find("outside 1-65535"), std::string::npos) << r.err;
}

}  // namespace
