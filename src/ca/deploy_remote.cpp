/*
 * Runs commands on the server through _exec_remote and reduces each answer to an exit code, its
 * output and a reason fit for a message. The root variant builds on the plain one, but replaces
 * the exit code with the status the program printed itself. The remaining functions work on text
 * alone and hold no state.
 */
#include "ca/deploy_remote.hpp"

#include "core/log.hpp"
#include "core/shellword.hpp"
#include "core/textutil.hpp"

#include <cctype>
#include <tuple>

namespace bf::ca {

const Logger& ca_log() { return get_logger("brackenfold.ca"); }

RemoteRun Remote::run(const std::string& command, bool with_sudo_password) {
    auto [code, out, err] = _exec_remote(host_, command, with_sudo_password ? sudo_password_ : std::nullopt);
    RemoteRun r{code, std::move(out), {}, std::move(err)};
    // Computed from the record's own strings, since the locals have been moved from by now.
    r.reason = reason_of(r.out, r.err);
    return r;
}

RemoteRun Remote::run_as_root(const std::string& program, const std::vector<std::string>& args) {
    // The extra "sh" fills $0, so the first element of args reaches the program as $1.
    std::string command = "sudo sh -c " + shell_quote(program) + " sh";
    for (const std::string& a : args) command += " " + shell_quote(a);
    RemoteRun r = run(command);
    // The last marker line is the program's own: what came before it may
    // be the server's text.
    std::size_t at = std::string::npos;
    // A marker counts only at the start of a line, so a program whose output may lack a final line
    // break must print one before it.
    for (std::size_t pos = 0; pos < r.out.size();) {
        std::size_t nl = r.out.find('\n', pos);
        if (nl == std::string::npos) nl = r.out.size();
        if (r.out.compare(pos, 5, "__rc=") == 0) at = pos;
        pos = nl + 1;
    }
    if (at == std::string::npos) {
        r.code = -1;
        return r;
    }
    // With "abc\n__rc=0\r\n", at is 4 and the text cut out is "0\r", which last_line trims to "0".
    const auto status = parse_decimal(last_line(r.out.substr(at + 5, r.out.find('\n', at) - at - 5)));
    r.code = status && *status >= 0 && *status < 256 ? static_cast<int>(*status) : -1;
    // The marker is cut off before the reason is rebuilt, otherwise it would show up in messages.
    r.out.resize(at);
    r.reason = reason_of(r.out, r.err);
    return r;
}

std::string reason_of(const std::string& out, const std::string& err) {
    std::string r = strip_ascii_ws(err);
    if (r.empty()) r = strip_ascii_ws(out);
    // A terminal ends its lines with CR LF: the CR is no part of the text.
    std::string lf;
    lf.reserve(r.size());
    for (std::size_t i = 0; i < r.size(); ++i)
        if (!(r[i] == '\r' && i + 1 < r.size() && r[i + 1] == '\n')) lf += r[i];
    r = std::move(lf);
    constexpr std::size_t kMax = 2000;
    if (r.size() > kMax) {
        // The end is kept: 2500 bytes give a cut at 500, moved forward if that falls inside a
        // UTF-8 character.
        std::size_t cut = r.size() - kMax;
        while (cut < r.size() && (static_cast<unsigned char>(r[cut]) & 0xC0) == 0x80) ++cut;  // whole characters
        r = "..." + r.substr(cut);
    }
    return r;
}

std::string last_line(const std::string& out) {
    std::string t = strip_ascii_ws(out);
    // A bare CR also ends a line here.
    auto nl = t.find_last_of("\r\n");
    return nl == std::string::npos ? t : strip_ascii_ws(t.substr(nl + 1));
}

std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    // Blank lines are kept, so even empty output yields one empty entry.
    while (pos <= out.size()) {
        std::size_t nl = out.find('\n', pos);
        if (nl == std::string::npos) nl = out.size();
        lines.push_back(strip_ascii_ws(out.substr(pos, nl - pos)));
        pos = nl + 1;
    }
    return lines;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string directive_value(const std::string& line, std::size_t keyword_len) {
    if (keyword_len > line.size()) return {};
    std::string v = strip_ascii_ws(line.substr(keyword_len));
    // For `Key = "/a b"` and a length of 3, the equals sign goes first, then one pair of quotes,
    // leaving `/a b`.
    if (!v.empty() && v[0] == '=') v = strip_ascii_ws(v.substr(1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

}  // namespace bf::ca
