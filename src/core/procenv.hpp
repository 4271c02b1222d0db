#pragma once
// The process environment: changed in one step, and handed on to the
// programs this process starts.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace bf {

// Sets every (name, value) of `vars` in the process environment, a later
// pair for a name winning, in one step: the time is linear in the size of
// the environment, where setting them one at a time costs its square. Names
// the operating system refuses (empty, holding "=" or a NUL, or a value
// holding a NUL) must have been left out by the caller. Not thread-safe:
// for start-up, before other threads exist.
void set_environment(const std::vector<std::pair<std::string, std::string>>& vars);

// The environment for a program this process starts with `argv`. Normally
// the whole process environment. When that does not fit in what exec
// accepts (the kernel refuses it with "Argument list too long"), only what
// must be passed on: the environment the process was started with, with the
// values set_environment gave its variables, and of the variables it added
// only those this system reads itself (PATH, HOME, locale, ...); the rest
// is left out and counted.
class ChildEnvironment {
public:
    // `replace` holds "NAME=value" entries that take the place of the
    // process's own values of those names.
    explicit ChildEnvironment(const std::vector<std::string>& argv, std::vector<std::string> replace = {});
    // For execve/posix_spawn; valid while this object lives.
    char** envp() { return entries_.data(); }
    // How many variables were left out.
    std::size_t left_out() const { return left_out_; }
    // The warning for standard error when some were left out, else empty.
    std::string warning(const std::string& program) const;

private:
    std::vector<std::string> replace_;
    std::vector<char*> entries_;
    std::size_t left_out_ = 0;
};

// Whether exec accepts `argv` with the environment `envp` (null-terminated):
// the size of all strings and pointers against the system's limit.
bool fits_exec_limit(const std::vector<std::string>& argv, char* const* envp);

}  // namespace bf
