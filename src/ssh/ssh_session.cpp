#include "ssh/ssh_session.hpp"

#include "core/jsonform.hpp"
#include "core/log.hpp"
#include "core/pyform.hpp"
#include "core/servername.hpp"
#include "core/timeutil.hpp"
#include "ssh/ssh_internal.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <libssh/callbacks.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <unordered_set>

#include <pthread.h>

namespace bf {

namespace {

// Whether this CPU computes AES-GCM in hardware (AES and carry-less multiply).
bool cpu_has_aes_gcm() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__) && defined(__linux__)
    const unsigned long caps = getauxval(AT_HWCAP);
    return (caps & HWCAP_AES) && (caps & HWCAP_PMULL);
#else
    return false;
#endif
}

// The session's cipher preference: OpenSSH's own set, with AES-GCM first
// where the CPU has AES instructions (measured faster for bulk transfers
// against OpenSSH on both ends), otherwise the library's order.
const char* preferred_ciphers() {
    static const bool aes = cpu_has_aes_gcm();
    return aes ? "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
                 "aes256-ctr,aes192-ctr,aes128-ctr"
               : nullptr;
}

Logger& log() { return get_logger("brackenfold.ssh"); }

std::mutex g_defaults_mu;
std::shared_ptr<HostKeyStore> g_default_store;
SudoPatternSaver g_default_saver;

// libssh writes to stderr unless it has a callback: route it into our log.
void libssh_log(int priority, const char* function, const char* buffer, void*) {
    (void)function;
    // libssh's own warnings are mostly protocol chatter; failures reach the
    // caller as errors anyway.
    (void)priority;
    log().log(LOG_DEBUG, std::string("libssh: ") + (buffer ? buffer : ""));
}

void init_libssh_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        ssh_init();
        ssh_set_log_callback(libssh_log);
        ssh_set_log_level(SSH_LOG_WARNING);
    });
}

std::string utc_now_iso() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// A fingerprint as configured or stored: an optional key type, then the hash.
struct Fingerprint {
    std::string type;  // "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256" ...; empty: any
    std::string hash;  // "SHA256:..." or "MD5:aa:bb:..."
};

Fingerprint parse_fingerprint(const std::string& text) {
    Fingerprint f;
    std::string t = trim(text);
    auto sp = t.find(' ');
    if (sp != std::string::npos) {
        f.type = t.substr(0, sp);
        t = trim(t.substr(sp + 1));
    }
    if (t.rfind("SHA256:", 0) == 0 || t.rfind("sha256:", 0) == 0) {
        std::string h = t.substr(7);
        while (!h.empty() && h.back() == '=') h.pop_back();
        f.hash = "SHA256:" + h;
    } else if (t.rfind("MD5:", 0) == 0 || t.rfind("md5:", 0) == 0) {
        f.hash = "MD5:" + lower(t.substr(4));
    } else if (t.size() == 47 && t[2] == ':') {
        f.hash = "MD5:" + lower(t);
    } else {
        std::string h = t;
        while (!h.empty() && h.back() == '=') h.pop_back();
        f.hash = "SHA256:" + h;
    }
    return f;
}

std::string key_type_name(ssh_key key) {
    auto type = ssh_key_type(key);
    if (type == SSH_KEYTYPE_ECDSA_P256 || type == SSH_KEYTYPE_ECDSA_P384 || type == SSH_KEYTYPE_ECDSA_P521) {
        const char* n = ssh_pki_key_ecdsa_name(key);
        return n ? n : "ecdsa";
    }
    const char* n = ssh_key_type_to_char(type);
    return n ? n : "unknown";
}

// Host-key algorithms that yield a key of this type.
std::string hostkey_algorithms_for(const std::string& type) {
    if (type == "ssh-rsa") return "rsa-sha2-512,rsa-sha2-256,ssh-rsa";
    return type;
}

std::string key_hash(ssh_key key, ssh_publickey_hash_type kind) {
    unsigned char* hash = nullptr;
    size_t len = 0;
    if (ssh_get_publickey_hash(key, kind, &hash, &len) != SSH_OK) return "";
    char* text = ssh_get_fingerprint_hash(kind, hash, len);
    ssh_clean_pubkey_hash(&hash);
    if (!text) return "";
    std::string out = text;
    ssh_string_free_char(text);
    // libssh writes "MD5:aa:bb:..." and "SHA256:..." (padded).
    if (kind == SSH_PUBLICKEY_HASH_MD5) {
        if (out.rfind("MD5:", 0) == 0 || out.rfind("md5:", 0) == 0) out.erase(0, 4);
        out = "MD5:" + lower(out);
    } else {
        while (!out.empty() && out.back() == '=') out.pop_back();
    }
    return out;
}

// ---- sudo prompt patterns (PCRE2) ----

// sudo's own prompt, in any language: "[sudo] password for ann: ",
// "[sudo] Passwort für ann: ". Other prompts that end in "password:" (a
// script's read, ssh to a further host) never get the sudo password.
const char* const DEFAULT_SUDO_PATTERNS[] = {
    R"((^|\r)\[sudo\] [^\r\n]*:\s*$)",
};

// A line that asks for a secret, or sudo's: when nothing answers it and the
// command falls silent, it waits for input that will never come.
const char* const SECRET_PROMPT =
    R"((?i)(pass(word|phrase|wort|wd)?|mot de passe|contrase|senha|parola|wachtwoord|\x{043F}\x{0430}\x{0440}\x{043E}\x{043B}\x{044C}|\[sudo\])[^\r\n]*[:?\x{FF1A}]\s*$)";
// How long such a prompt must stand unanswered before it is reported.
constexpr auto UNANSWERED_PROMPT_WAIT = std::chrono::seconds(3);

class Pattern {
public:
    explicit Pattern(const std::string& text) : text_(text) {
        int err = 0;
        PCRE2_SIZE off = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), PCRE2_UTF | PCRE2_MATCH_INVALID_UTF,
                              &err, &off, nullptr);
        if (code_) md_ = pcre2_match_data_create_from_pattern(code_, nullptr);
    }
    ~Pattern() {
        if (md_) pcre2_match_data_free(md_);
        if (code_) pcre2_code_free(code_);
    }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
    bool ok() const { return code_ != nullptr; }
    bool search(const std::string& s) const {
        if (!code_) return false;
        int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md_, nullptr);
        return rc >= 0;
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
    pcre2_code* code_ = nullptr;
    pcre2_match_data* md_ = nullptr;
};

// ---- output filtering ----

// Turns one stream's raw bytes into the text to hand out: CR LF from a
// terminal becomes LF, a secret never appears, and a multi-byte UTF-8
// character is never cut between two messages.
class OutputFilter {
public:
    OutputFilter(bool pty, std::string secret) : pty_(pty), secret_(std::move(secret)) {}

    std::string feed(const std::string& in) { return stage_utf8(stage_secret(stage_crlf(in, false), false), false); }
    std::string flush() { return stage_utf8(stage_secret(stage_crlf("", true), true), true); }

private:
    std::string stage_crlf(const std::string& in, bool final) {
        if (!pty_) return in;
        std::string s = cr_ + in;
        cr_.clear();
        if (!final && !s.empty() && s.back() == '\r') {
            cr_ = "\r";
            s.pop_back();
        }
        std::string out;
        out.reserve(s.size());
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
            out.push_back(s[i]);
        }
        return out;
    }
    std::string stage_secret(const std::string& in, bool final) {
        if (secret_.empty()) return in;
        std::string s = held_ + in;
        held_.clear();
        for (size_t pos = 0; (pos = s.find(secret_, pos)) != std::string::npos;) s.erase(pos, secret_.size());
        if (!final) {
            // Keep back a tail that could be the start of the secret.
            for (size_t k = std::min(secret_.size() - 1, s.size()); k > 0; --k) {
                if (s.compare(s.size() - k, k, secret_, 0, k) == 0) {
                    held_ = s.substr(s.size() - k);
                    s.resize(s.size() - k);
                    break;
                }
            }
        }
        return s;
    }
    std::string stage_utf8(const std::string& in, bool final) {
        std::string s = utf8_ + in;
        utf8_.clear();
        if (final || s.empty()) return s;
        // Look at most 3 bytes back for the lead byte of an unfinished sequence.
        size_t n = s.size();
        for (size_t back = 1; back <= 3 && back <= n; ++back) {
            unsigned char c = static_cast<unsigned char>(s[n - back]);
            if ((c & 0xC0) == 0x80) continue;  // continuation byte
            size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
            if (need > back) {
                utf8_ = s.substr(n - back);
                s.resize(n - back);
            }
            break;
        }
        return s;
    }

    bool pty_;
    std::string secret_;
    std::string cr_, held_, utf8_;
};

