// "ca deploy" and "ca init --deploy" as commands, against the test sshd: what
// they print, their exit codes and the profile's deployment mark. The sshd
// configuration they edit is a copy in a folder of the login's own, and
// sudo is a stand-in, so that each outcome can be brought about.
#include "fleetdeck/cmds_test_util.hpp"

#include "ca/ca.hpp"
#include "ca/deploy.hpp"
#include "ca/rig_layout.hpp"
#include "servers/servers.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

using namespace bf;
using namespace bf::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

namespace fs = std::filesystem;

class CaDeployCommand : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = sshd();
        sudo_.emplace();
        const DeployRig rig = make_deploy_rig(work_.path().string(), "#!/bin/sh\nexit 0\n");
        dir_ = rig.dir;
        original_ = rig.original;

        ca::set_default_remote_layout(rig_layout(rig, rig.dir));

        AddServerArgs a;
        a.name = "lab";
        a.host = s.host();
        a.port = s.port();
        a.username = s.user();
        a.password = s.password();
        add_server(a);
    }
    void TearDown() override {
        ca::set_default_remote_layout(ca::RemoteLayout{});
    }
    void set_sudo(const std::string& script) { sudo_->set(script); }
    Outcome deploy(json extra = json::object()) {
        json args = {{"ca_action", "deploy"}, {"server_name", "lab"}};
        for (auto& [k, v] : extra.items()) args[k] = v;
        return run_cmd(fleetdeck::cmd_ca, args);
    }
    bool deployed_mark() { return get_server("lab")->cert_deployed; }

    ScopedConfigDir cfg_;
    TempDir work_;
    fs::path dir_;
    std::string original_;
    std::optional<PasswordlessSudo> sudo_;
};

TEST_F(CaDeployCommand, WithoutACaItSaysSoAfterConnecting) {
    Outcome o = deploy();
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "\nCA not initialized. Run: fleetdeck ca init\n");
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(deployed_mark());
}

TEST_F(CaDeployCommand, DryRunListsThePlanAndChangesNothing) {
    ASSERT_EQ(ca::ca_init()["status"], "created");
    Outcome o = deploy({{"dry_run", true}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out,
              "DRY RUN \u2014 showing what would be done on lab:\n"
              "\n"
              "  [planned] Verify sudo access\n"
              "  [planned] Backup " + (dir_ / "sshd_config").string() + " \u2192 " +
                  (dir_ / "sshd_config.brkfold.bak").string() + "\n"
              "  [planned] Upload CA public key to " + (dir_ / "brkfold_ca.pub").string() + "\n"
              "  [planned] Add TrustedUserCAKeys and AuthorizedPrincipalsFile to sshd_config\n"
              "  [planned] Create principals file for user '" + sshd().user() + "'\n"
              "  [planned] Test sshd configuration with sshd -t\n"
              "  [planned] Reload sshd to apply changes\n"
              "\n"
              "Dry run \u2014 no changes made. Review steps above.\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(read_all(dir_ / "sshd_config"), original_);
    EXPECT_FALSE(deployed_mark());
}

TEST_F(CaDeployCommand, FailedStepIsReportedOnStandardOutputWithZero) {
    ASSERT_EQ(ca::ca_init()["status"], "created");
    // sudo's reason goes to its standard error, which the terminal the
    // steps run on delivers as output.
    set_sudo("#!/bin/sh\necho 'sudo: a password is required' >&2\nexit 1\n");
    Outcome o = deploy();
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "  [] Verify sudo access\n\nsudo access required but failed: sudo: a password is required\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(read_all(dir_ / "sshd_config"), original_);
    EXPECT_FALSE(deployed_mark());
}

// Real failures of the real programs on the server: the message carries
// what the server said, and sshd_config is as it was before the run.
TEST_F(CaDeployCommand, FailuresShowTheServersReasonAndLeaveTheConfigurationAsItWas) {
    ASSERT_EQ(ca::ca_init()["status"], "created");
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<void()> undo;
        const char* message_start;
        const char* reason;  // part of what the server said
        int status;
    };
    const fs::path principals = dir_ / "auth_principals";
    const Case cases[] = {
        {"backup cannot be written", [&] { ::chmod(dir_.c_str(), 0555); }, [&] { ::chmod(dir_.c_str(), 0755); },
         "Backup failed: cp: cannot create regular file", "Permission denied", 0},
        {"principals folder blocked after the trust block went in", [&] { write_all(principals, "x"); },
         [&] { fs::remove(principals); }, "Principals setup failed: mkdir: cannot create directory", "File exists", 0},
        {"sshd rejects the configuration",
         [&] { write_all(dir_ / "sshd_config", original_ + "NoSuchDirective yes\n"); },
         [&] { write_all(dir_ / "sshd_config", original_); }, "sshd config validation failed: ", "NoSuchDirective",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        const std::string before = read_all(dir_ / "sshd_config");
        Outcome o = deploy();
        const std::string after = read_all(dir_ / "sshd_config");
        c.undo();
        EXPECT_EQ(o.status, c.status) << o.err;
        const std::string message = o.out.substr(o.out.rfind("\n\n") + 2);
        EXPECT_THAT(message, StartsWith(c.message_start));
        EXPECT_THAT(message, HasSubstr(c.reason));
        if (c.status == 0) {
            EXPECT_THAT(message, ::testing::Not(HasSubstr("Rollback to backup failed")));
        } else {
            EXPECT_THAT(message, ::testing::EndsWith(". Rolled back to backup.\n"));
        }
        EXPECT_EQ(after, before);
        EXPECT_FALSE(deployed_mark());
    }
}

TEST_F(CaDeployCommand, ARollbackThatFailsIsReportedAsSuch) {
    ASSERT_EQ(ca::ca_init()["status"], "created");
    const std::string bad = original_ + "NoSuchDirective yes\n";
    write_all(dir_ / "sshd_config", bad);
    // This server's sudo cannot write the configuration back.
    const std::string backup = (dir_ / "sshd_config.brkfold.bak").string();
    set_sudo("#!/bin/sh\n[ \"$1\" = -n ] && shift\n"
             "if [ \"$1 $2\" = 'cp " + backup + "' ]; then echo 'cp: cannot create regular file: Read-only file system' >&2; exit 1; fi\n"
             "exec \"$@\"\n");
    Outcome o = deploy();
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.out, HasSubstr("sshd config validation failed: "));
    EXPECT_THAT(o.out, ::testing::EndsWith(". Rollback to backup failed: cp: cannot create regular file: Read-only file "
                                           "system\n"));
    EXPECT_THAT(o.err, ::testing::Not(HasSubstr("rolled back due to validation failure")));
    EXPECT_THAT(o.err, HasSubstr("WARNING: Validation failed and the changes could not be rolled back"));
    // Truthfully: the rejected configuration is still there.
    EXPECT_NE(read_all(dir_ / "sshd_config"), bad);
    EXPECT_THAT(read_all(dir_ / "sshd_config"), HasSubstr("TrustedUserCAKeys"));
}

TEST_F(CaDeployCommand, RollbackWarnsAndEndsWithOne) {
    ASSERT_EQ(ca::ca_init()["status"], "created");
    original_ += "NoSuchDirective yes\n";
    write_all(dir_ / "sshd_config", original_);
    Outcome o = deploy();
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.out, HasSubstr("  [] Test sshd configuration with sshd -t\n\nsshd config validation failed: "));
    EXPECT_THAT(o.out, ::testing::EndsWith(". Rolled back to backup.\n"));
    // (Library warnings may stand before it on standard error.)
    EXPECT_THAT(o.err, ::testing::EndsWith("\nWARNING: Changes were rolled back due to validation failure.\n"));
    EXPECT_EQ(read_all(dir_ / "sshd_config"), original_);
    EXPECT_FALSE(deployed_mark());
}

