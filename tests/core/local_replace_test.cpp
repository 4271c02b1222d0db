#include "core/local_replace.hpp"
#include "core/side_name.hpp"
#include "core/unique_fd.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace bf::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t OTHER = 65534;  // nobody: a file or link of another account

void put(int fd, const std::string& data) {
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

// Every name in `dir`, the dot names left out.
std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

struct stat lstat_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st;
}

class LocalReplaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant files of another account";
        old_umask_ = ::umask(022);
    }
    void TearDown() override {
        if (::geteuid() == 0) ::umask(old_umask_);
    }
    fs::path dest(const std::string& name = "f") const { return dir.path() / name; }
    // A side file named as a transfer of ours to `dest` names it first.
    fs::path fixed_side(const std::string& name = "f") const { return dir.path() / side_file_name(name); }

    TempDir dir;
    mode_t old_umask_ = 022;
};

TEST_F(LocalReplaceTest, DestinationKindsTakeTheirRules) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;  // none when missing
        std::optional<mode_t> source_mode;
        // What commit leaves at the destination.
        std::string content;
        mode_t mode;
        uid_t owner;
        nlink_t links;
    };
    const Case cases[] = {
        {"new file takes the source's mode under the umask", nullptr, 0666, "new", 0644, 0, 1},
        {"new executable", nullptr, 0755, "new", 0755, 0, 1},
        {"new file never set-id", nullptr, 04755, "new", 0755, 0, 1},
        {"new file of unknown mode", nullptr, std::nullopt, "new", 0644, 0, 1},
        {"own private file stays private",
         [](const fs::path& p) {
             write_all(p, "old");
             fs::permissions(p, fs::perms(0600));
         },
         0644, "new", 0600, 0, 1},
        {"own set-id file loses set-id",
         [](const fs::path& p) {
             write_all(p, "old");
             fs::permissions(p, fs::perms(04755));
         },
         0644, "new", 0755, 0, 1},
        {"another account's file keeps its owner and mode",
         [](const fs::path& p) {
             write_all(p, "old old old");
             fs::permissions(p, fs::perms(0664));
             ASSERT_EQ(::chown(p.c_str(), OTHER, OTHER), 0);
         },
         0600, "new", 0664, OTHER, 1},
        {"file with two links: both see the content",
         [](const fs::path& p) {
             write_all(p, "old old old");
             fs::permissions(p, fs::perms(0640));
             fs::create_hard_link(p, p.string() + "-twin");
         },
         0644, "new", 0640, 0, 2},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dest("f" + std::to_string(i++));
        if (c.make) c.make(p);
        {
            LocalReplace r(p.string());
            EXPECT_EQ(r.replaces(), c.make != nullptr);
            // Written privately: 0600 whoever may read the result.
            struct stat side {};
            ASSERT_EQ(::fstat(r.fd(), &side), 0);
            EXPECT_EQ(side.st_mode & 07777, 0600u);
            put(r.fd(), c.content);
            r.commit(c.source_mode);
        }
        EXPECT_EQ(read_all(p), c.content);
        const struct stat st = lstat_of(p);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(st.st_nlink, c.links);
        if (c.links == 2) {
            EXPECT_EQ(read_all(p.string() + "-twin"), c.content);
        }
    }
    // Nothing but the destinations (and the twin) is left.
    for (const auto& n : names(dir.path())) EXPECT_FALSE(LocalReplace::is_side_name(n)) << n;
}

TEST_F(LocalReplaceTest, LinksAndDirectoriesAreCheckedBeforeAnythingIsWritten) {
    fs::create_directory(dest("sub"));
    write_all(dest("target"), "target\n");
    fs::create_symlink("target", dest("mine"));
    fs::create_symlink("target", dest("theirs"));
    ASSERT_EQ(::lchown(dest("theirs").c_str(), OTHER, OTHER), 0);
    ::mkfifo(dest("fifo").c_str(), 0600);

    const std::pair<const char*, std::string> refused[] = {
        {"sub", " is a directory"},
        {"theirs", "it is a symbolic link owned by another user"},
        {"fifo", " is not a regular file"},
    };
    for (const auto& [name, why] : refused) {
        SCOPED_TRACE(name);
        const auto before = names(dir.path());
        try {
            LocalReplace r(dest(name).string());
            ADD_FAILURE() << "accepted";
        } catch (const LocalReplaceError& e) {
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
        }
        EXPECT_EQ(names(dir.path()), before);
    }
    EXPECT_EQ(read_all(dest("target")), "target\n");

    // A link of our own is written through: it stays, its target changes.
    {
        LocalReplace r(dest("mine").string());
        put(r.fd(), "through\n");
        r.commit();
    }
    EXPECT_TRUE(fs::is_symlink(dest("mine")));
    EXPECT_EQ(read_all(dest("target")), "through\n");

    // Sync never follows a link below its root: the link itself gives way.
    {
        int d = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        LocalReplace r(d, "theirs", "theirs", {.follow_own_link = false});
        put(r.fd(), "file\n");
        r.commit();
        ::close(d);
    }
    EXPECT_FALSE(fs::is_symlink(dest("theirs")));
    EXPECT_EQ(read_all(dest("theirs")), "file\n");
    EXPECT_EQ(read_all(dest("target")), "through\n");
}

