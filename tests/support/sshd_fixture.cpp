/*
 * Prepares and runs a real SSH server through a shell script, and builds the files and helpers
 * that tests need around it. TestSshd::start() has the script fill a folder, reads the sshd.env
 * found there into env_, forks the run script it names and polls the port until it accepts. get()
 * and the accessors built on it read env_, so they need a start() that got that far. sshd() keeps
 * one server for the program; the deploy rig, the sudo replacement and the agent take accounts or
 * paths from it, while SudoersOptions is handed its server.
 */
#include "support/sshd_fixture.hpp"

#include <arpa/inet.h>
#include <pwd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef BRK_TEST_SSHD_SCRIPT
#error "BRK_TEST_SSHD_SCRIPT must name scripts/test-sshd.sh"
#endif

namespace bf::testing {

namespace {

// Binding to port 0 lets the kernel choose, and getsockname tells which port it was. The socket is
// closed before returning, so the port was free a moment ago but is not reserved.
int pick_free_port() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof a;
        int port = -1;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        ::close(fd);
        if (port > 0 && port != 22 && port != 19222) return port;
    }
    throw std::runtime_error("no free port for the test sshd");
}

// A completed TCP connection is the sign of readiness; nothing is read, so it says nothing about
// the SSH handshake. On loopback a port without a listener refuses at once, which keeps the
// polling quick.
bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Created by sshd() and not deleted, so ~TestSshd does not run for it; TearDown() is what stops
// this server and removes its folder.
TestSshd* g_sshd = nullptr;

}  // namespace

// Returns with pid_ set and the port accepting, or throws. It does nothing while pid_ is set,
// which lets sshd() call it on each use.
void TestSshd::start() {
    if (running()) return;
    char tmpl[] = "/tmp/brk-sshd.XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int port = pick_free_port();
        // The single quotes hold as long as no path contains one itself. The script's output goes
        // to a file so that a failure can be reported with its text.
        std::string cmd = std::string("bash '") + BRK_TEST_SSHD_SCRIPT + "' prepare '" + dir_ + "' " +
                          std::to_string(port) + " '" + variant_ + "' >'" + dir_ + "/prepare.log' 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            std::ifstream in(dir_ + "/prepare.log");
            std::stringstream ss;
            ss << in.rdbuf();
            throw std::runtime_error("preparing the test sshd failed: " + ss.str());
        }
        // Values of an earlier start must not linger. A line is split at its first '=', so "A=b=c"
        // gives A the value "b=c"; lines without one are skipped.
        env_.clear();
        std::ifstream in(dir_ + "/sshd.env");
        for (std::string line; std::getline(in, line);) {
            auto eq = line.find('=');
            if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
        }
        // Looked up before the fork, because get() may throw and that must not happen in the
        // child.
        const std::string run = get("SSHD_RUN");
        // Taken before the fork for the child to compare. If the parent died before prctl took
        // effect, no signal would ever come, but getppid() then differs and the child exits.
        pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            // Never outlive the test program, even when it crashes.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            // The server in the foreground, in this process (the script execs it).
            ::execl(run.c_str(), run.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        pid_ = pid;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // Tried before the port, so that a server that ended at once is not waited for until
            // the deadline.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            if (accepts(port)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop();
    }
    throw std::runtime_error("the test sshd did not start; see " + dir_ + "/sshd.log");
}

// Gives the server 100 rounds of 20 ms, about two seconds, to end before SIGKILL. With pid_ back
// at -1 and dir_ cleared, a second call, such as the destructor's, does nothing more.
void TestSshd::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    // The variable keeps the folder whatever its value, even an empty one. The script's clean step
    // is handed the folder, so it runs while that still exists.
    if (!dir_.empty() && !std::getenv("BRK_KEEP_SSHD_DIR")) {
        // What the script made outside the directory (a chroot).
        const std::string clean = std::string("bash '") + BRK_TEST_SSHD_SCRIPT + "' clean '" + dir_ + "' >/dev/null 2>&1";
        [[maybe_unused]] int rc = std::system(clean.c_str());
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
}

// A missing key throws instead of passing for an empty value. The reference leads into env_, which
// the next real start() clears, so copy what must last longer.
const std::string& TestSshd::get(const std::string& key) const {
    auto it = env_.find(key);
    if (it == env_.end()) throw std::runtime_error("test sshd has no " + key);
    return it->second;
}

int TestSshd::port() const { return std::stoi(get("SSHD_PORT")); }

