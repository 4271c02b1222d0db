// start-daemon, stop-daemon, restart-daemon, status and ping.
#include "fleetdeck/cmds_common.hpp"
#include "fleetdeck/commands.hpp"

#include "core/config.hpp"
#include "core/fileio.hpp"
#include "core/net.hpp"
#include "core/procenv.hpp"
#include "core/protocol.hpp"
#include "core/textutil.hpp"
#include "core/unique_fd.hpp"
#include "ipc/wirecaller.hpp"
#include "ipc/wiregate.hpp"
#include "startup/daemon_identity.hpp"
#include "startup/daemon_lock.hpp"
#include "startup/procmark.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace bf::fleetdeck {

using namespace detail;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* DAEMON_PROGRAM = "daemon";
// Pauses before each readiness ping of a detached start.
constexpr Seconds READY_SCHEDULE[] = {Seconds(0.1), Seconds(0.2), Seconds(0.3), Seconds(0.4),
                                      Seconds(0.5), Seconds(0.5), Seconds(0.5), Seconds(0.5)};
// A child that is still running after the schedule is still starting (a
// large policy folder takes its time): it is watched this long in all,
// counted from the launch, before the start is reported as failed.
constexpr Seconds STARTING_LIMIT{60.0};
constexpr Seconds STARTING_POLL{0.5};
// How long a stop waits for the daemon to finish its shutdown.
constexpr Seconds STOP_WAIT{10};

void pause_for(Seconds wait) { std::this_thread::sleep_for(timeout_duration(wait)); }

// A process we asked to stop: its PID and, where the kernel offers one, a
// descriptor that keeps referring to that very process even if the PID is
// reused later.
struct StoppedDaemon {
    std::int64_t pid = 0;
    UniqueFd pidfd;
};

int open_pidfd(std::int64_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }
int pidfd_signal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

bool is_zombie(std::int64_t pid) {
    try {
        auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        if (!stat) return false;
        auto close_paren = stat->rfind(')');
        return close_paren != std::string::npos && close_paren + 2 < stat->size() && (*stat)[close_paren + 2] == 'Z';
    } catch (const std::exception&) {
        return false;
    }
}

