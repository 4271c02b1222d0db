#pragma once
// Making a remote sshd trust the CA for one login name: install the CA
// public key, add the trust directives to the sshd configuration (with a
// backup, a configuration test and a restore when the test fails), write the
// login's principals file and reload sshd.
//
// deploy_to_server returns one of these records (members in this order):
//   {status "error", message}                                   no CA key pair,
//                                                               or a login name
//                                                               refused up front
//   {status "error", message, steps}                            a step failed
//   {status "error", message, steps, rolled_back}               sshd -t or the
//                                                               check after it
//                                                               failed, or a
//                                                               restore failed
//   {status "deployed"|"dry_run", server, username, ca_pub, steps, message}
// Each step is {step, description[, result]}.
//
// The reason in a failure message is the command's standard error, or,
// where that is empty, its standard output: commands run on a terminal,
// whose one stream arrives as output. Once the configuration may have been
// changed (from the trust block's append on), every failure restores the
// backup, and the message says whether that worked: ". Rolled back to
// backup." or ". Rollback to backup failed: <reason>"; after sshd -t,
// rolled_back tells the same (false: the rejected configuration stayed),
// and before it rolled_back false marks a restore that failed.
//
// Before anything is installed, sshd -T -C for the login must let a
// certificate of the CA log in (PubkeyAuthentication, CASignatureAlgorithms
// and PubkeyAcceptedAlgorithms), and the CA key path must hold no key but
// ours (another CA's key there is never replaced: refused, naming its
// fingerprint). A key file this run created is removed again on every way
// out that does not end in "deployed". Where the host can make one, a
// certificate login after the reload decides: when it fails, the backup
// and the key path are restored, sshd is reloaded again and the record says
// why (rolled_back as after sshd -t).
//
// "deployed" means sshd applies our trust to the login: the trust block goes
// in front of the first Match block, and after sshd -t, `sshd -T -C` for the
// login (from the address of this session) must show our TrustedUserCAKeys
// and AuthorizedPrincipalsFile, else the backup goes back. Where sshd
// already applies them, nothing is written ("already_configured"); where
// the configuration names another CA key file or principals file (in force
// for the login, or on any line of sshd_config), the step is refused before
// anything is written. When sshd -T fails before the write (a configuration
// sshd -t would reject too), the check after sshd -t decides.
#include "core/jsonform.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace bf {
class SSHSession;
}

namespace bf::ca {

// Where things live on the remote server and how sshd is tested and
// reloaded there. The defaults are the standard OpenSSH layout.
struct RemoteLayout {
    std::string ca_pub = "/etc/ssh/brkfold_ca.pub";
    std::string sshd_config = "/etc/ssh/sshd_config";
    std::string sshd_backup = "/etc/ssh/sshd_config.brkfold.bak";
    std::string principals_dir = "/etc/ssh/auth_principals";
    std::string sshd_program = "sshd";
    std::string systemctl_program = "systemctl";
    // The key is uploaded into a fresh private directory made here with
    // mktemp -d, then installed by root with this program (owner root,
    // group root, mode 0644).
    std::string temp_parent = "/tmp";
    std::string install_program = "install";
};

// The layout used when a deployment is given none (the defaults unless
// changed, e.g. for a server with its configuration elsewhere).
RemoteLayout default_remote_layout();
void set_default_remote_layout(const RemoteLayout& layout);

// Owner and mode bits (type included) of a remote path, not following a link.
struct RemoteAttrs {
    std::uint32_t uid = 0;
    std::uint32_t mode = 0;
};

// What the deployment needs of a connected session; the SSH session is the
// real one, tests script their own.
class RemoteHost {
public:
    virtual ~RemoteHost() = default;
    // Messages of one command: "result" (stdout, stderr, exit_code), "done"...
    virtual std::vector<json> execute(const std::string& command, const std::optional<std::string>& sudo_password) = 0;
    // Messages of one upload, among them "transfer_complete" with "verified".
    virtual std::vector<json> upload(const std::string& local_path, const std::string& remote_path) = 0;
    // Over SFTP; no value when the path does not exist or cannot be looked at.
    virtual std::optional<RemoteAttrs> lstat(const std::string& path) = 0;
    // Whether this host can try a certificate login after the reload.
    virtual bool can_check_login() const { return false; }
    // A login as `username` to the same server with a fresh certificate of
    // the CA: no value when it worked, else why not.
    virtual std::optional<std::string> check_certificate_login(const std::string& /*username*/) {
        return std::string("no certificate login can be made from here");
    }
};

// Adapter for a connected SSHSession (30-second command time-out).
// With a login check, the deployment ends in "deployed" only once that
// check logs in.
class SessionRemoteHost : public RemoteHost {
public:
    using LoginCheck = std::function<std::optional<std::string>(const std::string& username)>;
    explicit SessionRemoteHost(SSHSession& session, LoginCheck login_check = {})
        : session_(session), login_check_(std::move(login_check)) {}
    std::vector<json> execute(const std::string& command, const std::optional<std::string>& sudo_password) override;
    std::vector<json> upload(const std::string& local_path, const std::string& remote_path) override;
    std::optional<RemoteAttrs> lstat(const std::string& path) override;
    bool can_check_login() const override { return static_cast<bool>(login_check_); }
    std::optional<std::string> check_certificate_login(const std::string& username) override;

private:
    SSHSession& session_;
    LoginCheck login_check_;
};

// Exit code (-1 when none came), joined stdout, joined stderr.
std::tuple<int, std::string, std::string> _exec_remote(RemoteHost& host, const std::string& command,
                                                       const std::optional<std::string>& sudo_password = std::nullopt);

json deploy_to_server(RemoteHost& host, const std::string& server_name, const std::string& username,
                      const std::optional<std::string>& sudo_password = std::nullopt, bool dry_run = false,
                      const std::optional<RemoteLayout>& layout = std::nullopt);
json deploy_to_server(SSHSession& session, const std::string& server_name, const std::string& username,
                      const std::optional<std::string>& sudo_password = std::nullopt, bool dry_run = false,
                      const std::optional<RemoteLayout>& layout = std::nullopt);

}  // namespace bf::ca
