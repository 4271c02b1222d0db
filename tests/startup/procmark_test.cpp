/*
 * Checks the PID file, from writing and reading to removal, and the daemon helpers built on it. A
 * write must show readers either the old PID or the new one and leave no temporary file behind,
 * whether it succeeds or fails. Reading has three outcomes: a PID, nullopt for a missing file or
 * text that is not a positive decimal, and an exception for a file that cannot be read properly.
 * The daemon tests need their ScopedConfigDir before they touch PID_FILE().
 */
#include "startup/procmark.hpp"

#include "support/as_other_user.hpp"
#include "core/config.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace {

namespace fs = std::filesystem;
using bf::testing::file_mode;
using bf::testing::read_all;
using bf::testing::TempDir;
using bf::testing::write_all;

// Names of the form "<pid file name>.<anything>.tmp" left in `dir`.
std::vector<std::string> leftovers(const fs::path& dir, const std::string& name) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) {
        std::string f = e.path().filename().string();
        // The 5 stands for the dot after the name plus ".tmp", so something must lie between them:
        // for daemon.pid, 10 characters, a match has at least 16. Checking the size first also
        // keeps f.size() - 4 from wrapping below zero.
        if (f.rfind(name + ".", 0) == 0 && f.size() > name.size() + 5 && f.compare(f.size() - 4, 4, ".tmp") == 0)
            out.push_back(f);
    }
    return out;
}

TEST(PidFile, WriteCreatesDirectoriesAndStoresBareDigitsPrivately) {
    TempDir tmp;
    fs::path p = tmp / "a" / "b" / "daemon.pid";
    bf::write_pid_atomically(731, p);
    EXPECT_EQ(read_all(p), "731");
    EXPECT_EQ(file_mode(p), 0600u);
    EXPECT_TRUE(leftovers(p.parent_path(), "daemon.pid").empty());
    EXPECT_EQ(bf::read_pid(p), 731);
}

TEST(PidFile, WriteReplacesOldContentWhole) {
    TempDir tmp;
    fs::path p = tmp / "daemon.pid";
    // Longer than the new content, so writing over it without truncating would leave 423456789.
    // The wider mode set next must not survive either.
    write_all(p, "123456789\n");
    ::chmod(p.c_str(), 0644);
    bf::write_pid_atomically(42, p);
    EXPECT_EQ(read_all(p), "42");
    EXPECT_EQ(file_mode(p), 0600u);
}

TEST(PidFile, NonPositivePidsAreRefusedBeforeTouchingTheDisk) {
    TempDir tmp;
    fs::path p = tmp / "sub" / "daemon.pid";
    for (std::int64_t pid : {0LL, -5LL}) {
        try {
            bf::write_pid_atomically(pid, p);
            // Reached only if the write did not throw.
            FAIL();
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "pid must be a positive int, got: " + std::to_string(pid));
        }
    }
    // The missing directory shows that the PID is checked before any directory is created.
    EXPECT_FALSE(fs::exists(tmp / "sub"));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(PidFile, FailedRenameLeavesNoTemporaryFileAndKeepsTheTarget) {
    TempDir tmp;
    fs::path p = tmp / "daemon.pid";
    fs::create_directory(p);
    write_all(p / "keep", "x");  // a non-empty directory cannot be replaced by a file
    // The temporary file has already been written when the rename fails, so the error path has to
    // remove it.
    EXPECT_THROW(bf::write_pid_atomically(99, p), std::system_error);
    EXPECT_TRUE(leftovers(tmp.path(), "daemon.pid").empty());
    EXPECT_EQ(read_all(p / "keep"), "x");
}

TEST(PidFile, DirectoryThatCannotBeCreatedIsAnError) {
    TempDir tmp;
    write_all(tmp / "file", "x");
    // A regular file stands where the parent directory should be, so nothing can be created below
    // it.
    EXPECT_THROW(bf::write_pid_atomically(5, tmp / "file" / "daemon.pid"), std::system_error);
}

TEST(PidFile, UnwritableDirectoryIsAnErrorAndLeavesNothing) {
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    fs::path dir = tmp / "ro";
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0555);
    // Root is not held back by permission bits, so the write has to run as another user. The 0755
    // on the outer directory lets that user reach ro, so the refusal comes from ro itself.
    EXPECT_TRUE(bf::testing::as_unprivileged([&] {
        try {
            bf::write_pid_atomically(5, dir / "daemon.pid");
            return false;
        } catch (const std::system_error& e) {
            return e.code() == std::errc::permission_denied;
        }
    }));
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST(PidFile, BareFileNameGoesToTheCurrentDirectory) {
    TempDir tmp;
    fs::path old = fs::current_path();
    fs::current_path(tmp.path());
    // The parent path is empty here, and neither creating directories nor placing the temporary
    // file may fail on that.
    bf::write_pid_atomically(8, "bare.pid");
    // The current directory belongs to the whole process, so it is put back before later tests
    // depend on it.
    fs::current_path(old);
    EXPECT_EQ(read_all(tmp / "bare.pid"), "8");
    EXPECT_TRUE(leftovers(tmp.path(), "bare.pid").empty());
}

TEST(PidFile, OwnPid) {
    TempDir tmp;
    bf::write_own_pid(tmp / "own.pid");
    EXPECT_EQ(read_all(tmp / "own.pid"), std::to_string(::getpid()));
}

