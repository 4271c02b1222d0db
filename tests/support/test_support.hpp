#pragma once
// Shared helpers of the test programs: temporary directories, a private
// configuration directory per test, and captured log records.
#include "core/config.hpp"
#include "core/log.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bf::testing {

namespace fs = std::filesystem;

// What a process's resident memory says: under the sanitizers freed blocks
// wait in a quarantine and shadow memory grows beside the heap, so bounds on
// memory are checked only in the other builds. CPU bounds are scaled by how
// much slower the same work runs there.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryBoundsHold = false;
inline constexpr double kCpuSlowdown = 10.0;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryBoundsHold = false;
inline constexpr double kCpuSlowdown = 3.0;
#else
inline constexpr bool kMemoryBoundsHold = true;
inline constexpr double kCpuSlowdown = 1.0;
#endif

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Points the configuration directory at a fresh temporary one.
class ScopedConfigDir {
public:
    ScopedConfigDir();
    const fs::path& dir() const { return dir_; }

private:
    TempDir tmp_;
    fs::path dir_;
};

class CaptureHandler : public LogHandler {
public:
    void emit(const LogRecord& rec) override {
        std::lock_guard<std::mutex> g(mu);
        records.push_back(rec);
    }
    std::vector<LogRecord> snapshot() {
        std::lock_guard<std::mutex> g(mu);
        return records;
    }
    bool contains(const std::string& text) {
        for (auto& r : snapshot())
            if (r.message.find(text) != std::string::npos || r.detail.find(text) != std::string::npos) return true;
        return false;
    }
    std::mutex mu;
    std::vector<LogRecord> records;
};

// Installs a capturing handler at DEBUG for its lifetime.
class ScopedLogCapture {
public:
    ScopedLogCapture();
    ~ScopedLogCapture();
    CaptureHandler& operator*() { return *h_; }
    CaptureHandler* operator->() { return h_.get(); }

private:
    std::shared_ptr<CaptureHandler> h_;
    int old_level_;
};

// Polls `cond` until it holds or `limit` has passed; whether it held. Tests
// wait for what they expect with a generous limit, never for a fixed time.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Orders a remote command's steps against the test's (the test sshd runs
// its commands on this machine): the command marks that it got somewhere
// with arrive_cmd() and stops at wait_cmd() until the test calls open().
class RemoteGate {
public:
    RemoteGate();  // a fresh directory every account can write to
    // Shell text that marks the point reached.
    std::string arrive_cmd() const;
    // Shell text that waits until the gate opens (gives up after two
    // minutes); its exit status is 0 only when it opened.
    std::string wait_cmd() const;
    // Shell text that opens the gate, for a second remote command.
    std::string open_cmd() const;
    bool wait_arrived(std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
    void open() const;

private:
    TempDir dir_;
};

std::string read_all(const fs::path& p);
void write_all(const fs::path& p, const std::string& data);
// Whether no signal reached `pid`, a process that blocks every signal it
// can (block_all_signals() before its exec): none is pending, and it has
// neither ended nor stopped. A signal is pending from the moment kill()
// returns, so no waiting is needed.
bool never_signalled(pid_t pid);
// For a child about to become such a stranger.
void block_all_signals();

// Occurrences of `what` in `text`, overlapping ones too.
std::size_t count_of(const std::string& text, const std::string& what);
// The same in a file's text; none when there is no such file.
std::size_t count_in(const fs::path& file, const std::string& what);
unsigned file_mode(const fs::path& p);
// A field of /proc/PID/status in kB (VmRSS, VmHWM, Threads ...); -1 if absent.
long status_kb(int pid, const std::string& field);
// Sets this process's peak (VmHWM) back to what it holds now, so that the
// peak of one piece of work can be read; false when the kernel refuses.
bool reset_peak_memory();

// Runs `work("child")` in a forked child process while this process runs
// `work("parent")`; waits for the child. True when both ended normally
// (an exception in the child counts as a failure).
bool run_in_two_processes(const std::function<void(const char* who)>& work);

// A side file tag (core/side_name.hpp) of a process of this machine that
// has ended: a forked child's, the child reaped.
std::string ended_process_side_tag();
// The same of process 1 of a pid namespace of its own (a container's
// daemon), the namespace gone with it; none without the right to make one.
std::optional<std::string> ended_namespace_side_tag();

// Runs `work` on another thread. When it has not finished after a generous
// deadline it is taken to be blocked reading the FIFO `fifo`: a writer opens
// and closes the FIFO to release it, and the answer is false.
bool finishes_without_a_fifo_writer(const std::function<void()>& work, const fs::path& fifo);

}  // namespace bf::testing
