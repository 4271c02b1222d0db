#include "core/files_ahead.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <string>
#include <vector>

namespace bf {
namespace {

using testing::TempDir;
using testing::write_all;

// Files are handed over whole and in order, whatever the budget: a budget
// smaller than one file still lets every file through, one at a time; a
// file that cannot be opened or read is its error, with the text a batch
// of uploads reports, and the files after it still come.
TEST(FilesAhead, HandsOverEveryFileInOrderWithinItsBudget) {
    TempDir tmp;
    std::vector<std::string> paths, contents;
    for (int i = 0; i < 40; ++i) {
        const std::string body(static_cast<std::size_t>(i * 977 % 70000), static_cast<char>('a' + i % 26));
        paths.push_back((tmp.path() / ("f" + std::to_string(i))).string());
        write_all(paths.back(), body);
        ::chmod(paths.back().c_str(), i % 2 ? 0640 : 0600);
        contents.push_back(body);
    }
    // A FIFO put where a file was: never waited on.
    const std::size_t missing = 7, directory = 8, fifo = 9;
    paths[missing] = (tmp.path() / "absent").string();
    paths[directory] = tmp.path().string();
    paths[fifo] = (tmp.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(paths[fifo].c_str(), 0600), 0);

    for (std::size_t budget : {std::size_t{1}, std::size_t{64 * 1024}, std::size_t{16 << 20}}) {
        SCOPED_TRACE(budget);
        FilesAhead ahead(paths, budget);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            LocalFile f = ahead.take();
            if (i == missing) {
                EXPECT_EQ(f.error, "Cannot open " + paths[i] + ": No such file or directory");
            } else if (i == directory) {
                EXPECT_EQ(f.error, "Cannot read " + paths[i] + ": Is a directory");
            } else if (i == fifo) {
                EXPECT_EQ(f.error, "Cannot read " + paths[i] + ": not a regular file");
            } else {
                ASSERT_FALSE(f.error) << *f.error;
                EXPECT_EQ(f.data, contents[i]) << i;
                EXPECT_EQ(f.mode, i % 2 ? 0640u : 0600u) << i;
            }
        }
    }
    // The same texts when read on the caller's thread.
    EXPECT_EQ(read_local_file(paths[missing]).error, "Cannot open " + paths[missing] + ": No such file or directory");
    EXPECT_EQ(read_local_file(paths[0]).data, contents[0]);
}

// A batch that ends early (its channel failed) leaves the rest unread: the
// reader stops instead of reading on, and the batch is not held up by it.
TEST(FilesAhead, StopsWhenLeftEarly) {
    TempDir tmp;
    const std::string path = (tmp.path() / "f").string();
    write_all(path, std::string(1 << 20, 'x'));
    for (std::size_t taken : {0, 1, 3}) {
        FilesAhead ahead(std::vector<std::string>(1000, path), 2 << 20);
        for (std::size_t i = 0; i < taken; ++i) EXPECT_EQ(ahead.take().data.size(), std::size_t{1} << 20);
    }
}

}  // namespace
}  // namespace bf

namespace bf {
namespace {

// Files of a scanned tree are opened through its root: a link put in a
// file's place or in a folder's on the way is never followed, and a file
// that is not the one the scan saw is not read.
TEST(FilesAhead, ScannedFilesAreTheFilesTheScanSaw) {
    TempDir tmp;
    const std::string root = (tmp.path() / "tree").string();
    std::filesystem::create_directories(root + "/sub");
    std::filesystem::create_directories(tmp.path() / "elsewhere");
    write_all(tmp.path() / "secret", "secret");
    write_all(tmp.path() / "elsewhere" / "f", "secret");
    write_all(root + "/sub/f", "plain");
    write_all(root + "/link", "plain");
    std::filesystem::create_directories(root + "/dir");
    write_all(root + "/dir/f", "plain");
    write_all(root + "/bigger", "plain");
    write_all(root + "/forged", "plain");
    // What the scan saw: the root, held, and each file's stamp.
    const auto held = open_local_dir(root);
    std::map<std::string, FileStamp> stamps;
    for (const char* rel : {"sub/f", "link", "dir/f", "bigger", "forged"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((root + "/" + rel).c_str(), &st), 0) << rel;
        stamps[rel] = FileStamp::of(st);
    }
    auto scanned = [&](const std::string& rel) {
        LocalSource s(root + "/" + rel);
        s.root = held;
        if (stamps.count(rel)) s.scanned = stamps[rel];
        return s;
    };
    // The swaps after the scan.
    std::filesystem::remove(root + "/link");
    std::filesystem::create_symlink(tmp.path() / "secret", root + "/link");
    std::filesystem::remove_all(root + "/dir");
    std::filesystem::create_directory_symlink(tmp.path() / "elsewhere", root + "/dir");
    write_all(root + "/bigger", "plain and more");
    // Another file of the same size and modification time, to the
    // nanosecond, in the scanned one's place.
    std::filesystem::rename(root + "/forged", tmp.path() / "moved");
    write_all(root + "/forged", "other");
    const timespec times[2] = {{0, UTIME_OMIT}, {stamps["forged"].mtime_sec, stamps["forged"].mtime_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/forged").c_str(), times, 0), 0);
    struct Row {
        LocalSource src;
        std::optional<std::string> error;
    };
    const Row rows[] = {
        {scanned("sub/f"), std::nullopt},
        {scanned("link"), "Not reading " + root + "/link: it was replaced by a symbolic link since it was scanned"},
        {scanned("dir/f"), "Not reading " + root + "/dir/f: a folder on its way is no longer a plain folder"},
        {scanned("bigger"),
         "Not reading " + root + "/bigger: it is no longer the file that was scanned (changed or replaced since)"},
        {scanned("forged"),
         "Not reading " + root + "/forged: it is no longer the file that was scanned (changed or replaced since)"},
        {scanned("../secret"), "Not reading " + root + "/../secret: it lies outside " + root},
    };
    std::vector<LocalSource> sources;
    for (const auto& r : rows) sources.push_back(r.src);
    FilesAhead ahead(sources, 1 << 20);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.src.path);
        LocalFile f = ahead.take();
        EXPECT_EQ(f.error, r.error);
        if (!r.error) {
            EXPECT_EQ(f.data, "plain");
        }
    }
}

// A file that changes between the start of its reading and the end is told
// as changed, whichever way it changed.
TEST(FilesAhead, AFileChangedWhileReadIsToldAsChanged) {
    TempDir tmp;
    const std::string path = (tmp.path() / "f").string();
    write_all(path, "0123456789");
    struct stat before {};
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fstat(fd, &before), 0);
    EXPECT_EQ(changed_while_read(fd, before, 10), std::nullopt);
    EXPECT_EQ(changed_while_read(fd, before, 7), "it changed as it was read (10 bytes when it was opened, 7 read, 10 now)");
    ASSERT_EQ(::truncate(path.c_str(), 4), 0);
    EXPECT_EQ(changed_while_read(fd, before, 4), "it changed as it was read (10 bytes when it was opened, 4 read, 4 now)");
    ASSERT_EQ(::truncate(path.c_str(), 10), 0);
    timespec times[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec - 100, 0}};
    ASSERT_EQ(::futimens(fd, times), 0);
    EXPECT_EQ(changed_while_read(fd, before, 10), "it changed as it was read (its modification time moved)");
    ::close(fd);
}

}  // namespace
}  // namespace bf
