/*
 * Checks when a PID counts as alive and whether it still belongs to a given program. The decision
 * tests hand bf::is_alive a probe whose answers are scripted, through fake_kill for the POSIX one
 * and FakeProcessApi for the Windows one, so error codes and call order can be checked without
 * real processes. The remaining tests fork children or use this process and ask the real system.
 * fake_kill shares the g_ globals with its test, which sets the result before calling is_alive and
 * reads the recorded arguments after it.
 */
#include "startup/procmark.hpp"

#include "support/as_other_user.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

using bf::ProcessApi;

// Says yes to every PID, so a false from is_alive can only come from a check made before the probe
// is asked.
class CountingProbe : public bf::ProcessProbe {
public:
    bool alive(std::int64_t) override {
        ++calls;
        return true;
    }
    int calls = 0;
};

// Gives a PID that was real a moment ago: the child has exited and waitpid has collected it, so
// not even a zombie is left.
pid_t reaped_child() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int st = 0;
    ::waitpid(child, &st, 0);
    return child;
}

TEST(Liveness, NonPositivePidsAreDeadWithoutAskingTheSystem) {
    CountingProbe probe;
    EXPECT_FALSE(bf::is_alive(0, probe));
    EXPECT_FALSE(bf::is_alive(-1, probe));
    EXPECT_EQ(probe.calls, 0);
    // PID 7 need not exist, since the probe answers for it. The one call also shows that the zero
    // count above was no accident of a probe that is never asked.
    EXPECT_TRUE(bf::is_alive(7, probe));
    EXPECT_EQ(probe.calls, 1);
    EXPECT_FALSE(bf::is_alive(0));
    EXPECT_FALSE(bf::is_alive(-1));
}

TEST(Liveness, RealProcesses) {
    EXPECT_TRUE(bf::is_alive(::getpid()));
    EXPECT_FALSE(bf::is_alive(reaped_child()));
    // PID 1 always exists; as another user kill() says EPERM, still alive.
    EXPECT_TRUE(bf::is_alive(1));
    // The low 32 bits of 2^40 are all zero. Cut down to a 32-bit pid_t it would become 0, and
    // kill(0, 0) addresses the caller's own process group and succeeds, so the range has to be
    // checked before the conversion.
    EXPECT_FALSE(bf::is_alive(std::int64_t{1} << 40));  // beyond any pid_t
}

TEST(Liveness, AnotherUsersProcessIsAlive) {
    // kill(pid, 0) on a process we may not signal fails with EPERM.
    const pid_t me = ::getpid();
    EXPECT_TRUE(bf::testing::as_unprivileged([] { return bf::is_alive(1); }));
    if (::geteuid() == 0) {
        // Needs root, since only root can switch to a user who may not signal this process. The
        // extra kill shows that the signal really is refused, so the true from is_alive must come
        // from EPERM and not from a kill that succeeded.
        EXPECT_TRUE(bf::testing::as_unprivileged([me] { return bf::is_alive(me) && ::kill(me, 0) != 0 && errno == EPERM; }));
    }
}

TEST(Liveness, UnreapedChildStillCountsAsAlive) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    // Give it time to end; until reaped it is a zombie and kill(pid, 0) succeeds.
    siginfo_t info{};
    // WNOWAIT blocks until the child has ended but leaves it unreaped, so the zombie state is
    // certain without a sleep, and the waitpid below can still collect it.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_TRUE(bf::is_alive(child));
    int st = 0;
    ::waitpid(child, &st, 0);
    EXPECT_FALSE(bf::is_alive(child));
}

// A plain function carries no state of its own, so the scripted result goes in and the seen
// arguments come out through these globals.
int g_errno_to_set = 0;
int g_kill_rc = 0;
pid_t g_kill_pid = 0;
// Starts at -1 so that a 0 found later must have been recorded by a call.
int g_kill_sig = -1;
int fake_kill(pid_t pid, int sig) {
    g_kill_pid = pid;
    g_kill_sig = sig;
    errno = g_errno_to_set;
    return g_kill_rc;
}