TEST_F(LocalReplaceTest, PlantedSideFilesAreNeverOpenedThrough) {
    write_all(dest("victim"), "victim\n");
    fs::create_symlink("victim", fixed_side());
    write_all(fixed_side("g"), "someone else's\n");
    ASSERT_EQ(::chown(fixed_side("g").c_str(), OTHER, OTHER), 0);
    write_all(dest("g.part"), "an unrelated file\n");
    for (const char* name : {"f", "g"}) {
        for (bool resume : {false, true}) {
            SCOPED_TRACE(std::string(name) + (resume ? " resumed" : " fresh"));
            LocalReplace r(dest(name).string(), {.resume = resume});
            EXPECT_EQ(r.resumed(), 0u);
            put(r.fd(), "ours\n");
            r.commit();
            EXPECT_EQ(read_all(dest(name)), "ours\n");
        }
    }
    EXPECT_EQ(read_all(dest("victim")), "victim\n");
    EXPECT_TRUE(fs::is_symlink(fixed_side()));
    EXPECT_EQ(read_all(fixed_side("g")), "someone else's\n");
    EXPECT_EQ(read_all(dest("g.part")), "an unrelated file\n");
}

TEST_F(LocalReplaceTest, LeftoversAreResumedOrRemovedOnlyWhenNoTransferHoldsThem) {
    // A transfer cut short keeps its side file at the fixed name.
    {
        LocalReplace r(dest().string());
        put(r.fd(), "first half ");
        r.keep();
    }
    ASSERT_EQ(read_all(fixed_side()), "first half ");
    EXPECT_EQ(file_mode(fixed_side()), 0600u);
    {
        LocalReplace r(dest().string(), {.resume = true});
        EXPECT_EQ(r.resumed(), 11u);
        // While it is held, another transfer to the same file works beside it.
        LocalReplace other(dest().string(), {.resume = true});
        EXPECT_EQ(other.resumed(), 0u);
        put(other.fd(), "other\n");
        put(r.fd(), "second half\n");
        other.commit();
        EXPECT_EQ(read_all(dest()), "other\n");
        EXPECT_EQ(read_all(fixed_side()), "first half second half\n");
        // Nor does a sweep remove a side file in use.
        const int d = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        EXPECT_FALSE(LocalReplace::remove_if_stale(d, fixed_side().filename().string()));
        ::close(d);
        r.commit();
    }
    EXPECT_EQ(read_all(dest()), "first half second half\n");
    EXPECT_FALSE(fs::exists(fixed_side()));

    // Without resume a leftover of ours is dropped; a sweep removes one too.
    {
        LocalReplace r(dest().string());
        put(r.fd(), "cut");
        r.keep();
    }
    {
        LocalReplace r(dest().string());
        // The new side file took the fixed name in its place.
        EXPECT_EQ(read_all(fixed_side()), "");
        EXPECT_EQ(names(dir.path()), std::set<std::string>({"f", fixed_side().filename().string()}));
        r.discard();
    }
    {
        // One held by a transfer stays its own; the new one takes a name of its own.
        LocalReplace held(dest().string());
        put(held.fd(), "held");
        LocalReplace r(dest().string());
        put(r.fd(), "new");
        EXPECT_EQ(read_all(fixed_side()), "held");
        EXPECT_EQ(names(dir.path()).size(), 3u);
        r.discard();
        held.discard();
    }
    {
        // Nothing in it: nothing to resume, nothing kept.
        LocalReplace r(dest().string());
        r.keep();
        EXPECT_FALSE(fs::exists(fixed_side()));
    }
    {
        LocalReplace r(dest().string());
        put(r.fd(), "cut");
        r.keep();
    }
    int d = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_TRUE(LocalReplace::remove_if_stale(d, fixed_side().filename().string()));
    EXPECT_FALSE(LocalReplace::remove_if_stale(d, "f"));  // not a side file name
    ::close(d);
    EXPECT_EQ(names(dir.path()), std::set<std::string>({"f"}));
}

TEST_F(LocalReplaceTest, ConcurrentTransfersNeverMixAndLeaveNothingBehind) {
    // Two writers per round, each with content of its own; what ends at the
    // destination is one of them whole.
    const std::string a(300 * 1000, 'a'), b(200 * 1000, 'b');
    for (int round = 0; round < 20; ++round) {
        std::vector<std::thread> ts;
        for (const std::string* data : {&a, &b}) {
            ts.emplace_back([&, data] {
                LocalReplace r(dest().string());
                for (size_t at = 0; at < data->size(); at += 4096) put(r.fd(), data->substr(at, 4096));
                r.commit(0644, std::nullopt, true);
            });
        }
        for (auto& t : ts) t.join();
        const std::string got = read_all(dest());
        EXPECT_TRUE(got == a || got == b) << "round " << round << ": a mixed file of " << got.size() << " bytes";
    }
    EXPECT_EQ(names(dir.path()), std::set<std::string>({"f"}));
}