// 128 + the number this system gives the signal the server named, as a
// shell reports it; 255 for a name no signal here has. Servers name any
// signal (XCPU, SYS, ...), some with the "SIG" prefix.
int signal_exit_code(const std::string& name) {
    std::string n = name.rfind("SIG", 0) == 0 && name.size() > 3 ? name.substr(3) : name;
    for (int sig = 1; sig < NSIG; ++sig) {
        const char* abbrev = ::sigabbrev_np(sig);
        if (abbrev && n == abbrev) return 128 + sig;
    }
    return 255;
}

struct ExitInfo {
    int status = -1;
    std::string signal;
    bool core = false;
    std::string message;
};

void on_exit_status(ssh_session, ssh_channel, int status, void* ud) { static_cast<ExitInfo*>(ud)->status = status; }
void on_exit_signal(ssh_session, ssh_channel, const char* sig, int core, const char* errmsg, const char*, void* ud) {
    auto* info = static_cast<ExitInfo*>(ud);
    info->signal = sig ? sig : "";
    info->core = core != 0;
    info->message = errmsg ? errmsg : "";
}

// The line saying which signal ended a command (its exit code says only a
// number, or nothing for a name unknown here).
std::string signal_line(const ExitInfo& info, int code) {
    const std::string name = sanitize_utf8(info.signal.substr(0, 64));
    // OpenSSH's name for a signal outside the few it names.
    std::string line = name.find('@') != std::string::npos
                           ? "The command was ended by a signal the server did not name (" + name + ")"
                           : "The command was ended by signal " + name;
    if (info.core) line += " (core dumped)";
    line += code == 255 && name.find('@') == std::string::npos
                ? "; no signal of that name is known here, so its exit code is 255."
                : "; exit code " + std::to_string(code) + ".";
    if (!info.message.empty()) line += " The server said: " + quote_text(sanitize_utf8(info.message.substr(0, 200)));
    return line;
}

// The longest one hold of a session's io_mu may last (see IoLock): longer
// than any single wait of the transfer code on a reply.
constexpr double IO_HOLD_LIMIT = 150;

// Requests for a channel before a refusal stands (see open_channel_locked):
// the pauses between them add up to about 1.5 seconds.
constexpr int CHANNEL_TRIES = 6;

// Closes a connection's socket once libssh let go of it: no more sending,
// then what the server still sends is read, briefly, until it closes its
// end, so that the close does not reset the connection (which the server
// would log as a read error).
void close_gently(int fd) {
    ::shutdown(fd, SHUT_WR);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    char buf[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd pfd{fd, POLLIN, 0};
        const int n = ::poll(&pfd, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (r <= 0) break;
    }
    ::close(fd);
}

std::string fmt_seconds(double s) {
    char buf[32];
    if (s == static_cast<long long>(s)) std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(s));
    else std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

}  // namespace

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    out += "'";
    return out;
}

void set_default_host_key_store(std::shared_ptr<HostKeyStore> store) {
    std::lock_guard<std::mutex> g(g_defaults_mu);
    g_default_store = std::move(store);
}

void set_default_sudo_pattern_saver(SudoPatternSaver saver) {
    std::lock_guard<std::mutex> g(g_defaults_mu);
    g_default_saver = std::move(saver);
}

// ---------------------------------------------------------------------------
// Impl: connection handling

IoLock SSHSession::Impl::lock_io(std::uint64_t g) {
    if (closing.load()) throw_lost("disconnected");
    std::unique_lock<std::mutex> l(io_mu);
    if (closing.load() || gen.load() != g || !ssh) throw_lost("disconnected");
    return IoLock(*this, std::move(l));
}

void SSHSession::Impl::throw_lost(const std::string& what) {
    if (what == "disconnected") throw SSHError("DISCONNECTED", "SSH session was disconnected.");
    switch (io_cut.load()) {
        case CUT_DEADLINE:
            throw SSHError("TIMEOUT", "The server did not answer within the request's time-out; the connection was closed.");
        case CUT_SILENT:
            throw SSHError("CONN_LOST", "SSH connection lost: the server stopped answering (nothing for " +
                                            fmt_seconds(IO_HOLD_LIMIT) + " seconds); the connection was closed.");
        case CUT_STOPPED: throw SSHError("DISCONNECTED", "SSH session was disconnected.");
        case CUT_UNANSWERED: {
            const Awaited a = unanswered_copy();
            throw SSHError("NO_ANSWER", "The server did not answer " + a.what + " within " +
                                            fmt_seconds(std::round(a.limit)) + " seconds; the connection was closed." +
                                            a.note);
        }
        default: break;
    }
    throw SSHError("CONN_LOST", "SSH connection lost: " + what);
}

void SSHSession::Impl::throw_unanswered(const std::string& what) {
    cut_transport(CUT_UNANSWERED);
    throw_lost(what);
}

double SSHSession::Impl::answer_limit() const { return params.connect_timeout > 0 ? params.connect_timeout : 15.0; }

void SSHSession::Impl::cut_transport(IoCut why) {
    std::lock_guard<std::mutex> l(fd_mu);
    if (sock_fd < 0) return;
    int expected = CUT_NONE;
    if (io_cut.compare_exchange_strong(expected, why) && why == CUT_UNANSWERED) unanswered = awaited;
    ::shutdown(sock_fd, SHUT_RDWR);
}

SSHSession::Impl::Awaited SSHSession::Impl::unanswered_copy() const {
    std::lock_guard<std::mutex> l(fd_mu);
    return unanswered;
}

// ---------------------------------------------------------------------------
// Bounded holds of io_mu

