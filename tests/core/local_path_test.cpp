// Paths walked by a process that may act for another user: a link is
// followed only where no other user can have put it.
#include "core/local_path.hpp"

#include "support/as_other_user.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace bf {
namespace {

using namespace bf::testing;
namespace fs = std::filesystem;

std::string read_fd(int fd) {
    std::string out(64, '\0');
    const ssize_t n = ::pread(fd, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// Per folder holding a link to a private file: whose the folder is and
// its mode decide whether the link is followed.
TEST(LocalPath, ALinkIsFollowedOnlyWhereNoOtherUserCanHavePutIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    TempDir tmp;
    fs::permissions(tmp.path(), fs::perms(0755));
    write_all(tmp / "private", "secret");
    fs::permissions(tmp / "private", fs::perms(0600));
    struct Row {
        const char* folder;
        uid_t owner;
        mode_t mode;
        uid_t link_owner;
        bool followed;
    };
    const Row rows[] = {
        {"ours", 0, 0755, 0, true},
        {"theirs", NOBODY, 0755, NOBODY, false},
        {"group-writable", 0, 0775, 0, false},
        {"sticky-ours", 0, 01777, 0, true},
        {"sticky-theirs", 0, 01777, NOBODY, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.folder);
        const fs::path dir = tmp / r.folder;
        fs::create_directories(dir / "sub");
        write_all(dir / "sub" / "plain", "plain");
        fs::create_symlink(tmp / "private", dir / "link");
        fs::create_directory_symlink(dir / "sub", dir / "dirlink");
        ASSERT_EQ(::lchown((dir / "link").c_str(), r.link_owner, r.link_owner), 0);
        ASSERT_EQ(::lchown((dir / "dirlink").c_str(), r.link_owner, r.link_owner), 0);
        ASSERT_EQ(::chown(dir.c_str(), r.owner, r.owner), 0);
        ASSERT_EQ(::chmod(dir.c_str(), r.mode), 0);

        std::optional<std::string> got;
        try {
            got = read_fd(open_local_file((dir / "link").string(), O_RDONLY).get());
        } catch (const LocalPathError& e) {
            EXPECT_EQ(e.code(), 0) << e.what();
        }
        EXPECT_EQ(got, r.followed ? std::optional<std::string>("secret") : std::nullopt);
        // A link on the way, and the same folder reached by it held.
        got.reset();
        try {
            got = read_fd(open_local_file((dir / "dirlink" / "plain").string(), O_RDONLY).get());
            EXPECT_EQ(open_local_dir((dir / "dirlink").string())->path(), (dir / "dirlink").string());
        } catch (const LocalPathError& e) {
            EXPECT_EQ(e.code(), 0) << e.what();
        }
        EXPECT_EQ(got, r.followed ? std::optional<std::string>("plain") : std::nullopt);
        // Without links, every folder is walked whoever owns it.
        EXPECT_EQ(read_fd(open_local_file((dir / "sub" / "plain").string(), O_RDONLY).get()), "plain");
    }
}

// A folder's rename after its walk changes nothing of what was reached: the
// descriptors are held, the parent too.
TEST(LocalPath, AParentHeldIsTheOneWalkedWhateverIsRenamedAfter) {
    TempDir tmp;
    fs::create_directories(tmp / "a" / "b");
    fs::create_directories(tmp / "other" / "b");
    LocalParent p = open_local_parent((tmp / "a" / "b" / "f").string());
    EXPECT_EQ(p.name, "f");
    fs::rename(tmp / "a", tmp / "moved");
    fs::rename(tmp / "other", tmp / "a");
    ASSERT_GE(::mkdirat(p.dir.get(), p.name.c_str(), 0700), 0);
    EXPECT_TRUE(fs::is_directory(tmp / "moved" / "b" / "f"));
    EXPECT_FALSE(fs::exists(tmp / "a" / "b" / "f"));

    // Missing folders are made when asked; a path that names no entry fails.
    const LocalParent made = open_local_parent((tmp / "new" / "x" / "f").string(), true);
    EXPECT_TRUE(fs::is_directory(tmp / "new" / "x"));
    EXPECT_EQ(made.name, "f");
    EXPECT_THROW(open_local_parent((tmp / "a" / "..").string()), LocalPathError);
    try {
        open_local_file((tmp / "absent" / "f").string(), O_RDONLY);
        ADD_FAILURE() << "opened a file below a missing folder";
    } catch (const LocalPathError& e) {
        EXPECT_EQ(e.code(), ENOENT);
        EXPECT_FALSE(e.at_end());
    }
}

}  // namespace
}  // namespace bf
