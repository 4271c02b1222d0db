/*
 * Gathers evidence about which process serves a configuration folder, from /proc, from the
 * kernel's credentials for Unix socket peers and from a status exchange over a connected socket.
 * The folder check combines the running program, its user, the live listener and the command line,
 * while the lost-socket check compares the kernel's socket table with what a fresh connection
 * reaches. No state is kept between calls, so each answer describes only the moment it was taken.
 * Evidence that cannot be read gives an empty result, false or Unknown, which callers must not
 * take for a definite No.
 */
#include "startup/daemon_identity.hpp"

#include "core/fileio.hpp"
#include "core/protocol.hpp"
#include "core/sockowner.hpp"
#include "startup/proc_table.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <vector>

namespace bf {

namespace {

// A reply to a status request is small; a listener that streams more is
// not a daemon.
constexpr std::size_t MAX_PROBE_REPLY = 1024 * 1024;

std::vector<std::string> cmdline_of(std::int64_t pid) {
    std::vector<std::string> args;
    try {
        auto data = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        if (!data) return args;
        std::size_t start = 0;
        while (start < data->size()) {
            auto end = data->find('\0', start);
            // Each argument ends with a NUL, so the last one leaves `start` at the end of the data
            // and adds no empty entry: "ab\0-v\0" gives "ab" and "-v".
            if (end == std::string::npos) end = data->size();
            args.push_back(data->substr(start, end - start));
            start = end + 1;
        }
    } catch (const std::exception&) {
    }
    return args;
}

// The real user id from /proc/PID/status (readable for every process, even
// one that made itself undumpable).
std::optional<uid_t> uid_of(std::int64_t pid) {
    try {
        auto data = read_file("/proc/" + std::to_string(pid) + "/status");
        if (!data) return std::nullopt;
        // The leading newline ties the label to the start of a line. The first number after it is
        // the real user id; the effective and later ones are not read.
        auto at = data->find("\nUid:");
        if (at == std::string::npos) return std::nullopt;
        std::size_t i = at + 5;
        while (i < data->size() && ((*data)[i] == '\t' || (*data)[i] == ' ')) ++i;
        std::uint64_t v = 0;
        bool any = false;
        for (; i < data->size() && (*data)[i] >= '0' && (*data)[i] <= '9'; ++i) {
            v = v * 10 + static_cast<std::uint64_t>((*data)[i] - '0');
            any = true;
            // Checked after every digit, so `v` cannot overflow its 64 bits however long the
            // number is: 4294967295 passes, 4294967296 is refused.
            if (v > 0xffffffffu) return std::nullopt;
        }
        if (!any) return std::nullopt;
        return static_cast<uid_t>(v);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool same_path(const std::string& a, const std::string& b) {
    namespace fs = std::filesystem;
    if (a == b) return true;
    std::error_code ea, eb;
    // weakly_canonical resolves links in the part that exists and accepts a missing tail, so a
    // socket file that is already gone can still be compared. An error on either side counts as
    // different.
    fs::path ca = fs::weakly_canonical(fs::absolute(a), ea), cb = fs::weakly_canonical(fs::absolute(b), eb);
    return !ea && !eb && ca == cb;
}

// The socket named by a "--socket-path" option, or no value without one.
std::optional<std::string> socket_option(const std::vector<std::string>& args) {
    const std::string opt = "--socket-path";
    // Starts after the program's name and stops at "--", behind which nothing is an option. Both
    // "--socket-path X" and "--socket-path=X" are understood, and the first one found wins; a bare
    // option at the very end names nothing.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--") break;
        if (args[i] == opt && i + 1 < args.size()) return args[i + 1];
        if (args[i].rfind(opt + "=", 0) == 0) return args[i].substr(opt.size() + 1);
    }
    return std::nullopt;
}

}  // namespace

std::optional<SocketListener> unix_socket_peer(const Socket& sock) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // On a connecting client's socket, SO_PEERCRED gives the credentials recorded when the other
    // side called listen. A pid of 0 means a process this PID namespace cannot see, which is no
    // use as an identity.
    if (::getsockopt(sock.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return std::nullopt;
    return SocketListener{cred.pid, cred.uid};
}

std::optional<SocketListener> unix_socket_listener(const std::string& path, Seconds timeout) {
    try {
        Socket s = connect_unix(path, timeout);
        return unix_socket_peer(s);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

ProgramMatch is_folder_daemon(std::int64_t pid, std::string_view program, const std::string& socket_path) {
    const ProgramMatch runs = pid_runs_program(pid, program);
    if (runs != ProgramMatch::Yes) return runs;
    auto uid = uid_of(pid);
    if (!uid) return ProgramMatch::Unknown;
    if (*uid != ::getuid()) return ProgramMatch::No;
    // Only a match settles the question here. With no listener, or another one, the command line
    // decides, so a daemon that was started for this socket but no longer answers on it still gets
    // Yes.
    if (auto listener = unix_socket_listener(socket_path, Seconds(1.0)); listener && listener->pid == pid) return ProgramMatch::Yes;
    auto args = cmdline_of(pid);
    if (args.empty()) return ProgramMatch::Unknown;
    auto named = socket_option(args);
    if (!named) return ProgramMatch::Unknown;
    return same_path(*named, socket_path) ? ProgramMatch::Yes : ProgramMatch::No;
}

ProgramMatch started_for_folder(std::int64_t pid, const std::string& config_dir) {
    std::optional<std::string> env;
    try {
        env = read_file("/proc/" + std::to_string(pid) + "/environ");
    } catch (const std::exception&) {
        return ProgramMatch::Unknown;
    }
    if (!env) return ProgramMatch::Unknown;
    std::size_t start = 0;
    while (start < env->size()) {
        auto end = env->find('\0', start);
        if (end == std::string::npos) end = env->size();
        // Compared at the start of an entry, so "XHOME=" does not match. The first HOME decides:
        // "HOME=/home/u" stands for the folder "/home/u/.brackenfold".
        if (env->compare(start, 5, "HOME=") == 0) {
            const std::string home = env->substr(start + 5, end - start - 5);
            if (home.empty()) return ProgramMatch::Unknown;
            return same_path((std::filesystem::path(home) / ".brackenfold").string(), config_dir) ? ProgramMatch::Yes
                                                                                                 : ProgramMatch::No;
        }
        start = end + 1;
    }
    return ProgramMatch::Unknown;
}

UnixSocketsNamed unix_sockets_in_table(std::string_view text, const std::string& path) {
    // "Num: RefCount Protocol Flags Type St Inode Path", the path the rest
    // of the line (it may hold spaces). A connection not yet accepted has no
    // socket of its own (inode 0), carries its listener's name and is in
    // state SS_CONNECTING.
    constexpr unsigned long long ACCEPTING = 0x10000;  // __SO_ACCEPTCON: a listening socket
    constexpr unsigned long long CONNECTING = 2;
    UnixSocketsNamed at;
    while (!text.empty()) {
        std::string_view line = next_table_line(text);
        std::string_view fields[7];
        // The order matters: table_fields takes the seven fields off `line` first, and what
        // remains is compared with the path.
        if (table_fields(line, fields, 7) < 7 || line != path) continue;
        unsigned long long flags = 0, type = 0, state = 0, inode = 0;
        // Flags, type and state are hexadecimal, the inode decimal. A line with flags 00010000,
        // type 0001 and inode 812 adds 812 to the listening sockets.
        if (!table_number(fields[3], flags, 16) || !table_number(fields[4], type, 16) ||
            !table_number(fields[5], state, 16) || !table_number(fields[6], inode, 10) || type != SOCK_STREAM)
            continue;
        if ((flags & ACCEPTING) != 0 && inode != 0)
            at.listening.push_back(inode);
        else if (state == CONNECTING && inode == 0)
            ++at.waiting;
    }
    return at;
}

UnixSocketsNamed unix_sockets_named(const std::string& path) {
    try {
        auto text = read_file("/proc/net/unix");
        if (text) return unix_sockets_in_table(*text, path);
    } catch (const std::exception&) {
    }
    return {};
}

bool lost_its_socket(std::int64_t pid, const std::string& path) {
    // The table is asked first, so no connection is made unless the process holds a listening
    // socket bound under this name. After that, no answer within a second, or one from another
    // PID, counts as lost.
    if (!process_holds_socket(pid, unix_sockets_named(path).listening)) return false;
    const auto reached = unix_socket_listener(path, Seconds(1.0));
    return !reached || reached->pid != pid;
}

std::string lost_socket_words(std::int64_t pid, const std::string& path) {
    return "The daemon (PID " + std::to_string(pid) + ") holds the folder but does not answer at its socket " + path +
           " (the file there was removed or replaced): restart it with: fleetdeck restart-daemon";
}

bool process_stopped(std::int64_t pid) {
    try {
        auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        if (!stat) return false;
        // The command name in parentheses may itself contain ")", so the last one is sought: in
        // "42 (a) b) T 1" the state is the "T" two characters after it.
        const auto paren = stat->rfind(')');
        if (paren == std::string::npos || paren + 2 >= stat->size()) return false;
        const char state = (*stat)[paren + 2];
        return state == 'T' || state == 't';
    } catch (const std::exception&) {
        return false;
    }
}

bool proves_secret(Socket& sock, const std::string& secret, Seconds timeout) {
    if (secret.empty()) return false;
    try {
        // One deadline covers the whole exchange, so a listener that keeps sending pongs cannot
        // extend the wait.
        sock.set_deadline(std::chrono::steady_clock::now() + timeout_duration(timeout));
        send_message(sock, json{{"type", "status"}, {"auth", secret}});
        for (;;) {
            auto reply = recv_message(sock, MAX_PROBE_REPLY);
            if (!reply || !reply->is_object()) return false;
            auto type = reply->find("type");
            if (type == reply->end()) return false;
            // A pong still owed for an earlier ping may come first.
            if (*type == "pong") continue;
            // Lifted once a reply other than a pong has come, so the probe's time limit does not
            // cut short later use of the socket. The earlier failure returns leave it set.
            sock.set_deadline(std::nullopt);
            return *type == "status";
        }
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace bf