namespace {

// The deadline of the calling thread's request, if it has one.
thread_local std::optional<Clock::time_point> tl_request_deadline;

// Sessions whose holds the watch looks at; never destroyed, since its
// thread runs until the process ends.
struct IoWatch {
    std::mutex mu;
    std::condition_variable cv;
    std::unordered_set<SSHSession::Impl*> sessions;
    bool started = false;
};

IoWatch& io_watch() {
    static auto* w = new IoWatch();
    return *w;
}

void io_watch_loop() {
    pthread_setname_np(pthread_self(), "ssh-io-watch");
    auto& w = io_watch();
    std::unique_lock<std::mutex> l(w.mu);
    for (;;) {
        w.cv.wait_for(l, std::chrono::milliseconds(200));
        const Clock::rep now = Clock::now().time_since_epoch().count();
        for (SSHSession::Impl* s : w.sessions) {
            Clock::rep d = s->io_deadline.load();
            if (d == 0 || d > now || !s->io_deadline.compare_exchange_strong(d, 0)) continue;
            const auto kind = static_cast<IoCut>(s->io_deadline_kind.load());
            log().warning("The server of an SSH session did not answer in time; closing its connection.");
            s->cut_transport(kind);
        }
    }
}

void watch_session(SSHSession::Impl* s) {
    auto& w = io_watch();
    std::lock_guard<std::mutex> l(w.mu);
    w.sessions.insert(s);
    if (!w.started) {
        w.started = true;
        std::thread(io_watch_loop).detach();
    }
}

void unwatch_session(SSHSession::Impl* s) {
    auto& w = io_watch();
    std::lock_guard<std::mutex> l(w.mu);
    w.sessions.erase(s);
}

// Takes `m` within `wait`, trying now and then (io_mu is a plain mutex).
bool lock_within(std::unique_lock<std::mutex>& l, std::chrono::milliseconds wait) {
    const auto end = Clock::now() + wait;
    for (;;) {
        if (l.try_lock()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

IoLock::IoLock(SSHSession::Impl& s, std::unique_lock<std::mutex> lock) : s_(&s), lock_(std::move(lock)) {
    auto end = Clock::now() + timeout_duration(IO_HOLD_LIMIT);
    int kind = CUT_SILENT;
    // A moment past the request's own deadline, so that its loop, which
    // looks between holds, says so first.
    if (tl_request_deadline && *tl_request_deadline + std::chrono::seconds(1) < end) {
        end = *tl_request_deadline + std::chrono::seconds(1);
        kind = CUT_DEADLINE;
    }
    s_->io_deadline_kind.store(kind);
    s_->io_deadline.store(end.time_since_epoch().count());
}

IoLock& IoLock::operator=(IoLock&& other) noexcept {
    if (this != &other) {
        release();
        s_ = other.s_;
        lock_ = std::move(other.lock_);
        lifted_ = other.lifted_;
        other.s_ = nullptr;
        other.lifted_ = false;
    }
    return *this;
}

void IoLock::release() {
    if (s_ && lock_.owns_lock() && lifted_ && s_->ssh) {
        long secs = static_cast<long>(s_->answer_limit());
        ssh_options_set(s_->ssh, SSH_OPTIONS_TIMEOUT, &secs);
    }
    lifted_ = false;
    if (s_ && lock_.owns_lock()) s_->io_deadline.store(0);
    if (lock_.owns_lock()) lock_.unlock();
    s_ = nullptr;
}

void IoLock::limit(double seconds, IoCut kind) {
    if (!s_ || !lock_.owns_lock()) return;
    const Clock::rep end = (Clock::now() + timeout_duration(seconds)).time_since_epoch().count();
    const Clock::rep now_end = s_->io_deadline.load();
    if (now_end != 0 && now_end <= end) return;
    s_->io_deadline_kind.store(kind);
    s_->io_deadline.store(end);
}

void IoLock::await_answer(const std::string& what, const std::string& note, std::optional<Clock::time_point> until) {
    if (!s_ || !lock_.owns_lock()) return;
    const double seconds =
        until ? std::max(0.0, std::chrono::duration<double>(*until - Clock::now()).count()) : s_->answer_limit();
    {
        std::lock_guard<std::mutex> l(s_->fd_mu);
        s_->awaited = {what, seconds, note};
    }
    const Clock::rep end = (Clock::now() + timeout_duration(seconds)).time_since_epoch().count();
    s_->io_deadline_kind.store(CUT_UNANSWERED);
    s_->io_deadline.store(end);
    // libssh's own wait (the connect time-out) would end first, without
    // saying so: it waits past the watch, which cuts and says what.
    if (s_->ssh) {
        long secs = static_cast<long>(std::ceil(seconds)) + 5;
        ssh_options_set(s_->ssh, SSH_OPTIONS_TIMEOUT, &secs);
        lifted_ = true;
    }
}

RequestDeadline::RequestDeadline(std::optional<Clock::time_point> deadline) : previous_(tl_request_deadline) {
    if (deadline && (!tl_request_deadline || *deadline < *tl_request_deadline)) tl_request_deadline = deadline;
}

RequestDeadline::~RequestDeadline() { tl_request_deadline = previous_; }

ChannelStderr::ChannelStderr() {
    cbs_.userdata = this;
    cbs_.channel_data_function = &ChannelStderr::on_data;
    ssh_callbacks_init(&cbs_);
}

void ChannelStderr::attach_locked(ssh_channel ch) {
    ch_ = ch;
    ssh_add_channel_callbacks(ch, &cbs_);
    // What came before the callbacks: taken now.
    char buf[4096];
    int n;
    while ((n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 1)) > 0)
        on_data(nullptr, ch, buf, static_cast<uint32_t>(n), 1, this);
}

void ChannelStderr::detach_locked() {
    if (ch_) ssh_remove_channel_callbacks(ch_, &cbs_);
    ch_ = nullptr;
}

int ChannelStderr::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* self_ptr) {
    auto* self = static_cast<ChannelStderr*>(self_ptr);
    constexpr std::size_t KEEP = 4096;
    if (is_stderr) {
        if (self->err_.size() < KEEP) self->err_.append(static_cast<const char*>(data), std::min<std::size_t>(len, KEEP - self->err_.size()));
        return static_cast<int>(len);  // taken: never left waiting
    }
    if (!self->saw_out_) {
        self->saw_out_ = true;
        self->first_out_.assign(static_cast<const char*>(data), std::min<std::size_t>(len, 256));
    }
    return 0;  // left for its reader
}

std::string SSHSession::Impl::sudo_pattern_copy() const {
    std::lock_guard<std::mutex> g(cfg_mu);
    return sudo_pattern;
}

std::string SSHSession::Impl::learned_pattern_copy() const {
    std::lock_guard<std::mutex> g(cfg_mu);
    return learned_pattern;
}

void SSHSession::Impl::free_sftp_locked(sftp_session channel) {
    if (!channel) return;
    auto it = sftp_stderr.find(channel);
    if (it != sftp_stderr.end()) {
        // Before the channel goes: libssh may keep it until the server
        // confirms the close, and would call back into freed memory.
        it->second->detach_locked();
        sftp_free(channel);
        sftp_stderr.erase(it);
        return;
    }
    sftp_free(channel);
}

void SSHSession::Impl::teardown_locked() {
    close_agents_locked();
    if (sftp) {
        // An operation still holding it finds the generation changed and
        // leaves it alone.
        free_sftp_locked(sftp);
        sftp = nullptr;
        sftp_held = false;
    }
    for (sftp_session own : sftp_own) free_sftp_locked(own);
    sftp_own.clear();
    sftp_spare.clear();
    {
        // No cut may reach the socket once it is closed (its number may be
        // taken again by then).
        std::lock_guard<std::mutex> l(fd_mu);
        sock_fd = -1;
    }
    if (event) {
        if (ssh) ssh_event_remove_session(event, ssh);
        ssh_event_free(event);
        event = nullptr;
    }
    if (ssh) {
        ssh_disconnect(ssh);
        ssh_free(ssh);
        ssh = nullptr;
    }
    if (transport_fd >= 0) {
        close_gently(transport_fd);
        transport_fd = -1;
    }
    if (agent_cb) {
        delete static_cast<ssh_callbacks_struct*>(agent_cb);
        agent_cb = nullptr;
    }
    gen.fetch_add(1);
    std::lock_guard<std::mutex> g(st_mu);
    connected = false;
}

namespace {

// The server opens an agent channel for a forwarded agent request: connect
// it to the local agent ($SSH_AUTH_SOCK); the command loop relays the bytes.
ssh_channel open_agent_channel(ssh_session session, void* userdata) {
    auto* impl = static_cast<SSHSession::Impl*>(userdata);
    const char* sock = std::getenv("SSH_AUTH_SOCK");
    if (!sock || !*sock) return nullptr;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock, sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ssh_channel ch = ssh_channel_new(session);
    if (!ch) {
        ::close(fd);
        return nullptr;
    }
    impl->agent_relays.emplace_back(ch, fd);
    return ch;
}

}  // namespace

namespace {

// A TCP connection to host:port within `timeout` seconds (each address in
// turn), or -1 with the reason in `err`. `on_socket` learns each socket as
// soon as it exists (-1 once it is closed again).
int open_tcp(const std::string& host, int port, double timeout, std::string& err, const std::function<void(int)>& on_socket) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
        err = std::string("cannot resolve the host name: ") + ::gai_strerror(rc);
        return -1;
    }
    const auto deadline = Clock::now() + timeout_duration(timeout);
    err = "no address";
    int out = -1;
    for (addrinfo* ai = res; ai && out < 0; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            err = std::strerror(errno);
            continue;
        }
        on_socket(fd);
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            for (;;) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left <= 0) {
                    errno = ETIMEDOUT;
                    break;
                }
                pollfd pfd{fd, POLLOUT, 0};
                int n = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
                if (n < 0 && errno == EINTR) continue;
                if (n == 0) continue;
                int so = 0;
                socklen_t len = sizeof so;
                if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0) so = errno;
                rc = so == 0 ? 0 : -1;
                errno = so;
                break;
            }
        }
        if (rc == 0) {
            // libssh sets TCP_NODELAY only on sockets it opens itself: without
            // it, a small request written while the last is unacknowledged
            // waits for the server's delayed ACK (40 ms on Linux).
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            out = fd;
            break;
        }
        err = errno == ETIMEDOUT ? "timed out after " + fmt_seconds(timeout) + " seconds" : std::strerror(errno);
        on_socket(-1);
        ::close(fd);
    }
    ::freeaddrinfo(res);
    return out;
}

