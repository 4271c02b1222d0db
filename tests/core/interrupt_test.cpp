// Ctrl-C and SIGTERM in the client programs.
#include "core/interrupt.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

// A call blocked on something no watched socket wakes (a pipe nobody
// writes to, as a FIFO would be) returns on SIGTERM instead of being
// restarted, so the run can end.
TEST(Interrupt, ABlockedCallThatIsNoWatchedSocketReturnsOnSigterm) {
    int ready[2], never[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(never), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bf::install_interrupt_handlers();
        ::close(never[1]);  // the test keeps its own write end: no end of file
        char c = 1;
        if (::write(ready[1], &c, 1) != 1) ::_exit(3);
        const ssize_t n = ::read(never[0], &c, 1);
        ::_exit(n < 0 && errno == EINTR && bf::interrupt_signal() == SIGTERM ? 0 : 2);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    // Signalled until it ends (the first signal may come before its read),
    // for a generous while.
    int st = 0;
    pid_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((done = ::waitpid(child, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        ::kill(child, SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &st, 0);
    }
    EXPECT_EQ(done, child) << "still blocked after SIGTERM";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    ::close(ready[0]);
    ::close(never[0]);
    ::close(never[1]);
}

}  // namespace
