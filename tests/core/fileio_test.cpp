/*
 * Checks file writing, reading, folder creation and locking against a real file system, each test
 * in a temporary folder of its own. The write tests look at three things afterwards: the content,
 * the exact permission bits and the names left in the folder, so that a forgotten temporary file
 * shows up. The read tests tell apart a missing file, which gives no value, from a refused or
 * failed one, which throws with an error code. The lock tests let two processes raise one counter
 * under the lock and compare the total, because a single lost update makes it too small.
 */
#include "core/fileio.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

namespace bf {
namespace {

using testing::file_mode;
using testing::read_all;
using testing::TempDir;

// Sets the umask for one scope. The umask belongs to the whole process, so a test that left it
// changed would alter the modes of files made by later tests.
class ScopedUmask {
public:
    // umask() sets the new mask and returns the previous one in the same call, which is the one
    // way to read it here.
    explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

// Gives the names directly in `dir`, without descending. A set is used because directory iteration
// has no fixed order, and it lets a test state the complete content of the folder in one
// comparison.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

struct ModeCase {
    mode_t umask;
    mode_t mode;
};

class AtomicWriteMode : public ::testing::TestWithParam<ModeCase> {};

// The requested mode must come out exactly, not reduced by the umask. With umask 077 and mode
// 0644, a file merely created with that mode would end up as 0600, and the comparison would fail.
TEST_P(AtomicWriteMode, ExactModeWhateverTheUmask) {
    const auto c = GetParam();
    TempDir tmp;
    ScopedUmask um(c.umask);
    // Both ways of choosing the temporary file are tried: a name left to atomic_write and one
    // given by the caller.
    for (bool fixed_tmp : {false, true}) {
        fs::path target = tmp / (fixed_tmp ? "fixed.json" : "unique.json");
        std::optional<fs::path> tmp_name;
        if (fixed_tmp) tmp_name = tmp / "fixed.json.tmp";
        atomic_write(target, "data", c.mode, tmp_name);
        EXPECT_EQ(file_mode(target), static_cast<unsigned>(c.mode)) << std::oct << c.umask << " " << c.mode;
        EXPECT_EQ(read_all(target), "data");
    }
    // Two targets and nothing else: neither kind of temporary file may remain.
    EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"fixed.json", "unique.json"}));
}

INSTANTIATE_TEST_SUITE_P(Umasks, AtomicWriteMode,
                         ::testing::Values(ModeCase{077, 0600}, ModeCase{077, 0644}, ModeCase{022, 0600},
                                           ModeCase{022, 0666}, ModeCase{0, 0600}),
                         [](const auto& info) {
                             // Test names may hold just letters, digits and underscores, so the
                             // octal values are spelled out, as in "umask_077_mode_0600". That is
                             // 19 characters, well within the buffer.
                             char name[32];
                             std::snprintf(name, sizeof name, "umask_%03o_mode_%04o", static_cast<unsigned>(info.param.umask),
                                           static_cast<unsigned>(info.param.mode));
                             return std::string(name);
                         });

TEST(AtomicWrite, ReplacesWholeFileAndLeavesNoTemporary) {
    TempDir tmp;
    fs::path target = tmp / "store.json";
    atomic_write(target, std::string(10000, 'x'));
    // A reader that opened the old file keeps seeing it complete.
    FILE* old = std::fopen(target.c_str(), "rb");
    ASSERT_NE(old, nullptr);
    atomic_write(target, "short");
    EXPECT_EQ(read_all(target), "short");
    // The buffer is twice the size of the old content, so extra bytes would be noticed too. The
    // resize then cuts it to what fread() really delivered.
    std::string seen(20000, '\0');
    seen.resize(std::fread(seen.data(), 1, seen.size(), old));
    std::fclose(old);
    EXPECT_EQ(seen, std::string(10000, 'x'));
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"store.json"});
}

