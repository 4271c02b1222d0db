/*
 * Holds the one-shot, incremental and descriptor ways of hashing to the same known digests, and
 * checks where the descriptor form starts reading and how it reports a failed read.
 */
#include "core/sha256.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

using bf::Sha256;
using bf::sha256_fd;
using bf::sha256_hex;

const std::string EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// 1,000,000 times "a": longer than one read of a descriptor.
const std::string MILLION_A = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

TEST(Sha256, KnownDigestsWholeAndInPieces) {
    EXPECT_EQ(sha256_hex(""), EMPTY);
    EXPECT_EQ(sha256_hex("abc"), ABC);
    EXPECT_EQ(sha256_hex(std::string(1000000, 'a')), MILLION_A);

    Sha256 h;
    h.update("a", 1);
    h.update(std::string_view("bc"));
    EXPECT_EQ(h.hex(), ABC);
    // After a reset the digest must be that of no input, so nothing of "abc" may remain in the
    // state.
    h.reset();
    EXPECT_EQ(h.hex(), EMPTY);
}

TEST(Sha256, DescriptorIsReadFromWhereItStandsToItsEnd) {
    // mkstemp writes the final name into this array, so it cannot be a constant. Once unlinked,
    // the file lasts only as long as its descriptor.
    char name[] = "/tmp/brk-sha256-test.XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::unlink(name);
    // The seek below skips the two "x" bytes; a reader that went back to the start would hash them
    // too.
    const std::string content = "xx" + std::string(1000000, 'a');
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
    EXPECT_EQ(sha256_fd(fd), MILLION_A);
    EXPECT_EQ(sha256_fd(fd), EMPTY);  // at its end now
    ::close(fd);
}

TEST(Sha256, FailedReadGivesNoDigestAndItsErrno) {
    // A directory can be opened for reading, but read on it fails with EISDIR, which gives a
    // dependable read error.
    const int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    int err = 0;
    EXPECT_EQ(sha256_fd(dir, &err), std::nullopt);
    EXPECT_EQ(err, EISDIR);
    EXPECT_EQ(sha256_fd(dir), std::nullopt);
    ::close(dir);
}

}  // namespace
