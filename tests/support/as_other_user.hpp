#pragma once
// Runs a check as an unprivileged user: in a child that drops to "nobody"
// when the tests run as root, directly otherwise. The check's boolean
// becomes the child's exit status.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace bf::testing {

inline constexpr uid_t NOBODY = 65534;

// Returns the check's result; false also when the child could not run it.
inline bool as_unprivileged(const std::function<bool()>& check) {
    if (::geteuid() != 0) return check();
    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
            ::setresuid(NOBODY, NOBODY, NOBODY) != 0)
            ::_exit(2);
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

}  // namespace bf::testing
