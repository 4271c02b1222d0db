/*
 * Starts child processes by fork and exec, with an environment merged from the test program's own
 * and the caller's changes, and turns their wait status into one number. run_process feeds and
 * collects a child through pipes until it is done or out of time; start_process leaves one running
 * for stop_process to end. DaemonProcess builds on the same helpers: start() launches the daemon
 * on a free port and polls its socket until a ping is answered, and stop() or the destructor ends
 * it.
 */
#include "support/process_fixture.hpp"

#include "core/net.hpp"
#include "core/protocol.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace bf::testing {

std::string program_path(const std::string& name) { return std::string(BRK_BIN_DIR) + "/" + name; }

namespace {

std::vector<std::string> merged_env(const std::map<std::string, std::optional<std::string>>& env) {
    // A map, so that an override replaces the inherited entry rather than adding a second one of
    // the same name.
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        // Split at the first '=': "A=b=c" is A with the value "b=c".
        if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
        if (v)
            all[k] = *v;
        else
            all.erase(k);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : all) out.push_back(k + "=" + v);
    return out;
}

// Exit status 3 gives 3; death by SIGKILL (9) gives 137.
int decode_status(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& envv, int in_fd, int out_fd,
            int err_fd) {
    // The pointer arrays are built before fork(), since the child of a threaded program should not
    // allocate memory before exec. They borrow the caller's strings.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : envv) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in_fd, 0);
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        // Keeps descriptors that the test program opened without close-on-exec from leaking into
        // the child.
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        ::execve(a[0], a.data(), e.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

RunResult run_process(const std::vector<std::string>& argv,
                      const std::map<std::string, std::optional<std::string>>& env, std::chrono::seconds timeout,
                      const std::string& input) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t pid = spawn(argv, merged_env(env), in[0], out[1], err[1]);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // No child: a kill or wait of pid -1 would reach every process.
    if (pid < 0) {
        for (int fd : {in[1], out[0], err[0]}) ::close(fd);
        throw std::runtime_error("fork failed");
    }
    // Feed the input from a thread so a child that does not read cannot
    // block us.
    std::thread feeder([fd = in[1], input] {
        // With empty input the loop is skipped and the close gives the child its end of file at
        // once.
        std::size_t off = 0;
        while (off < input.size()) {
            ssize_t n = ::write(fd, input.data() + off, input.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    RunResult r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int open_fds = 2;
    char buf[65536];
    // Runs until both pipes reach end of file, not until the child exits: a grandchild that keeps
    // one open holds the loop until the deadline.
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The output read so far is kept, and the status becomes 137 if the kill ends the child.
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; ++i) {
            // A hang-up is read as well: output still in the pipe comes first, then the 0 that
            // closes it.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
            if (k <= 0) {
                ::close(fds[i].fd);
                // poll() ignores a negative descriptor, so the other pipe goes on alone.
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(k));
            }
        }
    }
    for (auto& p : fds)
        if (p.fd >= 0) ::close(p.fd);
    int st = 0;
    ::waitpid(pid, &st, 0);
    feeder.join();
    r.status = decode_status(st);
    return r;
}

int free_port() {
    for (;;) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // sin_port stays 0, so bind() takes a port of the kernel's choice and getsockname() reads
        // it back.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        int port = ntohs(a.sin_port);
        if (port != 22 && port != 19222) return port;
    }
}

pid_t start_process(const std::vector<std::string>& argv,
                    const std::map<std::string, std::optional<std::string>>& env, const std::filesystem::path& log) {
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int logfd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (devnull < 0 || logfd < 0) throw std::runtime_error("cannot open the output of " + argv.at(0));
    // One descriptor for both streams means one file offset, so neither overwrites the other.
    pid_t pid = spawn(argv, merged_env(env), devnull, logfd, logfd);
    ::close(devnull);
    ::close(logfd);
    if (pid < 0) throw std::runtime_error("fork failed");
    return pid;
}

int stop_process(pid_t pid, std::chrono::seconds timeout) {
    // kill() with 0 or -1 would signal a whole group or every process it may reach.
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int st = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // pid must be a child of this process, or waitpid() does not return it. A child that dies
        // of SIGTERM gives 143, not -1.
        if (::waitpid(pid, &st, WNOHANG) == pid) return decode_status(st);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    return -1;
}

DaemonProcess::DaemonProcess(std::filesystem::path home, std::vector<std::string> extra_args)
    : home_(std::move(home)), extra_args_(std::move(extra_args)) {}

DaemonProcess::~DaemonProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
}

std::map<std::string, std::optional<std::string>> DaemonProcess::client_env() const {
    // start() gives the daemon this same environment.
    return {{"HOME", home_.string()}};
}

void DaemonProcess::start(std::chrono::seconds timeout) {
    port_ = free_port();
    std::vector<std::string> argv = {program_path("daemon"), "--port", std::to_string(port_), "--socket-path",
                                     socket_path()};
    argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
    // The folder must exist before the log in it can be opened.
    std::filesystem::create_directories(home_);
    int devnull = ::open("/dev/null", O_RDWR);
    std::string errlog = (home_ / "daemon-stderr.log").string();
    int errfd = ::open(errlog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_ = spawn(argv, merged_env(client_env()), devnull, devnull, errfd);
    ::close(devnull);
    ::close(errfd);
    if (pid_ < 0) throw std::runtime_error("fork failed");
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int st;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            // Already reaped: the destructor must not signal a PID that may be reused.
            pid_ = -1;
            throw std::runtime_error("daemon exited during start with status " + std::to_string(decode_status(st)));
        }
        try {
            // An exception here is swallowed and the ping tried again after 50 ms, since the
            // daemon may not be listening yet.
            Socket s = connect_unix(socket_path(), Seconds(1.0));
            send_message(s, json{{"type", "ping"}});
            s.set_timeout(Seconds(2.0));
            auto reply = recv_message(s);
            if (reply && (*reply)["type"] == "pong") return;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // pid_ stays set, so the destructor still ends the daemon.
    throw std::runtime_error("daemon did not answer within the start time-out");
}

int DaemonProcess::stop(std::chrono::seconds timeout) {
    if (pid_ <= 0) return -1;
    const int status = stop_process(pid_, timeout);
    // A second stop() then returns -1 and the destructor does nothing.
    pid_ = -1;
    return status;
}

std::string DaemonProcess::log_text() const {
    std::ifstream in(config_dir() / "daemon.log");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every process below `pid`, parents first; zombies are passed over.
std::vector<pid_t> descendants(pid_t pid) {
    std::map<pid_t, pid_t> parent;
    std::error_code ec;  // processes come and go while /proc is read
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(it->path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // The command name in parentheses may itself hold spaces and ')', so the last one counts:
        // "42 (a b) S 7" leaves "S 7", state S and parent 7.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        if (rest >> state >> ppid && state != 'Z') parent[std::stoi(name)] = ppid;
    }
    std::vector<pid_t> out{pid};
    // out grows while it is walked. From 10, with 11 below 10 and 12 below 11, it becomes 10, 11,
    // 12; the first entry, pid itself, is then removed.
    for (std::size_t k = 0; k < out.size(); ++k)
        for (auto [p, pp] : parent)
            if (pp == out[k]) out.push_back(p);
    out.erase(out.begin());
    return out;
}

}  // namespace bf::testing