TEST(PidFile, ConcurrentWritersNeverShowAPartialPid) {
    TempDir tmp;
    fs::path p = tmp / "daemon.pid";
    // The file must exist before the reader starts, because a missing file reads as nullopt and
    // would count as bad.
    bf::write_pid_atomically(1, p);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            // The two values differ in length, 7 digits against 1, so a cut or mixed write would
            // show up as another number, such as 111.
            for (int i = 0; i < 200; ++i) bf::write_pid_atomically(t % 2 ? 1111111 : 2, p);
        });
    // A plain int is enough: only the reader thread changes it, and it is read here after the
    // join.
    int bad = 0;
    std::thread reader([&] {
        while (!stop) {
            auto v = bf::read_pid(p);
            if (!v || (*v != 1 && *v != 2 && *v != 1111111)) ++bad;
        }
    });
    for (auto& w : writers) w.join();
    // Set only after the writers have finished, so the reader is not stopped while they still
    // write.
    stop = true;
    reader.join();
    EXPECT_EQ(bad, 0);
    EXPECT_TRUE(leftovers(tmp.path(), "daemon.pid").empty());
}

TEST(PidFile, ReadAcceptsOnlyAPositiveDecimal) {
    TempDir tmp;
    fs::path p = tmp / "daemon.pid";
    // Whitespace around the number, a plus sign and leading zeros are accepted, and 0731 is read
    // as decimal 731, not as octal. A byte order mark is not whitespace, and the long row of nines
    // does not fit std::int64_t; both give nullopt, with no exception and no clamped value.
    struct Case {
        std::string content;
        std::optional<std::int64_t> pid;
    } cases[] = {
        {"731", 731},
        {"731\n", 731},
        {"731\r\n", 731},
        {"  731  ", 731},
        {"\t+731\n", 731},
        {"0731", 731},
        {"", std::nullopt},
        {" \n\t", std::nullopt},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"+", std::nullopt},
        {"abc", std::nullopt},
        {"12 34", std::nullopt},
        {"7.5", std::nullopt},
        {"\xEF\xBB\xBF" "731", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (auto& c : cases) {
        write_all(p, c.content);
        EXPECT_EQ(bf::read_pid(p), c.pid) << '"' << c.content << '"';
    }
    EXPECT_EQ(bf::read_pid(tmp / "missing.pid"), std::nullopt);
}

TEST(PidFile, ReadErrorsReachTheCaller) {
    TempDir tmp;
    fs::create_directory(tmp / "dir.pid");
    EXPECT_THROW(bf::read_pid(tmp / "dir.pid"), std::system_error);

    // Never waited on, never read through a link.
    ASSERT_EQ(::mkfifo((tmp / "fifo.pid").c_str(), 0600), 0);
    // A plain open for reading blocks on a FIFO until a writer appears, so a read_pid that waited
    // would hang the test here.
    EXPECT_THROW(bf::read_pid(tmp / "fifo.pid"), std::system_error);
    write_all(tmp / "real.pid", "73");
    fs::create_symlink(tmp / "real.pid", tmp / "link.pid");
    // The target holds a valid PID, so the error can only be due to the link.
    EXPECT_THROW(bf::read_pid(tmp / "link.pid"), std::system_error);

    write_all(tmp / "bytes.pid", "73\xFF");
    // The byte 0xFF never occurs in UTF-8. Such content has its own exception type, while readable
    // text that is no number gives nullopt.
    EXPECT_THROW(bf::read_pid(tmp / "bytes.pid"), bf::PidFileDecodeError);

    write_all(tmp / "locked.pid", "73");
    ::chmod((tmp / "locked.pid").c_str(), 0);
    ::chmod(tmp.path().c_str(), 0755);
    fs::path locked = tmp / "locked.pid";
    // Mode 0 does not stop root, so the read runs as another user, who can reach the file because
    // the directory was opened to 0755.
    EXPECT_TRUE(bf::testing::as_unprivileged([&] {
        try {
            bf::read_pid(locked);
            return false;
        } catch (const std::system_error& e) {
            return e.code() == std::errc::permission_denied;
        }
    }));
}

TEST(PidFile, RemoveNeverFails) {
    TempDir tmp;
    fs::path p = tmp / "daemon.pid";
    write_all(p, "1");
    bf::remove_pid(p);
    EXPECT_FALSE(fs::exists(p));
    bf::remove_pid(p);                    // already gone
    fs::create_directory(tmp / "d.pid");  // cannot be unlinked
    bf::remove_pid(tmp / "d.pid");
    EXPECT_TRUE(fs::exists(tmp / "d.pid"));
}

TEST(DaemonPid, HelpersWorkOnTheConfiguredPidFile) {
    bf::testing::ScopedConfigDir cfg;
    EXPECT_EQ(bf::get_pid(), std::nullopt);
    EXPECT_FALSE(bf::is_daemon_running());
    bf::clear_pid();  // nothing there: fine

    bf::write_own_pid(bf::PID_FILE());
    // The test process plays the daemon here, as a PID that is certain to be alive.
    EXPECT_EQ(bf::get_pid(), ::getpid());
    EXPECT_TRUE(bf::is_daemon_running());

    write_all(bf::PID_FILE(), "garbage");
    EXPECT_EQ(bf::get_pid(), std::nullopt);
    EXPECT_FALSE(bf::is_daemon_running());

    write_all(bf::PID_FILE(), "1\xFF");  // unreadable content is no usable PID, not a crash
    EXPECT_EQ(bf::get_pid(), std::nullopt);

    bf::clear_pid();
    EXPECT_FALSE(fs::exists(bf::PID_FILE()));
}

TEST(DaemonPid, StalePidIsNotRunning) {
    bf::testing::ScopedConfigDir cfg;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    int status = 0;
    // The child must be reaped first, because a zombie still counts as alive.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    bf::write_pid_atomically(child, bf::PID_FILE());
    // get_pid reports what the file says even for a dead process; only is_daemon_running asks
    // whether it is alive.
    EXPECT_EQ(bf::get_pid(), child);
    EXPECT_FALSE(bf::is_daemon_running());
}

}  // namespace
