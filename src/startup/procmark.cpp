/*
 * Stores a process id in a small file, reads it back strictly, and checks it against the running
 * system. Writing goes through an atomic replace, and reading accepts only a positive decimal
 * number. Liveness alone says that some process has the id; the /proc lookup says whether it runs
 * the expected program, so both are needed before acting on a stored id.
 */
#include "startup/procmark.hpp"

#include "core/config.hpp"
#include "core/fileio.hpp"
#include "core/pyform.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

namespace bf {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

void write_pid_atomically(std::int64_t pid, const fs::path& path) {
    if (pid <= 0) throw std::invalid_argument("pid must be a positive int, got: " + std::to_string(pid));
    const fs::path dir = path.parent_path();
    // A bare file name has an empty parent and lands in the current directory, so there is nothing
    // to create.
    if (!dir.empty()) make_dirs(dir);
    // Readers look for leftovers as "<name>.<random>.tmp"; a file system
    // without fsync still gets the file.
    AtomicWriteOptions options;
    options.mode = 0600;
    options.tmp_infix = ".";
    options.tmp_suffix = ".tmp";
    options.fsync_must_succeed = false;
    atomic_write(path, std::to_string(pid), options);
}

void write_own_pid(const fs::path& path) {
    pid_t pid = ::getpid();
    if (pid <= 0) throw std::runtime_error("os.getpid() returned invalid value: " + std::to_string(pid));
    write_pid_atomically(pid, path);
}

// " 42\n" and "+42" both give 42, while "-42", "0", "4 2" and an empty file give no value.
std::optional<std::int64_t> read_pid(const fs::path& path) {
    // A missing file (also one that just vanished) gives no value; a FIFO
    // or link there is refused, never waited on.
    auto data = read_regular_file(path, NUMBER_FILE_MAX);
    if (!data) return std::nullopt;
    if (!is_valid_utf8(*data)) throw PidFileDecodeError("PID file " + path.string() + " is not valid UTF-8");
    std::string_view s = *data;
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // Beyond any process id: treated like other garbage.
        if (v > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
        // The test above keeps this within 64 bits: with v at 922337203685477580 a further 7 gives
        // exactly the maximum, and an 8 is refused.
        v = v * 10 + (c - '0');
    }
    if (negative || v == 0) return std::nullopt;
    return v;
}

void remove_pid(const fs::path& path) noexcept { ::unlink(path.c_str()); }

// Folds every std::exception from read_pid into "no value", so callers cannot tell an unreadable
// file from a missing one.
std::optional<std::int64_t> get_pid() {
    try {
        return read_pid(PID_FILE());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool is_daemon_running() {
    auto pid = get_pid();
    return pid && is_alive(*pid);
}

void clear_pid() noexcept {
    try {
        remove_pid(PID_FILE());
    } catch (...) {
        // PID_FILE() could fail to resolve the directory; nothing to remove then.
    }
}

namespace {

std::string base_name(std::string_view p) {
    auto slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

// Looks at the executable first and argv[0] second, and either match is enough. /proc/self/exe is
// tested before the pid's own entry so that a system without /proc is not mistaken for a process
// that has ended.
ProgramMatch pid_runs_program(std::int64_t pid, std::string_view program) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return ProgramMatch::No;
    struct stat st {};
    if (::stat("/proc/self/exe", &st) != 0) return ProgramMatch::Unknown;  // no /proc here
    const std::string proc = "/proc/" + std::to_string(pid);
    if (::stat(proc.c_str(), &st) != 0) return errno == ENOENT ? ProgramMatch::No : ProgramMatch::Unknown;

    const std::string want = base_name(program);
    bool known = false;
    char buf[4096];
    // readlink adds no terminating NUL, so the string is built from the returned length. On
    // failure the search goes on with the command line.
    ssize_t n = ::readlink((proc + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0) {
        std::string exe(buf, static_cast<std::size_t>(n));
        const std::string deleted = " (deleted)";  // the binary was replaced since it started
        if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            exe.resize(exe.size() - deleted.size());
        if (base_name(exe) == want) return ProgramMatch::Yes;
        known = true;
    }
    try {
        auto cmdline = read_file(proc + "/cmdline");
        if (cmdline && !cmdline->empty()) {
            // Arguments in cmdline are separated by NUL bytes, so the first piece is argv[0]. It
            // can carry a symlink's name where /exe shows the target.
            std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
            if (base_name(argv0) == want) return ProgramMatch::Yes;
            known = true;
        }
    } catch (const std::exception&) {
    }
    // No needs at least one name that was read and did not match; if neither source could be read,
    // the answer stays Unknown.
    return known ? ProgramMatch::No : ProgramMatch::Unknown;
}

}  // namespace bf
