// Syncs over a real SFTP channel in which a file is swapped for a symbolic
// link between the scan and its transfer, on either side: the link is never
// followed, the file is skipped with a message and the other files arrive.
#include "pausing_target.hpp"
#include "ssh/ssh_test_util.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

namespace bf {
namespace {

using namespace bf::testing;
namespace fs = std::filesystem;

void chown_to_login(const fs::path& p) {
    const passwd* pw = ::getpwnam(sshd().user().c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::lchown(p.c_str(), pw->pw_uid, pw->pw_gid), 0) << p;
}

// Per direction and size (a batch's small file, a large file on its own):
// the file the scan saw is replaced by a link to a private file outside the
// tree before it is read.
TEST(SwappedFiles, AFileSwappedForALinkAfterTheScanIsSkippedWithAMessage) {
    auto& d = sshd();
    struct Row {
        const char* direction;
        std::size_t size;
    };
    const Row rows[] = {{"download", 1000}, {"download", 300 * 1024}, {"upload", 1000}, {"upload", 300 * 1024}};
    int index = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.direction) + " of " + std::to_string(r.size) + " bytes");
        const bool upload = std::string(r.direction) == "upload";
        TempDir tmp;
        const std::string name = "/swap-" + std::to_string(::getpid()) + "-" + std::to_string(index++);
        const std::string remote_dir = d.data_dir() + name;
        const fs::path remote_local = d.data_dir_local() + name;
        const fs::path local = tmp / "tree";
        const fs::path src = upload ? local : remote_local;
        const fs::path dst = upload ? remote_local : local;
        fs::create_directories(src / "sub");
        fs::create_directories(dst);
        write_all(src / "ok.txt", "fine");
        write_all(src / "sub" / "victim", std::string(r.size, 'v'));
        // What the login may read and the tree must never carry.
        const fs::path secret = (upload ? tmp.path() : fs::path(d.data_dir_local())) / ("secret-" + std::to_string(index));
        write_all(secret, std::string(r.size, 's'));
        fs::permissions(secret, fs::perms(0600));
        if (!upload) {
            for (const auto& p : {remote_local, remote_local / "sub", remote_local / "ok.txt",
                                  remote_local / "sub" / "victim", secret})
                chown_to_login(p);
        } else {
            chown_to_login(remote_local);
        }
        auto session = connected_session();
        PausingTarget target(*session, [&] {
            fs::remove(src / "sub" / "victim");
            fs::create_symlink(secret, src / "sub" / "victim");
            if (!upload) chown_to_login(src / "sub" / "victim");
        });
        const json request{{"type", "sync"},
                           {"local_dir", local.string()},
                           {"remote_dir", remote_dir},
                           {"direction", r.direction}};
        const json reply = run_sync(target, request);
        ASSERT_EQ(reply["type"], "sync_complete") << reply.dump();
        const std::string victim = (upload ? local.string() : remote_dir) + "/sub/victim";
        const std::string why = upload ? "Not reading " + victim + ": it was replaced by a symbolic link since it was scanned"
                                       : "Not reading remote " + victim +
                                             ": it was replaced by a symbolic link since it was listed";
        ASSERT_EQ(reply["report"]["errors"].size(), 1u) << reply.dump();
        EXPECT_NE(reply["report"]["errors"][0].get<std::string>().find(why), std::string::npos) << reply.dump();
        EXPECT_EQ(read_all(dst / "ok.txt"), "fine");
        EXPECT_FALSE(fs::exists(dst / "sub" / "victim"));
        for (const auto& e : fs::recursive_directory_iterator(dst))
            EXPECT_EQ(e.path().filename().string().find(".brkpart"), std::string::npos) << e.path();
        fs::remove_all(remote_local);
        fs::remove(secret);
    }
}

// A batch of many files whose paths are nearly as long as the server takes
// (each made from the folder path the batch's files share): files changed
// after the scan, near either end of the batch, are the ones named, and
// every other file arrives.
TEST(SwappedFiles, InABatchOfLongPathsTheFilesChangedAreTheOnesNamed) {
    auto& d = sshd();
    TempDir tmp;
    const std::string name = "/long-" + std::to_string(::getpid());
    const std::string remote_dir = d.data_dir() + name;
    const fs::path remote_local = d.data_dir_local() + name;
    fs::create_directories(remote_local);
    chown_to_login(remote_local);
    fs::path folder;
    for (int i = 0; i < 11; ++i) folder /= std::string(250, static_cast<char>('a' + i));
    const fs::path local = tmp / "tree";
    fs::create_directories(local / folder);
    constexpr int FILES = 1600;
    auto file = [](int i) { return "f" + std::to_string(10000 + i); };
    for (int i = 0; i < FILES; ++i) write_all(local / folder / file(i), "content " + file(i));
    const int changed[] = {3, FILES - 50};
    auto session = connected_session();
    PausingTarget target(*session, [&] {
        for (int i : changed) write_all(local / folder / file(i), "changed since the scan");
    });
    const json reply = run_sync(target, {{"type", "sync"},
                                         {"local_dir", local.string()},
                                         {"remote_dir", remote_dir},
                                         {"direction", "upload"}});
    ASSERT_EQ(reply["type"], "sync_complete") << reply.dump().substr(0, 2000);
    const json& errors = reply["report"]["errors"];
    ASSERT_EQ(errors.size(), 2u) << errors.dump().substr(0, 2000);
    for (std::size_t k = 0; k < 2; ++k) {
        const std::string e = errors[k].get<std::string>();
        EXPECT_NE(e.find("/" + file(changed[k]) + ": it is no longer the file that was scanned"), std::string::npos)
            << e.substr(e.size() > 300 ? e.size() - 300 : 0);
    }
    int arrived = 0;
    for (int i = 0; i < FILES; ++i) {
        const fs::path there = remote_local / folder / file(i);
        if (i == changed[0] || i == changed[1]) {
            EXPECT_FALSE(fs::exists(there)) << file(i);
        } else if (fs::exists(there) && read_all(there) == "content " + file(i)) {
            ++arrived;
        }
    }
    EXPECT_EQ(arrived, FILES - 2);
    fs::remove_all(remote_local);
}

}  // namespace
}  // namespace bf