// Waits until the process has ended (a zombie counts as ended: it serves
// nothing any more). False when it still runs at the deadline.
bool wait_for_exit(const StoppedDaemon& d, Seconds limit) {
    auto deadline = Clock::now() + timeout_duration(limit);
    if (d.pidfd.get() >= 0) {
        for (;;) {
            pollfd p{d.pidfd.get(), POLLIN, 0};
            int n = ::poll(&p, 1, whole_ms(deadline - Clock::now()));
            if (n > 0) return true;
            if (n == 0) return false;
            if (errno != EINTR) break;  // fall back to probing
        }
    }
    for (;;) {
        if (!is_alive(d.pid) || is_zombie(d.pid)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The Unix socket of this configuration folder's daemon, where the platform
// has them: the configured path, else the default one.
std::optional<std::string> folder_socket_path(const AppConfig& config) {
    if (!_supports_uds()) return std::nullopt;
    return config.daemon.socket_path.empty() ? DEFAULT_SOCKET_PATH().string() : config.daemon.socket_path;
}

// Sends SIGTERM to the daemon the PID file names, after making sure that the
// PID belongs to this configuration folder's daemon: a PID file left behind
// by a crash may name an unrelated process that got the same PID since, and
// a PID file can be written with another folder's daemon in it. A process
// of another program is reported like a PID that no longer runs (the daemon
// it named is gone); the PID file stays either way.
StoppedDaemon stop_daemon_process() {
    // A PID file that names no daemon (one restored from a backup, whose
    // process has gone) or cannot be read (a folder there) leaves the
    // holder of the folder's lock, which is this folder's daemon.
    auto pid = get_pid();
    if (!pid || pid_runs_program(*pid, DAEMON_PROGRAM) != ProgramMatch::Yes)
        if (auto holder = folder_daemon_pid()) pid = holder;
    if (!pid) fail("Error: Could not find daemon PID. Is the daemon running?", 1);
    const std::string prefix = "Error: Could not stop daemon (PID " + std::to_string(*pid) + "): ";

    // Pin the process first, then check what it runs: a PID reused between
    // the two steps makes the signal fail instead of hitting a stranger.
    UniqueFd pidfd(open_pidfd(*pid));
    if (pidfd.get() < 0 && errno == ESRCH) fail(prefix + std::strerror(ESRCH), 1);
    switch (pid_runs_program(*pid, DAEMON_PROGRAM)) {
        case ProgramMatch::Yes:
            break;
        case ProgramMatch::No:
            fail(prefix + std::strerror(ESRCH), 1);
        case ProgramMatch::Unknown:
            fail(prefix + "cannot confirm that the process is the daemon; not sending SIGTERM", 1);
    }
    // This folder's daemon is the process holding the folder's daemon lock;
    // a PID file or socket of another folder's daemon put here names a
    // process that holds no lock of this folder. While nobody holds it, a
    // daemon of an earlier version (which took no lock) counts when it was
    // started for this folder.
    const auto holder = folder_daemon_pid();
    const ProgramMatch ours = holder ? (*holder == *pid ? ProgramMatch::Yes : ProgramMatch::No)
                                     : started_for_folder(*pid, CONFIG_DIR().string());
    if (ours == ProgramMatch::No)
        fail(prefix + "the process is not the daemon of this configuration folder (" + CONFIG_DIR().string() + ")",
             1);
    if (ours == ProgramMatch::Unknown)
        fail(prefix + "cannot confirm that the process is the daemon of this configuration folder (" +
                 CONFIG_DIR().string() + "); not sending SIGTERM",
             1);
    int rc = pidfd.get() >= 0 ? pidfd_signal(pidfd.get(), SIGTERM)
                           : ::kill(static_cast<pid_t>(*pid), SIGTERM);
    if (rc != 0) fail(prefix + std::strerror(errno), 1);
    out_line("Daemon (PID " + std::to_string(*pid) + ") sent SIGTERM.");
    return StoppedDaemon{*pid, std::move(pidfd)};
}

// The stop, which ends only once the daemon has gone: a stop that returned
// while the process lived on would let a start find the old daemon still
// answering, or start a second one beside it. Returns 0, or the status with
// which the stop or the wait failed.
int stop_and_wait() {
    StoppedDaemon stopped;
    try {
        stopped = stop_daemon_process();
    } catch (const ProgramExit& e) {
        return e.status;
    }
    if (!wait_for_exit(stopped, STOP_WAIT)) {
        err_line("Error: Daemon (PID " + std::to_string(stopped.pid) + ") did not exit within " +
                 std::to_string(static_cast<long long>(STOP_WAIT.count())) + " seconds.");
        return 1;
    }
    return 0;
}

// Where a new daemon started with this socket path and port listens.
Endpoint listen_endpoint(int port, const std::optional<std::string>& socket_path) {
    if (socket_path && !socket_path->empty()) return Endpoint{"uds", *socket_path, "", 0};
    return Endpoint{"tcp", "", DEFAULT_DAEMON_HOST, port};
}

std::optional<Socket> connect_endpoint(const Endpoint& ep, Seconds timeout) {
    try {
        Socket s = ep.mode == "uds" ? connect_unix(ep.path, timeout) : connect_tcp(ep.host, ep.port, timeout);
        s.set_timeout(Seconds(-1));
        return s;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A daemon of this configuration folder answers on the connection: it
// answers a ping, and it is trusted only as far as nobody else could have
// answered. The listener must be this user's (a Unix socket's peer, or the
// owner of the TCP listening socket); over TCP it must then also prove that
// it knows this folder's shared secret, which goes to nobody else. A
// daemon of this user that refuses the connection for having its maximum
// open is busy, and running: it cannot be asked for the proof then.
bool answers_as_ours(std::optional<Socket> sock, const Endpoint& ep) {
    if (!sock) return false;
    bool ok = false;
    try {
        ok = !untrusted_peer(*sock, ep);
        sock->set_timeout(PROBE_TIMEOUT);
        if (ok) {
            const PingReply reply = ping_daemon_reply(*sock, PROBE_TIMEOUT);
            if (reply.refusal) {
                sock->close();
                return true;
            }
            ok = reply.pong;
        }
        if (ok && ep.mode != "uds") ok = proves_secret(*sock, read_secret().value_or(""), PROBE_TIMEOUT);
    } catch (const std::exception&) {
        ok = false;
    }
    sock->close();
    return ok;
}

bool endpoint_answers(const Endpoint& ep) { return answers_as_ours(connect_endpoint(ep, PROBE_TIMEOUT), ep); }

// The daemon at `ep` answers, and refuses the secret of this folder's
// ipc_secret (a file restored from a backup, say): it serves no client of
// the folder until it is restarted.
bool refuses_folder_secret(const Endpoint& ep) {
    auto sock = connect_endpoint(ep, PROBE_TIMEOUT);
    if (!sock) return false;
    try {
        sock->set_deadline(Clock::now() + timeout_duration(PROBE_TIMEOUT));
        send_message(*sock, json{{"type", "status"}, {"auth", read_secret().value_or("")}});
        for (;;) {
            auto reply = recv_message(*sock);
            if (!reply || !reply->is_object()) return false;
            if (has_type(*reply, "pong")) continue;
            return has_type(*reply, "error") && reply->value("code", json()) == "AUTH_REQUIRED";
        }
    } catch (const std::exception&) {
        return false;
    }
}

std::string secret_refused_words() {
    auto pid = folder_daemon_pid();
    return "The daemon" + (pid ? " (PID " + std::to_string(*pid) + ")" : std::string()) +
           " answers but refuses this folder's secret (" + IPC_SECRET_FILE().string() +
           "): restart it with: fleetdeck restart-daemon";
}

// This folder's daemon, which holds its lock, no longer reached at the
// socket it listens on.
std::optional<std::string> lost_socket(const std::string& path) {
    const auto holder = folder_daemon_pid();
    if (holder && lost_its_socket(*holder, path)) return lost_socket_words(*holder, path);
    return std::nullopt;
}

fs::path own_directory() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path();
    return exe.parent_path();
}

std::string quote_status(int st) {
    if (WIFEXITED(st)) return std::to_string(WEXITSTATUS(st));
    if (WIFSIGNALED(st)) return std::to_string(-WTERMSIG(st));
    return std::to_string(st);
}

std::string endpoint_words(const Endpoint& ep) {
    return ep.mode == "uds" ? "socket " + ep.path : ep.host + ":" + std::to_string(ep.port);
}

std::string seconds_text(double s) {
    std::ostringstream os;
    os << std::fixed << std::setprecision(1) << s;
    return os.str();
}

struct Launched {
    pid_t pid = -1;
    std::string log_path;
};

[[noreturn]] void launch_failed(const std::string& program, int err) {
    fail("Error: Could not start the daemon program " + program + ": " + std::strerror(err), 1);
}

}  // namespace

// A daemon of this configuration folder answers at the client's endpoint.

std::optional<std::int64_t> _read_running_daemon_port() { return _read_port_file(); }

std::vector<std::string> _build_daemon_cmd(int port, const std::string& log_level,
                                           const std::optional<std::string>& socket_path) {
    std::vector<std::string> cmd = {(own_directory() / DAEMON_PROGRAM).string(), "--port", std::to_string(port),
                                    "--log-level", log_level};
    if (socket_path && !socket_path->empty()) {
        cmd.push_back("--socket-path");
        cmd.push_back(*socket_path);
    }
    return cmd;
}

namespace {

// HOME for the daemon: the home of this program's configuration folder.
// HOME set by env.json or --env must not point the daemon at another
// folder, whose files it would then take.
std::vector<std::string> daemon_home() {
    const fs::path dir = CONFIG_DIR();
    if (dir.filename() == ".brackenfold") return {"HOME=" + dir.parent_path().string()};
    return {};
}

Launched _start_daemon_process(int port, const std::string& log_level, bool foreground,
                               const std::optional<std::string>& socket_path) {
    auto cmd = _build_daemon_cmd(port, log_level, socket_path);
    std::vector<char*> argv;
    for (auto& a : cmd) argv.push_back(a.data());
    argv.push_back(nullptr);
    ChildEnvironment env(cmd, daemon_home());
    if (auto w = env.warning("the daemon"); !w.empty()) err_line(w);

    if (foreground) {
        pid_t pid = -1;
        int rc = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env.envp());
        if (rc != 0) launch_failed(cmd[0], rc);
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return {};
    }

    std::error_code ec;
    fs::path tmpdir = fs::temp_directory_path(ec);
    if (ec) tmpdir = "/tmp";
    std::string log_path = (tmpdir / "brackenfold-daemon-stderr-XXXXXX.log").string();
    UniqueFd log_fd(::mkstemps(log_path.data(), 4));
    if (!log_fd.valid()) fail("Error: Could not create the daemon's start log in " + tmpdir.string() + ": " +
                         std::strerror(errno), 1);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&fa, log_fd.get(), 2);
    ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), env.envp());
    ::posix_spawn_file_actions_destroy(&fa);
    ::posix_spawnattr_destroy(&attr);
    log_fd.reset();  // the daemon holds its own copy
    if (rc != 0) launch_failed(cmd[0], rc);
    return Launched{pid, log_path};
}