// Whether the connection stands, as far as libssh has seen and as its
// socket shows: a peer that closed its end (or reset the connection) is
// seen there even before libssh has read the socket.
bool transport_alive(ssh_session t) {
    if (!ssh_is_connected(t) || (ssh_get_status(t) & (SSH_CLOSED | SSH_CLOSED_ERROR))) return false;
    pollfd pfd{ssh_get_fd(t), POLLIN | POLLRDHUP, 0};
    if (pfd.fd >= 0 && ::poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
    return true;
}

// Opens and closes a channel; the time to open it in `ms`, or why it could
// not be opened in `err`.
bool probe_channel(ssh_session t, std::string* err, double* ms) {
    auto t0 = Clock::now();
    ssh_channel ch = ssh_channel_new(t);
    if (!ch) {
        if (err) *err = ssh_get_error(t);
        return false;
    }
    int rc = ssh_channel_open_session(ch);
    auto t1 = Clock::now();
    if (rc != SSH_OK && err) *err = ssh_get_error(t);
    if (rc == SSH_OK) ssh_channel_close(ch);
    ssh_channel_free(ch);
    if (rc == SSH_OK && ms) *ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    return rc == SSH_OK;
}

}  // namespace

void SSHSession::Impl::pump_agents_locked() {
    char buf[16384];
    for (auto it = agent_relays.begin(); it != agent_relays.end();) {
        auto [ch, fd] = *it;
        bool drop = false;
        int n;
        while ((n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 0)) > 0) {
            const char* p = buf;
            size_t left = static_cast<size_t>(n);
            while (left > 0) {
                ssize_t w = ::send(fd, p, left, MSG_NOSIGNAL);
                if (w < 0 && errno == EAGAIN) {
                    ::pollfd pfd{fd, POLLOUT, 0};
                    ::poll(&pfd, 1, 100);
                    continue;
                }
                if (w <= 0) {
                    drop = true;
                    break;
                }
                p += w;
                left -= static_cast<size_t>(w);
            }
            if (drop) break;
        }
        if (n == SSH_ERROR) drop = true;
        while (!drop) {
            ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r > 0) {
                if (ssh_channel_write(ch, buf, static_cast<uint32_t>(r)) != r) drop = true;
                continue;
            }
            if (r == 0 || (errno != EAGAIN && errno != EINTR)) drop = true;
            break;
        }
        if (drop || ssh_channel_is_closed(ch) || ssh_channel_is_eof(ch)) {
            ::close(fd);
            ssh_channel_close(ch);
            ssh_channel_free(ch);
            it = agent_relays.erase(it);
        } else {
            ++it;
        }
    }
}

void SSHSession::Impl::close_agents_locked() {
    for (auto& [ch, fd] : agent_relays) {
        ::close(fd);
        (void)ch;  // freed with the session
    }
    agent_relays.clear();
}

