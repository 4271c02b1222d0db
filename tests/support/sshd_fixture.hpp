#pragma once
// A real OpenSSH server on 127.0.0.1 for the tests that need SSH: own host
// keys, config, log and account, started once per test program and stopped
// by its PID (it also dies with the test process).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <sys/types.h>

namespace bf::testing {

class TestSshd {
public:
    TestSshd() = default;
    ~TestSshd() { stop(); }
    TestSshd(const TestSshd&) = delete;
    TestSshd& operator=(const TestSshd&) = delete;

    void start();
    void stop();
    bool running() const { return pid_ > 0; }

    // Values of sshd.env (see scripts/test-sshd.sh): SSHD_PORT, SSHD_USER, ...
    const std::string& get(const std::string& key) const;
    std::string host() const { return "127.0.0.1"; }
    int port() const;
    std::string user() const { return get("SSHD_USER"); }
    std::string password() const { return get("SSHD_PASSWORD"); }
    std::string dir() const { return get("SSHD_DIR"); }
    // Directory writable by the test account.
    std::string data_dir() const { return get("SSHD_DATA"); }
    std::string log_text() const;

private:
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

// Writes <dir>/install (0755): an `install` for the test account's stand-in
// sudo, which runs commands as the account, and the account cannot give a
// file to root. It appends its arguments to <dir>/install.log, refuses
// anything but "-o root -g root ..." and installs without the ownership.
// Returns its path.
std::string write_install_standin(const std::string& dir);

}  // namespace bf::testing