// How the wait for a detached child ended.
enum class Readiness { Answers, AnswersElsewhere, Exited, Silent, RunningSilent };

struct ReadyResult {
    Readiness how = Readiness::Silent;
    int status = 0;         // Exited: the wait status
    double waited = 3.5;    // Silent: the seconds the start waited
    std::int64_t holder = 0;  // RunningSilent: the folder's daemon, 0 when its PID is not seen here
};

bool child_exited(pid_t pid, int& status) { return ::waitpid(pid, &status, WNOHANG) == pid; }

// The folder's daemon `holder` has been running since before this start
// (it held the lock then) and listens on a socket bound at the path that
// the path no longer leads to: it will not answer there, however long the
// start waits (its socket file was removed or replaced, say).
bool runs_without_socket(std::int64_t holder, std::optional<std::int64_t> holder_before, const Endpoint& listen_ep) {
    return holder_before == holder && listen_ep.mode == "uds" && lost_its_socket(holder, listen_ep.path);
}

// Polls the client's endpoint on the fixed schedule. A child that is still
// running after it and answers nowhere is still starting: it is watched on
// until it answers, ends or reaches STARTING_LIMIT. A child that answers
// only where it listens, not where clients look, is reported as such
// instead of being waited for.
// A child that lost the lock to a daemon that runs without its socket is
// reported as that.
ReadyResult wait_until_ready(const Launched& child, const Endpoint& client_ep, const Endpoint& listen_ep,
                             std::optional<std::int64_t> holder_before) {
    const auto launched = Clock::now();
    const bool elsewhere_possible = client_ep.mode != listen_ep.mode || client_ep.text() != listen_ep.text();
    for (Seconds pause : READY_SCHEDULE) {
        pause_for(pause);
        if (endpoint_answers(client_ep)) return {Readiness::Answers};
    }
    ReadyResult r;
    // A child that lost the folder's lock to another start ends at once,
    // while the winner may still be starting: then the winner is waited for.
    bool exited = false;
    auto child_gone = [&] {
        if (!exited) exited = child_exited(child.pid, r.status);
        if (!exited) return false;
        auto holder = folder_daemon_pid();
        if (holder && *holder != child.pid && runs_without_socket(*holder, holder_before, listen_ep)) {
            r.how = Readiness::RunningSilent;
            r.holder = *holder;
            return true;
        }
        if (!holder && folder_lock_held()) {
            // Held by a daemon of another PID namespace, which answers
            // nowhere this start looks.
            r.how = Readiness::RunningSilent;
            return true;
        }
        r.how = Readiness::Exited;
        return !holder || *holder == child.pid;
    };
    if (child_gone()) return r;
    if (elsewhere_possible && endpoint_answers(listen_ep)) return {Readiness::AnswersElsewhere};
    err_line("Notice: Daemon (PID " + std::to_string(child.pid) + ") has not answered yet; waiting up to " +
             seconds_text(STARTING_LIMIT.count()) + " seconds for it to finish starting.");
    for (;;) {
        const Seconds elapsed = Clock::now() - launched;
        if (elapsed >= STARTING_LIMIT) {
            r.how = Readiness::Silent;
            r.waited = elapsed.count();
            return r;
        }
        pause_for(std::min(STARTING_POLL, STARTING_LIMIT - elapsed));
        if (endpoint_answers(client_ep)) return {Readiness::Answers};
        if (child_gone()) return r;
        if (elsewhere_possible && endpoint_answers(listen_ep)) return {Readiness::AnswersElsewhere};
    }
}