// Something already sits at the fixed temporary name: a plain file, or a link to another file.
// Opening that name for writing would keep the leftover's mode 0666 in the first case and
// overwrite `victim` in the second.
TEST(AtomicWrite, FixedTemporaryNameIsNeverWrittenThrough) {
    struct Plant {
        const char* name;
        bool symlink;
    };
    for (const Plant& p : {Plant{"leftover_file", false}, Plant{"planted_symlink", true}}) {
        SCOPED_TRACE(p.name);
        TempDir tmp;
        fs::path target = tmp / "servers.json";
        fs::path tmp_name = tmp / "servers.json.tmp";
        fs::path victim = tmp / "victim";
        testing::write_all(victim, "victim data");
        ::chmod(victim.c_str(), 0644);
        if (p.symlink) {
            fs::create_symlink(victim, tmp_name);
        } else {
            // Longer than "secret", so writing over it without truncating would leave a visible
            // tail.
            testing::write_all(tmp_name, "stale stale stale stale");
            ::chmod(tmp_name.c_str(), 0666);
        }
        atomic_write(target, "secret", 0600, tmp_name);
        EXPECT_EQ(read_all(target), "secret");
        EXPECT_EQ(file_mode(target), 0600u);
        // symlink_status looks at the link itself. Had the planted link been renamed into place,
        // read_all would follow it and could not tell the difference.
        EXPECT_FALSE(fs::symlink_status(target).type() == fs::file_type::symlink);
        // Asked through symlink_status, so that a link left at the name would count as existing
        // even if its target were gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_name)));
        EXPECT_EQ(read_all(victim), "victim data");
        EXPECT_EQ(file_mode(victim), 0644u);
    }
}

// A file cannot be renamed over a directory, so the write gets as far as its last step and fails
// there. The temporary file exists by then and has to be removed on the way out.
TEST(AtomicWrite, FailedRenameLeavesNoTemporary) {
    TempDir tmp;
    fs::path target = tmp / "dir";
    fs::create_directory(target);
    testing::write_all(target / "inside", "keep");
    EXPECT_THROW(atomic_write(target, "data"), std::system_error);
    // The same failure with a name given by the caller, since that temporary file needs cleaning
    // up just as well.
    EXPECT_THROW(atomic_write(target, "data", 0600, tmp / "dir.tmp"), std::system_error);
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"dir"});
    EXPECT_EQ(read_all(target / "inside"), "keep");
}

// Content a producer writes by name lands with the exact mode; the private
// folder it wrote in is gone whether it succeeded or threw, and a failure
// leaves the old file as it was.
TEST(AtomicWriteFrom, ReplacesWithWhatTheProducerWroteAndLeavesNothingBehind) {
    TempDir tmp;
    const fs::path target = tmp / "archive.zip";
    testing::write_all(target, "old");
    ::chmod(target.c_str(), 0644);
    // Keeps the path the producer was given, so that its folder can be looked for once the call
    // has returned.
    fs::path seen;
    atomic_write_from(target, 0600, [&](const fs::path& file) {
        seen = file;
        EXPECT_EQ(file_mode(file.parent_path()), 0700u);
        // The producer gets a path, not a file: it has to create the file itself.
        EXPECT_FALSE(fs::exists(file));
        testing::write_all(file, "new content");
        ::chmod(file.c_str(), 0666);
    });
    EXPECT_EQ(read_all(target), "new content");
    // The producer left its file at 0666 and the old target had 0644, so 0600 can come from the
    // argument alone.
    EXPECT_EQ(file_mode(target), 0600u);
    EXPECT_FALSE(fs::exists(seen.parent_path()));
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"archive.zip"});

    EXPECT_THROW(atomic_write_from(target, 0600,
                                   [&](const fs::path& file) {
                                       testing::write_all(file, "half");
                                       throw std::runtime_error("producer failed");
                                   }),
                 std::runtime_error);
    // A producer that returns without creating the file is a failure as well, and the old content
    // must survive it.
    EXPECT_THROW(atomic_write_from(target, 0600, [](const fs::path&) {}), std::system_error);  // wrote nothing
    EXPECT_EQ(read_all(target), "new content");
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"archive.zip"});
}

