/*
 * Tells whether a process id belongs to a running process: ids out of range are refused first,
 * then one system query is made and its success or error code is turned into the answer.
 */
#include "startup/liveness.hpp"

#include <signal.h>

#include <cerrno>
#include <limits>

namespace bf {

bool is_alive(std::int64_t pid, ProcessProbe& probe) {
    if (pid <= 0) return false;
    return probe.alive(pid);
}

bool is_alive(std::int64_t pid) {
    PosixProbe probe;
    return is_alive(pid, probe);
}

PosixProbe::PosixProbe(KillFn kill_fn) : kill_(kill_fn ? kill_fn : &::kill) {}

bool PosixProbe::alive(std::int64_t pid) {
    // kill() with a negative or zero id addresses process groups; never that.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    if (kill_(static_cast<pid_t>(pid), 0) == 0) return true;
    // errno still belongs to the failed call above; any call placed between them could overwrite
    // it.
    return errno == EPERM;
}

bool WindowsProbe::alive(std::int64_t pid) {
    if (pid < 0 || pid > std::numeric_limits<std::uint32_t>::max()) return false;
    ProcessApi::Handle h =
        api_.open_process(ProcessApi::QUERY_LIMITED_INFORMATION, false, static_cast<std::uint32_t>(pid));
    if (!h) return api_.last_error() == ProcessApi::ERR_ACCESS_DENIED;
    // Closes the handle on both returns below. Exceptions are swallowed because one leaving a
    // destructor would end the program.
    struct Closer {
        ProcessApi& api;
        ProcessApi::Handle h;
        ~Closer() {
            try {
                api.close_handle(h);
            } catch (...) {
            }
        }
    } closer{api_, h};
    std::uint32_t code = 0;
    if (!api_.get_exit_code(h, &code)) return true;
    return code == ProcessApi::STILL_ACTIVE;
}

}  // namespace bf