TEST_F(CaDeployCommand, CompletedDeploymentMarksTheProfileOnly) {
    ASSERT_EQ(ca::ca_init()["status"], "created");
    update_server_cert_info("lab", "certificate", "/keys/lab_key");
    Outcome o = deploy();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(o.out, StartsWith("  [OK] Verify sudo access\n"));
    EXPECT_THAT(o.out, HasSubstr("  [configured] Add TrustedUserCAKeys and AuthorizedPrincipalsFile to sshd_config\n"));
    EXPECT_THAT(o.out, ::testing::EndsWith("\nCertificate auth deployed to lab for user '" + sshd().user() + "'.\n"));
    EXPECT_THAT(o.err, ::testing::Not(HasSubstr("WARNING: Changes were rolled back")));
    auto p = get_server("lab");
    EXPECT_TRUE(p->cert_deployed);
    EXPECT_EQ(p->auth_mode, "certificate");
    EXPECT_EQ(p->cert_key_path, "/keys/lab_key");

    o = deploy();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(o.out, HasSubstr("  [already_configured] Add TrustedUserCAKeys"));
}

TEST_F(CaDeployCommand, InitHandsOverToARealDeployment) {
    struct Case {
        const char* what;
        bool bad_config;
        int status;
        bool marked;
    } cases[] = {{"deployment completes", false, 0, true}, {"deployment rolled back", true, 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(ca::CA_DIR());
        update_server_cert_info("lab");  // unmark
        write_all(dir_ / "sshd_config", original_ + (c.bad_config ? "NoSuchDirective yes\n" : ""));
        Outcome o = run_cmd(fleetdeck::cmd_ca, {{"ca_action", "init"}, {"force", false}, {"deploy", true},
                                                {"server_name", "lab"}});
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_THAT(o.out, StartsWith("CA keypair created successfully.\n  CA key:    " + ca::CA_KEY_FILE().string() +
                                      "\n  CA public: " + ca::CA_PUB_FILE().string() + "\n\n  [OK] Verify sudo access\n"));
        EXPECT_THAT(o.out, ::testing::Not(HasSubstr("planned")));  // no dry run on this road
        EXPECT_EQ(deployed_mark(), c.marked);
    }
}

}  // namespace