void SSHSession::Impl::connect_locked(const ConnectParams& p) {
    // Whatever door the port came through (a profile, a request, the saved
    // connection): the resolver would keep its low 16 bits, another port.
    if (auto bad = unusable_port(p.port)) throw SSHError("CONN_FAILED", *bad);
    init_libssh_once();
    teardown_locked();
    const std::string where = p.host + ":" + std::to_string(p.port);

    std::shared_ptr<HostKeyStore> hk;
    {
        std::lock_guard<std::mutex> g(cfg_mu);
        hk = store;
    }
    if (!hk) {
        std::lock_guard<std::mutex> g(g_defaults_mu);
        hk = g_default_store;
    }
    std::optional<Fingerprint> expected;
    bool given = false;
    if (p.hostkey_fingerprint && !trim(*p.hostkey_fingerprint).empty()) {
        expected = parse_fingerprint(*p.hostkey_fingerprint);
        given = true;
    } else if (hk) {
        if (auto stored = hk->lookup(p.host, p.port); stored && !trim(*stored).empty())
            expected = parse_fingerprint(*stored);
    }

    // Opens the transport; with `pin`, only host-key algorithms of the
    // expected key's type are offered, so that a server with several keys
    // shows the one on record. No value when the server offers none of them.
    // The socket of the transport being set up: libssh does not close a
    // socket it was given, so this code does, after the session is freed.
    int fd = -1;
    auto open_transport = [&](bool pin, std::string* no_match) -> ssh_session {
        ssh_session t = ssh_new();
        if (!t) throw SSHError("CONN_FAILED", "Cannot create an SSH session.");
        bool no = false;
        ssh_options_set(t, SSH_OPTIONS_PROCESS_CONFIG, &no);
        ssh_options_set(t, SSH_OPTIONS_HOST, p.host.c_str());
        unsigned int port_opt = static_cast<unsigned int>(p.port);
        ssh_options_set(t, SSH_OPTIONS_PORT, &port_opt);
        if (!p.username.empty()) ssh_options_set(t, SSH_OPTIONS_USER, p.username.c_str());
        long secs = static_cast<long>(p.connect_timeout > 0 ? p.connect_timeout : 15);
        ssh_options_set(t, SSH_OPTIONS_TIMEOUT, &secs);
        // Host keys are checked here, not against the OpenSSH client's files.
        ssh_options_set(t, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
        ssh_options_set(t, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
        int nodelay = 1;
        ssh_options_set(t, SSH_OPTIONS_NODELAY, &nodelay);
        if (const char* ciphers = p.ciphers.empty() ? preferred_ciphers() : p.ciphers.c_str()) {
            ssh_options_set(t, SSH_OPTIONS_CIPHERS_C_S, ciphers);
            ssh_options_set(t, SSH_OPTIONS_CIPHERS_S_C, ciphers);
        }
        if (pin) ssh_options_set(t, SSH_OPTIONS_HOSTKEYS, hostkey_algorithms_for(expected->type).c_str());
        // The socket is ours from the start, so that a stop can cut it also
        // while the server has not answered yet; libssh takes it over.
        std::string tcp_err;
        fd = open_tcp(p.host, p.port, p.connect_timeout > 0 ? p.connect_timeout : 15, tcp_err, [this](int f) {
            std::lock_guard<std::mutex> l(fd_mu);
            sock_fd = f;
        });
        if (fd < 0) {
            ssh_free(t);
            throw SSHError("CONN_FAILED", "Cannot connect to " + where + ": " + tcp_err);
        }
        ssh_options_set(t, SSH_OPTIONS_FD, &fd);
        if (ssh_connect(t) == SSH_OK) return t;
        std::string err = ssh_get_error(t);
        {
            std::lock_guard<std::mutex> l(fd_mu);
            sock_fd = -1;
        }
        ssh_disconnect(t);
        ssh_free(t);
        close_gently(fd);
        fd = -1;
        if (pin && no_match && err.find("server host key algo") != std::string::npos) {
            *no_match = err;
            return nullptr;
        }
        throw SSHError("CONN_FAILED", "Cannot connect to " + where + ": " + err);
    };
    io_cut = CUT_NONE;
    std::string no_match;
    ssh_session s = open_transport(expected && !expected->type.empty(), &no_match);
    // The server no longer has a key of the type on record: connect again
    // to see the key it has, for the mismatch message below.
    if (!s) s = open_transport(false, nullptr);
    auto fail = [&](const std::string& code, const std::string& msg) {
        {
            std::lock_guard<std::mutex> l(fd_mu);
            sock_fd = -1;
        }
        ssh_disconnect(s);
        ssh_free(s);
        close_gently(fd);
        throw SSHError(code, msg);
    };

    // Host key.
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) != SSH_OK || !key) fail("CONN_FAILED", "The server sent no host key.");
    std::string type = key_type_name(key);
    std::string sha = key_hash(key, SSH_PUBLICKEY_HASH_SHA256);
    std::string md5 = key_hash(key, SSH_PUBLICKEY_HASH_MD5);
    ssh_key_free(key);
    std::string presented = type + " " + sha;
    if (expected) {
        bool type_ok = expected->type.empty() || expected->type == type;
        bool hash_ok = expected->hash == sha || expected->hash == md5;
        if (!type_ok || !hash_ok) {
            log().warning("Host key mismatch for " + where + ": presented " + presented);
            fail("HOSTKEY_MISMATCH",
                 "Host key verification failed for " + where + ": the server presented " + presented + ", expected " +
                     (expected->type.empty() ? "" : expected->type + " ") + expected->hash + (given ? " (configured)" : " (stored)") +
                     ". If the server's key was changed on purpose, remove the stored key and connect again.");
        }
    } else if (hk) {
        try {
            hk->store(p.host, p.port, presented);
        } catch (const std::exception& e) {
            // Without a record the key would be trusted again next time
            // without any check: refuse rather than go on unpinned.
            fail("HOSTKEY_STORE_FAILED", "Cannot record the host key of " + where + ": " + e.what());
        }
        log().info("Stored host key of " + where + " on first use: " + presented);
    }

    // Authentication.
    std::string who = (p.username.empty() ? std::string("(default user)") : p.username) + "@" + where;
    std::vector<std::string> tried;
    bool ok = false;
    auto try_key = [&](const std::string& path, bool with_cert) {
        ssh_key priv = nullptr;
        int rc = ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &priv);
        if (rc != SSH_OK && !p.password.empty())
            rc = ssh_pki_import_privkey_file(path.c_str(), p.password.c_str(), nullptr, nullptr, &priv);
        if (rc != SSH_OK) {
            tried.push_back("publickey (cannot read " + path + ")");
            return;
        }
        if (with_cert) {
            ssh_key cert = nullptr;
            std::string cert_path = path + "-cert.pub";
            if (ssh_pki_import_cert_file(cert_path.c_str(), &cert) != SSH_OK ||
                ssh_pki_copy_cert_to_privkey(cert, priv) != SSH_OK) {
                if (cert) ssh_key_free(cert);
                ssh_key_free(priv);
                tried.push_back("certificate (cannot read " + cert_path + ")");
                return;
            }
            ssh_key_free(cert);
        }
        tried.push_back(with_cert ? "certificate" : "publickey");
        if (ssh_userauth_publickey(s, nullptr, priv) == SSH_AUTH_SUCCESS) ok = true;
        ssh_key_free(priv);
    };
    if (p.cert_key_path && !p.cert_key_path->empty()) try_key(*p.cert_key_path, true);
    if (!ok && p.identity_file && !p.identity_file->empty()) try_key(*p.identity_file, false);
    if (!ok && !p.password.empty()) {
        tried.push_back("password");
        int rc = ssh_userauth_password(s, nullptr, p.password.c_str());
        if (rc == SSH_AUTH_SUCCESS) ok = true;
        if (!ok && rc != SSH_AUTH_ERROR) {
            rc = ssh_userauth_kbdint(s, nullptr, nullptr);
            for (int round = 0; rc == SSH_AUTH_INFO && round < 5; ++round) {
                int n = ssh_userauth_kbdint_getnprompts(s);
                for (int i = 0; i < n; ++i) ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), p.password.c_str());
                rc = ssh_userauth_kbdint(s, nullptr, nullptr);
            }
            if (rc == SSH_AUTH_SUCCESS) ok = true;
        }
    }
    if (!ok && tried.empty() && std::getenv("SSH_AUTH_SOCK")) {
        tried.push_back("agent");
        if (ssh_userauth_agent(s, nullptr) == SSH_AUTH_SUCCESS) ok = true;
    }
    if (!ok) {
        std::string list;
        for (auto& t : tried) list += (list.empty() ? "" : ", ") + t;
        fail("AUTH_FAILED", "Authentication failed for " + who + (list.empty() ? " (no credentials given)" : " (tried: " + list + ")") + ".");
    }

    if (p.agent_forwarding) {
        auto* cb = new ssh_callbacks_struct{};
        cb->userdata = this;
        cb->channel_open_request_auth_agent_function = open_agent_channel;
        ssh_callbacks_init(cb);
        ssh_set_callbacks(s, cb);
        agent_cb = cb;
    }

    // A server that lets no channel open, or ends the connection after its
    // first channel, cannot run anything over this session: refused here
    // instead of being reported as connected.
    {
        std::string err;
        double ms = 0;
        if (!probe_channel(s, &err, &ms)) {
            if (!transport_alive(s))
                fail("CONN_FAILED", "The server at " + where + " closed the connection when asked for a channel: " + err + ".");
            fail("CHANNEL_REFUSED", "The server at " + where + " accepted the login but refused to open a channel (" + err +
                                        "); commands and file transfers each need one.");
        }
        record_rtt(ms);
        // A second one: a server may let a channel end only when the next
        // one has been asked for (its first refusal is then tried again).
        bool second = probe_channel(s, &err, &ms);
        if (!second && transport_alive(s)) second = probe_channel(s, &err, &ms);
        if (!second) {
            if (!transport_alive(s))
                fail("CHANNEL_REFUSED",
                     "The server at " + where +
                         " closed the connection after its first channel: it allows one channel per connection (tinysshd "
                         "does), and a session here needs several (a command, a file transfer and its checksum each take "
                         "one).");
            fail("CHANNEL_REFUSED", "The server at " + where + " allows only one channel at a time and still held the first (" +
                                        err + "); a session here needs several.");
        }
        record_rtt(ms);
    }

    ssh = s;
    transport_fd = fd;
    no_pty = false;
    event = ssh_event_new();
    if (event) ssh_event_add_session(event, s);
    gen.fetch_add(1);
    params = p;
    have_params = true;
    stale = false;
    {
        std::lock_guard<std::mutex> g(st_mu);
        connected = true;
        connected_at = utc_now_iso();
        connected_since = Clock::now();
        host = p.host;
        port = p.port;
        username = p.username;
        hostkey = presented;
    }
    last_probe = Clock::now();
    log().info("Connected to " + who);
}

void SSHSession::Impl::record_rtt(double ms) {
    std::lock_guard<std::mutex> g(st_mu);
    rtts.push_back(ms);
    while (rtts.size() > 20) rtts.pop_front();
}

// One round trip (open and close a channel); keeps the connection alive
// and feeds the quality figures.
bool SSHSession::Impl::probe_locked() {
    if (!ssh) return false;
    double ms = 0;
    bool ok = probe_channel(ssh, nullptr, &ms);
    last_probe = Clock::now();
    if (ok) record_rtt(ms);
    return ok;
}

bool SSHSession::Impl::ensure_ready() {
    if (closing.load()) throw_lost("disconnected");
    std::lock_guard<std::mutex> l(io_mu);
    if (!ssh) {
        if (!have_params) throw SSHError("NOT_CONNECTED", "SSH session is not connected.");
        if (!stale.load()) throw SSHError("NOT_CONNECTED", "SSH session is not connected.");
    }
    if (stale.load()) {
        log().info("Reconnecting stale session to " + params.host + ":" + std::to_string(params.port));
        ConnectParams p = params;
        connect_locked(p);
        return false;
    }
    // What has arrived is read first: a connection the server closed (or
    // cut for not answering) is seen now, before the request starts on it.
    if (event && ssh_is_connected(ssh)) ssh_event_dopoll(event, 0);
    bool alive = transport_alive(ssh);
    // A refused probe (a server allowing few channels) is no lost connection.
    if (alive && Clock::now() - last_probe > std::chrono::seconds(30)) alive = probe_locked() || transport_alive(ssh);
    if (alive) return false;
    log().warning("SSH connection to " + params.host + ":" + std::to_string(params.port) + " was lost; reconnecting");
    ConnectParams p = params;
    connect_locked(p);
    std::lock_guard<std::mutex> g(st_mu);
    ++reconnect_count;
    return true;
}

