#pragma once
// The deployment's way of running commands on the server: each command's
// exit code, raw output and the reason to show when it failed, with the
// login's sudo password handed on unless a command asks for none.
#include "ca/deploy.hpp"

#include <optional>
#include <string>
#include <vector>

namespace bf {
class Logger;
}

namespace bf::ca {

// The library's logger, "brackenfold.ca".
const Logger& ca_log();

struct RemoteRun {
    int code = -1;
    std::string out;     // raw standard output
    std::string reason;  // standard error, else output, trimmed (reason_of)
    std::string err;     // raw standard error
};

class Remote {
public:
    Remote(RemoteHost& host, std::optional<std::string> sudo_password)
        : host_(host), sudo_password_(std::move(sudo_password)) {}
    RemoteRun run(const std::string& command, bool with_sudo_password = true);
    // Runs `program` with `sh -c` as root (sudo), its arguments passed
    // apart from the program text. The program ends by printing
    // "__rc=<status>"; that status is the run's code and the output
    // before it its output. Without the line, sudo itself failed or
    // the shell never ran the program: code -1.
    RemoteRun run_as_root(const std::string& program, const std::vector<std::string>& args = {});
    RemoteHost& host() { return host_; }

private:
    RemoteHost& host_;
    std::optional<std::string> sudo_password_;
};

// The reason shown for a failed command: its standard error, else its
// standard output (on a terminal both arrive as output), trimmed, CR LF as
// LF, and kept to its last part when long.
std::string reason_of(const std::string& out, const std::string& err);
// The last non-empty line of a command's output: what the command itself
// printed after anything a login shell put before it.
std::string last_line(const std::string& out);
// The lines of a command's output, each trimmed.
std::vector<std::string> lines_of(const std::string& out);
std::string lower(std::string s);
// The value of a directive line ("Keyword value", "Keyword=value",
// "Keyword \"value\""), as sshd reads it.
std::string directive_value(const std::string& line, std::size_t keyword_len);

}  // namespace bf::ca
