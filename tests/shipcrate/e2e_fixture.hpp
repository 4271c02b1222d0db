#pragma once
// The daemon, the OpenSSH server and the helpers that shipcrate's
// end-to-end tests share (the remote side is this machine, so remote files
// can be looked at directly).
#include "core/config.hpp"
#include "core/side_name.hpp"
#include "core/jsonform.hpp"
#include "servers/servers.hpp"
#include "ssh/ssh_session.hpp"
#include "support/process_fixture.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <random>
#include <thread>

namespace bf::testing {

inline std::string sha256_of(const fs::path& p) {
    RunResult r = run_process({"/usr/bin/sha256sum", p.string()});
    return r.out.substr(0, 64);
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// The last line of a program's standard output, parsed.
inline json last_json_line(const std::string& out) {
    std::string text = out;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    auto nl = text.rfind('\n');
    return json_parse(nl == std::string::npos ? text : text.substr(nl + 1));
}

// Every name below `dir`, relative to it.
inline std::set<std::string> tree(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.insert(fs::relative(it->path(), dir).string());
    return out;
}

inline std::vector<std::string> side_files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& n : tree(dir))
        if (is_side_file_name(fs::path(n).filename().string())) out.push_back(n);
    return out;
}

// The processes below `root` (a server's connections and what they run).
inline std::vector<pid_t> descendants(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(it->path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent) children[parent].push_back(static_cast<pid_t>(std::stol(name)));
    }
    std::vector<pid_t> out;
    for (std::vector<pid_t> todo{root}; !todo.empty();) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (pid_t c : children[p]) {
            out.push_back(c);
            todo.push_back(c);
        }
    }
    return out;
}

// Waits until the server's processes in `now` that were not in `before`
// have ended: a connection cut by a killed daemon goes on with what was
// already sent until then, so what it left is as it stays only after.
inline bool wait_for_cut_connections(const std::vector<pid_t>& before, const std::vector<pid_t>& now) {
    std::vector<pid_t> cut;
    for (pid_t p : now)
        if (std::find(before.begin(), before.end(), p) == before.end()) cut.push_back(p);
    return wait_until([&] { return std::none_of(cut.begin(), cut.end(), [](pid_t p) { return ::kill(p, 0) == 0; }); },
                      std::chrono::seconds(120));
}

inline void give_to_login(const fs::path& p) {
    const passwd* pw = ::getpwnam(sshd().user().c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::lchown(p.c_str(), pw->pw_uid, pw->pw_gid), 0) << p;
}

// Stores the test server as profile "sc" in the configuration at
// `config_dir`, which stays the one in use.
inline void add_test_server(const fs::path& config_dir) {
    set_config_dir_for_tests(config_dir);
    AddServerArgs a;
    a.name = "sc";
    a.host = "127.0.0.1";
    a.port = sshd().port();
    a.username = sshd().user();
    a.password = sshd().password();
    add_server(a);
}

// The same in a daemon's configuration.
inline void add_test_server(const DaemonProcess& d) { add_test_server(d.config_dir()); }

// A daemon of a test's own (one it may kill), with the test server stored;
// the configuration folder of the tests goes back to the shared daemon's.
struct OwnDaemon {
    explicit OwnDaemon(const DaemonProcess& shared) {
        daemon.start();
        add_test_server(daemon);
        set_config_dir_for_tests(shared.config_dir());
    }
    TempDir home;
    DaemonProcess daemon{home.path()};
};

class ShipcrateE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new TempDir;
        sshd().start();
        daemon_ = new DaemonProcess(home_->path());
        daemon_->start();
        add_test_server(*daemon_);
    }
    static void TearDownTestSuite() {
        delete daemon_;
        delete home_;
        daemon_ = nullptr;
        home_ = nullptr;
    }
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        remote_ = fs::path(sshd().data_dir()) / ("shipcrate-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(remote_);
        RunResult r = run_process({"/usr/bin/install", "-d", "-o", sshd().user(), remote_.string()});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void TearDown() override { fs::remove_all(remote_); }

    RunResult shipcrate(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
        args.insert(args.begin(), {program_path("shipcrate"), "--client-id", "e2e", "--server", "sc"});
        auto e = daemon_->client_env();
        e["TMPDIR"] = tmp_.path().string();
        for (auto& [k, v] : env) e[k] = v;
        return run_process(args, e, std::chrono::seconds(120));
    }
    std::string remote(const std::string& name) const { return (remote_ / name).string(); }

    static inline TempDir* home_ = nullptr;
    static inline DaemonProcess* daemon_ = nullptr;
    TempDir work_, tmp_;
    fs::path remote_;
};

}  // namespace bf::testing
