// The daemon program running as root and shipcrate run as a process, over
// a tree that "nobody" owns and keeps swapping, while the transfer runs, for
// a link to a folder only root may read (the tree itself, a folder in it, a
// file; the user's files forged to root's files' sizes and times): no byte
// of root's files reaches the server, nothing in root's folder is written or
// removed, and what shipcrate says matches what happened.
#include "core/jsonform.hpp"
#include "support/daemon_on_server.hpp"
#include "support/process_fixture.hpp"
#include "user_tree_rig.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bf {
namespace {

using namespace bf::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int ROUNDS = 20;

// The test account is this program's own: test programs running in
// parallel each reset their account's password when their server starts.
struct OwnAccount : ::testing::Environment {
    void SetUp() override { ::setenv("BRK_TEST_SSH_USER", "brkusertree", 0); }
};
::testing::Environment* const own_account = ::testing::AddGlobalTestEnvironment(new OwnAccount);

// One swap and back, as the user: the entry moved aside (out of the tree,
// so that no sync sees it there), a link to root's folder put at its name,
// then the entry put back in one step and the link removed; each state is
// held for a yield of the processor, so that the daemon meets each. Where the
// daemon put something of its own at the name meanwhile, that stays there
// and the loop ends (false).
struct SwapPaths {
    std::string entry, aside, target;
};

bool swap_and_back(const SwapPaths& p) {
    if (::rename(p.entry.c_str(), p.aside.c_str()) != 0) return false;
    if (::symlink(p.target.c_str(), p.entry.c_str()) != 0) return false;
    ::sched_yield();
    if (::renameat2(AT_FDCWD, p.aside.c_str(), AT_FDCWD, p.entry.c_str(), RENAME_EXCHANGE) != 0) return false;
    struct stat st {};
    if (::lstat(p.aside.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        ::sched_yield();
        return ::unlink(p.aside.c_str()) == 0;
    }
    ::renameat2(AT_FDCWD, p.aside.c_str(), AT_FDCWD, p.entry.c_str(), RENAME_EXCHANGE);
    return false;
}

// The paths of a sync's progress lines of `action` ("  upload      a/b").
std::vector<std::string> progress_paths(const std::string& err, const std::string& action) {
    std::vector<std::string> out;
    const std::string head = "  " + action + std::string(action.size() < 10 ? 10 - action.size() : 0, ' ') + "  ";
    std::size_t at = 0;
    while (at < err.size()) {
        std::size_t nl = err.find('\n', at);
        if (nl == std::string::npos) nl = err.size();
        if (err.compare(at, head.size(), head) == 0) out.push_back(err.substr(at + head.size(), nl - at - head.size()));
        at = nl + 1;
    }
    return out;
}

// The report a sync printed last on its standard output.
json sync_report(const std::string& out) {
    std::string text = out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const auto nl = text.rfind('\n');
    return json_parse(nl == std::string::npos ? text : text.substr(nl + 1));
}

class UserTreeProcesses : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) return;
        server_ = new DaemonOnServer;
        server_->start(1);
    }
    static void TearDownTestSuite() {
        if (server_) server_->stop();
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as root beside another user";
        ASSERT_TRUE(server_ && server_->daemon);
        rig.emplace(server_->server.user());
        ASSERT_NE(rig->login_uid, 0u);
    }

    // A folder on the server the login owns: its name as the server sees it
    // and as this machine does.
    std::pair<std::string, fs::path> remote_folder(const std::string& name) {
        const std::string leaf = "/usertree-" + std::to_string(::getpid()) + "-" + name;
        const fs::path local = server_->server.data_dir_local() + leaf;
        fs::remove_all(local);
        fs::create_directories(local);
        chown_to(local, rig->login_uid, rig->login_gid);
        return {server_->server.data_dir() + leaf, local};
    }

    struct Round {
        RunResult run;
        UnprivilegedLoop::Outcome swaps;
    };

    // shipcrate <args>, run as root while the user swaps `s` and back over
    // and over; the swapping starts before the program and ends after it.
    Round run_swapping(const Swap& s, std::vector<std::string> args) {
        const SwapPaths paths{rig->entry(s), (rig->home / ("aside-" + fs::path(s.entry).filename().string())).string(),
                              rig->target(s)};
        UnprivilegedLoop loop([&paths] { return swap_and_back(paths); }, 180s);
        EXPECT_TRUE(loop.wait_for_steps(1, 60s));
        args.insert(args.begin(), {program_path("shipcrate"), "--client-id", "usertree", "--server", "s0"});
        Round r{run_process(args, server_->daemon->client_env(), 120s), {}};
        r.swaps = loop.stop();
        EXPECT_TRUE(r.swaps.ran);
        return r;
    }

    // Whether `text` names the swapped entry, or a path below it.
    bool names_swapped(const std::string& text, const Swap& s) const {
        const std::string below_home = fs::path(s.entry).lexically_relative("tree").string();
        return text.find(rig->entry(s)) != std::string::npos ||
               (below_home != "." && text.find(below_home) != std::string::npos) ||
               (std::string(s.entry) == "tree" && text.find(rig->tree().string()) != std::string::npos);
    }

    // What shipcrate said matches what happened: a complete sync lists no
    // error, a failed one only errors of the swapped path, and every file it
    // said it transferred, but for the ones an error names, is at its place
    // with the content it should have. Root's folder is untouched.
    void expect_consistent(const Round& r, const Swap& s, const fs::path& dest,
                           const std::map<std::string, std::string>& content) {
        SCOPED_TRACE("status " + std::to_string(r.run.status) + ", " + std::to_string(r.swaps.steps) +
                     " swaps\nout: " + r.run.out + "\nerr: " + r.run.err);
        ASSERT_EQ(folder_state(rig->root_only), rig->before);
        std::vector<std::string> errors;
        if (r.run.status == 2) {
            EXPECT_TRUE(names_swapped(r.run.err, s));
            EXPECT_NE(r.run.err.find("Error: "), std::string::npos);
            return;
        }
        ASSERT_TRUE(r.run.status == 0 || r.run.status == 1);
        const json report = sync_report(r.run.out);
        for (const auto& e : report.value("errors", json::array())) errors.push_back(e.is_string() ? e.get<std::string>() : e.dump());
        EXPECT_EQ(errors.empty(), r.run.status == 0);
        for (const std::string& e : errors) EXPECT_TRUE(names_swapped(e, s)) << e;
        std::vector<std::string> sent = progress_paths(r.run.err, "add");
        for (const std::string& p : progress_paths(r.run.err, "update")) sent.push_back(p);
        for (const std::string& p : sent) {
            bool failed = false;
            for (const std::string& e : errors) failed = failed || e.find(p) != std::string::npos;
            if (failed) continue;
            const auto want = content.find(p);
            ASSERT_NE(want, content.end()) << p;
            EXPECT_EQ(fs::symlink_status(dest / p).type(), fs::file_type::regular) << p;
            EXPECT_EQ(read_all(dest / p), want->second) << p;
        }
    }

    static inline DaemonOnServer* server_ = nullptr;
    std::optional<UserTreeRig> rig;
};