// What one start asks for. `restart-daemon` hands over options without
// --force, so each is read only when present.
struct StartOptions {
    bool port_given = false;
    int port = 0;
    std::string log_level = "INFO";
    bool foreground = false;
    bool force = false;
};

StartOptions start_options(const Args& args, int daemon_port) {
    StartOptions o;
    auto given = args.has("port") ? args.get_opt_int("port") : std::nullopt;
    o.port_given = given.has_value();
    o.port = o.port_given ? static_cast<int>(*given) : daemon_port;
    if (args.has("log_level")) o.log_level = text_or_empty(args, "log_level");
    if (o.log_level.empty()) o.log_level = "INFO";
    o.foreground = args.get_bool_or("foreground", false);
    o.force = args.get_bool_or("force", false);
    return o;
}

// Where a new daemon of this folder would listen, and where this command's
// clients look for one.
struct StartPlaces {
    std::optional<std::string> socket_path;
    Endpoint listen_ep;
    Endpoint client_ep;
    bool apart() const { return client_ep.mode != listen_ep.mode || client_ep.text() != listen_ep.text(); }
};

StartPlaces start_places(int port) {
    const AppConfig config = load_config();
    StartPlaces at;
    at.socket_path = folder_socket_path(config);
    at.listen_ep = listen_endpoint(port, at.socket_path);
    at.client_ep = get_connection_target(&config);
    return at;
}

