// "ca deploy" and "ca init --deploy" as commands, against the test sshd: what
// they print, their exit codes and the profile's deployment mark. The sshd
// configuration they edit is a copy in a folder of the login's own, and
// sudo is a stand-in, so that each outcome can be brought about.
#include "fleetdeck/cmds_test_util.hpp"

#include "ca/ca.hpp"
#include "ca/deploy.hpp"
#include "ca/rig_layout.hpp"
#include "servers/servers.hpp"
#include "ssh/hostkeys.hpp"
#include "ssh/ssh_session.hpp"
#include "support/process_fixture.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

using namespace bf;
using namespace bf::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

namespace fs = std::filesystem;

// Fixture for the commands run against the shared test sshd. SetUp builds a rig folder with its
// own sshd_config, points the default remote layout at it and registers the server as profile
// "lab". Tests then shape the outcome by editing files in dir_ or swapping the sudo script, call
// deploy(), and compare the output, the file and the profile's mark.
class CaDeployCommand : public ::testing::Test {
protected:
    // No CA is created here, so a test that needs one must call ca_init() first; the first test
    // below depends on its absence.
    void SetUp() override {
        auto& s = sshd();
        sudo_.emplace();
        const DeployRig rig = make_deploy_rig(work_.path().string(), "#!/bin/sh\nexit 0\n");
        dir_ = rig.dir;
        // The text sshd_config starts with. Tests append to it to arrange a case and compare with
        // it to show that nothing was left behind.
        original_ = rig.original;

        // The command takes no layout argument, so the rig's paths can only reach it through this
        // default. It outlives the fixture object, which is why TearDown has to put it back.
        ca::set_default_remote_layout(rig_layout(rig, rig.dir));

        // The profile logs in with a password, so deploying does not depend on the certificate
        // trust that the deployment is about to set up.
        AddServerArgs a;
        a.name = "lab";
        a.host = s.host();
        a.port = s.port();
        a.username = s.user();
        a.password = s.password();
        add_server(a);
    }
    // Without this reset, a later test in the same process would still be pointed at this test's
    // temporary folder.
    void TearDown() override {
        ca::set_default_remote_layout(ca::RemoteLayout{});
    }
    // Replaces the whole sudo script for the rest of the test. It dereferences sudo_, so it may
    // only be called once SetUp has filled it.
    void set_sudo(const std::string& script) { sudo_->set(script); }
    // Runs "ca deploy" on the profile "lab". Keys in `extra` are assigned over the two defaults,
    // so they can add an argument, as {"dry_run", true} does, or replace one.
    Outcome deploy(json extra = json::object()) {
        json args = {{"ca_action", "deploy"}, {"server_name", "lab"}};
        for (auto& [k, v] : extra.items()) args[k] = v;
        return run_cmd(fleetdeck::cmd_ca, args);
    }
    // Looks the profile up anew on each call, so it sees what the last command stored. The result
    // is dereferenced unchecked: "lab" must exist.
    bool deployed_mark() { return get_server("lab")->cert_deployed; }

    ScopedConfigDir cfg_;
    TempDir work_;
    fs::path dir_;
    std::string original_;
    std::optional<PasswordlessSudo> sudo_;
};

// A missing CA counts as advice and not as an error: the hint goes to standard output, standard
// error stays empty and the status is 0.
TEST_F(CaDeployCommand, WithoutACaItSaysSoAfterConnecting) {
    Outcome o = deploy();
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "\nCA not initialized. Run: fleetdeck ca init\n");
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(deployed_mark());
}

// The whole output is compared, so this pins the wording, the paths and the order of the seven
// planned steps. The configuration and the mark are checked as well, since a dry run must leave
// both alone.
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

// The first step fails before anything is written, so there is nothing to roll back and the status
// stays 0. A failed step shows empty brackets, and its message follows after a blank line.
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
    // One way to fail. `arrange` sets it up and `undo` removes it again, because all cases share
    // one rig folder and the next case must start from the plain state.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<void()> undo;
        const char* message_start;
        const char* reason;  // part of what the server said
        int status;
    };
    const fs::path principals = dir_ / "auth_principals";
    // The cases stop the run at successively later points. A folder with mode 0555 keeps cp from
    // creating the backup, provided the copying user is not root. A plain file where the
    // principals folder belongs makes mkdir fail once the trust block is in. The unknown directive
    // is only noticed when sshd tests the finished file, and that is the one case ending with
    // status 1.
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
        // Read after arrange(), because the last case changes sshd_config itself: the expected
        // result is the file as the deployment found it, bad directive included, and not
        // original_.
        const std::string before = read_all(dir_ / "sshd_config");
        Outcome o = deploy();
        // Must be read before undo(), which rewrites sshd_config in the last case and would hide
        // anything the rollback had left behind.
        const std::string after = read_all(dir_ / "sshd_config");
        c.undo();
        EXPECT_EQ(o.status, c.status) << o.err;
        // The final message is what follows the last blank line; adding 2 steps over both
        // newlines. From "  [] Verify sudo access\n\nsudo access required" this leaves "sudo
        // access required".
        const std::string message = o.out.substr(o.out.rfind("\n\n") + 2);
        EXPECT_THAT(message, StartsWith(c.message_start));
        EXPECT_THAT(message, HasSubstr(c.reason));
        // With status 0 the message may not report a failed rollback, while the validation failure
        // must state outright that the backup was restored.
        if (c.status == 0) {
            EXPECT_THAT(message, ::testing::Not(HasSubstr("Rollback to backup failed")));
        } else {
            EXPECT_THAT(message, ::testing::EndsWith(". Rolled back to backup.\n"));
        }
        EXPECT_EQ(after, before);
        EXPECT_FALSE(deployed_mark());
    }
}