TEST_F(UserTreeProcesses, AnUploadSyncNeverReadsRootsFiles) {
    int index = 0;
    for (const Swap& s : SWAPS)
        for (int round = 0; round < ROUNDS; ++round) {
            SCOPED_TRACE(std::string(s.what) + ", round " + std::to_string(round));
            const auto made = rig->make_tree(false);
            const auto [remote, remote_local] = remote_folder("up-" + std::to_string(index++));
            const Round r = run_swapping(s, {"sync", rig->tree().string(), remote});
            EXPECT_EQ(files_with_roots_marker(remote_local), std::vector<std::string>{});
            expect_consistent(r, s, remote_local, made);
            fs::remove_all(remote_local);
            if (HasFatalFailure()) return;
        }
}

TEST_F(UserTreeProcesses, ADownloadSyncWithDeletionsNeverTouchesRootsFolder) {
    const auto [remote, remote_local] = remote_folder("down");
    std::map<std::string, std::string> served;
    fs::create_directories(remote_local / "sub");
    for (const char* rel : {"top.txt", "sub/f", "sub/new"}) write_all(remote_local / rel, served[rel] = std::string("server ") + rel);
    chown_tree(remote_local, rig->login_uid, rig->login_gid);
    for (const Swap& s : SWAPS)
        for (int round = 0; round < ROUNDS; ++round) {
            SCOPED_TRACE(std::string(s.what) + ", round " + std::to_string(round));
            rig->make_tree(true);
            const Round r = run_swapping(s, {"sync", rig->tree().string(), remote, "--direction", "download", "--delete", "--force"});
            expect_consistent(r, s, rig->tree(), served);
            if (HasFatalFailure()) break;
            if (r.run.status == 0) {
                for (const std::string& p : progress_paths(r.run.err, "delete"))
                    EXPECT_FALSE(fs::exists(fs::symlink_status(rig->tree() / p))) << p;
            }
        }
    fs::remove_all(remote_local);
}

TEST_F(UserTreeProcesses, SingleTransfersNeitherReadNorWriteRootsFiles) {
    const auto [remote, remote_local] = remote_folder("single");
    write_all(remote_local / "server-f", "server f");
    chown_tree(remote_local, rig->login_uid, rig->login_gid);
    const std::string local = (rig->tree() / "sub" / "f").string();
    for (const Swap& s : SWAPS)
        for (int round = 0; round < ROUNDS; ++round) {
            SCOPED_TRACE(std::string(s.what) + ", round " + std::to_string(round));
            const auto made = rig->make_tree(false);
            const std::string up = "up-" + std::to_string(round) + "-" + fs::path(s.entry).filename().string();
            const Round sent = run_swapping(s, {"upload", local, remote + "/" + up});
            SCOPED_TRACE("upload: status " + std::to_string(sent.run.status) + "\n" + sent.run.err);
            EXPECT_EQ(files_with_roots_marker(remote_local), std::vector<std::string>{});
            if (sent.run.status == 0) {
                EXPECT_EQ(read_all(remote_local / up), made.at("sub/f"));
            } else {
                EXPECT_TRUE(names_swapped(sent.run.err, s));
            }
            ASSERT_EQ(folder_state(rig->root_only), rig->before);

            const Round got = run_swapping(s, {"download", remote + "/server-f", local});
            SCOPED_TRACE("download: status " + std::to_string(got.run.status) + "\n" + got.run.err);
            ASSERT_EQ(folder_state(rig->root_only), rig->before);
            if (got.run.status == 0) {
                EXPECT_EQ(read_all(local), "server f");
            } else {
                EXPECT_TRUE(names_swapped(got.run.err, s));
            }
        }
    fs::remove_all(remote_local);
}

}  // namespace
}  // namespace bf
