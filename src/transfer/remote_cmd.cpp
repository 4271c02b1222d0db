#include "transfer/hostflavor.hpp"

#include "core/shellword.hpp"

#include <stdexcept>

namespace bf {

namespace {

bool is_windows(std::string_view hostflavor) { return hostflavor == HOST_WINDOWS; }

// A double quote would end the cmd.exe quoting; cmd also cuts the command
// line at a line feed and drops carriage returns, so a control character
// could make the command act on a different path. Windows file names hold
// none of these.
void check_windows_path(std::string_view path) {
    for (char c : path) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"') throw std::invalid_argument("path contains a double quote, not allowed on Windows");
        if (u < 0x20) throw std::invalid_argument("path contains a control character, not allowed on Windows");
    }
}

std::string windows_path(std::string_view posix_path) {
    std::string out(posix_path);
    for (auto& c : out)
        if (c == '/') c = '\\';
    return out;
}

// Content of a PowerShell single-quoted string. PowerShell also ends such a
// string at the typographic single quotes (U+2018..U+201B), so those are
// doubled like the ASCII one.
std::string powershell_escape(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c == '\'') {
            out += "''";
            continue;
        }
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < path.size() &&
            static_cast<unsigned char>(path[i + 1]) == 0x80) {
            auto third = static_cast<unsigned char>(path[i + 2]);
            if (third >= 0x98 && third <= 0x9B) {
                std::string_view q = path.substr(i, 3);
                out += q;
                out += q;
                i += 2;
                continue;
            }
        }
        out += c;
    }
    return out;
}

std::string dq(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::string remote_checksum_cmd(std::string_view remote_path, std::string_view hostflavor) {
    if (is_windows(hostflavor)) {
        check_windows_path(remote_path);
        return "powershell -NoProfile -Command \"(Get-FileHash -Algorithm SHA256 '" + powershell_escape(remote_path) +
               "').Hash.ToLower()\"";
    }
    return "sha256sum < " + shell_quote(remote_path) + " | cut -d' ' -f1";
}

std::string checksum_word(std::string_view output) {
    const char* ws = " \t\n\r\v\f";
    auto b = output.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = output.find_first_of(ws, b);
    std::string_view word = output.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
    if (word.size() > 1 && word[0] == '\\') {
        bool hex = true;
        for (char c : word.substr(1))
            hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
        if (hex) word.remove_prefix(1);
    }
    return std::string(word);
}

std::optional<std::string> sha256_in_output(std::string_view output) {
    std::optional<std::string> found;
    while (!output.empty()) {
        const auto nl = output.find('\n');
        const std::string_view line = output.substr(0, nl);
        output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
        std::string word = checksum_word(line);
        if (word.size() != 64) continue;
        bool hex = true;
        for (char c : word) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
        if (hex) found = std::move(word);
    }
    return found;
}

std::string checksum_operand(std::string_view path) { return path == "-" ? "./-" : std::string(path); }

std::optional<std::string> remote_symlink_cmd(std::string_view link_path, std::string_view target,
                                              std::string_view hostflavor) {
    if (is_windows(hostflavor)) return std::nullopt;
    // "--": a target or link starting with "-" must not become an option
    // (e.g. "-t DIR" would create the link elsewhere, replacing what is there).
    return "ln -sfn -- " + shell_quote(target) + " " + shell_quote(link_path);
}

std::string to_remote_path(std::string_view posix_path, std::string_view hostflavor) {
    if (is_windows(hostflavor)) return windows_path(posix_path);
    return std::string(posix_path);
}

std::string remote_mkdir_cmd(std::string_view path, std::string_view hostflavor) {
    if (is_windows(hostflavor)) {
        check_windows_path(path);
        std::string p = dq(windows_path(path));
        return "if not exist " + p + " mkdir " + p;
    }
    return "mkdir -p -- " + shell_quote(path);
}

std::string remote_rmdir_cmd(std::string_view path, std::string_view hostflavor) {
    if (is_windows(hostflavor)) {
        check_windows_path(path);
        return "rmdir /s /q " + dq(windows_path(path));
    }
    return "rm -rf -- " + shell_quote(path);
}

std::string remote_delete_cmd(std::string_view path, std::string_view hostflavor) {
    if (is_windows(hostflavor)) {
        check_windows_path(path);
        return "del /f /q " + dq(windows_path(path));
    }
    return "rm -f -- " + shell_quote(path);
}

}  // namespace bf