// Validation fails and the restore fails too, so the output has to admit that the changed file is
// still in place.
TEST_F(CaDeployCommand, ARollbackThatFailsIsReportedAsSuch) {
    ASSERT_EQ(ca::ca_init()["status"], "created");
    const std::string bad = original_ + "NoSuchDirective yes\n";
    write_all(dir_ / "sshd_config", bad);
    // This server's sudo cannot write the configuration back.
    const std::string backup = (dir_ / "sshd_config.brkfold.bak").string();
    // Drops a leading -n, then refuses only a cp whose source is the backup. Making the backup has
    // sshd_config as its source and still works, so just the way back is blocked; other commands
    // run as given.
    set_sudo("#!/bin/sh\n[ \"$1\" = -n ] && shift\n"
             "if [ \"$1 $2\" = 'cp " + backup + "' ]; then echo 'cp: cannot create regular file: Read-only file system' >&2; exit 1; fi\n"
             "exec \"$@\"\n");
    Outcome o = deploy();
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.out, HasSubstr("sshd config validation failed: "));
    EXPECT_THAT(o.out, ::testing::EndsWith(". Rollback to backup failed: cp: cannot create regular file: Read-only file "
                                           "system\n"));
    // The usual rollback warning would be untrue here, so it must be absent and the other warning
    // must stand in its place.
    EXPECT_THAT(o.err, ::testing::Not(HasSubstr("rolled back due to validation failure")));
    EXPECT_THAT(o.err, HasSubstr("WARNING: Validation failed and the changes could not be rolled back"));
    // Truthfully: the rejected configuration is still there.
    EXPECT_NE(read_all(dir_ / "sshd_config"), bad);
    // The file differs from `bad` because the trust lines were added to it and could not be taken
    // out again.
    EXPECT_THAT(read_all(dir_ / "sshd_config"), HasSubstr("TrustedUserCAKeys"));
}

// The same principals failure ends with status 0 when the rollback works. Here the restore is
// blocked as well, leaving a changed sshd_config behind, and that raises the status to 1.
TEST_F(CaDeployCommand, ARollbackThatFailsAfterTheTrustBlockWentInWarnsAndEndsWithOne) {
    ASSERT_EQ(ca::ca_init()["status"], "created");
    write_all(dir_ / "auth_principals", "x");  // the principals step fails
    const std::string backup = (dir_ / "sshd_config.brkfold.bak").string();
    // Blocks only the copy from the backup, so the run gets as far as adding the trust block
    // before it fails.
    set_sudo("#!/bin/sh\n[ \"$1\" = -n ] && shift\n"
             "if [ \"$1 $2\" = 'cp " + backup + "' ]; then echo 'cp: cannot create regular file: Read-only file system' >&2; exit 1; fi\n"
             "exec \"$@\"\n");
    Outcome o = deploy();
    fs::remove(dir_ / "auth_principals");
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.out, HasSubstr("\n\nPrincipals setup failed: mkdir: "));
    EXPECT_THAT(o.out, ::testing::EndsWith(". Rollback to backup failed: cp: cannot create regular file: Read-only file "
                                           "system\n"));
    EXPECT_THAT(o.err, ::testing::EndsWith("WARNING: The deployment failed and the changes could not be rolled back; fix "
                                           "sshd_config before sshd is restarted.\n"));
    // Truthfully: the block is still in.
    EXPECT_THAT(read_all(dir_ / "sshd_config"), HasSubstr("TrustedUserCAKeys"));
    EXPECT_FALSE(deployed_mark());
}

