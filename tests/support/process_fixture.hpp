#pragma once
// Running this project's programs from tests: a child process with its own
// environment and captured output, and a real daemon on a private
// configuration directory.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bf::testing {

// Path of a program built by this project (daemon, fleetdeck, runbolt, ...).
std::string program_path(const std::string& name);

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs `argv` (argv[0] a path) with the current environment changed by
// `env` (a value of no value removes the variable), standard input from
// /dev/null (or `input`), and waits at most `timeout`.
RunResult run_process(const std::vector<std::string>& argv,
                      const std::map<std::string, std::optional<std::string>>& env = {},
                      std::chrono::seconds timeout = std::chrono::seconds(60), const std::string& input = "");

// A free TCP port on 127.0.0.1 (never 22 or 19222).
int free_port();

// Every process below `pid` that has not ended, parents first.
std::vector<pid_t> descendants(pid_t pid);

// Starts `argv` (argv[0] a path) in the background with the current
// environment changed by `env`, standard input from /dev/null and standard
// output and error written to `log`; returns its PID.
pid_t start_process(const std::vector<std::string>& argv,
                    const std::map<std::string, std::optional<std::string>>& env, const std::filesystem::path& log);
// SIGTERM to `pid`, then waits at most `timeout` for its exit (SIGKILL after
// that); returns the exit status, or -1 when it had to be killed.
int stop_process(pid_t pid, std::chrono::seconds timeout = std::chrono::seconds(60));

// The daemon program on a private HOME, started by fork/exec and stopped
// by its PID.
class DaemonProcess {
public:
    explicit DaemonProcess(std::filesystem::path home, std::vector<std::string> extra_args = {});
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Starts it and waits until it answers a ping on its Unix socket.
    void start(std::chrono::seconds timeout = std::chrono::seconds(60));
    // SIGTERM, then waits for the exit; returns the exit status.
    int stop(std::chrono::seconds timeout = std::chrono::seconds(60));
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path config_dir() const { return home_ / ".brackenfold"; }
    std::string socket_path() const { return (config_dir() / "daemon.sock").string(); }
    // Environment for client programs talking to this daemon.
    std::map<std::string, std::optional<std::string>> client_env() const;
    std::string log_text() const;

private:
    std::filesystem::path home_;
    std::vector<std::string> extra_args_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace bf::testing
