// "ca deploy" and "ca init --deploy" as commands, against an sshd of the
// test's own: what they print, their exit codes and the profile's
// deployment mark. That sshd reads a configuration in a folder of the
// login's own, its reload is a stand-in that really makes it read the file
// again, and sudo is a stand-in, so that each outcome can be brought about
// and each "deployed" is followed by a real certificate login.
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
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

// Whether something accepts connections on 127.0.0.1:port.
bool listening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

using bf::testing::count_in;

// A real sshd started from `config` on 127.0.0.1 (a free port; no pid file;
// StrictModes off as for the test server, since the rig lives under /tmp;
// password logins for the deployment's session; the stand-in sudo on the
// path). The rig's systemctl asks for a reload by creating `request` and
// waits until it is gone: this side then sends SIGHUP, waits until sshd
// listens again from the file it reads, and removes the request.
class RigServer {
public:
    RigServer(const fs::path& config, const fs::path& request, const fs::path& log)
        : request_(request), log_(log), port_(free_port()) {
        pid_ = start_process({"/usr/sbin/sshd", "-D", "-e", "-f", config.string(), "-o",
                              "ListenAddress=127.0.0.1:" + std::to_string(port_), "-o", "PidFile=none", "-o",
                              "StrictModes=no", "-o", "PasswordAuthentication=yes", "-o",
                              "SetEnv=PATH=" + sshd().dir() + "/bin:/usr/local/bin:/usr/bin:/bin"},
                             {}, log);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!listening(port_)) {
            if (std::chrono::steady_clock::now() > deadline || ::kill(pid_, 0) != 0) {
                failure_ = "sshd did not listen:\n" + read_all(log_);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        reloader_ = std::thread([this] { serve_reloads(); });
    }
    ~RigServer() {
        stop_ = true;
        if (reloader_.joinable()) reloader_.join();
        stop_process(pid_);
    }
    const std::string& failure() const { return failure_; }
    int port() const { return port_; }
    int reloads() const { return reloads_; }

    // Empty when `user` logs in with the private key `key` and its
    // certificate, else what went wrong and the server's log.
    std::string login(const std::string& user, const std::string& key) {
        try {
            SSHSession s;
            s.set_host_key_store(std::make_shared<MemoryHostKeyStore>());
            ConnectParams p;
            p.host = "127.0.0.1";
            p.port = port_;
            p.username = user;
            p.cert_key_path = key;
            s.connect(p);
            s.disconnect();
            return "";
        } catch (const std::exception& e) {
            return e.what() + std::string("\n") + read_all(log_);
        }
    }

private:
    void serve_reloads() {
        const std::string listening_line = "Server listening on 127.0.0.1 port " + std::to_string(port_);
        while (!stop_) {
            std::error_code ec;
            if (!fs::exists(request_, ec)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            const std::size_t before = count_in(log_, listening_line);
            ::kill(pid_, SIGHUP);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (count_in(log_, listening_line) <= before && std::chrono::steady_clock::now() < deadline &&
                   ::kill(pid_, 0) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++reloads_;
            fs::remove(request_, ec);
        }
    }

    fs::path request_, log_;
    int port_;
    pid_t pid_ = -1;
    std::string failure_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reloads_{0};
    std::thread reloader_;
};

// Debian 12's sshd_config as the openssh-server package ships it, its
// Include pointed at the rig's drop-in folder (the system's drop-ins and
// one of the site's copied in) and the rig's host key in front.
std::string debian_config(const fs::path& rig) {
    std::string text = read_all("/usr/share/openssh/sshd_config");
    const std::string include = "Include /etc/ssh/sshd_config.d/*.conf";
    const auto at = text.find(include);
    if (at != std::string::npos) text.replace(at, include.size(), "Include " + (rig / "sshd_config.d").string() + "/*.conf");
    fs::create_directories(rig / "sshd_config.d");
    std::error_code ec;
    for (fs::directory_iterator it("/etc/ssh/sshd_config.d", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".conf") fs::copy_file(it->path(), rig / "sshd_config.d" / it->path().filename(),
                                                              fs::copy_options::overwrite_existing);
    write_all(rig / "sshd_config.d" / "50-site.conf", "PermitRootLogin no\nClientAliveInterval 120\n");
    return "HostKey " + (rig / "hostkey").string() + "\n" + text;
}

class CaDeployCommand : public ::testing::Test {
protected:
    void SetUp() override {
        sshd();
        sudo_.emplace();
        const std::string request = work_.path().string() + "/etc/reload.request";
        const DeployRig rig = make_deploy_rig(
            work_.path().string(), "#!/bin/sh\necho \"$@\" >> '" + work_.path().string() +
                                       "/etc/systemctl.log'\n: > '" + request + "'\ni=0\n"
                                       "while [ -e '" + request + "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n");
        dir_ = rig.dir;
        // The deployment's session looks at its upload folder over SFTP.
        original_ = rig.original + "Subsystem sftp internal-sftp\n";
        write_all(dir_ / "sshd_config", original_);

        ca::set_default_remote_layout(rig_layout(rig, rig.dir));
        start_server(dir_ / "sshd_config");
    }
    void TearDown() override {
        server_.reset();
        ca::set_default_remote_layout(ca::RemoteLayout{});
    }
    // (Re)starts the server the profile "lab" points at, reading `config`.
    void start_server(const fs::path& config) {
        server_.reset();
        server_.emplace(config, dir_ / "reload.request", work_.path() / ("sshd" + std::to_string(++servers_) + ".log"));
        ASSERT_EQ(server_->failure(), "");
        auto& s = sshd();
        remove_server("lab");
        AddServerArgs a;
        a.name = "lab";
        a.host = "127.0.0.1";
        a.port = server_->port();
        a.username = s.user();
        a.password = s.password();
        add_server(a);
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
    std::optional<RigServer> server_;
    int servers_ = 0;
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
              "  Then: Log in as '" + sshd().user() + "' with a certificate of the CA\n"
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

TEST_F(CaDeployCommand, ARollbackThatFailsAfterTheTrustBlockWentInWarnsAndEndsWithOne) {
    ASSERT_EQ(ca::ca_init()["status"], "created");
    write_all(dir_ / "auth_principals", "x");  // the principals step fails
    const std::string backup = (dir_ / "sshd_config.brkfold.bak").string();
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
    ScopedLogCapture logs;
    Outcome o = deploy();
    // The key goes byte for byte, never through line-ending detection.
    EXPECT_FALSE(logs->contains("unknown extension"));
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

// A deployment is reported done exactly where a certificate that `ca sign`
// issues then logs in to the server, which reads Debian 12's configuration
// with its drop-ins; every other configuration is refused with the reason
// and left as it was, and another CA's certificates keep working.
TEST_F(CaDeployCommand, ReportsDeployedOnlyWhereTheCertificateLogsIn) {
    ASSERT_EQ(ca::ca_init()["status"], "created");
    const std::string user = sshd().user();
    Outcome sign = run_cmd(fleetdeck::cmd_ca, {{"ca_action", "sign"}, {"principal", user}});
    ASSERT_EQ(sign.status, 0) << sign.err;
    const std::string key = (ca::CERTS_DIR() / (user + "_key")).string();
    const std::string other_ca = (dir_ / "other_ca.pub").string();
    write_all(other_ca, read_all(ca::CA_PUB_FILE()));
    const std::string extra = (dir_ / "extra.conf").string();
    write_all(extra, "Match User " + user + "\n    TrustedUserCAKeys none\n");
    ::chmod(extra.c_str(), 0644);
    const std::string base = debian_config(dir_);
    // The number of the n-th line after the Debian configuration.
    auto after_base = [&](long n) { return std::to_string(std::count(base.begin(), base.end(), '\n') + n); };

    // A colleague's CA, already trusted through our key path, with a
    // certificate of its own for the login.
    const fs::path colleague = work_.path() / "colleague";
    fs::create_directories(colleague);
    auto keygen = [](const std::string& args) {
        return std::system(("ssh-keygen -q " + args + " >/dev/null 2>&1").c_str());
    };
    ASSERT_EQ(keygen("-t ed25519 -N '' -f '" + (colleague / "ca").string() + "'"), 0);
    ASSERT_EQ(keygen("-t ed25519 -N '' -f '" + (colleague / "user").string() + "'"), 0);
    ASSERT_EQ(keygen("-s '" + (colleague / "ca").string() + "' -I colleague -n '" + user + "' '" +
                     (colleague / "user.pub").string() + "'"),
              0);
    const std::string colleague_key = (colleague / "user").string();
    const std::string colleague_pub = read_all(colleague / "ca.pub");
    const std::string ca_path = (dir_ / "brkfold_ca.pub").string();
    const std::string colleague_trust =
        "TrustedUserCAKeys " + ca_path + "\nAuthorizedPrincipalsFile " + (dir_ / "auth_principals").string() + "/%u\n";

    struct Row {
        const char* what;
        std::string tail;  // appended to the Debian configuration
        bool deployed;
        std::string reason;  // part of the message of a refusal
        int status;
        bool other_file = false;       // the server reads a copy, not the file deploy edits
        bool colleague_key_in = false;  // the colleague's key sits at our key path
    };
    const Row rows[] = {
        {"plain", "", true, "", 0},
        {"ending in Match", "Match User nobody\n    X11Forwarding no\n", true, "", 0},
        {"commented line", "#TrustedUserCAKeys /etc/ssh/brkfold_ca.pub\n", true, "", 0},
        {"signer among others", "CASignatureAlgorithms rsa-sha2-512,ssh-ed25519\n", true, "", 0},
        {"earlier TrustedUserCAKeys", "TrustedUserCAKeys " + other_ca + "\n", false,
         "sshd_config update refused: sshd already applies TrustedUserCAKeys " + other_ca, 1},
        {"earlier AuthorizedPrincipalsFile", "AuthorizedPrincipalsFile /etc/ssh/principals/%u\n", false,
         "sshd_config update refused: sshd already applies AuthorizedPrincipalsFile /etc/ssh/principals/%u", 1},
        {"another CA for another group", "Match Group staff\n    TrustedUserCAKeys " + other_ca + "\n", false,
         "sshd_config update refused: " + (dir_ / "sshd_config").string() + " line " + after_base(2) + " has \"TrustedUserCAKeys " + other_ca +
             "\" under \"Match Group staff\"",
         1},
        {"turned off for the login in an included file", "Include " + extra + "\n", false,
         "sshd would not trust the CA for user '" + user + "': it applies TrustedUserCAKeys none", 1},
        {"public keys turned off", "PubkeyAuthentication no\n", false,
         "Deployment refused: sshd applies PubkeyAuthentication no for user '" + user + "'", 1},
        {"CA signature algorithms without ed25519", "CASignatureAlgorithms rsa-sha2-512,rsa-sha2-256\n", false,
         "Deployment refused: sshd applies CASignatureAlgorithms rsa-sha2-512,rsa-sha2-256 for user '" + user +
             "', without ssh-ed25519",
         1},
        {"another CA's key at the key path", colleague_trust, false,
         "CA pub install refused: " + ca_path + " already holds another key (ssh-ed25519 SHA256:", 1, false, true},
        {"sshd started with -f on another file", "", false,
         "Certificate login as '" + user + "' failed after the reload: ", 1, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string before = base + row.tail;
        write_all(dir_ / "sshd_config", before);
        std::error_code ec;
        fs::remove(ca_path, ec);
        fs::remove_all(dir_ / "auth_principals", ec);
        if (row.colleague_key_in) {
            write_all(ca_path, colleague_pub);
            fs::create_directories(dir_ / "auth_principals");
            write_all(dir_ / "auth_principals" / user, user + "\n");
        }
        if (row.other_file) write_all(dir_ / "other_sshd_config", before);
        start_server(row.other_file ? dir_ / "other_sshd_config" : dir_ / "sshd_config");
        if (row.colleague_key_in) {
            ASSERT_EQ(server_->login(user, colleague_key), "");
        }
        update_server_cert_info("lab");  // unmark
        Outcome o = deploy();
        const std::string after = read_all(dir_ / "sshd_config");
        const std::string message = o.out.substr(o.out.rfind("\n\n") + 2);
        EXPECT_EQ(o.status, row.status) << o.out << o.err;
        EXPECT_EQ(deployed_mark(), row.deployed);
        if (row.deployed) {
            EXPECT_EQ(message, "Certificate auth deployed to lab for user '" + user + "'.\n");
            EXPECT_THAT(o.out, HasSubstr("  [configured] Add TrustedUserCAKeys"));
            EXPECT_THAT(o.out, HasSubstr("  [OK] Log in as '" + user + "' with a certificate of the CA\n"));
            EXPECT_EQ(server_->login(user, key), "");
        } else {
            EXPECT_THAT(message, HasSubstr(row.reason));
            if (row.reason.find(" refused: ") != std::string::npos) {
                // A refusal fails the command and says so where errors go.
                EXPECT_EQ(o.err, "Error: " + message) << "the step lines stay on standard output";
            } else {
                EXPECT_THAT(message, ::testing::EndsWith(". Rolled back to backup.\n"));
            }
            EXPECT_EQ(after, before);
            if (row.other_file) {
                EXPECT_NE(server_->login(user, key), "");
            }
            if (row.colleague_key_in) {
                EXPECT_EQ(read_all(ca_path), colleague_pub);
                EXPECT_EQ(server_->login(user, colleague_key), "") << "the colleague's certificates still log in";
            } else {
                EXPECT_FALSE(fs::exists(ca_path)) << "the key this run installed is gone";
            }
        }
    }
    // The block stands in front of the Match block it would otherwise join.
    write_all(dir_ / "sshd_config", base + "Match User nobody\n    X11Forwarding no\n");
    start_server(dir_ / "sshd_config");
    ASSERT_EQ(deploy().status, 0);
    const std::string deployed = read_all(dir_ / "sshd_config");
    EXPECT_LT(deployed.find("TrustedUserCAKeys"), deployed.find("Match User nobody"));
    // A second run finds the trust in force and writes nothing.
    Outcome again = deploy();
    EXPECT_THAT(again.out, HasSubstr("  [already_configured] Add TrustedUserCAKeys"));
    EXPECT_EQ(read_all(dir_ / "sshd_config"), deployed);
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
        // The key of the CA made before is no other party's: taken away, as
        // its owner would, before a new CA is deployed.
        fs::remove(dir_ / "brkfold_ca.pub");
        update_server_cert_info("lab");  // unmark
        write_all(dir_ / "sshd_config", original_ + (c.bad_config ? "NoSuchDirective yes\n" : ""));
        Outcome o = run_cmd(fleetdeck::cmd_ca, {{"ca_action", "init"}, {"force", false}, {"deploy", true},
                                                {"server_name", "lab"}});
        EXPECT_EQ(o.status, c.status) << o.out << o.err;
        EXPECT_THAT(o.out, StartsWith("CA keypair created successfully.\n  CA key:    " + ca::CA_KEY_FILE().string() +
                                      "\n  CA public: " + ca::CA_PUB_FILE().string() + "\n\n  [OK] Verify sudo access\n"));
        EXPECT_THAT(o.out, ::testing::Not(HasSubstr("planned")));  // no dry run on this road
        EXPECT_EQ(deployed_mark(), c.marked);
    }
}

}  // namespace
