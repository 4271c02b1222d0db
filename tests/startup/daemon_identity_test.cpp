/*
 * Checks how the listeners and the unaccepted connections at a Unix socket path are read from the
 * kernel's socket table, and how a stopped process is told from others. The parser first gets a
 * written table with awkward lines; the live table is then read while one listener leaves its
 * queue waiting. The last test takes a forked child through running, stopped and gone.
 */
#include "startup/daemon_identity.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

using bf::unix_sockets_in_table;
using bf::unix_sockets_named;
using Inodes = std::vector<unsigned long long>;

TEST(UnixSocketsNamed, ListenersAndUnacceptedStreamConnectionsAtThatPath) {
    // The path is the rest of its line, spaces included, and must match whole. For d.sock the
    // listener gives inode 33960, the accepted connection (St 03) counts as neither, and three
    // wait: the two St 02 rows and the last line, which has no newline.
    const std::string table =
        "Num       RefCount Protocol Flags    Type St Inode Path\n"
        // The listener, one connection it accepted, two it did not.
        "0000000039ac6702: 00000002 00000000 00010000 0001 01 33960 /run/a dir/d.sock\n"
        "000000008ea42fe1: 00000003 00000000 00000000 0001 03 33964 /run/a dir/d.sock\n"
        "000000008ea42fe2: 00000003 00000000 00000000 0001 02     0 /run/a dir/d.sock\n"
        "000000008ea42fe3: 00000003 00000000 00000000 0001 02     0 /run/a dir/d.sock\n"
        // Waiting at other names, one the path with more after it.
        "000000008ea42fe4: 00000003 00000000 00000000 0001 02     0 /run/a dir/d.sock2\n"
        "000000008ea42fe5: 00000003 00000000 00000000 0001 02     0 /run/a\n"
        // A datagram socket and lines cut short or garbled.
        "000000008ea42fe6: 00000003 00000000 00000000 0002 02     0 /run/a dir/d.sock\n"
        "000000008ea42fe7: 00000003 00000000 00000000 0001 0x     0 /run/a dir/d.sock\n"
        "000000008ea42fe8: 00000003 00000000\n"
        "000000008ea42fe9: 00000003 00000000 00000000 0001 02     0 /run/a dir/d.sock";
    struct Case {
        const char* path;
        Inodes listening;
        std::size_t waiting;
    } cases[] = {
        {"/run/a dir/d.sock", {33960}, 3},
        {"/run/a", {}, 1},
        {"/run/none", {}, 0},
    };
    for (const auto& c : cases) {
        const auto at = unix_sockets_in_table(table, c.path);
        EXPECT_EQ(at.listening, c.listening) << c.path;
        EXPECT_EQ(at.waiting, c.waiting) << c.path;
    }
    EXPECT_EQ(unix_sockets_in_table("", "/run/a").waiting, 0u);
}

// The machine's own table, for a listener that does not accept.
TEST(UnixSocketsNamed, SeesTheKernelsQueueAndTheListenerUnderItsNameOnly) {
    bf::testing::TempDir dir;
    const std::string path = (dir.path() / "queue sock").string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    auto sock = [] { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); };
    const int listener = sock();
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The backlog has room for both clients, so their connects return although nothing has been
    // accepted yet.
    ASSERT_EQ(::listen(listener, 8), 0);
    EXPECT_EQ(unix_sockets_named(path).listening.size(), 1u);
    EXPECT_EQ(unix_sockets_named(path).waiting, 0u);

    int clients[2];
    for (int& c : clients) {
        c = sock();
        ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    EXPECT_EQ(unix_sockets_named(path).waiting, 2u);
    // Accepting moves one connection out of the queue, so two waiting become one.
    const int taken = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(taken, 0);
    EXPECT_EQ(unix_sockets_named(path).waiting, 1u);
    // Its file gone, the listener keeps its name.
    ::unlink(path.c_str());
    EXPECT_EQ(unix_sockets_named(path).listening.size(), 1u);
    for (int fd : {taken, clients[0], clients[1], listener}) ::close(fd);
}

TEST(ProcessStopped, OnlyAStoppedProcessIs) {
    const pid_t child = ::fork();
    if (child == 0) {
        for (;;) ::pause();
    }
    ASSERT_GT(child, 0);
    EXPECT_FALSE(bf::process_stopped(child));
    ASSERT_EQ(::kill(child, SIGSTOP), 0);
    int st = 0;
    // SIGSTOP may take effect after kill returns; with WUNTRACED, waitpid returns once the child
    // has stopped, so the next check cannot come too early.
    ASSERT_EQ(::waitpid(child, &st, WUNTRACED), child);
    EXPECT_TRUE(bf::process_stopped(child));
    ::kill(child, SIGKILL);
    ::waitpid(child, &st, 0);
    // The child has been reaped by now, and a pid without a process is not stopped.
    EXPECT_FALSE(bf::process_stopped(child));
}

}  // namespace