// Reads the whole log afresh at each call; a log that cannot be opened gives an empty text.
std::string TestSshd::log_text() const {
    std::ifstream in(get("SSHD_LOG"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TestSshd& sshd() {
    static std::mutex mu;
    std::lock_guard<std::mutex> g(mu);
    // The lock makes two threads share one server at first use. If start() throws, the object
    // stays and the next call tries again.
    if (!g_sshd) g_sshd = new TestSshd();
    g_sshd->start();
    return *g_sshd;
}

// Nothing is started here, so a run whose tests never call sshd() has no server.
void SshdEnvironment::SetUp() {}

std::string write_install_standin(const std::string& dir) {
    const std::string path = dir + "/install";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Called as "install -o root -g root -m 644 a b", the script logs that line, drops the first
    // four words and runs "/usr/bin/install -m 644 a b". Other openings end with status 64, after
    // being logged.
    out << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << dir << "/install.log'\n"
        << "[ \"$1 $2 $3 $4\" = '-o root -g root' ] || exit 64\nshift 4\nexec /usr/bin/install \"$@\"\n";
    out.close();
    // Tested after close(), since a write that fails while the buffer is flushed shows only then.
    if (!out || ::chmod(path.c_str(), 0755) != 0) throw std::runtime_error("cannot write " + path);
    return path;
}

DeployRig make_deploy_rig(const std::string& root, const std::string& systemctl_script) {
    namespace fs = std::filesystem;
    // Calling sshd() also starts the server if need be. The entry lies in storage that a later
    // getpwnam would overwrite.
    struct passwd* pw = ::getpwnam(sshd().user().c_str());
    if (!pw) throw std::runtime_error("no test account");
    DeployRig rig;
    rig.dir = root + "/etc";
    fs::create_directories(rig.dir);
    const std::string key = rig.dir + "/hostkey";
    if (std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + key + "'").c_str()) != 0)
        throw std::runtime_error("ssh-keygen failed");
    ::chmod(key.c_str(), 0600);  // sshd refuses a readable key of its own user
    rig.original = "Port 2222\nHostKey " + key + "\nUsePAM no\nPasswordAuthentication no\n";
    auto write = [](const std::string& path, const std::string& text, mode_t mode) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out || ::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot write " + path);
    };
    write(rig.dir + "/sshd_config", rig.original, 0644);
    write(rig.dir + "/systemctl", systemctl_script, 0755);
    write_install_standin(rig.dir);
    // Ownership comes last, once the files exist. The iterator visits what lies below `root` but
    // not `root` itself, hence the separate chown after it.
    for (auto& p : fs::recursive_directory_iterator(root))
        if (::chown(p.path().c_str(), pw->pw_uid, pw->pw_gid) != 0)
            throw std::runtime_error("cannot chown " + p.path().string());
    if (::chown(root.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("cannot chown " + root);
    ::chmod(root.c_str(), 0755);
    ::chmod(rig.dir.c_str(), 0755);
    return rig;
}

SudoersOptions::SudoersOptions(const TestSshd& server, const std::string& text, const std::string& name)
    : path_(server.get("SSHD_SUDOERS_D") + "/" + name) {
    // Without text no file is written, and the destructor's removal then normally finds nothing.
    if (text.empty()) return;
    const std::string tmp = path_ + ".tmp";  // a dot: sudo skips it
    {
        // The inner scope closes the stream, so the text is on its way to the file before its mode
        // and name change.
        std::ofstream f(tmp);
        f << text << "\n";
    }
    ::chmod(tmp.c_str(), 0440);
    // A rename within one folder is atomic: a sudo running meanwhile sees either no such file or
    // the finished one with its final mode.
    std::filesystem::rename(tmp, path_);
}

SudoersOptions::~SudoersOptions() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

// The real sudo is kept beside the replacement as sudo.orig. The replacement drops a leading -n,
// so "sudo -n tee f" and "sudo tee f" both run "tee f". Only one object may live at a time: a
// second would move the replacement over the kept original.
PasswordlessSudo::PasswordlessSudo() {
    const std::string bin = sshd().dir() + "/bin";
    sudo_ = bin + "/sudo";
    orig_ = bin + "/sudo.orig";
    std::filesystem::rename(sudo_, orig_);
    set("#!/bin/sh\n[ \"$1\" = -n ] && shift\nexec \"$@\"\n");
}

PasswordlessSudo::~PasswordlessSudo() {
    std::error_code ec;
    // The rename puts the original over the replacement in one step, so the name sudo is never
    // absent.
    if (std::filesystem::exists(orig_, ec)) std::filesystem::rename(orig_, sudo_, ec);
}

// Rewrites the replacement and leaves sudo.orig alone, so it may be called repeatedly.
void PasswordlessSudo::set(const std::string& script) {
    std::ofstream out(sudo_, std::ios::binary | std::ios::trunc);
    out << script;
    out.close();
    if (!out || ::chmod(sudo_.c_str(), 0755) != 0) throw std::runtime_error("cannot write " + sudo_);
}

void SshdEnvironment::TearDown() {
    // Null when no test asked for the server.
    if (g_sshd) g_sshd->stop();
}

// Failures of the agent or of ssh-add leave ok_ false instead of throwing, for the test to check.
LocalAgent::LocalAgent() {
    sock_ = (dir_.path() / "agent.sock").string();
    const std::string cmd = "ssh-agent -a '" + sock_ + "' -s > '" + (dir_.path() / "env").string() + "'";
    if (std::system(cmd.c_str()) != 0) return;
    const std::string env = read_all(dir_.path() / "env");
    const auto p = env.find("SSH_AGENT_PID=");
    // The search text is 14 characters long. In "SSH_AGENT_PID=4242; export ..." atoi starts at
    // the 4 and stops at the semicolon.
    if (p != std::string::npos) pid_ = std::atoi(env.c_str() + p + 14);
    const std::string add =
        "SSH_AUTH_SOCK='" + sock_ + "' ssh-add -q '" + sshd().get("SSHD_KEY_PLAIN") + "' 2>/dev/null";
    ok_ = pid_ > 0 && std::system(add.c_str()) == 0;
}

LocalAgent::~LocalAgent() {
    // The agent put itself in the background and is not a child of this process, so there is
    // nothing to wait for.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
}

}  // namespace bf::testing
