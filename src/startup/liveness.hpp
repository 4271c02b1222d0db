#pragma once
// Whether a process exists and has not ended, asked of the operating system
// alone. One probe per platform: signal 0 on POSIX, and on Windows opening
// the process and reading its exit status. The Windows calls sit behind
// ProcessApi so that the probe's decisions are the same code everywhere.
#include <sys/types.h>

#include <concepts>
#include <cstdint>

namespace bf {

class ProcessProbe {
public:
    virtual ~ProcessProbe() = default;
    // The probe itself; the sign of `pid` is tested by is_alive.
    virtual bool alive(std::int64_t pid) = 0;
};

// False for pid <= 0 without asking the system; otherwise the probe's answer.
bool is_alive(std::int64_t pid, ProcessProbe& probe);
// The same with this platform's probe.
bool is_alive(std::int64_t pid);
// A boolean is not a process id.
template <class T>
    requires std::same_as<T, bool>
bool is_alive(T, ProcessProbe&) = delete;
template <class T>
    requires std::same_as<T, bool>
bool is_alive(T) = delete;

// Signal 0: success or EPERM (someone else's process) means alive; ESRCH and
// every other error mean not alive. A pid beyond pid_t is not alive.
class PosixProbe : public ProcessProbe {
public:
    using KillFn = int (*)(pid_t, int);
    explicit PosixProbe(KillFn kill_fn = nullptr);
    bool alive(std::int64_t pid) override;

private:
    KillFn kill_;
};

// The process calls of the Windows probe, in this system's own terms.
class ProcessApi {
public:
    using Handle = void*;  // nullptr: the open failed
    static constexpr std::uint32_t QUERY_LIMITED_INFORMATION = 0x1000;
    static constexpr std::uint32_t STILL_ACTIVE = 259;
    static constexpr std::uint32_t ERR_ACCESS_DENIED = 5;
    static constexpr std::uint32_t ERR_INVALID_PARAMETER = 87;

    virtual ~ProcessApi() = default;
    virtual Handle open_process(std::uint32_t access, bool inherit, std::uint32_t pid) = 0;
    // The calling thread's last error, read right after a failed open.
    virtual std::uint32_t last_error() = 0;
    virtual bool get_exit_code(Handle h, std::uint32_t* code) = 0;
    virtual bool close_handle(Handle h) = 0;
};

// Open refused with access denied: alive (it exists). Any other open failure:
// not alive. Exit code unreadable: alive. Otherwise alive exactly while the
// exit code is STILL_ACTIVE. The handle is always closed. A pid beyond 32
// bits is not alive.
class WindowsProbe : public ProcessProbe {
public:
    explicit WindowsProbe(ProcessApi& api) : api_(api) {}
    bool alive(std::int64_t pid) override;

private:
    ProcessApi& api_;
};

}  // namespace bf