// A daemon may answer where clients look (an explicit --daemon-host or
// --daemon-port) or where a new one would listen; either counts, so that a
// second daemon is never started beside a live one.
bool daemon_answers(const StartPlaces& at) {
    return endpoint_answers(at.client_ep) || (at.apart() && endpoint_answers(at.listen_ep));
}

// A daemon answers. Without --force the start ends here (false), with the
// already-running line or the refusal of another port; with it, the daemon
// is stopped (a stop that fails ends the command with its status).
bool settle_running_daemon(const StartOptions& o, const StartPlaces& at) {
    if (!o.force && refuses_folder_secret(at.client_ep)) fail("Error: " + secret_refused_words(), 1);
    if (o.force) {
        out_line("Stopping existing daemon (--force) ...");
        if (int st = stop_and_wait(); st != 0) {
            err_line("Error: Restart failed: could not stop existing daemon. Check ~/.brackenfold/daemon.log.");
            request_exit(st);
        }
        return true;
    }
    const auto running = _read_running_daemon_port();
    auto pid = folder_daemon_pid();
    if (!pid) pid = get_pid();
    const std::string pid_text = pid ? std::to_string(*pid) : "unknown";
    if (!o.port_given) {
        out_line("Daemon is already running (PID: " + pid_text + ").");
        return false;
    }
    if (running && *running == o.port) {
        out_line("Daemon is already running on port " + std::to_string(o.port) + " (PID: " + pid_text + ").");
        return false;
    }
    fail("Error: Daemon already running on port " + (running ? std::to_string(*running) : "unknown") +
             "; use --force to restart on port " + std::to_string(o.port) + ", or run stop-daemon first.",
         1);
}

