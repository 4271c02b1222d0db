#include "core/files_ahead.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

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