// Among the failures only EPERM means alive, because it takes an existing process to refuse the
// signal. Signal 0 is required: it checks the target without delivering anything.
TEST(Liveness, PosixProbeDecisions) {
    struct Case {
        int rc, err;
        bool alive;
    } cases[] = {
        {0, 0, true},
        {-1, ESRCH, false},
        {-1, EPERM, true},
        {-1, EINVAL, false},
    };
    bf::PosixProbe probe(&fake_kill);
    for (auto& c : cases) {
        g_kill_rc = c.rc;
        g_errno_to_set = c.err;
        EXPECT_EQ(bf::is_alive(4242, probe), c.alive) << "errno " << c.err;
        EXPECT_EQ(g_kill_pid, 4242);
        EXPECT_EQ(g_kill_sig, 0);
    }
}

// Scripted stand-in for the process calls of the Windows probe.
class FakeProcessApi : public ProcessApi {
public:
    Handle handle = nullptr;
    std::uint32_t error = 0;
    bool exit_ok = true;
    std::uint32_t exit_code = 0;
    bool throw_on_exit_code = false;

    std::vector<std::string> calls;
    std::uint32_t access = 0, pid = 0;
    // Starts as true, so the later check for false proves that the probe passed false itself.
    bool inherit = true;
    // Successful opens minus closes: above 0 at the end is a leaked handle, below 0 a surplus
    // close.
    int open_handles = 0;

    Handle open_process(std::uint32_t a, bool i, std::uint32_t p) override {
        calls.push_back("open");
        access = a;
        inherit = i;
        pid = p;
        if (handle) ++open_handles;
        return handle;
    }
    std::uint32_t last_error() override {
        calls.push_back("last_error");
        return error;
    }
    bool get_exit_code(Handle h, std::uint32_t* code) override {
        calls.push_back("exit_code");
        EXPECT_EQ(h, handle);
        if (throw_on_exit_code) throw std::runtime_error("boom");
        // On failure *code stays as the caller left it, so the probe has to go by the return
        // value.
        if (exit_ok) *code = exit_code;
        return exit_ok;
    }
    bool close_handle(Handle h) override {
        calls.push_back("close");
        EXPECT_EQ(h, handle);
        --open_handles;
        return false;  // the result is ignored
    }
};

