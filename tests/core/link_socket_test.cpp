#include "core/link_socket.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

using bf::LinkSocket;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

bool is_fifo(int fd) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// A connected pair: `ours` goes to the LinkSocket, `peer` watches it.
struct Pair {
    int ours = -1, peer = -1;
    Pair() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ours = sv[0];
        peer = sv[1];
    }
    ~Pair() { ::close(peer); }
    // Every descriptor of `ours` is closed (the peer reads end of stream).
    bool ours_closed() const {
        char c;
        return ::recv(peer, &c, 1, MSG_DONTWAIT) == 0;
    }
};

// Another file put at descriptor number `at`, as an unrelated open in
// another thread would be given it.
struct Squatter {
    int r = -1, w = -1, at;
    explicit Squatter(int at_) : at(at_) {
        int p[2];
        EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
        r = p[0];
        w = p[1];
        EXPECT_EQ(::dup2(r, at), at);
    }
    ~Squatter() {
        ::close(r);
        ::close(w);
        ::close(at);
    }
};

TEST(LinkSocket, ClosesTheSocketAndTheLentDuplicateEachOnce) {
    struct Case {
        const char* name;
        bool library_closed_its_duplicate;
    };
    const Case cases[] = {{"duplicate left open by the library", false}, {"duplicate closed by the library", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        const int own = p.ours;
        int lent = -1;
        {
            LinkSocket s;
            s.adopt(own);
            lent = s.lend();
            ASSERT_GE(lent, 0);
            EXPECT_NE(lent, own);
            EXPECT_EQ(s.get(), own);
            if (c.library_closed_its_duplicate) ::close(lent);
            s.close();
            EXPECT_EQ(s.get(), -1);
            EXPECT_FALSE(is_open(own));
            EXPECT_FALSE(is_open(lent));
            EXPECT_TRUE(p.ours_closed());
        }  // and the destructor closes nothing more
    }
}

TEST(LinkSocket, NumbersGivenToAnotherFileAreNeverClosedOrShown) {
    // The library closed its duplicate and the number went to another open.
    {
        Pair p;
        LinkSocket s;
        s.adopt(p.ours);
        const int lent = s.lend();
        ASSERT_GE(lent, 0);
        ::close(lent);
        Squatter other(lent);
        s.close();
        EXPECT_TRUE(is_open(lent));
        EXPECT_TRUE(is_fifo(lent));
        EXPECT_TRUE(p.ours_closed());
    }
    // Once closed, the socket's own number is not shown to other threads,
    // whatever it names by then.
    {
        Pair p;
        LinkSocket s;
        const int own = p.ours;
        s.adopt(own);
        EXPECT_EQ(s.with_fd([](int fd) { return fd; }), own);
        s.close();
        Squatter other(own);
        EXPECT_EQ(s.with_fd([](int fd) { return fd; }), -1);
        s.close();  // a second close leaves the new file alone
        EXPECT_TRUE(is_fifo(own));
    }
}

TEST(LinkSocket, WithdrawnSocketStaysOpenForTheOwnerOnly) {
    Pair p;
    LinkSocket s;
    s.adopt(p.ours);
    s.withdraw();
    EXPECT_EQ(s.with_fd([](int fd) { return fd; }), -1);
    ASSERT_EQ(s.get(), p.ours);
    EXPECT_EQ(::send(s.get(), "bye", 3, MSG_NOSIGNAL), 3);
    char buf[8];
    EXPECT_EQ(::recv(p.peer, buf, sizeof buf, MSG_DONTWAIT), 3);
    EXPECT_FALSE(p.ours_closed());
}

TEST(LinkSocket, AdoptingAnotherSocketClosesTheOneBeforeAndItsDuplicate) {
    Pair first, second;
    LinkSocket s;
    s.adopt(first.ours);
    const int lent = s.lend();
    ASSERT_GE(lent, 0);
    s.adopt(second.ours);
    EXPECT_TRUE(first.ours_closed());
    EXPECT_FALSE(is_open(lent));
    EXPECT_EQ(s.with_fd([](int fd) { return fd; }), second.ours);
    EXPECT_FALSE(second.ours_closed());
}

TEST(LinkSocket, LendsNothingWithoutASocket) {
    LinkSocket s;
    errno = 0;
    EXPECT_EQ(s.lend(), -1);
    EXPECT_EQ(errno, EBADF);
}

// What the peer sent last and nobody read would make a plain close reset
// the connection: the peer sees an orderly end instead.
TEST(LinkSocket, CloseReadsWhatThePeerStillSentInsteadOfResetting) {
    const int lst = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lst, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lst, 1), 0);
    ASSERT_EQ(::getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int ours = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(ours, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int peer = ::accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    ::close(lst);

    LinkSocket s;
    s.adopt(ours);
    ASSERT_EQ(::send(peer, "last words", 10, MSG_NOSIGNAL), 10);
    s.close();
    char buf[16];
    errno = 0;
    EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 0) << std::strerror(errno);
    ::close(peer);
}

}  // namespace
