#pragma once
// Which kind of operating system a server runs, probed through the caller's
// remote command function and cached per server name for the process.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace bf {

// "linux" (any POSIX answer: Linux, Darwin, BSD), "windows" or "unknown".
using HostFlavor = std::string;
inline constexpr std::string_view HOST_LINUX = "linux";
inline constexpr std::string_view HOST_WINDOWS = "windows";
inline constexpr std::string_view HOST_UNKNOWN = "unknown";

// (exit code, standard output, standard error)
using ExecResult = std::tuple<int, std::string, std::string>;
// Runs a shell command line on the named server for the given client id.
using ExecFn = std::function<ExecResult(const std::string& cmd, const std::string& server, const std::string& client_id)>;

// Cached per server name (case-sensitive), "unknown" included.
HostFlavor detect_hostflavor(const ExecFn& exec_fn, const std::string& server, const std::string& client_id);
// The probes themselves: "uname -s", then "ver", then "echo %OS%".
HostFlavor _detect_hostflavor_uncached(const ExecFn& exec_fn, const std::string& server,
                                       const std::string& client_id);
void clear_os_cache();
void invalidate_server(const std::string& server);

// Command lines for one file operation, in the server's own shell. The
// POSIX form is used for every value except exactly "windows". The POSIX
// checksum hashes the file from standard input, so that no file name (one
// with a line break, a backslash, or a lone "-") changes what is printed.
//
// Windows forms wrap the path in double quotes and refuse (std::invalid_argument)
// a path holding a double quote or a control character, neither of which a
// Windows file name can contain and both of which would break out of the quoting.
std::string remote_checksum_cmd(std::string_view remote_path, std::string_view hostflavor);
// No value for "windows": links there need administrator rights.
std::optional<std::string> remote_symlink_cmd(std::string_view link_path, std::string_view target,
                                              std::string_view hostflavor);
std::string to_remote_path(std::string_view posix_path, std::string_view hostflavor);
std::string remote_mkdir_cmd(std::string_view path, std::string_view hostflavor);
std::string remote_rmdir_cmd(std::string_view path, std::string_view hostflavor);
std::string remote_delete_cmd(std::string_view path, std::string_view hostflavor);

// The digest in one line of `sha256sum` or `openssl dgst -r` output: its
// first word, without the backslash both tools put before the digest when
// they had to escape the file name (a name with a backslash or a line break).
std::string checksum_word(std::string_view output);

// The digest in a checksum tool's output: the checksum word of the last line
// whose checksum word is 64 hexadecimal digits (either case); none when no
// line has one. Lines before it (a login shell's greeting) do not count.
std::optional<std::string> sha256_in_output(std::string_view output);

// `path` as a file operand of `sha256sum`: a lone "-" would read standard
// input, so it becomes "./-", the same file.
std::string checksum_operand(std::string_view path);

}  // namespace bf
