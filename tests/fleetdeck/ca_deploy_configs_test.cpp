// "ca deploy" against the real sshd and the real sudo on the real paths:
// each server runs in a private mount namespace in which the test's folders
// stand over /etc/ssh, the account files (a deploying account and another
// one that exist only there), /etc/sudoers.d and the first folder of sudo's
// path, where `systemctl` has the server read its configuration again. Each
// configuration either deploys, with the certificate login working and
// every login that worked before still working, or is refused with status
// 1 and /etc/ssh as it was.
#include "fleetdeck/cmds_test_util.hpp"

#include "ca/ca.hpp"
#include "servers/servers.hpp"
#include "support/process_fixture.hpp"
#include "support/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>

using namespace bf;
using namespace bf::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

namespace fs = std::filesystem;

const char* const kDeployer = "brkdeploy";
const char* const kOther = "brkcorp";

// Every file below `dir` with its text, by path relative to it.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
    std::map<std::string, std::string> t;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        t[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? read_all(e.path()) : "<folder>";
    return t;
}

using bf::testing::count_in;

// Two user ids no account of this machine has.
std::pair<uid_t, uid_t> free_uids() {
    std::vector<uid_t> found;
    for (uid_t u = 47000; found.size() < 2; ++u)
        if (!::getpwuid(u)) found.push_back(u);
    return {found[0], found[1]};
}

void keygen(const std::string& args) {
    ASSERT_EQ(std::system(("ssh-keygen -q " + args + " >/dev/null 2>&1").c_str()), 0) << args;
}

// A server in a namespace of its own, built under `root`, on a free port.
class NamespaceServer {
public:
    NamespaceServer(const fs::path& root, const fs::path& etc) : root_(root), etc_(etc), port_(free_port()) {}
    ~NamespaceServer() {
        if (pid_ > 0) stop_process(pid_);
    }
    int port() const { return port_; }
    fs::path etc_ssh() const { return root_ / "ssh"; }
    const std::string& failure() const { return failure_; }

