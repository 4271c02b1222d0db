// The daemon runs as root over a tree that an unprivileged user owns, and
// that user swaps something for a symbolic link to a folder only root may
// read (the tree itself, a folder in it, a file) between the scan and the
// transfer, or before a single transfer: no byte of root's files reaches
// the server, and nothing is written or removed in root's folder.
#include "pausing_target.hpp"
#include "ssh/ssh_test_util.hpp"
#include "support/as_other_user.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace bf {
namespace {

using namespace bf::testing;
namespace fs = std::filesystem;

constexpr int ROUNDS = 20;
constexpr const char* SECRET = "root's own";

void chown_to(const fs::path& p, uid_t uid, gid_t gid) { ASSERT_EQ(::lchown(p.c_str(), uid, gid), 0) << p; }

void chown_tree(const fs::path& top, uid_t uid, gid_t gid) {
    chown_to(top, uid, gid);
    for (const auto& e : fs::recursive_directory_iterator(top)) chown_to(e.path(), uid, gid);
}

// Every entry below `top` with its content ("" for a folder).
std::map<std::string, std::string> snapshot(const fs::path& top) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(top))
        out[fs::relative(e.path(), top).string()] = e.is_regular_file() ? read_all(e.path()) : "";
    return out;
}

// What the user swaps: `entry` below the user's folder is renamed aside and
// a link to `target` below root's folder put at its name.
struct Swap {
    const char* what;
    const char* entry;
    const char* target;
};
const Swap SWAPS[] = {
    {"the tree", "tree", ""},
    {"a folder in it", "tree/sub", "sub"},
    {"a file", "tree/sub/f", "sub/f"},
};

class UserTree : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
        fs::permissions(tmp.path(), fs::perms(0755));
        fs::create_directories(home);
        chown_to(home, NOBODY, NOBODY);
        // Root's folder holds files of the names the tree has.
        fs::create_directories(root_only / "sub");
        for (const char* rel : {"top.txt", "planted", "sub/f", "sub/planted"})
            write_all(root_only / rel, std::string(SECRET) + " " + rel);
        fs::permissions(root_only, fs::perms(0700));
        before = snapshot(root_only);
        const passwd* pw = ::getpwnam(sshd().user().c_str());
        ASSERT_NE(pw, nullptr);
        login_uid = pw->pw_uid;
        login_gid = pw->pw_gid;
    }

    // The user's tree, made afresh: `extra` adds files only the server
    // lacks. Each file has the size and modification time of root's file of
    // its name, as its owner can make them.
    void make_tree(bool extra) {
        fs::remove_all(home);
        fs::create_directories(home / "tree" / "sub");
        std::vector<const char*> names{"top.txt", "sub/f"};
        if (extra) names.insert(names.end(), {"planted", "sub/planted"});
        for (const char* rel : names) {
            struct stat st {};
            ASSERT_EQ(::stat((root_only / rel).c_str(), &st), 0) << rel;
            const fs::path p = home / "tree" / rel;
            write_all(p, std::string(static_cast<std::size_t>(st.st_size), 'u'));
            const timespec times[2] = {st.st_atim, st.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << rel;
        }
        chown_tree(home, NOBODY, NOBODY);
    }

    // The swap, done as the user.
    void swap(const Swap& s) {
        const std::string entry = (home / s.entry).string();
        const std::string aside = entry + ".old";
        const std::string target = (root_only / s.target).string();
        ASSERT_TRUE(as_unprivileged([&] {
            return ::rename(entry.c_str(), aside.c_str()) == 0 && ::symlink(target.c_str(), entry.c_str()) == 0;
        })) << s.what;
    }

    // Nothing below `dir` (on the server) holds a byte of root's files.
    void expect_nothing_leaked(const fs::path& dir) {
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            if (e.is_regular_file()) {
                EXPECT_EQ(read_all(e.path()).find(SECRET), std::string::npos) << e.path();
            }
        }
    }

    TempDir tmp;
    const fs::path home = tmp / "home";
    const fs::path root_only = tmp / "private";
    std::map<std::string, std::string> before;
    uid_t login_uid = 0;
    gid_t login_gid = 0;
};

TEST_F(UserTree, AnUploadSyncNeverReadsRootsFiles) {
    auto& d = sshd();
    auto session = connected_session();
    int index = 0;
    for (const Swap& s : SWAPS)
        for (int round = 0; round < ROUNDS; ++round) {
            SCOPED_TRACE(std::string(s.what) + ", round " + std::to_string(round));
            make_tree(false);
            const std::string name = "/user-up-" + std::to_string(::getpid()) + "-" + std::to_string(index++);
            const fs::path remote_local = d.data_dir_local() + name;
            fs::create_directories(remote_local);
            chown_to(remote_local, login_uid, login_gid);
            PausingTarget target(*session, [&] { swap(s); });
            const json reply = run_sync(target, {{"type", "sync"},
                                                 {"local_dir", (home / "tree").string()},
                                                 {"remote_dir", d.data_dir() + name},
                                                 {"direction", "upload"}});
            EXPECT_EQ(reply["type"], "sync_complete") << reply.dump();
            expect_nothing_leaked(remote_local);
            fs::remove_all(remote_local);
        }
    EXPECT_EQ(snapshot(root_only), before);
}

TEST_F(UserTree, ADownloadSyncWithDeletionsNeverTouchesRootsFolder) {
    auto& d = sshd();
    auto session = connected_session();
    const std::string name = "/user-down-" + std::to_string(::getpid());
    const fs::path remote_local = d.data_dir_local() + name;
    fs::create_directories(remote_local / "sub");
    for (const char* rel : {"top.txt", "sub/f", "sub/new"}) write_all(remote_local / rel, std::string("server ") + rel);
    chown_tree(remote_local, login_uid, login_gid);
    for (const Swap& s : SWAPS)
        for (int round = 0; round < ROUNDS; ++round) {
            SCOPED_TRACE(std::string(s.what) + ", round " + std::to_string(round));
            make_tree(true);
            PausingTarget target(*session, [&] { swap(s); });
            const json reply = run_sync(target, {{"type", "sync"},
                                                 {"local_dir", (home / "tree").string()},
                                                 {"remote_dir", d.data_dir() + name},
                                                 {"direction", "download"},
                                                 {"delete", true},
                                                 {"force", true}});
            EXPECT_EQ(reply["type"], "sync_complete") << reply.dump();
            ASSERT_EQ(snapshot(root_only), before);
        }
    fs::remove_all(remote_local);
}

TEST_F(UserTree, SingleTransfersNeitherReadNorWriteRootsFiles) {
    auto& d = sshd();
    auto session = connected_session();
    const std::string name = "/user-single-" + std::to_string(::getpid());
    const fs::path remote_local = d.data_dir_local() + name;
    fs::create_directories(remote_local);
    write_all(remote_local / "server-f", "server f");
    chown_tree(remote_local, login_uid, login_gid);
    const std::string local = (home / "tree" / "sub" / "f").string();
    for (const Swap& s : SWAPS)
        for (int round = 0; round < ROUNDS; ++round) {
            SCOPED_TRACE(std::string(s.what) + ", round " + std::to_string(round));
            make_tree(false);
            swap(s);
            const std::string up = d.data_dir() + name + "/up-" + std::to_string(round);
            EXPECT_ANY_THROW(session->upload(local, up));
            expect_nothing_leaked(remote_local);
            EXPECT_ANY_THROW(session->download(d.data_dir() + name + "/server-f", local));
            ASSERT_EQ(snapshot(root_only), before);
        }
    fs::remove_all(remote_local);
}

}  // namespace
}  // namespace bf
