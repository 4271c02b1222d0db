#pragma once
// A real SSH server on 127.0.0.1 for the tests that need SSH: own host
// keys, config, log and account, started once per test program and stopped
// by its PID (it also dies with the test process). OpenSSH unless another
// variant of scripts/test-sshd.sh is named (dropbear, tinysshd, OpenSSH
// with MaxSessions 1, ...).
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <sys/types.h>

namespace bf::testing {

class TestSshd {
public:
    explicit TestSshd(std::string variant = "openssh") : variant_(std::move(variant)) {}
    ~TestSshd() { stop(); }
    TestSshd(const TestSshd&) = delete;
    TestSshd& operator=(const TestSshd&) = delete;

    void start();
    void stop();
    bool running() const { return pid_ > 0; }
    // The listening server's process (its connections run in children).
    pid_t pid() const { return pid_; }

    // Values of sshd.env (see scripts/test-sshd.sh): SSHD_PORT, SSHD_USER, ...
    const std::string& get(const std::string& key) const;
    std::string host() const { return "127.0.0.1"; }
    int port() const;
    std::string user() const { return get("SSHD_USER"); }
    // Another local account, which never logs in: the owner of files and
    // links the test account must not be fooled by.
    std::string other_user() const { return get("SSHD_OTHER_USER"); }
    std::string password() const { return get("SSHD_PASSWORD"); }
    std::string dir() const { return get("SSHD_DIR"); }
    // Directory writable by the test account, as the server names it.
    std::string data_dir() const { return get("SSHD_DATA"); }
    // The same directory on this machine (another path only in a chroot).
    std::string data_dir_local() const { return get("SSHD_DATA_LOCAL"); }
    const std::string& variant() const { return variant_; }
    std::string log_text() const;

private:
    std::string variant_;
    std::string dir_;
    std::map<std::string, std::string> env_;
    pid_t pid_ = -1;
};

// The server of this test program, started on first use; register
// SshdEnvironment so that it is stopped at the end.
TestSshd& sshd();

class SshdEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
};

// A local ssh-agent holding the test server's key (SSHD_KEY_PLAIN, whose
// comment names it "plain"), stopped by its PID.
class LocalAgent {
public:
    LocalAgent();
    ~LocalAgent();
    LocalAgent(const LocalAgent&) = delete;
    LocalAgent& operator=(const LocalAgent&) = delete;
    bool ok() const { return ok_; }
    // Its socket, for SSH_AUTH_SOCK.
    const std::string& sock() const { return sock_; }

private:
    TempDir dir_;
    std::string sock_;
    pid_t pid_ = -1;
    bool ok_ = false;
};

// Writes <dir>/install (0755): an `install` for the test account's stand-in
// sudo, which runs commands as the account, and the account cannot give a
// file to root. It appends its arguments to <dir>/install.log, refuses
// anything but "-o root -g root ..." and installs without the ownership.
// Returns its path.
std::string write_install_standin(const std::string& dir);

// A server's configuration folder for deployment tests, inside <root>/etc
// and owned by the test account: a host key, a minimal sshd_config (its text
// in `original`), a `systemctl` running `systemctl_script` and the `install`
// stand-in above. <root> and the folder are left world-readable so that the
// account reaches them.
struct DeployRig {
    std::string dir;       // <root>/etc
    std::string original;  // sshd_config as written
};
DeployRig make_deploy_rig(const std::string& root, const std::string& systemctl_script);

// Lines of sudo options in the sudoers.d of an openssh-realsudo server for
// its lifetime (sudo reads the folder at each call), root's and read-only
// as sudo wants it. Files sort by name, and a later rule wins.
class SudoersOptions {
public:
    SudoersOptions(const TestSshd& server, const std::string& text, const std::string& name = "test-options");
    ~SudoersOptions();
    SudoersOptions(const SudoersOptions&) = delete;
    SudoersOptions& operator=(const SudoersOptions&) = delete;

private:
    std::string path_;
};

// Replaces the test account's sudo with one that needs no password (it runs
// the command as the account) for its lifetime. The account's own sudo asks
// for the password on every call and reads it from stdin, which breaks
// "echo ... | sudo tee" and chained sudo calls that a real sudo (terminal
// prompt, remembered credentials) handles.
class PasswordlessSudo {
public:
    PasswordlessSudo();
    ~PasswordlessSudo();
    PasswordlessSudo(const PasswordlessSudo&) = delete;
    PasswordlessSudo& operator=(const PasswordlessSudo&) = delete;
    // Puts `script` in its place instead.
    void set(const std::string& script);

private:
    std::string sudo_, orig_;
};

}  // namespace bf::testing
