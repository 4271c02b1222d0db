// The daemon runs as root over a tree that an unprivileged user owns, and
// that user swaps something for a symbolic link to a folder only root may
// read (the tree itself, a folder in it, a file) between the scan and the
// transfer, or before a single transfer: no byte of root's files reaches
// the server, and nothing is written or removed in root's folder.
#include "pausing_target.hpp"
#include "user_tree_rig.hpp"
#include "ssh/ssh_test_util.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bf {
namespace {

using namespace bf::testing;
namespace fs = std::filesystem;

// Repetitions for each of the three entries of SWAPS, so a test makes 60 passes; what one pass
// leaves behind must not disturb the next.
constexpr int ROUNDS = 20;

class UserTree : public ::testing::Test {
protected:
    // Skipping here keeps the test body from running, so the bodies can use the rig without
    // checking for it. It is built anew for each test, together with the snapshot of root's folder
    // that later checks compare against.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
        rig.emplace(sshd().user());
        // The rig leaves login_uid at 0 when the account is not found, so this stops an unknown
        // login as well as one that is root. With uid 0 the remote folders would be handed to root
        // instead of the login.
        ASSERT_NE(rig->login_uid, 0u);
    }

    // The swap, done as the user.
    void swap(const Swap& s) {
        const std::string entry = rig->entry(s);
        // The entry moves to a sibling name: tree/sub/f becomes tree/sub/f.old, still inside the
        // tree, while tree itself becomes tree.old beside it. Nothing is moved back, so each round
        // needs a fresh make_tree, which removes the whole home folder, before the next swap can
        // work.
        const std::string aside = entry + ".old";
        const std::string target = rig->target(s);
        // The rename has to come first, since symlink fails on a name that is taken. Both calls
        // must succeed, or the round would test an unswapped tree.
        ASSERT_TRUE(as_unprivileged([&] {
            return ::rename(entry.c_str(), aside.c_str()) == 0 && ::symlink(target.c_str(), entry.c_str()) == 0;
        })) << s.what;
    }

    // Nothing below `dir` (on the server) holds a byte of root's files.
    static void expect_nothing_leaked(const fs::path& dir) {
        // Comparing with an empty list, rather than testing for emptiness, makes a failure print
        // the paths of the files that leaked.
        EXPECT_EQ(files_with_roots_marker(dir), std::vector<std::string>{});
    }

    std::optional<UserTreeRig> rig;
};

TEST_F(UserTree, AnUploadSyncNeverReadsRootsFiles) {
    auto& d = sshd();
    auto session = connected_session();
    int index = 0;
    for (const Swap& s : SWAPS)
        for (int round = 0; round < ROUNDS; ++round) {
            SCOPED_TRACE(std::string(s.what) + ", round " + std::to_string(round));
            rig->make_tree(false);
            // The process id and a running index (0 to 59) keep the folders of parallel programs
            // and of rounds apart, so each upload starts with an empty destination.
            const std::string name = "/user-up-" + std::to_string(::getpid()) + "-" + std::to_string(index++);
            const fs::path remote_local = d.data_dir_local() + name;
            fs::create_directories(remote_local);
            chown_to(remote_local, rig->login_uid, rig->login_gid);
            // The swap is passed as a callback, not made here, because the sync has to start on
            // the user's real files and meet the link later.
            PausingTarget target(*session, [&] { swap(s); });
            const json reply = run_sync(target, {{"type", "sync"},
                                                 {"local_dir", rig->tree().string()},
                                                 {"remote_dir", d.data_dir() + name},
                                                 {"direction", "upload"}});
            EXPECT_EQ(reply["type"], "sync_complete") << reply.dump();
            // make_tree fills the user's files with the letter u, so a hit on the marker can only
            // stem from root's files.
            expect_nothing_leaked(remote_local);
            fs::remove_all(remote_local);
        }
    // One comparison after the loops covers all the uploads, as the rig and its snapshot stay the
    // same throughout the test.
    EXPECT_EQ(folder_state(rig->root_only), rig->before);
}

TEST_F(UserTree, ADownloadSyncWithDeletionsNeverTouchesRootsFolder) {
    auto& d = sshd();
    auto session = connected_session();
    const std::string name = "/user-down-" + std::to_string(::getpid());
    const fs::path remote_local = d.data_dir_local() + name;
    fs::create_directories(remote_local / "sub");
    // The names give the sync work of each kind: top.txt and sub/f exist on both sides, sub/new
    // only on the server, and planted and sub/planted only locally, where they are due for
    // deletion. Root's folder holds files of the planted names too, so a deletion that went
    // through the link would show.
    for (const char* rel : {"top.txt", "sub/f", "sub/new"}) write_all(remote_local / rel, std::string("server ") + rel);
    chown_tree(remote_local, rig->login_uid, rig->login_gid);
    for (const Swap& s : SWAPS)
        for (int round = 0; round < ROUNDS; ++round) {
            SCOPED_TRACE(std::string(s.what) + ", round " + std::to_string(round));
            rig->make_tree(true);
            PausingTarget target(*session, [&] { swap(s); });
            const json reply = run_sync(target, {{"type", "sync"},
                                                 {"local_dir", rig->tree().string()},
                                                 {"remote_dir", d.data_dir() + name},
                                                 {"direction", "download"},
                                                 {"delete", true},
                                                 {"force", true}});
            EXPECT_EQ(reply["type"], "sync_complete") << reply.dump();
            // Inode and modification time are compared besides content, so even replacing a file
            // by an equal one counts as a change. It is checked each round to name the round that
            // did it.
            ASSERT_EQ(folder_state(rig->root_only), rig->before);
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
    chown_tree(remote_local, rig->login_uid, rig->login_gid);
    // This one path leads to root's sub/f after any of the three swaps, whether tree, sub or f
    // itself has become the link.
    const std::string local = (rig->tree() / "sub" / "f").string();
    for (const Swap& s : SWAPS)
        for (int round = 0; round < ROUNDS; ++round) {
            SCOPED_TRACE(std::string(s.what) + ", round " + std::to_string(round));
            rig->make_tree(false);
            // A single transfer has no scan to wait for, so the link is in place before the call.
            swap(s);
            const std::string up = d.data_dir() + name + "/up-" + std::to_string(round);
            EXPECT_ANY_THROW(session->upload(local, up));
            expect_nothing_leaked(remote_local);
            EXPECT_ANY_THROW(session->download(d.data_dir() + name + "/server-f", local));
            ASSERT_EQ(folder_state(rig->root_only), rig->before);
        }
    fs::remove_all(remote_local);
}

}  // namespace
}  // namespace bf