TEST(Liveness, WindowsProbeDecisions) {
    // Only the address matters, as a non-null handle that the fake compares and never reads
    // through.
    int token = 0;
    void* h = &token;
    // An exit code of 259 is also what a running process reports, so the two rows with 259 cannot
    // be told apart and both expect alive. An unreadable exit code counts as alive too, because
    // the open has already found the process.
    struct Case {
        const char* what;
        void* handle;
        std::uint32_t error;
        bool exit_ok;
        std::uint32_t exit_code;
        bool alive;
        std::vector<std::string> calls;
    } cases[] = {
        {"access denied", nullptr, 5, true, 0, true, {"open", "last_error"}},
        {"no such process", nullptr, 87, true, 0, false, {"open", "last_error"}},
        {"other open error", nullptr, 6, true, 0, false, {"open", "last_error"}},
        {"running", h, 0, true, 259, true, {"open", "exit_code", "close"}},
        {"ended with 259", h, 0, true, 259, true, {"open", "exit_code", "close"}},
        {"ended with 0", h, 0, true, 0, false, {"open", "exit_code", "close"}},
        {"ended with 1", h, 0, true, 1, false, {"open", "exit_code", "close"}},
        {"exit code unreadable", h, 0, false, 0, true, {"open", "exit_code", "close"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeProcessApi api;
        api.handle = c.handle;
        api.error = c.error;
        api.exit_ok = c.exit_ok;
        api.exit_code = c.exit_code;
        bf::WindowsProbe probe(api);
        EXPECT_EQ(bf::is_alive(31337, probe), c.alive);
        // Compares the whole sequence: the error is asked for only after a failed open, and a
        // handle that was opened is closed last.
        EXPECT_EQ(api.calls, c.calls);
        EXPECT_EQ(api.access, 0x1000u);
        EXPECT_FALSE(api.inherit);
        EXPECT_EQ(api.pid, 31337u);
        EXPECT_EQ(api.open_handles, 0);
    }
}

TEST(Liveness, WindowsProbeClosesTheHandleWhenTheQueryThrows) {
    int token = 0;
    FakeProcessApi api;
    api.handle = &token;
    api.throw_on_exit_code = true;
    bf::WindowsProbe probe(api);
    EXPECT_THROW(bf::is_alive(5, probe), std::runtime_error);
    EXPECT_EQ(api.open_handles, 0);
    EXPECT_EQ(api.calls.back(), "close");
}

TEST(Liveness, WindowsProbeRefusesIdsBeyond32Bits) {
    FakeProcessApi api;
    bf::WindowsProbe probe(api);
    // Cut down to 32 bits this would be 5, a different process. The empty call list shows that the
    // ID is refused before any open.
    EXPECT_FALSE(bf::is_alive((std::int64_t{1} << 32) + 5, probe));
    EXPECT_TRUE(api.calls.empty());
}

// A child running /bin/sleep under a chosen argv[0]; killed and reaped after.
class SleepingChild {
public:
    explicit SleepingChild(const char* argv0) : argv0_(argv0) {
        pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sleep", argv0, "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~SleepingChild() {
        ::kill(pid, SIGKILL);
        int st = 0;
        ::waitpid(pid, &st, 0);
    }
    // Waits until the exec has happened: the executable is `name` and the
    // new argv is in place (the kernel switches the executable first).
    bool wait_exec(const char* name) {
        // The arguments in this file are separated by NUL bytes, so reading up to the first one
        // gives argv[0]. Before the exec it is still the test program's own, and an unreadable
        // file leaves the string empty; neither matches, so the wait goes on.
        const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
        return bf::testing::wait_until([&] {
            std::ifstream in(cmdline, std::ios::binary);
            std::string argv0;
            std::getline(in, argv0, '\0');
            return argv0 == argv0_ && bf::pid_runs_program(pid, name) == bf::ProgramMatch::Yes;
        });
    }
    pid_t pid;
    std::string argv0_;
};

TEST(ProgramIdentity, TellsOurProgramFromAnother) {
    if (::access("/proc/self/exe", F_OK) != 0) GTEST_SKIP() << "no /proc";
    EXPECT_EQ(bf::pid_runs_program(::getpid(), "startup_tests"), bf::ProgramMatch::Yes);
    // Only the last path component of the expected name counts, not its directory.
    EXPECT_EQ(bf::pid_runs_program(::getpid(), "/some/dir/startup_tests"), bf::ProgramMatch::Yes);
    EXPECT_EQ(bf::pid_runs_program(::getpid(), "brackenfold-daemon"), bf::ProgramMatch::No);
    EXPECT_EQ(bf::pid_runs_program(reaped_child(), "startup_tests"), bf::ProgramMatch::No);
    EXPECT_EQ(bf::pid_runs_program(0, "startup_tests"), bf::ProgramMatch::No);

    // A PID reused by another program: the executable decides, and argv[0]
    // counts for installs reached through a symlink.
    SleepingChild child("my-daemon");
    // Until the exec is done the child is still a copy of startup_tests, and the last check below
    // would find a match.
    ASSERT_TRUE(child.wait_exec("sleep"));
    EXPECT_EQ(bf::pid_runs_program(child.pid, "my-daemon"), bf::ProgramMatch::Yes);
    EXPECT_EQ(bf::pid_runs_program(child.pid, "startup_tests"), bf::ProgramMatch::No);
}

}  // namespace
