/*
 * Checks who closes a descriptor held by UniqueFd, using pipes as witnesses: the test gives a
 * pipe's write end to a UniqueFd and asks the read end whether it has been closed. Destruction,
 * release, move and reset are each followed this way.
 */
#include "core/unique_fd.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

using bf::UniqueFd;

// A pipe whose write end is watched: its read end sees end of stream once
// every descriptor of the write end is closed.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int p[2];
        EXPECT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
        r = p[0];
        w = p[1];
    }
    // Closes the read end only; the write end is left to the UniqueFd or test that took it.
    ~Pipe() { ::close(r); }
    bool write_end_closed() const {
        char c;
        // With the write end open and nothing written, the non-blocking read returns -1 at once;
        // only end of stream returns 0.
        return ::read(r, &c, 1) == 0;
    }
};

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItOwnsWhenItGoes) {
    Pipe p;
    {
        UniqueFd fd(p.w);
        EXPECT_TRUE(fd.valid());
        EXPECT_EQ(fd.get(), p.w);
        EXPECT_FALSE(p.write_end_closed());
    }
    EXPECT_TRUE(p.write_end_closed());
    EXPECT_FALSE(UniqueFd().valid());
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOnUnclosed) {
    Pipe p;
    int taken = -1;
    {
        UniqueFd fd(p.w);
        taken = fd.release();
        EXPECT_FALSE(fd.valid());
        // After a release the object holds -1, so a second release cannot hand out the same
        // descriptor twice.
        EXPECT_EQ(fd.release(), -1);
    }
    EXPECT_EQ(taken, p.w);
    EXPECT_TRUE(is_open(taken));
    EXPECT_FALSE(p.write_end_closed());
    ::close(taken);
    EXPECT_TRUE(p.write_end_closed());
}

TEST(UniqueFd, MoveAndResetCloseOnlyTheReplacedDescriptor) {
    Pipe a, b, c;
    UniqueFd first(a.w);
    UniqueFd second(b.w);
    second = std::move(first);  // b's end closes, a's moves over
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), a.w);
    EXPECT_TRUE(b.write_end_closed());
    EXPECT_FALSE(a.write_end_closed());

    UniqueFd third(std::move(second));
    EXPECT_FALSE(second.valid());
    third.reset(c.w);  // a's end closes
    EXPECT_TRUE(a.write_end_closed());
    EXPECT_FALSE(c.write_end_closed());
    third.reset();
    EXPECT_TRUE(c.write_end_closed());
    EXPECT_FALSE(third.valid());
}

}  // namespace