// No daemon answers, and the PID file names a live process while no daemon
// of this folder holds its lock (one that does, still starting, writes its
// own PID file; one in another PID namespace, whose PID means another
// process here, wrote its own). This folder's daemon, wedged or on its way
// out, keeps its PID file: the new daemon ends it at start instead of
// running beside it. Any other process is not ours to touch, but its PID
// must not be taken for the new daemon's.
void clear_stray_pid_file(const StartPlaces& at) {
    if (!is_daemon_running() || folder_lock_held()) return;
    const auto pid = get_pid();
    const bool ours =
        pid && at.socket_path && is_folder_daemon(*pid, DAEMON_PROGRAM, *at.socket_path) == ProgramMatch::Yes;
    if (!ours) clear_pid();
}

void remove_start_log(const Launched& child) {
    std::error_code ec;
    fs::remove(child.log_path, ec);
}

// The child, or whoever holds the folder's lock, answers: the one that
// holds it is the daemon that runs (the child, or another start's daemon
// that won the race). The child's PID goes into the PID file.
void report_answering(const Launched& child, const StartPlaces& at) {
    const auto holder = folder_daemon_pid();
    if (holder && *holder != child.pid) {
        remove_start_log(child);
        out_line("Daemon is already running (PID: " + std::to_string(*holder) + ").");
        return;
    }
    if (!holder) {
        remove_start_log(child);
        fail("Error: The daemon answering at " + endpoint_words(at.client_ep) +
                 " is not the daemon of this configuration folder (" + CONFIG_DIR().string() + ").",
             1);
    }
    try {
        write_pid_atomically(child.pid, PID_FILE());
    } catch (const std::exception& e) {
        err_line("Warning: Daemon is running but could not write PID file (" + PID_FILE().string() + "): " +
                 e.what() + ". stop-daemon may not work until the file is re-created.");
    }
    out_line("Daemon started (PID: " + std::to_string(child.pid) + ")");
    remove_start_log(child);
}

// The child ended or stayed silent: why, with what it wrote to standard
// error (its log is kept for the user); the command ends with status 1.
[[noreturn]] void report_not_ready(const Launched& child, const ReadyResult& ready, int port) {
    std::string captured;
    try {
        if (auto data = read_file(child.log_path)) captured = strip_ascii_ws(sanitize_utf8(*data));
    } catch (const std::exception&) {
        captured.clear();
    }
    if (ready.how == Readiness::Exited) {
        err_line("Error: Daemon child process exited with code " + quote_status(ready.status) +
                 " before binding port " + std::to_string(port) + ".");
    } else {
        err_line("Error: Daemon process launched (PID: " + std::to_string(child.pid) + ", port: " +
                 std::to_string(port) + ") but did not respond to ping within " + seconds_text(ready.waited) +
                 " seconds.");
    }
    if (!captured.empty()) {
        err_line("--- child stderr ---");
        // Each of its lines shown as one line.
        for (std::size_t at = 0; at <= captured.size();) {
            const std::size_t nl = std::min(captured.find('\n', at), captured.size());
            err_line(captured.substr(at, nl - at));
            at = nl + 1;
        }
        err_line("--- end child stderr ---");
        err_line("(full log retained at: " + child.log_path + ")");
    } else {
        err_line("Check ~/.brackenfold/daemon.log for details.");
    }
    request_exit(1);
}

