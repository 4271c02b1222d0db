/*
 * Turns arguments that an MSYS2 shell rewrote as Windows paths back into POSIX paths, then marks
 * the environment so that later conversions are switched off. The installation prefix and
 * temporary directory are read from the environment, brought to one slash form and compared with
 * the start of each argument. An argument that matches neither passes through unchanged.
 */
#include "startup/msys.hpp"

#include "core/log.hpp"
#include "core/pyform.hpp"

#include <array>
#include <cstdlib>

namespace bf {

namespace {

Logger& log() { return get_logger("brackenfold.startup"); }

// Unset and empty both give an empty string, so env_set treats a variable set to nothing as not
// set.
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

bool env_set(const char* name) { return !env_text(name).empty(); }

std::string normalise(std::string v) {
    for (char& c : v)
        if (c == '\\') c = '/';
    while (!v.empty() && v.back() == '/') v.pop_back();
    return v;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::string repr_or_none(const std::optional<std::string>& v) { return v ? quote_text(*v) : "None"; }

}  // namespace

bool is_unix_root_dir(std::string_view name) {
    static constexpr std::array<std::string_view, 19> dirs = {
        "bin", "boot", "dev",  "etc", "home", "lib", "lib64", "media", "mnt", "opt",
        "proc", "root", "run", "sbin", "srv", "sys", "tmp",  "usr",   "var"};
    for (auto d : dirs)
        if (d == name) return true;
    return false;
}

// An EXEPATH of C:\Git\bin gives C:/Git. The length test applies to the raw value, before any
// slashes are removed.
std::optional<std::string> msys_git_prefix() {
    std::string raw = env_text("EXEPATH");
    if (utf8_length(raw) < 4) return std::nullopt;
    std::string p = normalise(raw);
    if (p.size() >= 4 && p.compare(p.size() - 4, 4, "/bin") == 0) p.resize(p.size() - 4);
    if (p.empty()) return std::nullopt;
    return p;
}

std::optional<std::string> msys_temp_dir() {
    std::string raw = env_text("TEMP");
    if (raw.empty()) return std::nullopt;
    std::string t = normalise(raw);
    if (t.empty()) return std::nullopt;
    return t;
}

std::string unmangle_arg(const std::string& arg, const std::optional<std::string>& git_prefix,
                         const std::optional<std::string>& temp_dir) {
    // The added slash keeps the prefix C:/Git from matching C:/Gitea/etc. C:/Git/etc/hosts becomes
    // /etc/hosts, while C:/Git/share/x goes on to the temporary directory test because "share" is
    // no root directory.
    if (git_prefix && !git_prefix->empty() && starts_with(arg, *git_prefix + "/")) {
        std::string rest = arg.substr(git_prefix->size() + 1);
        std::string first = rest.substr(0, rest.find('/'));
        if (is_unix_root_dir(first)) return "/" + rest;
    }
    if (temp_dir && !temp_dir->empty()) {
        if (arg == *temp_dir) return "/tmp";
        if (starts_with(arg, *temp_dir + "/")) return "/tmp" + arg.substr(temp_dir->size());
    }
    return arg;
}

void unmangle_msys_argv(std::vector<std::string>& args) {
    if (!env_set("MSYSTEM")) return;
    auto prefix = msys_git_prefix();
    auto temp = msys_temp_dir();
    if (!prefix && !temp) return;
    for (std::size_t i = 1; i < args.size(); ++i) args[i] = unmangle_arg(args[i], prefix, temp);
    log().debug("MSYS2 argv unmangling applied (git_prefix=" + repr_or_none(prefix) + ", temp_dir=" + repr_or_none(temp) + ")");
}

void fix_msys2_env() {
    // Any value already there is kept, whatever it is.
    if (env_set("MSYS_NO_PATHCONV")) return;
    if (!env_set("MSYSTEM") && !env_set("MINGW_PREFIX") && !env_set("MSYS")) return;
    ::setenv("MSYS_NO_PATHCONV", "1", 1);
    log().debug("MSYS2 detected \xE2\x80\x94 set MSYS_NO_PATHCONV=1");
}

void init_cli(std::vector<std::string>& args) {
    unmangle_msys_argv(args);
    fix_msys2_env();
}

std::vector<std::string> init_cli(int argc, char** argv) {
    // Copies the strings, so repairs never reach the caller's argv.
    std::vector<std::string> args(argv, argv + argc);
    init_cli(args);
    return args;
}

}  // namespace bf