// Covers the ordinary rollback: validation fails, the backup is restored, and the user is told on
// both streams.
TEST_F(CaDeployCommand, RollbackWarnsAndEndsWithOne) {
    ASSERT_EQ(ca::ca_init()["status"], "created");
    // The bad directive becomes part of original_ itself, so the last comparison demands the file
    // exactly as it was found, still invalid, rather than a repaired one.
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

// Deploying may set cert_deployed but must not touch how the profile logs in. The mode and key
// path are therefore given recognisable values first and checked afterwards.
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

    // Repeating the deployment is harmless: the trust already in force is recognised, the step
    // says so and the status is again 0.
    o = deploy();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(o.out, HasSubstr("  [already_configured] Add TrustedUserCAKeys"));
}

// Whether something accepts connections on 127.0.0.1:port.
bool listening(int port) {
    // SOCK_CLOEXEC keeps this probe's descriptor out of programs the test process starts
    // meanwhile.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port has to be in network byte order: 2222 is 0x08AE and must be stored as the bytes 08
    // AE.
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On the loopback address a port without a listener refuses at once, so polling this in a loop
    // is cheap.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Starts a real sshd from `config` on 127.0.0.1 (a free port; no pid file;
// StrictModes off as for the test server, since the rig lives under /tmp)
// and logs in as `user` with the private key `key` and its certificate.
// Empty when the login worked, else what went wrong and the server's log.
std::string certificate_login(const fs::path& config, const std::string& user, const std::string& key,
                              const fs::path& log) {
    const int port = free_port();
    // -D keeps sshd in the foreground, so `pid` is the server itself, and -e sends its messages to
    // standard error, which lands in `log`. For single-valued options sshd keeps the first value
    // it meets and reads the command line first, so StrictModes=no wins over the file.
    const pid_t pid = start_process({"/usr/sbin/sshd", "-D", "-e", "-f", config.string(), "-o",
                                     "ListenAddress=127.0.0.1:" + std::to_string(port), "-o", "PidFile=none", "-o",
                                     "StrictModes=no"},
                                    {}, log);
    std::string failure;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!listening(port)) {
        // The wait ends when the port answers, after 60 seconds, or once the process is gone;
        // signal 0 delivers nothing and only asks whether the pid exists.
        if (std::chrono::steady_clock::now() > deadline || ::kill(pid, 0) != 0) {
            failure = "sshd did not listen";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (failure.empty()) {
        // Exceptions are turned into text here so that stop_process below is reached on failure
        // too; otherwise the sshd would outlive the test.
        try {
            SSHSession s;
            // Each session gets a new, empty store, so a host key met earlier on a reused port
            // cannot interfere.
            s.set_host_key_store(std::make_shared<MemoryHostKeyStore>());
            ConnectParams p;
            p.host = "127.0.0.1";
            p.port = port;
            p.username = user;
            // No password is set, so the login cannot succeed by falling back to one.
            p.cert_key_path = key;
            s.connect(p);
            s.disconnect();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    // The server is stopped before its log is read, so the text returned with a failure includes
    // its last messages.
    stop_process(pid);
    return failure.empty() ? failure : failure + "\n" + read_all(log);
}

// A deployment is reported done exactly where a certificate that `ca sign`
// issues then logs in to an sshd started from the deployed configuration;
// every other configuration is refused with the reason and left as it was.
TEST_F(CaDeployCommand, ReportsDeployedOnlyWhereTheCertificateLogsIn) {
    ASSERT_EQ(ca::ca_init()["status"], "created");
    const std::string user = sshd().user();
    // One CA and one certificate serve all rows, so only the server's configuration decides
    // whether the login works.
    Outcome sign = run_cmd(fleetdeck::cmd_ca, {{"ca_action", "sign"}, {"principal", user}});
    ASSERT_EQ(sign.status, 0) << sign.err;
    const std::string key = (ca::CERTS_DIR() / (user + "_key")).string();
    // Despite its name this file holds the same key as the CA being deployed. The rows that use it
    // are thus refused because of the directive already there, not because the keys differ.
    const std::string other_ca = (dir_ / "other_ca.pub").string();
    write_all(other_ca, read_all(ca::CA_PUB_FILE()));
    const std::string extra = (dir_ / "extra.conf").string();
    // A value inside a matching Match block overrides the global one, so for this login "none"
    // cancels the trust the deployment adds.
    write_all(extra, "Match User " + user + "\n    TrustedUserCAKeys none\n");
    ::chmod(extra.c_str(), 0644);

    struct Row {
        const char* what;
        std::string tail;  // appended to the plain configuration
        bool deployed;
        std::string reason;  // part of the message of a refusal
        int status;
    };
    const Row rows[] = {
        {"plain", "", true, "", 0},
        {"ending in Match", "Match User nobody\n    X11Forwarding no\n", true, "", 0},
        {"commented line", "#TrustedUserCAKeys /etc/ssh/brkfold_ca.pub\n", true, "", 0},
        {"earlier TrustedUserCAKeys", "TrustedUserCAKeys " + other_ca + "\n", false,
         "sshd_config update refused: sshd already applies TrustedUserCAKeys " + other_ca, 0},
        {"earlier AuthorizedPrincipalsFile", "AuthorizedPrincipalsFile /etc/ssh/principals/%u\n", false,
         "sshd_config update refused: sshd already applies AuthorizedPrincipalsFile /etc/ssh/principals/%u", 0},
        {"another CA for another group", "Match Group staff\n    TrustedUserCAKeys " + other_ca + "\n", false,
         "line 6 already has \"TrustedUserCAKeys", 0},
        {"turned off for the login in an included file", "Include " + extra + "\n", false,
         "sshd would not trust the CA for user '" + user + "': it applies TrustedUserCAKeys none", 1},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Built from original_ for each row, so no row inherits the trust block of the one before.
        const std::string before = original_ + row.tail;
        write_all(dir_ / "sshd_config", before);
        // A mark left by a deployed row would make the next refused row look deployed.
        update_server_cert_info("lab");  // unmark
        Outcome o = deploy();
        const std::string after = read_all(dir_ / "sshd_config");
        const std::string message = o.out.substr(o.out.rfind("\n\n") + 2);
        EXPECT_EQ(o.status, row.status) << o.out << o.err;
        EXPECT_EQ(deployed_mark(), row.deployed);
        if (row.deployed) {
            EXPECT_EQ(message, "Certificate auth deployed to lab for user '" + user + "'.\n");
            EXPECT_THAT(o.out, HasSubstr("  [configured] Add TrustedUserCAKeys"));
            // The decisive check: the deployed file is given to a separate sshd and the
            // certificate must log in there. The counter only moves for deployed rows and gives
            // each server a log of its own.
            EXPECT_EQ(certificate_login(dir_ / "sshd_config", user, key,
                                        work_.path() / ("sshd" + std::to_string(++n) + ".log")),
                      "");
        } else {
            EXPECT_THAT(message, HasSubstr(row.reason));
            if (row.status == 1) {
                EXPECT_THAT(message, ::testing::EndsWith(". Rolled back to backup.\n"));
            }
            // Holds for both kinds of refusal, whether the file was never changed or was restored
            // from the backup.
            EXPECT_EQ(after, before);
        }
    }
    // The block stands in front of the Match block it would otherwise join.
    write_all(dir_ / "sshd_config", original_ + "Match User nobody\n    X11Forwarding no\n");
    ASSERT_EQ(deploy().status, 0);
    const std::string deployed = read_all(dir_ / "sshd_config");
    // Had the trust line been missing, find would return npos, the largest value, and the
    // comparison would fail as it should.
    EXPECT_LT(deployed.find("TrustedUserCAKeys"), deployed.find("Match User nobody"));
    // A second run finds the trust in force and writes nothing.
    Outcome again = deploy();
    EXPECT_THAT(again.out, HasSubstr("  [already_configured] Add TrustedUserCAKeys"));
    // Comparing the full text shows that repeated runs do not stack up further trust blocks.
    EXPECT_EQ(read_all(dir_ / "sshd_config"), deployed);
}

// "ca init" with deploy set must go on to the real deployment and pass its status on, so init
// alone succeeding is not enough for a 0.
TEST_F(CaDeployCommand, InitHandsOverToARealDeployment) {
    struct Case {
        const char* what;
        bool bad_config;
        int status;
        bool marked;
    } cases[] = {{"deployment completes", false, 0, true}, {"deployment rolled back", true, 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // With force false, init needs the previous case's CA out of the way to create a keypair
        // and print the creation text expected below.
        fs::remove_all(ca::CA_DIR());
        update_server_cert_info("lab");  // unmark
        write_all(dir_ / "sshd_config", original_ + (c.bad_config ? "NoSuchDirective yes\n" : ""));
        Outcome o = run_cmd(fleetdeck::cmd_ca, {{"ca_action", "init"}, {"force", false}, {"deploy", true},
                                                {"server_name", "lab"}});
        EXPECT_EQ(o.status, c.status) << o.err;
        // The keypair text comes first, then a blank line, then directly the first deployment
        // step, which shows that init succeeded before the deployment began.
        EXPECT_THAT(o.out, StartsWith("CA keypair created successfully.\n  CA key:    " + ca::CA_KEY_FILE().string() +
                                      "\n  CA public: " + ca::CA_PUB_FILE().string() + "\n\n  [OK] Verify sudo access\n"));
        EXPECT_THAT(o.out, ::testing::Not(HasSubstr("planned")));  // no dry run on this road
        EXPECT_EQ(deployed_mark(), c.marked);
    }
}

}  // namespace