// How the wait for the detached child ended, told.
void report_readiness(const Launched& child, const ReadyResult& ready, const StartOptions& o,
                      const StartPlaces& at) {
    switch (ready.how) {
        case Readiness::Answers:
            report_answering(child, at);
            return;
        case Readiness::RunningSilent:
            remove_start_log(child);
            if (ready.holder == 0)
                fail("Error: A daemon of another PID namespace (a container, say) holds this folder and does not "
                     "answer at " +
                         endpoint_words(at.listen_ep) + ". Stop it where it runs, then start it again.",
                     1);
            fail("Error: " + lost_socket_words(ready.holder, at.listen_ep.path), 1);
        case Readiness::AnswersElsewhere:
            remove_start_log(child);
            fail("Error: Daemon (PID " + std::to_string(child.pid) + ") is running on " +
                     endpoint_words(at.listen_ep) + ", but does not answer at " + endpoint_words(at.client_ep) +
                     ", where this command's clients look for it.",
                 1);
        case Readiness::Exited:
        case Readiness::Silent:
            report_not_ready(child, ready, o.port);
    }
}

}  // namespace

// The start's steps: a daemon that answers already is reported (or, with
// --force, stopped); a stray PID file is cleared; the daemon is launched
// and, detached, waited for until it answers; the outcome is told.
void cmd_start_daemon(const Args& args, const std::string& /*daemon_host*/, int daemon_port) {
    guarded(1, [&] {
        const StartOptions o = start_options(args, daemon_port);
        const StartPlaces at = start_places(o.port);
        if (!daemon_answers(at)) {
            if (at.listen_ep.mode == "uds")
                if (auto lost = lost_socket(at.listen_ep.path)) fail("Error: " + *lost, 1);
            clear_stray_pid_file(at);
        } else if (!settle_running_daemon(o, at)) {
            return;
        }
        // A daemon of this folder that holds the lock already and does not
        // answer is either still starting or has lost its socket.
        const auto holder_before = folder_daemon_pid();
        const Launched child = _start_daemon_process(o.port, o.log_level, o.foreground, at.socket_path);
        if (o.foreground) return;
        report_readiness(child, wait_until_ready(child, at.client_ep, at.listen_ep, holder_before), o, at);
    });
}

void cmd_stop_daemon(const Args& /*args*/, const std::string& /*daemon_host*/, int /*daemon_port*/) {
    guarded(1, [&] {
        int st = stop_and_wait();
        if (st != 0) request_exit(st);
    });
}

void cmd_restart_daemon(const Args& args, const std::string& daemon_host, int daemon_port) {
    guarded(1, [&] {
        out_line("Stopping daemon...");
        int st = stop_and_wait();
        if (st != 0) request_exit(st);
        out_line("Starting daemon...");
        cmd_start_daemon(args, daemon_host, daemon_port);
    });
}

// ---------------------------------------------------------------- status, ping