void SSHSession::Impl::pause_locked(int ms) {
    // One poll returns at the first message (the refusal's aftermath, a
    // close being confirmed), so it is repeated until the time is up.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (event) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0 || ssh_event_dopoll(event, static_cast<int>(left)) == SSH_ERROR) break;
    }
}

ssh_channel SSHSession::Impl::open_channel_locked(IoLock& io, const std::string& purpose,
                                                 std::optional<Clock::time_point> until) {
    io.await_answer("the request for a channel to " + purpose, "", until);
    for (int attempt = 0;; ++attempt) {
        ssh_channel ch = ssh_channel_new(ssh);
        if (!ch) throw SSHError("EXEC_FAILED", std::string("Cannot open a channel: ") + ssh_get_error(ssh));
        const int rc = ssh_channel_open_session(ch);
        if (rc == SSH_OK) return ch;
        std::string err = ssh_get_error(ssh);
        ssh_channel_free(ch);
        if (rc == SSH_AGAIN) throw_unanswered(err);
        if (io_cut.load() != CUT_NONE || !transport_alive(ssh)) throw_lost(err);
        if (attempt < CHANNEL_TRIES - 1) {
            // A server allowing few channels at a time (sshd's MaxSessions):
            // the SFTP channels kept idle are given back. A channel just
            // closed counts until the server has ended what ran on it, which
            // may come after the refused request: the next ones go out after
            // growing pauses, in which what the server sends is read.
            give_back_idle_sftp_locked();
            const int pause_ms = attempt == 0 ? 0 : 50 << (attempt - 1);
            pause_locked(pause_ms);
            continue;
        }
        throw SSHError("CHANNEL_REFUSED", "The server refused another channel to " + purpose + " (" + err +
                                              "); it allows only so many at once on a connection (sshd's MaxSessions), "
                                              "and they are in use.");
    }
}

// ---------------------------------------------------------------------------
// Command execution

namespace {

struct RunSpec {
    std::string command;
    bool pty = true;
    bool realtime = true;
    std::optional<double> timeout;
    // The time-out is the caller's own: it is also how long the server
    // has to open the channel and start the command.
    bool lifts_answer_limit = false;
    // The command, as errors name it.
    std::string what = "the command";
    std::optional<std::string> sudo_password;
    std::function<bool()> cancelled;
};

// Ends a command's input, as `ssh host cmd </dev/null` does: nothing is
// ever sent to a command but a sudo password, so one that reads its input
// (read, cat, a confirmation prompt) ends instead of waiting for ever. A
// terminal has no half-close (sshd keeps its side open): the input is ended
// the way a user would, with Ctrl-D at the start of a line, once for each of
// the first END_OF_INPUT_READS reads (each Ctrl-D ends one; a script reads
// its input several times). Caller holds io_mu.
constexpr std::size_t END_OF_INPUT_READS = 32;
void end_input_locked(ssh_channel ch, bool pty) {
    static const std::string ends(END_OF_INPUT_READS, '\x04');
    if (pty) ssh_channel_write(ch, ends.data(), static_cast<uint32_t>(ends.size()));
    else ssh_channel_send_eof(ch);
}

}  // namespace

static void run_command(SSHSession::Impl& s, const RunSpec& spec, const MessageSink& sink);

std::pair<int, std::string> SSHSession::Impl::run_quiet(const std::string& command, double timeout) {
    RunSpec spec;
    spec.command = command;
    spec.pty = false;
    spec.realtime = false;
    spec.timeout = timeout;
    spec.what = "a command the transfer needs";
    std::pair<int, std::string> out{-1, ""};
    run_command(*this, spec, [&](const json& m) {
        if (m.value("type", "") == "result") {
            out.first = m.value("exit_code", -1);
            out.second = m.value("stdout", "");
        }
    });
    return out;
}