TEST(MakeDirs, CreatesAncestorsPrivate) {
    // Umask 0 would let through whatever mode the folders are created with, and 077 is the
    // strictest of the three. The result has to be 0700 for each, on the ancestors as well as on
    // the last folder.
    for (mode_t um : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        TempDir tmp;
        ScopedUmask scoped(um);
        fs::path deep = tmp / "a" / "b" / "c";
        make_dirs(deep);
        for (const fs::path& p : {tmp / "a", tmp / "a" / "b", deep}) {
            EXPECT_TRUE(fs::is_directory(p)) << p;
            EXPECT_EQ(file_mode(p), 0700u) << p << " umask " << std::oct << um;
        }
        make_dirs(deep);  // existing: no error
    }
}

// Calling make_dirs again on a folder is fine, but a plain file at the path, or in the middle of
// it, must not pass for one.
TEST(MakeDirs, ExistingFileInTheWayThrows) {
    TempDir tmp;
    testing::write_all(tmp / "file", "x");
    EXPECT_THROW(make_dirs(tmp / "file"), std::system_error);
    EXPECT_THROW(make_dirs(tmp / "file" / "sub"), std::system_error);
}

TEST(ReadFile, MissingGivesNoValueOtherErrorsThrow) {
    TempDir tmp;
    EXPECT_FALSE(read_file(tmp / "missing").has_value());
    // The length is given because the content has a zero byte in it; built from the bare literal,
    // the string would end after "a".
    testing::write_all(tmp / "bin", std::string("a\0b\xff", 4));
    EXPECT_EQ(read_file(tmp / "bin"), std::string("a\0b\xff", 4));
    testing::write_all(tmp / "empty", "");
    // An empty file gives a value that is an empty string, which callers can tell from the missing
    // file above.
    EXPECT_EQ(read_file(tmp / "empty"), std::string());
    EXPECT_THROW(read_file(tmp.path()), std::system_error);  // a directory
}

// Each process adds 1 to the counter 300 times, so 600 is expected. If both read the same number
// before either wrote, one addition would be lost and the total would fall short.
TEST(FileLock, SerialisesReadChangeWriteAcrossProcesses) {
    TempDir tmp;
    const fs::path counter = tmp / "counter";
    const fs::path lock = tmp / "counter.lock";
    atomic_write(counter, "0");
    constexpr int kRounds = 300;
    ASSERT_TRUE(testing::run_in_two_processes([&](const char*) {
        for (int i = 0; i < kRounds; ++i) {
            // Held until the end of the round, so reading, adding and writing back are one step
            // for the other process.
            FileLock held(lock);
            int n = std::stoi(read_file(counter).value());
            ::usleep(static_cast<useconds_t>(i % 3 == 0 ? 50 : 0));  // widen the race window
            atomic_write(counter, std::to_string(n + 1));
        }
    }));
    EXPECT_EQ(read_file(counter).value(), std::to_string(2 * kRounds));
}

TEST(ReadRegularFile, SpecialFilesAndLinksAreRefusedWithoutBlocking) {
    TempDir tmp;
    testing::write_all(tmp / "secret", "token-123");
    testing::write_all(tmp / "plain", "data");
    fs::create_symlink(tmp / "secret", tmp / "link");
    // A link to nothing must be reported as a link, not as a missing file, which would give no
    // value instead of an error.
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    fs::create_directory(tmp / "dir");
    struct Case {
        const char* name;
        std::error_code expected;
    } cases[] = {
        {"link", FileKindError::symlink},
        {"dangling", FileKindError::symlink},
        {"fifo", FileKindError::not_regular},
        {"dir", FileKindError::not_regular},
        {"/dev/null", FileKindError::not_regular},
    };
    for (const auto& c : cases) {
        // Names starting with a slash are used as they stand; the others lie in the temporary
        // folder.
        const fs::path p = c.name[0] == '/' ? fs::path(c.name) : tmp / c.name;
        std::error_code got;
        // Opening a FIFO for reading normally waits until somebody opens it for writing. Nobody
        // does so here, so a read that waits is reported as not finished.
        const bool finished = testing::finishes_without_a_fifo_writer(
            [&] {
                try {
                    read_regular_file(p);
                } catch (const std::system_error& e) {
                    // When nothing is thrown, `got` keeps its default of no error and the
                    // comparison below fails.
                    got = e.code();
                }
            },
            tmp / "fifo");
        EXPECT_TRUE(finished) << c.name;
        EXPECT_EQ(got, c.expected) << c.name;
        // The link leads to a file containing "token-123", and none of that may turn up in the
        // error text.
        EXPECT_EQ(got.message().find("token"), std::string::npos) << c.name;
    }
    EXPECT_EQ(std::error_code(FileKindError::symlink).message(), "is a symbolic link");
    EXPECT_EQ(std::error_code(FileKindError::not_regular).message(), "not a regular file");
    EXPECT_EQ(read_regular_file(tmp / "plain"), "data");
    EXPECT_FALSE(read_regular_file(tmp / "missing").has_value());
}