namespace {

std::string uptime_text(const json& v) {
    double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return text_form(v);
    long long u = v.is_number_integer() ? v.get<long long>() : static_cast<long long>(std::trunc(d));
    auto floor_divmod = [](long long a, long long b) {
        long long q = a / b, r = a % b;
        if (r != 0 && ((r < 0) != (b < 0))) {
            --q;
            r += b;
        }
        return std::pair<long long, long long>{q, r};
    };
    auto [m, s] = floor_divmod(u, 60);
    auto [h, mm] = floor_divmod(m, 60);
    if (h != 0) return std::to_string(h) + "h " + std::to_string(mm) + "m " + std::to_string(s) + "s";
    return std::to_string(mm) + "m " + std::to_string(s) + "s";
}

bool present(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && !it->is_null();
}

void print_quality(const json& q) {
    if (present(q, "uptime_seconds") && q["uptime_seconds"].is_number())
        out_line("  Uptime:     " + uptime_text(q["uptime_seconds"]));
    auto rc = q.find("reconnect_count");
    if (rc != q.end() && rc->is_number() && rc->get<double>() > 0) out_line("  Reconnects: " + text_form(*rc));
    if (present(q, "avg_rtt_ms")) out_line("  Avg RTT:    " + text_form(q["avg_rtt_ms"]) + " ms");
    if (present(q, "last_rtt_ms")) out_line("  Last RTT:   " + text_form(q["last_rtt_ms"]) + " ms");
    if (present(q, "jitter_ms")) out_line("  Jitter:     " + text_form(q["jitter_ms"]) + " ms");
}

// The connection lines of a session's record, each after `indent`; false
// when it is not connected.
bool print_connection(const json& rec, const std::string& indent) {
    auto c = rec.find("connected");
    if (c == rec.end() || !truthy(*c)) {
        out_line(indent + "Connection: DISCONNECTED");
        return false;
    }
    out_line(indent + "Connection: CONNECTED");
    out_line(indent + "Host:       " + member_text(rec, "host", "?") + ":" + member_text(rec, "port", "?"));
    out_line(indent + "User:       " + member_text(rec, "username", "?"));
    out_line(indent + "Server key: " + member_text(rec, "server_hostkey", "?"));
    out_line(indent + "Since:      " + member_text(rec, "connected_at", "?"));
    return true;
}

void print_session(const std::string& name, const json& rec) {
    out_line("");
    out_line("  [" + name + "]");
    if (!print_connection(rec, "  ")) return;
    auto q = rec.find("quality");
    if (q != rec.end() && q->is_object() && !q->empty()) print_quality(*q);
}

void print_status(const json& reply) {
    json sessions = reply.contains("sessions") && reply["sessions"].is_object() ? reply["sessions"] : json::object();
    out_line("Daemon:     RUNNING");
    if (!sessions.empty()) {
        static const json no_record = json::object();
        for (const auto& [name, rec] : sessions.items()) print_session(name, rec.is_object() ? rec : no_record);
        return;
    }
    print_connection(reply, "");
}

}  // namespace

void cmd_status(const Args& /*args*/, const std::string& /*daemon_host*/, int /*daemon_port*/) {
    guarded(1, [&] {
        std::string secret = read_secret().value_or("");
        auto sock = connect_to_daemon();
        if (!sock) {
            const Endpoint ep = get_connection_target();
            const auto lost = ep.mode == "uds" ? lost_socket(ep.path) : std::nullopt;
            out_line(lost ? "Daemon:     NOT RESPONDING" : "Daemon:     NOT RUNNING");
            if (lost) out_line("  " + *lost);
            return;
        }
        // A connection that breaks half-way is a daemon that does not
        // respond; status reports, it does not fail.
        try {
            const PingReply pong = ping_daemon_reply(*sock);
            if (pong.refusal) {
                // Busy: it serves as many as it can.
                out_line("Daemon:     RUNNING");
                out_line("  " + escape_terminal_controls(*pong.refusal));
                return;
            }
            if (!pong.pong) {
                out_line("Daemon:     NOT RESPONDING");
                return;
            }
            send_message(*sock, json{{"type", "status"}, {"auth", secret}});
            auto reply = recv_message(*sock);
            if (!reply || (reply->is_object() && reply->empty())) {
                out_line("Daemon:     NOT RESPONDING");
                return;
            }
            if (!has_type(*reply, "status")) {
                out_line("Daemon:     RUNNING");
                if (has_type(*reply, "error") && reply->value("code", json()) == "AUTH_REQUIRED")
                    out_line("  " + secret_refused_words());
                return;
            }
            print_status(*reply);
        } catch (const SocketError&) {
            out_line("Daemon:     NOT RESPONDING");
        } catch (const ProtocolError&) {
            out_line("Daemon:     NOT RESPONDING");
        }
    });
}

void cmd_ping(const Args& /*args*/, const std::string& /*daemon_host*/, int /*daemon_port*/) {
    guarded(2, [&] {
        auto sock = connect_to_daemon();
        if (!sock) {
            out_line("No response from daemon (cannot connect).");
            request_exit(3);
        }
        bool pong = false;
        try {
            pong = ping_daemon(*sock);
        } catch (const SocketError&) {
            pong = false;
        }
        sock->close();
        if (!pong) {
            out_line("No response from daemon.");
            request_exit(2);
        }
        out_line("Daemon is alive.");
    });
}

}  // namespace bf::fleetdeck
