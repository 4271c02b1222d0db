#include "daemon/daemon_main.hpp"

#include "core/exit.hpp"
#include "core/fileio.hpp"
#include "core/log.hpp"
#include "core/protocol.hpp"
#include "core/version.hpp"
#include "daemon/audit.hpp"
#include "daemon/cli.hpp"
#include "daemon/handler.hpp"
#include "daemon/session_pool.hpp"
#include "daemon/startup_state.hpp"
#include "daemon/watchdog.hpp"
#include "ipc/wirecaller.hpp"
#include "ipc/wiregate.hpp"
#include "ipc/wirelistener.hpp"
#include "policy/policy_engine.hpp"
#include "servers/trustbook_hostkeys.hpp"
#include "policy/policy_keystore.hpp"
#include "policy/policy_signing.hpp"
#include "servers/servers.hpp"
#include "servers/trustbook.hpp"
#include "ssh/ssh_session.hpp"
#include "startup/daemon_identity.hpp"
#include "startup/daemon_lock.hpp"
#include "startup/procmark.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <thread>

namespace bf {

namespace fs = std::filesystem;

void ExitActions::run() noexcept {
    while (!actions_.empty()) {
        auto action = std::move(actions_.back());
        actions_.pop_back();
        try {
            action();
        } catch (...) {
        }
    }
}

void remove_if_holds(const fs::path& path, const std::string& expected) noexcept {
    try {
        auto data = read_regular_file(path);
        if (data && *data == expected) ::unlink(path.c_str());
    } catch (...) {
    }
}

void clear_own_pid() noexcept {
    try {
        auto pid = get_pid();
        if (pid && *pid == static_cast<std::int64_t>(::getpid())) clear_pid();
    } catch (...) {
    }
}

int effective_port(int option_port, const AppConfig& config) {
    if (option_port != 0) return option_port;
    if (config.daemon.tcp_port != 0) return config.daemon.tcp_port;
    return DEFAULT_DAEMON_PORT;
}

std::string effective_socket_path(const std::optional<std::string>& option_path, const AppConfig& config) {
    if (option_path && !option_path->empty()) return *option_path;
    if (!config.daemon.socket_path.empty()) return config.daemon.socket_path;
    return DEFAULT_SOCKET_PATH().string();
}

std::string inactivity_limit_text(std::int64_t limit) {
    return limit > 0 ? std::to_string(limit) + "s" : "disabled";
}

namespace {


// Signals reach the main program through this pipe: the handler only writes
// the signal number, a watcher thread does the logging and sets the event.
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_shutdown_signal(int signum) {
    const int saved = errno;
    unsigned char b = static_cast<unsigned char>(signum);
    [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
    errno = saved;
}

void install_signal_handlers(const Logger& log, ShutdownEvent& event) {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) throw_errno("pipe");
    ::fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
    std::thread([&log, &event] {
        pthread_setname_np(pthread_self(), "signal-watch");
        for (;;) {
            unsigned char b = 0;
            ssize_t n = ::read(g_signal_pipe[0], &b, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            const char* name = b == SIGINT ? "SIGINT" : b == SIGHUP ? "SIGHUP" : "SIGTERM";
            log.info(std::string("Received ") + name + " \u2014 shutting down \u2026");
            event.set();
        }
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = on_shutdown_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // A hang-up (the terminal that started it closed) ends it the same
    // orderly way, never half-way through the default action.
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (::sigaction(sig, &sa, nullptr) != 0) throw_errno("sigaction");
}

std::string text_of_error(const std::exception& e) { return e.what(); }

// Every client connection and SSH session takes descriptors: the soft
// limit goes up to what the hard limit allows.
void raise_descriptor_limit(const Logger& log) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    const rlim_t before = lim.rlim_cur;
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) == 0)
        log.debug("Descriptor limit raised from " + std::to_string(before) + " to " + std::to_string(lim.rlim_cur) + ".");
}

// The folder's daemon lock, or no value (after the already-running line)
// when another daemon of the folder holds it. The holder is certainly this
// folder's daemon; when it listens on the socket this start would serve and
// is wedged there, it is ended like a stale daemon (`replaced` names it).
// One still starting does not listen yet, and one slow to take connections
// is busy: both are left alone.
std::optional<DaemonLock> take_folder_lock(const DaemonOptions& opts, std::optional<std::int64_t>& replaced) {
    auto lock = DaemonLock::try_take(CONFIG_DIR());
    if (lock) return lock;
    auto holder = folder_daemon_pid();
    if (holder && _supports_uds()) {
        const std::string path = effective_socket_path(opts.socket_path, load_config());
        auto listener = unix_socket_listener(path, PROBE_TIMEOUT);
        if (listener && listener->pid == *holder && _daemon_wedged(*holder, path)) {
            _kill_process(*holder);
            replaced = holder;
            // The kernel drops the lock once the process has gone.
            auto lock_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (;;) {
                if (auto again = DaemonLock::try_take(CONFIG_DIR())) return again;
                if (std::chrono::steady_clock::now() >= lock_deadline) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            holder = folder_daemon_pid();
        }
    }
    std::cerr << "Brackenfold daemon already running (PID " << (holder ? std::to_string(*holder) : "unknown")
              << "). Start request ignored." << std::endl;
    return std::nullopt;
}

// BRACKENFOLD_SSH_KEEPALIVE="<interval seconds>[,<count>]" shortens the
// keepalives of SSH connections (tests of dead links); unset or unreadable,
// the defaults stand (15 s, 3).
void apply_keepalive_setting(const Logger& log) {
    const char* text = std::getenv("BRACKENFOLD_SSH_KEEPALIVE");
    if (!text || !*text) return;
    char* end = nullptr;
    const double interval = std::strtod(text, &end);
    long count = 0;
    if (end && *end == ',') count = std::strtol(end + 1, &end, 10);
    if (!end || *end != '\0' || !(interval > 0 && interval <= 3600) || count < 0 || count > 100) {
        log.warning(std::string("BRACKENFOLD_SSH_KEEPALIVE is not \"<seconds>[,<count>]\"; keepalives keep their defaults."));
        return;
    }
    set_keepalive(Seconds(interval), static_cast<int>(count));
    const KeepaliveSettings k = keepalive_settings();
    char line[128];
    std::snprintf(line, sizeof line, "SSH keepalives every %g s; %d unanswered end a connection.", k.interval.count(), k.count);
    log.info(line);
}

// BRACKENFOLD_SFTP_ANSWER_LIMIT="<seconds>" shortens how long a transfer
// waits for the SFTP server's next reply (tests of servers that stop
// answering); unset, unreadable or above the default, the default stands:
// the variable never makes a wait longer.
void apply_sftp_answer_setting(const Logger& log) {
    const char* text = std::getenv("BRACKENFOLD_SFTP_ANSWER_LIMIT");
    if (!text || !*text) return;
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (!end || *end != '\0' || !(seconds > 0 && seconds <= DEFAULT_SFTP_ANSWER_LIMIT.count())) {
        log.warning("BRACKENFOLD_SFTP_ANSWER_LIMIT is not a number of seconds within the default; SFTP replies are awaited as usual.");
        return;
    }
    set_sftp_answer_limit(Seconds(seconds));
    char line[128];
    std::snprintf(line, sizeof line, "SFTP replies are awaited %g s.", sftp_answer_limit().count());
    log.info(line);
}

int run_daemon(const std::vector<std::string>& args, ExitActions& at_exit) {
    // 1. Options; the agent help needs nothing else.
    DaemonOptions opts = _parse_args(args);
    if (opts.help_ai) {
        std::cout << _AI_HELP() << std::endl;
        return 0;
    }
    // One daemon per configuration folder, decided before this process
    // writes any file there (the log included) and held until it ends: a
    // start that loses leaves the winner's files alone.
    std::optional<std::int64_t> replaced;
    auto lock = take_folder_lock(opts, replaced);
    if (!lock) return 0;
    new DaemonLock(std::move(*lock));  // released by the kernel when the process ends

    // 2-3. Configuration with the command-line overrides (never saved). It
    // lives as long as the process: connection threads are not joined.
    auto* config = new AppConfig(load_config());
    if (opts.max_sessions) config->max_sessions = static_cast<int>(*opts.max_sessions);
    if (opts.pty_term) config->pty.term = *opts.pty_term;

    // 4. Logging.
    _setup_logging(opts.log_level, static_cast<std::uint64_t>(std::max<std::int64_t>(0, config->log_max_bytes)),
                   config->log_backup_count);
    const Logger& log = get_logger("brackenfold.daemon");
    raise_descriptor_limit(log);

    // 5-6. Port and start state.
    int port = effective_port(opts.port, *config);
    std::optional<std::string> socket_path;
    if (_supports_uds()) socket_path = effective_socket_path(opts.socket_path, *config);
    StartupState start = _resolve_startup_state(port, PID_FILE(), socket_path);
    port = start.port;
    if (start.state == "already_running") return 0;
    if (replaced)
        log.info("Stale daemon (PID " + std::to_string(*replaced) + ") detected and cleaned up. Restarting.");
    if (start.state == "cleanup_and_start" || replaced) log.info("Cleaned up stale daemon. Starting fresh.");

    // 7.
    log.info(std::string(TOOL_NAME) + " daemon v" + VERSION + " starting (PID " + std::to_string(::getpid()) +
             ", port " + std::to_string(port) + ").");

    // 8. Policy encryption key.
    std::optional<std::string> encryption_key = load_key(*config);
    if (encryption_key && !encryption_key->empty())
        log.info("Policy encryption key loaded (" + config->policy_encryption_key_source + " mode)");
    else
        log.debug("No policy encryption key configured \u2014 encrypted policy files will be skipped");

    // 9. Signing public key.
    std::optional<std::string> signing_pubkey;
    std::string key_path = config->policy_signing_pubkey_file;
    if (key_path.empty() && fs::exists(DEFAULT_SIGNING_PUBKEY_FILE())) key_path = DEFAULT_SIGNING_PUBKEY_FILE().string();
    if (!key_path.empty()) {
        if (fs::exists(key_path)) {
            try {
                auto data = read_file(key_path);
                if (!data || data->empty()) throw std::runtime_error("the key file is empty");
                load_signing_public_key(key_path);  // a malformed key is refused here, not later
                signing_pubkey = *data;
                log.info("Policy signing public key loaded from " + key_path);
            } catch (const std::exception& e) {
                log.error("Failed to load signing public key from " + key_path + ": " + text_of_error(e));
            }
        } else {
            log.debug("Signing public key not found at " + key_path);
        }
    }

    // 10.
    const bool require_signed = config->require_signed_policies;
    if (require_signed) log.info("require_signed_policies is enabled \u2014 all unsigned policy files will be rejected");

    // 11. Policy engine.
    PolicyEngine::Options popts;
    popts.policy_dir = config->policy_dir.empty() ? CONFIG_DIR() / "policies" : fs::path(config->policy_dir);
    popts.reload_interval = Seconds(config->policy_reload_interval);
    popts.signing_pubkey = signing_pubkey;
    popts.encryption_key = encryption_key;
    // A rotated or imported key is taken up at the next reload, and the
    // keys it replaced still open what they sealed.
    popts.key_source = [cfg = *config] { return decryption_keys(cfg); };
    popts.require_signed = require_signed;
    popts.mandatory = mandatory_policy_files(*config);
    auto* engine = new PolicyEngine(std::move(popts));
    engine->load();

    // 12. Mandatory policies.
    auto failures = engine->mandatory_failures();
    if (!failures.empty()) {
        log.error("Mandatory policy enforcement failed \u2014 " + std::to_string(failures.size()) + " file(s):");
        for (const auto& f : failures) log.error("  - " + f);
        std::cerr << "Error: Mandatory policy enforcement failed \u2014 daemon cannot start.\n"
                  << "  " << failures.size() << " mandatory policy file(s) could not be loaded.\n"
                  << "  Check daemon.log for details." << std::endl;
        return 2;
    }

    // 13. Own PID.
    try {
        write_own_pid(PID_FILE());
    } catch (const std::exception&) {
        log.exception(LOG_ERROR, "Child-side PID file write failed (parent may have already written it; daemon continues)");
    }

    // 14.
    const std::int64_t inactivity_timeout =
        opts.inactivity_timeout ? *opts.inactivity_timeout : config->session_inactivity_timeout;

    // 15-16.
    ensure_migrated_profile(*config);
    install_session_stores();
    auto* pool = new SessionPool(*config);

    // 17. Shared secret. Removed at exit only while it is still ours.
    const std::string ipc_secret = generate_secret();
    write_secret(ipc_secret);
    log.debug("IPC authentication secret written to " + IPC_SECRET_FILE().string());
    at_exit.add([ipc_secret] { delete_own_secret(ipc_secret); });

    // 18. Port file.
    _write_port_file(port);
    at_exit.add([path = PORT_FILE(), text = std::to_string(port)] { remove_if_holds(path, text); });

    // 19. Listener.
    auto* ctx = new DaemonContext();
    ctx->pool = pool;
    ctx->log = &log;
    ctx->config = config;
    ctx->ipc_secret = ipc_secret;
    ctx->policy_listing = [engine] { return engine->listing(); };
    set_default_eol_policy_source(engine);
    apply_keepalive_setting(log);
    apply_preauth_setting(*ctx, log);
    apply_sftp_answer_setting(log);
    ClientHandler handler = _make_handler(*ctx);
    IPCServer* server = socket_path ? new IPCServer(handler, *socket_path)
                                    : new IPCServer(handler, std::nullopt, std::string("127.0.0.1"), port);

    // 20-21.
    auto* shutdown_event = new ShutdownEvent();
    install_signal_handlers(log, *shutdown_event);

    // 22.
    auto* wd = new WatchdogContext();
    wd->pool = pool;
    wd->log = &log;
    wd->inactivity_timeout = inactivity_timeout;
    wd->shutdown = shutdown_event;
    wd->warnings_sent = new WarningsSent();
    // Counts of records held back from people without the secret reach the
    // log within a period, even when nothing else happens.
    wd->on_tick = [] { _flush_suppressed_records(); };
    start_watchdog_thread(*wd);

    // 23.
    try {
        server->start();
    } catch (const std::system_error& e) {
        log.critical(std::string("Failed to start IPC server: ") + e.what());
        clear_own_pid();
        return 1;
    }

    // 24.
    const std::string endpoint =
        _supports_uds() ? "UDS " + server->socket_path() : "TCP 127.0.0.1:" + std::to_string(port);
    log.info("Daemon ready on " + endpoint + ". Max sessions: " + std::to_string(config->max_sessions) +
             ". Inactivity timeout: " + inactivity_limit_text(inactivity_timeout) + ".");

    // 25.
    shutdown_event->wait();

    // Shutdown, in this order.
    log.info("Stopping IPC server \u2026");
    server->stop();
    _flush_suppressed_records(true);
    log.info("Disconnecting all SSH sessions \u2026");
    pool->disconnect_all();
    switch (delete_own_secret(ipc_secret)) {
        case SecretRemoval::deleted:
            log.info("IPC secret file deleted.");
            break;
        case SecretRemoval::not_ours:
            log.info("IPC secret file not deleted: it no longer holds this daemon's secret.");
            break;
        case SecretRemoval::gone:
            log.info("IPC secret file was already gone.");
            break;
        case SecretRemoval::failed:
            log.info("IPC secret file not deleted (the warning above says why).");
            break;
    }
    remove_if_holds(PORT_FILE(), std::to_string(port));
    clear_own_pid();
    log.info("Daemon exited cleanly.");
    return 0;
}

}  // namespace

void install_session_stores() {
    set_default_host_key_store(std::make_shared<TrustbookHostKeyStore>());
    set_default_sudo_pattern_saver([](const std::string& server, const std::string& pattern) {
        try {
            save_sudo_pattern(server, pattern);
        } catch (const std::exception& e) {
            get_logger("brackenfold.daemon").warning("Could not save the sudo prompt pattern of " + server + ": " + e.what());
        }
    });
}

namespace {

// A request builds and drops a few megabytes at a time (the two scans of a
// sync, the buffers of a transfer). Kept between requests, that memory
// spares the next request the page faults of growing the heap again, and
// every CPU the flush that follows giving it back.
void keep_request_memory() {
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

}  // namespace

void apply_preauth_setting(DaemonContext& ctx, const Logger& log) {
    const char* text = std::getenv("BRACKENFOLD_PREAUTH_LIMITS");
    if (!text || !*text) return;
    char* end = nullptr;
    const double first_line = std::strtod(text, &end);
    double idle = 0;
    if (end && *end == ',') idle = std::strtod(end + 1, &end);
    if (!end || *end != '\0' || !(first_line > 0 && first_line <= FIRST_LINE_TIMEOUT.count()) ||
        !(idle > 0 && idle <= PREAUTH_IDLE_TIMEOUT.count())) {
        log.warning("BRACKENFOLD_PREAUTH_LIMITS is not \"<seconds>,<seconds>\" within the defaults; they stand.");
        return;
    }
    ctx.first_line_timeout = Seconds(first_line);
    ctx.preauth_idle_timeout = Seconds(idle);
}

int daemon_main(std::vector<std::string> args) {
    keep_request_memory();
    // A console that went away (standard error a closed pipe) fails the
    // write, which logging tolerates; it must never end the daemon.
    ::signal(SIGPIPE, SIG_IGN);
    // Until the shutdown handler is in place a hang-up is ignored.
    ::signal(SIGHUP, SIG_IGN);
    ExitActions at_exit;
    int status = 1;
    try {
        status = run_program([&] { return run_daemon(args, at_exit); });
    } catch (const std::exception& e) {
        std::cerr << text_of_error(e) << std::endl;
        status = 1;
    }
    at_exit.run();
    return status;
}

}  // namespace bf