static void run_command(SSHSession::Impl& s, const RunSpec& spec, const MessageSink& sink) {
    const std::uint64_t g = s.gen.load();
    const auto start = Clock::now();
    const bool has_deadline = spec.timeout.has_value();
    const auto deadline = start + timeout_duration(has_deadline ? *spec.timeout : 0);
    const std::string sudo_pw = spec.sudo_password.value_or("");
    const bool have_pw = spec.sudo_password.has_value() && !sudo_pw.empty();

    ExitInfo exit_info;
    ssh_channel_callbacks_struct cbs{};
    cbs.userdata = &exit_info;
    cbs.channel_exit_status_function = on_exit_status;
    cbs.channel_exit_signal_function = on_exit_signal;
    ssh_callbacks_init(&cbs);

    // Every hold of io_mu below ends by the command's time-out at the
    // latest, also a wait on a server that stopped answering.
    RequestDeadline request_deadline(has_deadline ? std::optional<Clock::time_point>(deadline) : std::nullopt);
    ssh_channel ch = nullptr;
    bool pty = spec.pty;
    bool pty_refused = false;
    {
        auto l = s.lock_io(g);
        // The command's own time-out, when it has one, is how long the server
        // has to answer here.
        const auto until = spec.lifts_answer_limit && has_deadline ? std::optional<Clock::time_point>(deadline)
                                                                   : std::nullopt;
        ch = s.open_channel_locked(l, "run " + spec.what, until);
        ssh_add_channel_callbacks(ch, &cbs);
        l.await_answer("the request for a terminal to run " + spec.what, "", until);
        int rc = SSH_OK;
        if (pty && s.no_pty.load()) {
            pty = false;
            pty_refused = true;
        } else if (pty) {
            rc = ssh_channel_request_pty_size(ch, s.pty_term.empty() ? "dumb" : s.pty_term.c_str(), s.pty_width, s.pty_height);
            // A server that gives no terminal (PermitTTY no) still runs the
            // command on this channel without one.
            if (rc == SSH_ERROR && s.io_cut.load() == CUT_NONE && transport_alive(s.ssh) && ssh_channel_is_open(ch)) {
                log().info("The server refused a terminal; commands run without one on this connection.");
                s.no_pty = true;
                pty = false;
                pty_refused = true;
                rc = SSH_OK;
            }
        }
        if (rc == SSH_OK && s.params.agent_forwarding) ssh_channel_request_auth_agent(ch);
        if (rc == SSH_OK) {
            // A caller's command may run twice if it is simply asked again.
            l.await_answer("the request to run " + spec.what,
                           spec.lifts_answer_limit
                               ? " The command may have started there all the same: look before running it again."
                               : "",
                           until);
            rc = ssh_channel_request_exec(ch, spec.command.c_str());
        }
        if (rc != SSH_OK) {
            std::string err = ssh_get_error(s.ssh);
            ssh_remove_channel_callbacks(ch, &cbs);
            ssh_channel_close(ch);
            ssh_channel_free(ch);
            if (rc == SSH_AGAIN) s.throw_unanswered(err);
            if (s.io_cut.load() != CUT_NONE || !transport_alive(s.ssh)) s.throw_lost(err);
            throw SSHError("EXEC_FAILED", "Cannot start the command: " +
                                              (err.empty() ? std::string("the server refused it") : err));
        }
        // Without a sudo password nothing will be sent: the input ends now.
        if (!have_pw) end_input_locked(ch, pty);
    }
    bool input_ended = !have_pw;
    if (pty_refused && have_pw && spec.command.find("sudo") != std::string::npos)
        sink(json{{"type", "warning"},
                  {"message", "The server gives no terminal (PermitTTY no), so the command runs without one; sudo cannot "
                              "ask for the password there."}});

    // Stops the remote command and frees the channel, if the connection
    // still exists (a disconnect frees every channel itself).
    bool abandoned = false;
    auto abandon = [&](bool kill) {
        if (abandoned) return;  // the channel is gone already
        abandoned = true;
        if (s.gen.load() != g) return;
        std::lock_guard<std::mutex> l(s.io_mu);
        if (s.gen.load() != g || !s.ssh) return;
        // The callbacks live on this stack frame; libssh may keep a freed
        // channel until the server confirms the close, so they must go first.
        ssh_remove_channel_callbacks(ch, &cbs);
        if (kill) ssh_channel_request_send_signal(ch, "KILL");
        ssh_channel_close(ch);
        ssh_channel_free(ch);
    };

    // Compiled when the first line is looked at: most commands print none.
    std::vector<std::unique_ptr<Pattern>> patterns;
    bool compiled = false;
    auto sudo_patterns = [&]() -> std::vector<std::unique_ptr<Pattern>>& {
        if (compiled) return patterns;
        compiled = true;
        std::vector<std::string> texts;
        for (const std::string& own : {s.sudo_pattern_copy(), s.learned_pattern_copy()}) {
            if (own.empty() || std::find(texts.begin(), texts.end(), own) != texts.end()) continue;
            auto p = std::make_unique<Pattern>(own);
            if (p->ok()) {
                texts.push_back(own);
                patterns.push_back(std::move(p));
            } else {
                log().warning("Ignoring invalid sudo prompt pattern");
            }
        }
        for (auto* d : DEFAULT_SUDO_PATTERNS)
            if (std::find(texts.begin(), texts.end(), d) == texts.end()) patterns.push_back(std::make_unique<Pattern>(d));
        return patterns;
    };
    std::unique_ptr<Pattern> secret_prompt;
    bool prompt_reported = false;

    OutputFilter filt[2] = {OutputFilter(pty, sudo_pw), OutputFilter(pty, sudo_pw)};
    std::string acc[2];
    std::string line[2];  // the unfinished last line of each stream (after filtering)
    std::string held[2];  // held back while a sudo prompt may be forming
    bool watching = true;  // sudo prompts still looked for
    bool answered = false;
    auto last_data = Clock::now();
    static const char* names[2] = {"stdout", "stderr"};

    // Collected output stops where the one reply that carries it would pass
    // what a client reads; the command runs on, and its client is told.
    std::size_t acc_wire = 0;
    bool acc_full = false;
    auto emit = [&](int i, const std::string& text) {
        if (text.empty()) return;
        if (spec.realtime) {
            sink(json{{"type", "output"}, {"data", text}, {"stream", names[i]}});
            return;
        }
        if (acc_full) return;
        const std::size_t more = json_wire_text_size_bound(text);
        if (acc_wire + more > MAX_COLLECTED_OUTPUT_BYTES) {
            acc_full = true;
            sink(json{{"type", "warning"}, {"code", WARN_OUTPUT_TRUNCATED}, {"message", COLLECTED_OUTPUT_TRUNCATED}});
            return;
        }
        acc_wire += more;
        acc[i] += text;
    };

    try {
        char buf[65536];
        bool done = false;
        while (!done) {
            if (has_deadline && Clock::now() >= deadline) {
                abandon(true);
                throw SSHError("TIMEOUT", "Command timed out after " + fmt_seconds(*spec.timeout) + " seconds.");
            }
            if (spec.cancelled && spec.cancelled()) {
                abandon(true);
                throw SSHError("CANCELLED", "The command was stopped: its client went away.");
            }
            std::string got[2];
            enum { NONE, SEND_PW, SEND_EOF } action = NONE;
            {
                auto l = s.lock_io(g);
                for (int i = 0; i < 2; ++i) {
                    for (int rounds = 0; rounds < 8; ++rounds) {
                        int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, i);
                        if (n == SSH_ERROR) s.throw_lost(ssh_get_error(s.ssh));
                        if (n <= 0) break;
                        got[i].append(buf, static_cast<size_t>(n));
                    }
                }
                if (!s.agent_relays.empty()) s.pump_agents_locked();
                if (got[0].empty() && got[1].empty()) {
                    if (ssh_channel_is_closed(ch)) {
                        done = true;
                    } else {
                        // Also takes in the close, exit status and window
                        // changes that no read would process after EOF.
                        int rc = s.event ? ssh_event_dopoll(s.event, 20) : ssh_channel_poll_timeout(ch, 20, 0);
                        if (rc == SSH_ERROR || (ssh_get_status(s.ssh) & (SSH_CLOSED | SSH_CLOSED_ERROR)))
                            s.throw_lost(ssh_get_error(s.ssh));
                    }
                }
            }

            auto now = Clock::now();
            bool any = false;
            for (int i = 0; i < 2; ++i) {
                std::string text = done ? filt[i].feed(got[i]) + filt[i].flush() : filt[i].feed(got[i]);
                if (text.empty()) continue;
                any = true;
                auto nl = text.rfind('\n');
                line[i] = nl == std::string::npos ? line[i] + text : text.substr(nl + 1);
                if (line[i].size() > 1024) line[i].erase(0, line[i].size() - 1024);
                if (watching && have_pw) {
                    held[i] += text;
                    auto hn = held[i].rfind('\n');
                    if (hn != std::string::npos) {
                        emit(i, held[i].substr(0, hn + 1));
                        held[i].erase(0, hn + 1);
                    }
                } else {
                    emit(i, text);
                }
            }
            if (any) last_data = now;

            if (watching) {
                for (int i = 0; i < 2 && action == NONE; ++i) {
                    if (line[i].empty()) continue;
                    for (auto& p : sudo_patterns()) {
                        if (!p->search(line[i])) continue;
                        if (!have_pw) {
                            action = SEND_EOF;
                            watching = false;
                            sink(json{{"type", "warning"}, {"message", "sudo asked for a password, but none was given."}});
                        } else if (!answered) {
                            action = SEND_PW;
                            answered = true;
                            held[i].clear();  // the prompt itself is not output
                            // A built-in pattern is learned only by a profile
                            // that has none: what the user set stays.
                            bool learn = false;
                            std::string server;
                            SudoPatternSaver saver;
                            {
                                std::lock_guard<std::mutex> gl(s.cfg_mu);
                                if (s.learned_pattern.empty() && p->text() != s.sudo_pattern) {
                                    s.learned_pattern = p->text();
                                    server = s.server_name;
                                    saver = s.saver;
                                    learn = true;
                                }
                            }
                            if (learn) {
                                if (!saver) {
                                    std::lock_guard<std::mutex> gd(g_defaults_mu);
                                    saver = g_default_saver;
                                }
                                if (saver && !server.empty()) {
                                    try {
                                        saver(server, p->text());
                                    } catch (const std::exception& e) {
                                        log().warning(std::string("Could not save the sudo prompt pattern: ") + e.what());
                                    }
                                }
                            }
                        } else {
                            action = SEND_EOF;
                            watching = false;
                            held[i].clear();
                            sink(json{{"type", "warning"}, {"message", "The sudo password was not accepted."}});
                        }
                        line[i].clear();
                        break;
                    }
                }
            }
            // A prompt for a secret that nothing answers, with the command
            // silent since: said once, and the input ended, since no input
            // can come (instead of a silent wait for the time-out).
            if (action == NONE && !done && !prompt_reported && now - last_data >= UNANSWERED_PROMPT_WAIT) {
                for (int i = 0; i < 2 && action == NONE; ++i) {
                    if (line[i].empty()) continue;
                    if (!secret_prompt) secret_prompt = std::make_unique<Pattern>(SECRET_PROMPT);
                    if (!secret_prompt->search(line[i])) continue;
                    prompt_reported = true;
                    watching = false;
                    action = SEND_EOF;
                    sink(json{{"type", "warning"},
                              {"message", "The command waits for input at a prompt that is not answered: " +
                                              quote_text(sanitize_utf8(line[i])) + "; its input was ended."}});
                }
            }
            // An unfinished line that is no prompt is let out after a pause.
            if (!watching || done || (now - last_data > std::chrono::milliseconds(300))) {
                for (int i = 0; i < 2; ++i) {
                    emit(i, held[i]);
                    held[i].clear();
                }
            }
            // With a sudo password, the input ends once it was sent, or once
            // the command is silent with no prompt pending (sudo had the
            // login's credentials, or was not run).
            if (action == NONE && !done && !input_ended && !answered && now - last_data >= UNANSWERED_PROMPT_WAIT)
                action = SEND_EOF;
            if (action != NONE && !done) {
                auto l = s.lock_io(g);
                if (action == SEND_PW) {
                    std::string answer = sudo_pw + "\n";
                    ssh_channel_write(ch, answer.data(), static_cast<uint32_t>(answer.size()));
                    // A second prompt (a refused password) reads the end of
                    // input and fails, as it is told below.
                    if (!input_ended) end_input_locked(ch, pty);
                } else if (!pty && input_ended) {
                    // Sent once already; a channel's EOF cannot be repeated.
                } else {
                    end_input_locked(ch, pty);
                }
                input_ended = true;
            }
        }
    } catch (const SSHError& e) {
        if (e.code != "TIMEOUT") abandon(true);
        throw;
    } catch (...) {
        abandon(true);
        throw;
    }

    {
        std::lock_guard<std::mutex> l(s.io_mu);
        if (s.gen.load() == g && s.ssh) {
            ssh_remove_channel_callbacks(ch, &cbs);
            ssh_channel_close(ch);
            ssh_channel_free(ch);
        }
    }
    int code = exit_info.status;
    if (code < 0 && !exit_info.signal.empty()) {
        code = signal_exit_code(exit_info.signal);
        sink(json{{"type", "warning"}, {"message", signal_line(exit_info, code)}});
    }
    if (spec.realtime) sink(json{{"type", "done"}, {"exit_code", code}});
    else sink(json{{"type", "result"}, {"stdout", acc[0]}, {"stderr", acc[1]}, {"exit_code", code}});
}