// A file meant to hold a few bytes: a larger one is refused from its size,
// and one whose size says nothing (the kernel's files) at the limit.
TEST(ReadRegularFile, ABoundedReadStopsAtItsLimit) {
    TempDir tmp;
    testing::write_all(tmp / "pid", "0123456789");
    {
        std::ofstream big(tmp / "big", std::ios::binary);
        // Seeking to 2^30 - 1 and writing one byte makes a file whose size is 1 GiB without
        // writing that much data.
        big.seekp((std::streamoff{1} << 30) - 1);
        big.put('\n');
    }
    // The limit is inclusive: ten bytes pass with a limit of 10, and the first row below shows
    // them refused with 9.
    EXPECT_EQ(read_regular_file(tmp / "pid", 10), "0123456789");
    EXPECT_FALSE(read_regular_file(tmp / "missing", 10).has_value());
    struct Case {
        fs::path path;
        std::size_t limit;
    } cases[] = {
        {tmp / "pid", 9},
        {tmp / "big", 4096},
        {"/proc/self/status", 64},  // its size is 0
    };
    for (const auto& c : cases) {
        std::error_code got;
        try {
            read_regular_file(c.path, c.limit);
        } catch (const std::system_error& e) {
            got = e.code();
        }
        EXPECT_EQ(got, FileKindError::too_large) << c.path;
    }
}

TEST(ReadNamedRegularFile, FollowsTheNamedLinkRefusesSpecialFilesAndStopsAtTheLimit) {
    TempDir tmp;
    testing::write_all(tmp / "key", "0123456789");
    fs::create_symlink(tmp / "key", tmp / "link");
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    fs::create_directory(tmp / "dir");
    EXPECT_EQ(read_named_regular_file(tmp / "key", 10), "0123456789");
    EXPECT_EQ(read_named_regular_file(tmp / "link", 10), "0123456789");  // named by the user: followed
    EXPECT_FALSE(read_named_regular_file(tmp / "missing", 10).has_value());
    // These must be refused by kind or by size. /dev/zero matters most, because reading it to the
    // end would not finish.
    struct Case {
        fs::path path;
        std::size_t limit;
        std::error_code expected;
    } cases[] = {
        {tmp / "fifo", 10, FileKindError::not_regular},
        {tmp / "dir", 10, FileKindError::not_regular},
        {"/dev/zero", 10, FileKindError::not_regular},
        {tmp / "key", 9, FileKindError::too_large},
    };
    for (const auto& c : cases) {
        std::error_code got;
        const bool finished = testing::finishes_without_a_fifo_writer(
            [&] {
                try {
                    read_named_regular_file(c.path, c.limit);
                } catch (const std::system_error& e) {
                    got = e.code();
                }
            },
            tmp / "fifo");
        EXPECT_TRUE(finished) << c.path;
        EXPECT_EQ(got, c.expected) << c.path;
    }
    EXPECT_EQ(std::error_code(FileKindError::too_large).message(), "file too large");
}