TEST_F(LocalReplaceTest, CommitSetsTheModificationTimeAndDiscardLeavesTheOldFile) {
    write_all(dest(), "old\n");
    {
        LocalReplace r(dest().string());
        put(r.fd(), "mismatch\n");
        r.discard();
    }
    {
        LocalReplace r(dest().string());
        put(r.fd(), "dropped by the destructor\n");
    }
    EXPECT_EQ(read_all(dest()), "old\n");
    EXPECT_EQ(names(dir.path()), std::set<std::string>({"f"}));

    const timespec when{1'500'000'000, 0};
    for (bool two_links : {false, true}) {
        SCOPED_TRACE(two_links ? "written in place" : "renamed");
        if (two_links) fs::create_hard_link(dest(), dest("twin"));
        LocalReplace r(dest().string());
        put(r.fd(), "new\n");
        r.rewrite([](int out) { put(out, "rewritten\n"); });
        r.commit(std::nullopt, when);
        EXPECT_EQ(read_all(dest()), "rewritten\n");
        EXPECT_EQ(lstat_of(dest()).st_mtim.tv_sec, when.tv_sec);
    }
    EXPECT_EQ(names(dir.path()), std::set<std::string>({"f", "twin"}));
}

// A new file's mode is masked by the umask the caller read for it, when it
// gives one, and else by the process's, as it is at the commit.
TEST_F(LocalReplaceTest, NewFilesTakeTheUmaskTheCallerRead) {
    EXPECT_EQ(LocalReplace::process_umask(), 022u);
    struct Case {
        const char* name;
        std::optional<mode_t> given;  // the umask the caller read
        mode_t process;               // the process's at the commit
        mode_t mode;                  // of the new file, from 0666
    };
    const Case cases[] = {
        {"the caller's", 077, 022, 0600},
        {"the caller's even when it is none", 0, 077, 0666},
        {"the process's", std::nullopt, 027, 0640},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dest("u" + std::to_string(i++));
        LocalReplace r(p.string(), {.umask = c.given});
        put(r.fd(), "new\n");
        ::umask(c.process);
        r.commit(0666);
        ::umask(022);
        EXPECT_EQ(lstat_of(p).st_mode & 07777, c.mode);
    }
}

// The short way for a new file: only where nothing has the name, never
// through or over what is there, and no side file left either way.
TEST_F(LocalReplaceTest, WriteNewMakesOnlyFilesWhoseNameIsFree) {
    const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    const timespec when{1'234'567'890, 500'000'000};

    ASSERT_TRUE(LocalReplace::write_new(folder.get(), "new", "content\n", 04755, when, 027));
    EXPECT_EQ(testing::read_all(dest("new")), "content\n");
    const struct stat st = lstat_of(dest("new"));
    EXPECT_EQ(st.st_mode & 07777, 0750u);  // set-id dropped, the umask given taken
    EXPECT_EQ(st.st_mtim.tv_sec, when.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, when.tv_nsec);
    EXPECT_EQ(st.st_nlink, 1u);
    ASSERT_TRUE(LocalReplace::write_new(folder.get(), "empty", "", std::nullopt, std::nullopt, 022));
    EXPECT_EQ(lstat_of(dest("empty")).st_mode & 07777, 0644u);
    EXPECT_EQ(lstat_of(dest("empty")).st_size, 0);

    TempDir outside;
    testing::write_all(outside.path() / "target", "precious");
    testing::write_all(dest("old"), "old");
    fs::create_symlink(outside.path() / "target", dest("link"));
    fs::create_symlink(outside.path() / "absent", dest("dangling"));
    fs::create_directory(dest("sub"));
    // Seen free in a listing but taken since: the link still refuses it.
    for (bool listed_free : {false, true})
        for (const char* taken : {"old", "link", "dangling", "sub"}) {
            SCOPED_TRACE(std::string(taken) + (listed_free ? ", listed free" : ""));
            EXPECT_FALSE(LocalReplace::write_new(folder.get(), taken, "new", 0644, when, 022, listed_free));
        }
    EXPECT_EQ(testing::read_all(dest("old")), "old");
    EXPECT_EQ(testing::read_all(outside.path() / "target"), "precious");
    EXPECT_FALSE(fs::exists(outside.path() / "absent"));
    EXPECT_TRUE(fs::is_empty(dest("sub")));
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{"new", "empty", "old", "link", "dangling", "sub"}));
}

}  // namespace
}  // namespace bf::testing