    void start() {
        const fs::path log = root_ / "sshd.log";
        const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port_);
        // sudo runs this `systemctl` as root: SIGHUP, then the wait until
        // the server listens again from the file it read anew.
        write_all(root_ / "localsbin" / "systemctl",
                  "#!/bin/sh\nl='" + log.string() + "'; s='" + listening + "'\n"
                  "n=$(grep -c \"$s\" \"$l\"); kill -HUP \"$(cat '" + (root_ / "sshd.pid").string() + "')\" || exit 1\n"
                  "i=0; while [ \"$(grep -c \"$s\" \"$l\")\" -le \"$n\" ]; do\n"
                  "  i=$((i + 1)); [ $i -gt 1200 ] && exit 1; sleep 0.05\ndone\n");
        ::chmod((root_ / "localsbin" / "systemctl").c_str(), 0755);
        // A copy of the whole of /etc: a file bound over the system's own
        // would come off when the system replaces that file (as useradd
        // does).
        std::string mounts;
        for (const auto& [from, to] : std::vector<std::pair<fs::path, std::string>>{
                 {etc_, "/etc"}, {root_ / "ssh", "/etc/ssh"}, {root_ / "localsbin", "/usr/local/sbin"}})
            mounts += "mount --bind '" + from.string() + "' " + to + " && ";
        pid_ = start_process({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                              mounts + "exec /usr/sbin/sshd -D -e -o ListenAddress=127.0.0.1:" + std::to_string(port_) +
                                  " -o PidFile=" + (root_ / "sshd.pid").string()},
                             {}, log);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (count_in(log, listening) == 0) {
            if (std::chrono::steady_clock::now() > deadline || ::kill(pid_, 0) != 0) {
                failure_ = "sshd did not listen:\n" + read_all(log);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Empty when `user` logs in with the private key `key` (and the
    // certificate beside it, if any) and runs a command, else why not.
    std::string login(const std::string& user, const std::string& key) const {
        const RunResult r = run_process({"/usr/bin/ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o",
                                         "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                         "IdentitiesOnly=yes", "-o", "ConnectTimeout=30", "-i", key, "-p",
                                         std::to_string(port_), user + "@127.0.0.1", "true"});
        if (r.status == 0) return "";
        return "ssh as " + user + " with " + key + ": " + r.err + "\n" + read_all(root_ / "sshd.log");
    }

private:
    fs::path root_, etc_;
    int port_;
    pid_t pid_ = -1;
    std::string failure_;
};

class CaDeployOnRealPaths : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "mount namespaces and sshd need root";
        ASSERT_EQ(ca::ca_init()["status"], "created");
        std::tie(deployer_uid_, other_uid_) = free_uids();
        // The accounts' homes are in here.
        ::chmod(work_.path().c_str(), 0755);
        const fs::path keys = work_.path() / "keys";
        fs::create_directories(keys);
        // The deploying account's own key, in its authorized_keys.
        keygen("-t ed25519 -N '' -f '" + (keys / "plain").string() + "'");
        // Another CA, with a certificate for each account.
        keygen("-t ed25519 -N '' -f '" + (keys / "corp_ca").string() + "'");
        for (const char* who : {kDeployer, kOther}) {
            const std::string k = (keys / (std::string("corp_") + who)).string();
            keygen("-t ed25519 -N '' -f '" + k + "'");
            keygen("-s '" + (keys / "corp_ca").string() + "' -I corp -n " + who + " '" + k + ".pub'");
        }
        // Certificates of this CA for the login and for a team principal.
        for (const char* principal : {kDeployer, "ops-team"}) {
            Outcome sign = run_cmd(fleetdeck::cmd_ca, {{"ca_action", "sign"}, {"principal", principal}});
            ASSERT_EQ(sign.status, 0) << sign.err;
        }
        keygen("-t ed25519 -N '' -f '" + (keys / "hostkey").string() + "'");
        password_ = "pw-" + std::to_string(::getpid());
        const RunResult hash = run_process({"/usr/bin/openssl", "passwd", "-6", "-stdin"}, {},
                                           std::chrono::seconds(60), password_ + "\n");
        ASSERT_EQ(hash.status, 0) << hash.err;
        const std::string password_hash = hash.out.substr(0, hash.out.find('\n'));

        // The servers' /etc: the system's, with the two accounts (their
        // homes in each server's root) and the deployer's sudo rule.
        const fs::path etc = etc_dir();
        // Other programs change /etc meanwhile: a file that is gone before
        // cp reaches it fails the copy of that file alone.
        const RunResult copied = run_process({"/bin/cp", "-a", "/etc", etc.string()});
        for (const char* needed : {"passwd", "group", "shadow", "nsswitch.conf", "pam.d/sshd", "pam.d/sudo", "sudoers"})
            ASSERT_TRUE(fs::exists(etc / needed)) << needed << ": " << copied.err;
        const std::string d = std::to_string(deployer_uid_), o = std::to_string(other_uid_);
        auto add_line = [&](const char* file, const std::string& line) {
            write_all(etc / file, read_all(etc / file) + line + "\n");
        };
        add_line("passwd", std::string(kDeployer) + ":x:" + d + ":" + d + "::" + home(kDeployer).string() + ":/bin/sh");
        add_line("passwd", std::string(kOther) + ":x:" + o + ":" + o + "::" + home(kOther).string() + ":/bin/sh");
        add_line("group", std::string(kDeployer) + ":x:" + d + ":");
        add_line("group", std::string(kOther) + ":x:" + o + ":");
        add_line("shadow", std::string(kDeployer) + ":" + password_hash + ":19000:0:99999:7:::");
        add_line("shadow", std::string(kOther) + ":*:19000:0:99999:7:::");
        write_all(etc / "sudoers.d" / "brk-deployer", std::string(kDeployer) + " ALL=(ALL:ALL) NOPASSWD: ALL\n");
        ::chmod((etc / "sudoers.d" / "brk-deployer").c_str(), 0440);
        // The deployer logs in with its own key too.
        fs::create_directories(home(kDeployer) / ".ssh");
        fs::create_directories(home(kOther));
        write_all(home(kDeployer) / ".ssh" / "authorized_keys", read_all(key("plain.pub")));
        for (const auto& p : {home(kDeployer), home(kDeployer) / ".ssh", home(kDeployer) / ".ssh" / "authorized_keys"})
            ASSERT_EQ(::chown(p.c_str(), deployer_uid_, deployer_uid_), 0);
        ::chmod((home(kDeployer) / ".ssh").c_str(), 0700);
        ASSERT_EQ(::chown(home(kOther).c_str(), other_uid_, other_uid_), 0);
    }
    fs::path home(const char* user) const { return work_.path() / "homes" / user; }
    fs::path etc_dir() const { return work_.path() / "etc"; }

    std::string key(const std::string& name) const { return (work_.path() / "keys" / name).string(); }
    std::string ca_cert_key(const std::string& principal) const {
        return (ca::CERTS_DIR() / (principal + "_key")).string();
    }

    // A fresh root for a server: /etc/ssh holding the host key, the other
    // CA's key and `files`.
    fs::path make_root(const std::string& name, const std::map<std::string, std::string>& files) {
        const fs::path root = work_.path() / name;
        for (const char* d : {"ssh/sshd_config.d", "localsbin"}) fs::create_directories(root / d);
        for (const auto& p : {root, root / "ssh", root / "ssh" / "sshd_config.d"})
            ::chmod(p.c_str(), 0755);
        fs::copy_file(key("hostkey"), root / "ssh" / "hostkey");
        ::chmod((root / "ssh" / "hostkey").c_str(), 0600);
        write_all(root / "ssh" / "corp_ca.pub", read_all(key("corp_ca.pub")));
        for (const auto& [path, text] : files) {
            fs::create_directories((root / "ssh" / path).parent_path());
            write_all(root / "ssh" / path, text);
            ::chmod((root / "ssh" / path).c_str(), 0644);
        }
        return root;
    }

    void point_profile_at(int port) {
        remove_server("lab");
        AddServerArgs a;
        a.name = "lab";
        a.host = "127.0.0.1";
        a.port = port;
        a.username = kDeployer;
        a.password = password_;
        add_server(a);
    }

    ScopedConfigDir cfg_;
    TempDir work_;
    uid_t deployer_uid_ = 0, other_uid_ = 0;
    std::string password_;
};

// Debian 12's sshd_config as the openssh-server package ships it, with the
// server's host key in front.
std::string debian_config() { return "HostKey /etc/ssh/hostkey\n" + read_all("/usr/share/openssh/sshd_config"); }

// The lines an earlier deployment added.
const std::string kOurTrust =
    "\n# Brackenfold Certificate Authentication\nTrustedUserCAKeys /etc/ssh/brkfold_ca.pub\n"
    "AuthorizedPrincipalsFile /etc/ssh/auth_principals/%u\n";

TEST_F(CaDeployOnRealPaths, DeploysKeepingEveryLoginOrRefusesChangingNothing) {
    struct Login {
        std::string user, key;
    };
    struct Row {
        const char* what;
        // The files of /etc/ssh, given the port the server listens on.
        std::function<std::map<std::string, std::string>(int)> files;
        std::vector<Login> earlier;  // logins that work before and must after
        std::string refusal;         // part of the message; empty: deploys
    };
    const std::string ours = read_all(ca::CA_PUB_FILE());
    const std::string corp = read_all(key("corp_ca.pub"));
    const Login corp_other{kOther, key(std::string("corp_") + kOther)};
    const Row rows[] = {
        {"Debian 12 as shipped", [](int) { return std::map<std::string, std::string>{{"sshd_config", debian_config()}}; },
         {}, ""},
        {"a drop-in trusting another CA for another user",
         [](int) {
             return std::map<std::string, std::string>{
                 {"sshd_config", debian_config()},
                 {"sshd_config.d/70-other.conf", "Match User brkcorp\n    TrustedUserCAKeys /etc/ssh/corp_ca.pub\n"}};
         },
         {corp_other}, "/etc/ssh/sshd_config.d/70-other.conf line 2 has \"TrustedUserCAKeys /etc/ssh/corp_ca.pub\""},
        {"a drop-in with another CA and its principals for another user",
         [](int) {
             return std::map<std::string, std::string>{
                 {"sshd_config", debian_config()},
                 {"sshd_config.d/70-other.conf",
                  "Match User brkcorp\n    TrustedUserCAKeys /etc/ssh/corp_ca.pub\n"
                  "    AuthorizedPrincipalsFile /etc/ssh/corp_principals/%u\n"},
                 {"corp_principals/brkcorp", "brkcorp\n"}};
         },
         {corp_other}, ""},
        // The main file ends with its Include; a drop-in reads the system's
        // crypto policy.
        {"RHEL style, Include last, crypto policy",
         [](int) {
             return std::map<std::string, std::string>{
                 {"sshd_config",
                  "HostKey /etc/ssh/hostkey\nAuthorizedKeysFile .ssh/authorized_keys\n"
                  "Subsystem sftp /usr/lib/openssh/sftp-server\nInclude /etc/ssh/sshd_config.d/*.conf\n"},
                 {"sshd_config.d/50-redhat.conf",
                  "Include /etc/ssh/crypto-policies/back-ends/opensshserver.config\nSyslogFacility AUTHPRIV\n"
                  "KbdInteractiveAuthentication no\nUsePAM yes\nX11Forwarding yes\nPrintMotd no\n"},
                 {"crypto-policies/back-ends/opensshserver.config",
                  "Ciphers aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes128-gcm@openssh.com,"
                  "aes128-ctr\nMACs hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,"
                  "hmac-sha2-512\nKexAlgorithms curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,"
                  "ecdh-sha2-nistp384,diffie-hellman-group16-sha512\nHostKeyAlgorithms ssh-ed25519,ecdsa-sha2-nistp256,"
                  "rsa-sha2-256,rsa-sha2-512\nPubkeyAcceptedAlgorithms ssh-ed25519,ssh-ed25519-cert-v01@openssh.com,"
                  "ecdsa-sha2-nistp256,rsa-sha2-256,rsa-sha2-512\nCASignatureAlgorithms ssh-ed25519,"
                  "ecdsa-sha2-nistp256,rsa-sha2-256,rsa-sha2-512\n"}};
         },
         {}, ""},
        {"a Match LocalPort block",
         [](int port) {
             return std::map<std::string, std::string>{
                 {"sshd_config", debian_config()},
                 {"sshd_config.d/60-port.conf", "Match LocalPort " + std::to_string(port) + "\n    X11Forwarding no\n"}};
         },
         {}, ""},
        {"a principals file with a team's line",
         [&](int) {
             return std::map<std::string, std::string>{{"sshd_config", debian_config() + kOurTrust},
                                                       {"brkfold_ca.pub", ours},
                                                       {"auth_principals/brkdeploy", "ops-team\n"}};
         },
         {{kDeployer, ca_cert_key("ops-team")}}, ""},
        {"another CA's key at the key path",
         [&](int) {
             return std::map<std::string, std::string>{{"sshd_config", debian_config() + kOurTrust},
                                                       {"brkfold_ca.pub", corp},
                                                       {"auth_principals/brkdeploy", "brkdeploy\n"}};
         },
         {{kDeployer, key(std::string("corp_") + kDeployer)}}, "/etc/ssh/brkfold_ca.pub already holds another key"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path root = work_.path() / ("server" + std::to_string(++n));
        NamespaceServer server(root, etc_dir());
        make_root(root.filename().string(), row.files(server.port()));
        server.start();
        ASSERT_EQ(server.failure(), "");
        point_profile_at(server.port());
        std::vector<Login> earlier = row.earlier;
        earlier.push_back({kDeployer, key("plain")});
        for (const auto& l : earlier) ASSERT_EQ(server.login(l.user, l.key), "") << "before the deployment";
        const auto before = tree_of(server.etc_ssh());

        Outcome o = run_cmd(fleetdeck::cmd_ca, {{"ca_action", "deploy"}, {"server_name", "lab"}});
        const std::string message = o.out.substr(o.out.rfind("\n\n") + 2);
        if (row.refusal.empty()) {
            EXPECT_EQ(o.status, 0) << o.out << o.err;
            EXPECT_EQ(message, "Certificate auth deployed to lab for user 'brkdeploy'.\n") << o.out;
            EXPECT_THAT(o.out, HasSubstr("  [OK] Log in as 'brkdeploy' with a certificate of the CA\n"));
            EXPECT_EQ(server.login(kDeployer, ca_cert_key(kDeployer)), "");
        } else {
            EXPECT_EQ(o.status, 1) << o.out;
            EXPECT_THAT(message, HasSubstr(row.refusal));
            EXPECT_EQ(o.err, "Error: " + message);
            EXPECT_EQ(tree_of(server.etc_ssh()), before) << "nothing changed";
            EXPECT_NE(server.login(kDeployer, ca_cert_key(kDeployer)), "");
        }
        for (const auto& l : earlier) EXPECT_EQ(server.login(l.user, l.key), "") << "after the deployment";
    }
    // The team's line stays beside the login's own.
    EXPECT_EQ(read_all(work_.path() / "server6" / "ssh" / "auth_principals" / "brkdeploy"), "ops-team\nbrkdeploy\n");
}

}  // namespace