// A link gives the mode of the file it leads to. A missing path and a folder both give the
// fallback.
TEST(ExistingMode, RegularFilesGiveTheirModeOthersTheFallback) {
    TempDir tmp;
    testing::write_all(tmp / "f", "x");
    ::chmod((tmp / "f").c_str(), 0640);
    fs::create_symlink(tmp / "f", tmp / "link");
    EXPECT_EQ(existing_mode_or(tmp / "f", 0600), 0640u);
    EXPECT_EQ(existing_mode_or(tmp / "link", 0600), 0640u);
    EXPECT_EQ(existing_mode_or(tmp / "missing", 0644), 0644u);
    EXPECT_EQ(existing_mode_or(tmp.path(), 0644), 0644u);
}

TEST(FileLock, ABoundedWaitSerialisesAndEndsWhenAskedOrAtItsLimit) {
    TempDir tmp;
    const fs::path counter = tmp / "counter";
    // The folder "locks" does not exist yet, so try_for has to create it; its mode is checked
    // further down.
    const fs::path lock = tmp / "locks" / "counter.lock";
    atomic_write(counter, "0");
    constexpr int kRounds = 200;
    ASSERT_TRUE(testing::run_in_two_processes([&](const char*) {
        for (int i = 0; i < kRounds; ++i) {
            auto held = FileLock::try_for(lock, std::chrono::seconds(60), nullptr);
            // Going on without the lock would count unprotected, so the process ends here.
            if (!held) std::abort();
            int n = std::stoi(read_file(counter).value());
            ::usleep(static_cast<useconds_t>(i % 3 == 0 ? 50 : 0));  // widen the race window
            atomic_write(counter, std::to_string(n + 1));
        }
    }));
    EXPECT_EQ(read_file(counter).value(), std::to_string(2 * kRounds));
    EXPECT_EQ(file_mode(lock.parent_path()), 0700u);

    // Held elsewhere: the wait ends at its limit, or at once when asked to.
    auto held = FileLock::try_for(lock, std::chrono::milliseconds(0), nullptr);
    ASSERT_TRUE(held);
    // The lock is already held by this same process and must be refused all the same. A kind of
    // lock that a process shares with itself would be granted here.
    EXPECT_FALSE(FileLock::try_for(lock, std::chrono::milliseconds(200), nullptr));
    int asked = 0;
    // With a limit of one hour, just the callback can end this wait in time. It says no twice and
    // yes the third time, so a count of 3 shows that it is asked repeatedly and not again after
    // its yes.
    EXPECT_FALSE(FileLock::try_for(lock, std::chrono::hours(1), [&] { return ++asked == 3; }));
    EXPECT_EQ(asked, 3);
    // Letting go of the holder frees the lock, so the next try succeeds even with no waiting time.
    held.reset();
    EXPECT_TRUE(FileLock::try_for(lock, std::chrono::milliseconds(0), nullptr));
}

// Holders that remove the lock file as they let go still serialise: one
// that waited on the removed file takes the one at the path instead, and
// nothing is left once all are done.
TEST(FileLock, LocksRemovedByTheirHoldersStillSerialiseAndLeaveNothing) {
    TempDir tmp;
    const fs::path counter = tmp / "counter";
    const fs::path lock = tmp / "locks" / "counter.lock";
    atomic_write(counter, "0");
    constexpr int kRounds = 200;
    ASSERT_TRUE(testing::run_in_two_processes([&](const char*) {
        for (int i = 0; i < kRounds; ++i) {
            auto held = FileLock::try_for(lock, std::chrono::seconds(60), nullptr);
            if (!held) std::abort();
            int n = std::stoi(read_file(counter).value());
            ::usleep(static_cast<useconds_t>(i % 3 == 0 ? 50 : 0));
            atomic_write(counter, std::to_string(n + 1));
            // Removed while the lock is still held; the release follows at the end of the round.
            // The other process may at that moment be waiting on the file that has just lost its
            // name.
            held->remove_file(lock);
        }
    }));
    EXPECT_EQ(read_file(counter).value(), std::to_string(2 * kRounds));
    EXPECT_FALSE(fs::exists(lock));
}

}  // namespace
}  // namespace bf
