#pragma once
// The daemon's PID file and process liveness.
//
// The PID file holds the PID's decimal digits and nothing else (no sign, no
// line break), mode 0600. It is always replaced whole: written to a fresh
// "<name>.<random>.tmp" beside it and renamed into place, so a reader sees
// the old file or the new one, never a partial PID.
#include "startup/liveness.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace bf {

namespace fs = std::filesystem;

// Content of a PID file that is not valid UTF-8.
class PidFileDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws std::invalid_argument "pid must be a positive int, got: N" for
// pid <= 0 before touching the disk, std::system_error for file-system
// failures (the temporary file is removed; an existing PID file stays).
void write_pid_atomically(std::int64_t pid, const fs::path& path);
// A boolean is not a process id.
template <class T>
    requires std::same_as<T, bool>
void write_pid_atomically(T, const fs::path&) = delete;
// Writes this process's id.
void write_own_pid(const fs::path& path);

// The PID and port files hold a number and a newline; a file longer than
// this is no such file, and is not read.
inline constexpr std::size_t NUMBER_FILE_MAX = 4096;

// The stored PID; no value for a missing file or content that is not a
// positive decimal integer (white space around it is fine). Throws
// std::system_error when the file cannot be read or is longer than
// NUMBER_FILE_MAX, and PidFileDecodeError
// when it is not UTF-8.
std::optional<std::int64_t> read_pid(const fs::path& path);
// Deletes the PID file; never fails.
void remove_pid(const fs::path& path) noexcept;

// The daemon's PID file (PID_FILE()), as the programs use it.
// get_pid: the PID it holds; no value when there is no usable one (missing,
// unreadable or garbled).
std::optional<std::int64_t> get_pid();
// The PID file names a live process.
bool is_daemon_running();
// Removes the PID file; fine when already gone.
void clear_pid() noexcept;

// Whether `pid` runs the program named `program` (compared by file name with
// the process's executable, or its argv[0] for installs through a symlink).
// Unknown where the system does not tell (no /proc, an unreadable process).
// Callers signal a PID from a PID file only when this is Yes: the PID may
// have been reused by another program since the file was written.
enum class ProgramMatch { Yes, No, Unknown };
ProgramMatch pid_runs_program(std::int64_t pid, std::string_view program);

}  // namespace bf
