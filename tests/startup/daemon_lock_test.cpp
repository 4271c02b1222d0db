// The folder lock of the daemon: held by one process for as long as it
// lives, whatever that process opens, closes or replaces in the folder.
#include "startup/daemon_lock.hpp"

#include "core/config.hpp"
#include "core/fileio.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

namespace {

namespace fs = std::filesystem;
using bf::DaemonLock;
using bf::testing::TempDir;
using bf::testing::write_all;

// Runs `check` in a child process (another lock owner); its result.
bool in_other_process(const std::function<bool()>& check) {
    pid_t child = ::fork();
    if (child == 0) {
        bool ok = false;
        try {
            ok = check();
        } catch (...) {
        }
        ::_exit(ok ? 0 : 1);
    }
    int st = 0;
    while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

TEST(DaemonLock, SurvivesEverythingItsHolderDoesWithTheFolderFiles) {
    TempDir tmp;
    const fs::path dir = tmp / "cfg";
    auto lock = DaemonLock::try_take(dir);
    ASSERT_TRUE(lock.has_value());
    const auto self = static_cast<std::int64_t>(::getpid());

    // What an upload of a folder file, a sync of the folder (a backup) and a
    // download onto a file of it do in the holding process: open and close
    // the folder and its files, and rename a new file over an old one.
    write_all(dir / "daemon.lock", "old");
    for (const char* name : {"daemon.lock", "config.json"}) {
        write_all(dir / name, "x");
        int fd = ::open((dir / name).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ::close(fd);
        (void)bf::read_file(dir / name);
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    ::close(dfd);
    bf::atomic_write(dir / "daemon.lock", "new");
    for (const auto& e : fs::directory_iterator(dir)) (void)e;

    EXPECT_EQ(bf::daemon_lock_holder(dir), self);
    EXPECT_TRUE(in_other_process([&] { return !DaemonLock::try_take(dir).has_value(); }));
    EXPECT_TRUE(in_other_process([&] { return bf::daemon_lock_holder(dir) == self; }));

    // Released with its holder: another process may take it then.
    lock.reset();
    EXPECT_EQ(bf::daemon_lock_holder(dir), std::nullopt);
    EXPECT_TRUE(in_other_process([&] { return DaemonLock::try_take(dir).has_value(); }));
}

TEST(DaemonLock, OnlyAFolderIsLocked) {
    TempDir tmp;
    write_all(tmp / "file", "x");
    EXPECT_THROW(DaemonLock::try_take(tmp / "file"), std::system_error);
    EXPECT_EQ(bf::daemon_lock_holder(tmp / "file"), std::nullopt);
    EXPECT_EQ(bf::daemon_lock_holder(tmp / "missing"), std::nullopt);
}

TEST(DaemonLock, HolderIsReadFromTheKernelsLockTable) {
    const dev_t dev = makedev(0xfe, 0x01);
    const std::string id = "fe:01:5678";
    struct Case {
        const char* what;
        std::string table;
        std::optional<std::int64_t> holder;
    } cases[] = {
        {"an exclusive flock", "1: FLOCK  ADVISORY  WRITE 4321 " + id + " 0 EOF\n", 4321},
        {"after other locks", "1: POSIX  ADVISORY  WRITE 11 fe:01:99 0 EOF\n2: FLOCK  ADVISORY  WRITE 12 " + id +
                                  " 0 EOF", 12},
        {"a waiter only", "1: -> FLOCK  ADVISORY  WRITE 77 " + id + " 0 EOF\n", std::nullopt},
        {"a shared flock", "1: FLOCK  ADVISORY  READ 77 " + id + " 0 EOF\n", std::nullopt},
        {"a record lock", "1: POSIX  ADVISORY  WRITE 77 " + id + " 0 EOF\n", std::nullopt},
        {"an open-file lock", "1: OFDLCK ADVISORY  WRITE -1 " + id + " 0 EOF\n", std::nullopt},
        {"another device", "1: FLOCK  ADVISORY  WRITE 77 fe:02:5678 0 EOF\n", std::nullopt},
        {"another inode", "1: FLOCK  ADVISORY  WRITE 77 fe:01:56789 0 EOF\n", std::nullopt},
        {"a holder in another PID namespace", "1: FLOCK  ADVISORY  WRITE 0 " + id + " 0 EOF\n", 0},
        {"damaged lines", "1: FLOCK\n2: FLOCK ADVISORY WRITE x " + id + "\n3: FLOCK ADVISORY WRITE 5 fe:01\n",
         std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(bf::flock_holder_in(c.table, dev, 5678), c.holder) << c.what;
}

// Whether anyone holds the folder is the lock's own answer, whatever an
// earlier call left in errno.
TEST(DaemonLock, AFreeFolderIsNotHeldWhateverErrnoSaidBefore) {
    bf::testing::ScopedConfigDir cfg;
    fs::create_directories(bf::CONFIG_DIR());
    errno = EWOULDBLOCK;
    EXPECT_FALSE(bf::folder_lock_held());
    auto lock = DaemonLock::try_take(bf::CONFIG_DIR());
    ASSERT_TRUE(lock.has_value());
    EXPECT_TRUE(in_other_process([] { return bf::folder_lock_held(); }));
    lock.reset();
    errno = EWOULDBLOCK;
    EXPECT_FALSE(bf::folder_lock_held());
}

}  // namespace