// ---------------------------------------------------------------------------
// SSHSession

SSHSession::SSHSession(int pty_width, int pty_height, std::string pty_term, std::string sudo_prompt_pattern,
                       std::string server_name)
    : server_name_(server_name), impl_(std::make_unique<Impl>()) {
    impl_->pty_width = pty_width;
    impl_->pty_height = pty_height;
    impl_->pty_term = std::move(pty_term);
    impl_->sudo_pattern = std::move(sudo_prompt_pattern);
    impl_->server_name = std::move(server_name);
    watch_session(impl_.get());
}

SSHSession::~SSHSession() {
    try {
        disconnect();
    } catch (...) {
    }
    unwatch_session(impl_.get());
}

void SSHSession::set_sudo_pattern(const std::string& pattern) {
    std::lock_guard<std::mutex> g(impl_->cfg_mu);
    impl_->learned_pattern = pattern;
}

void SSHSession::set_server_name(const std::string& name) {
    std::lock_guard<std::mutex> g(impl_->cfg_mu);
    impl_->server_name = name;
    server_name_ = name;
}

void SSHSession::set_host_key_store(std::shared_ptr<HostKeyStore> store) {
    std::lock_guard<std::mutex> g(impl_->cfg_mu);
    impl_->store = std::move(store);
}

void SSHSession::set_sudo_pattern_saver(SudoPatternSaver saver) {
    std::lock_guard<std::mutex> g(impl_->cfg_mu);
    impl_->saver = std::move(saver);
}

void SSHSession::connect(const ConnectParams& params) {
    impl_->closing = false;
    std::lock_guard<std::mutex> l(impl_->io_mu);
    impl_->connect_locked(params);
}

bool SSHSession::is_connected() const {
    if (impl_->closing.load()) return false;
    {
        std::lock_guard<std::mutex> g(impl_->st_mu);
        if (!impl_->connected) return false;
    }
    // Look closer only when nobody is doing I/O on the session: what has
    // arrived is read first, so that a connection the server closed shows.
    std::unique_lock<std::mutex> l(impl_->io_mu, std::try_to_lock);
    if (!l.owns_lock()) return true;
    auto& s = *impl_;
    if (s.ssh && s.event && ssh_is_connected(s.ssh)) ssh_event_dopoll(s.event, 0);
    if (s.ssh && transport_alive(s.ssh)) return true;
    std::lock_guard<std::mutex> g(s.st_mu);
    s.connected = false;
    return false;
}

json SSHSession::get_status() const {
    std::lock_guard<std::mutex> g(impl_->st_mu);
    const auto& s = *impl_;
    json st = json::object();
    st["connected"] = s.connected && !s.closing.load();
    if (s.port == 0) return st;
    st["connected_at"] = s.connected ? json(s.connected_at) : json(nullptr);
    st["host"] = s.host;
    st["port"] = s.port;
    st["username"] = s.username;
    st["server_hostkey"] = s.hostkey;
    json q = json::object();
    double uptime = s.connected ? std::chrono::duration<double>(Clock::now() - s.connected_since).count() : 0.0;
    q["uptime_seconds"] = static_cast<std::int64_t>(uptime);
    q["reconnect_count"] = s.reconnect_count;
    if (s.rtts.empty()) {
        q["avg_rtt_ms"] = nullptr;
        q["last_rtt_ms"] = nullptr;
        q["jitter_ms"] = nullptr;
    } else {
        double sum = 0, jit = 0;
        for (size_t i = 0; i < s.rtts.size(); ++i) {
            sum += s.rtts[i];
            if (i) jit += std::abs(s.rtts[i] - s.rtts[i - 1]);
        }
        auto r2 = [](double v) { return std::round(v * 100.0) / 100.0; };
        q["avg_rtt_ms"] = r2(sum / static_cast<double>(s.rtts.size()));
        q["last_rtt_ms"] = r2(s.rtts.back());
        q["jitter_ms"] = r2(s.rtts.size() > 1 ? jit / static_cast<double>(s.rtts.size() - 1) : 0.0);
    }
    st["quality"] = q;
    return st;
}

void SSHSession::execute(const std::string& command, const MessageSink& sink, const ExecOptions& opts) {
    if (impl_->ensure_ready()) sink(json{{"type", "reconnected"}});
    RunSpec spec;
    spec.command = command;
    spec.pty = true;
    spec.realtime = opts.realtime;
    spec.timeout = opts.timeout;
    spec.lifts_answer_limit = true;
    spec.sudo_password = opts.sudo_password;
    spec.cancelled = opts.cancelled;
    run_command(*impl_, spec, sink);
}

std::vector<json> SSHSession::execute(const std::string& command, const ExecOptions& opts) {
    std::vector<json> out;
    execute(command, [&](const json& m) { out.push_back(m); }, opts);
    return out;
}

void SSHSession::execute_stream(const std::string& command, const MessageSink& sink, std::optional<double> timeout,
                                std::optional<std::string> sudo_password, std::function<bool()> cancelled) {
    if (impl_->ensure_ready()) sink(json{{"type", "reconnected"}});
    RunSpec spec;
    spec.command = command;
    spec.pty = sudo_password.has_value() && !sudo_password->empty();
    spec.realtime = true;
    spec.timeout = timeout;
    spec.lifts_answer_limit = true;
    spec.sudo_password = std::move(sudo_password);
    spec.cancelled = std::move(cancelled);
    run_command(*impl_, spec, sink);
}

void SSHSession::disconnect() {
    auto& s = *impl_;
    s.closing = true;
    {
        // Work on the connection stops at its next slice. A thread waiting
        // inside libssh on a server that does not answer is woken by
        // shutting the socket; if it still does not let go (a connect in
        // progress), the session is left closing, which that thread then
        // finds, rather than waited for without bound; connect() opens it
        // again.
        std::unique_lock<std::mutex> l(s.io_mu, std::defer_lock);
        if (!lock_within(l, std::chrono::milliseconds(1000))) {
            s.cut_transport(CUT_STOPPED);
            if (!lock_within(l, std::chrono::milliseconds(3000))) {
                log().warning("Gave up waiting for the SSH connection to " + host() + ":" + std::to_string(port()) +
                              "; it is left to the request still using it.");
                return;
            }
        }
        bool had = s.ssh != nullptr;
        s.teardown_locked();
        s.have_params = false;
        s.stale = false;
        if (had) log().info("Disconnected from " + s.params.host + ":" + std::to_string(s.params.port));
    }
    s.closing = false;
}

void SSHSession::mark_stale() { impl_->stale = true; }

std::string SSHSession::host() const {
    std::lock_guard<std::mutex> g(impl_->st_mu);
    return impl_->host;
}

int SSHSession::port() const {
    std::lock_guard<std::mutex> g(impl_->st_mu);
    return impl_->port;
}

}  // namespace bf
