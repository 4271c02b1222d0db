#pragma once
// Process initialisation of the command-line programs. MSYS2 shells rewrite
// arguments that look like POSIX absolute paths into Windows paths before
// starting a native program; our arguments are mostly paths on the remote
// server, so the rewriting is undone, and MSYS_NO_PATHCONV is set so that
// processes we start later are left alone. Outside MSYS2 nothing changes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bf {

// Root directories of a POSIX system: a path below the MSYS2 prefix is
// restored only when its first component is one of these.
bool is_unix_root_dir(std::string_view name);

// The MSYS2 installation prefix from EXEPATH (slashes forward, trailing
// slashes and one trailing "/bin" removed); no value when EXEPATH has fewer
// than 4 characters or normalises to nothing.
std::optional<std::string> msys_git_prefix();
// The Windows temporary directory from TEMP, normalised the same way
// (without the "/bin" rule); no value when unset or empty.
std::optional<std::string> msys_temp_dir();

// One argument restored: "<prefix>/<root dir>/..." becomes "/<root dir>/...",
// "<temp>" becomes "/tmp" and "<temp>/..." becomes "/tmp/...".
std::string unmangle_arg(const std::string& arg, const std::optional<std::string>& git_prefix,
                         const std::optional<std::string>& temp_dir);

// Rewrites args[1..] in place when MSYSTEM is set; args[0] is never touched.
void unmangle_msys_argv(std::vector<std::string>& args);

// Sets MSYS_NO_PATHCONV=1 when it is not set and MSYSTEM, MINGW_PREFIX or
// MSYS is.
void fix_msys2_env();

// The start of every command-line program, before its command line is
// parsed: argument repair, then the MSYS_NO_PATHCONV marker.
void init_cli(std::vector<std::string>& args);
// Convenience for main(): the argument list, repaired.
std::vector<std::string> init_cli(int argc, char** argv);

}  // namespace bf
