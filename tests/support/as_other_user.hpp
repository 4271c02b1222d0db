#pragma once
// Runs a check as an unprivileged user: in a child that drops to "nobody"
// when the tests run as root, directly otherwise. The check's boolean
// becomes the child's exit status. Or runs a step over and over as that
// user while the test does something else.
#include "support/test_support.hpp"

#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <new>

namespace bf::testing {

inline constexpr uid_t NOBODY = 65534;

// Returns the check's result; false also when the child could not run it.
inline bool drop_to_nobody() {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(NOBODY, NOBODY, NOBODY) == 0 &&
           ::setresuid(NOBODY, NOBODY, NOBODY) == 0;
}

inline bool as_unprivileged(const std::function<bool()>& check) {
    if (::geteuid() != 0) return check();
    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        if (!drop_to_nobody()) ::_exit(2);
        bool ok = false;
        try {
            ok = check();
        } catch (...) {
        }
        ::_exit(ok ? 0 : 1);
    }
    int st = 0;
    if (::waitpid(child, &st, 0) != child) return false;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// `step` run again and again by "nobody" in a child (needs root), until
// stop(), the first step that returns false, or `limit`. The step runs in a
// forked child of a process that may have threads: only system calls on
// what was prepared before.
class UnprivilegedLoop {
public:
    struct Outcome {
        bool ran = false;           // the child ran and ended by itself
        long steps = 0;             // steps that returned true
        bool step_failed = false;   // ended by a step that returned false
    };

    UnprivilegedLoop(std::function<bool()> step, std::chrono::milliseconds limit) {
        void* m = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return;
        shared_ = new (m) Shared;
        pid_ = ::fork();
        if (pid_ != 0) return;
        if (!drop_to_nobody()) ::_exit(2);
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!shared_->stop.load() && std::chrono::steady_clock::now() < end) {
            if (!step()) {
                shared_->step_failed.store(true);
                break;
            }
            shared_->steps.fetch_add(1);
        }
        ::_exit(0);
    }
    ~UnprivilegedLoop() {
        stop();
        if (shared_) ::munmap(shared_, sizeof(Shared));
    }
    UnprivilegedLoop(const UnprivilegedLoop&) = delete;
    UnprivilegedLoop& operator=(const UnprivilegedLoop&) = delete;

    // Whether `n` steps were done (or the loop ended) within `limit`.
    bool wait_for_steps(long n, std::chrono::milliseconds limit) const {
        return shared_ && pid_ > 0 &&
               wait_until([&] { return shared_->steps.load() >= n || shared_->step_failed.load(); }, limit);
    }

    // Ends the loop after its current step and waits for the child (killed
    // by its PID if it is not gone within a minute).
    Outcome stop() {
        if (pid_ <= 0) return outcome_;
        shared_->stop.store(true);
        int st = 0;
        const bool ended = wait_until([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, std::chrono::seconds(60));
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &st, 0);
        }
        outcome_ = {ended && WIFEXITED(st) && WEXITSTATUS(st) == 0, shared_->steps.load(), shared_->step_failed.load()};
        pid_ = -1;
        return outcome_;
    }

private:
    struct Shared {
        std::atomic<bool> stop{false};
        std::atomic<bool> step_failed{false};
        std::atomic<long> steps{0};
    };
    Shared* shared_ = nullptr;
    pid_t pid_ = -1;
    Outcome outcome_;
};

}  // namespace bf::testing
