// A CA deployment on a server with the system's own sudo (scripts/test-sshd.sh
// openssh-realsudo), on a copy of an sshd configuration: a sudo that fails,
// at its first use or at a check later on, stops the run a few seconds on
// with sudo's own failure, before anything the run would install is written.
#include "ca/ca.hpp"
#include "ca/deploy.hpp"
#include "ca/rig_layout.hpp"

#include "ssh/ssh_session.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

namespace bf::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(DeployRealSudo, SudosFailureStopsTheRunBeforeAnythingIsWritten) {
    static TestSshd server("openssh-realsudo");
    server.start();
    ScopedConfigDir cfg;
    ASSERT_EQ(ca::ca_init()["status"], "created");
    TempDir work;
    const DeployRig rig = make_deploy_rig(work.path().string(), "#!/bin/sh\n");
    const ca::RemoteLayout layout = rig_layout(rig, "/tmp");

    SSHSession session;
    session.set_host_key_store(std::make_shared<MemoryHostKeyStore>());
    ConnectParams p;
    p.host = server.host();
    p.port = server.port();
    p.username = server.user();
    p.password = server.password();
    session.connect(p);

    struct Case {
        const char* name;
        std::optional<std::string> password;
        std::string rules;  // sudoers lines of the row
        std::string message;
        const char* detail;  // sudo's own words, in the message
    };
    const Case cases[] = {
        {"a wrong password", "not-the-password", "", "sudo access required but failed: ", "incorrect password"},
        {"no password", std::nullopt, "", "sudo access required but failed: ", "password"},
        // sudo refuses the commands of the checks, with the exit status a
        // check's "no such line" has.
        {"no checks as root", server.password(),
         server.user() + "\tALL=(ALL:ALL) ALL, !/usr/bin/sh, !/bin/sh, !/usr/bin/grep, !/bin/grep, !/usr/bin/test",
         "", "not allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SudoersOptions rules(server, c.rules, "zz-deploy");
        session.execute("sudo -K", ExecOptions{.realtime = false, .timeout = Seconds(30)});
        const auto t0 = std::chrono::steady_clock::now();
        const json r = ca::deploy_to_server(session, "live", server.user(), c.password, false, layout);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60)) << "not the command time-out";
        EXPECT_EQ(r["status"], "error") << r.dump();
        const std::string message = r.value("message", "");
        EXPECT_THAT(message, StartsWith(c.message));
        EXPECT_THAT(message, HasSubstr(c.detail));
        EXPECT_THAT(message, ::testing::Not(HasSubstr("timed out")));
        EXPECT_EQ(read_all(layout.sshd_config), rig.original) << "the configuration is as it was";
        EXPECT_FALSE(std::filesystem::exists(layout.ca_pub));
        EXPECT_FALSE(std::filesystem::exists(layout.principals_dir));
    }
    session.disconnect();
}

}  // namespace
}  // namespace bf::testing
