// Connecting a session: the TCP connection, libssh and its log, the
// ciphers, the host key checked against the expected fingerprint or the
// store, and authentication.
#include "core/log.hpp"
#include "core/servername.hpp"
#include "core/textutil.hpp"
#include "core/timeutil.hpp"
#include "core/utctime.hpp"
#include "ssh/session_login.hpp"
#include "ssh/session_impl.hpp"
#include "ssh/session_shared.hpp"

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
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A fingerprint as configured or stored: an optional key type, then the hash.
struct Fingerprint {
    std::string type;  // "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256" ...; empty: any
    std::string hash;  // "SHA256:..." or "MD5:aa:bb:..."
};

Fingerprint parse_fingerprint(const std::string& text) {
    Fingerprint f;
    std::string t = strip_ascii_ws(text);
    auto sp = t.find(' ');
    if (sp != std::string::npos) {
        f.type = t.substr(0, sp);
        t = strip_ascii_ws(t.substr(sp + 1));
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

// A TCP connection to host:port within `timeout` (each address in
// turn), or -1 with the reason in `err`. `on_socket` learns each socket as
// soon as it exists (-1 once it is closed again).
int open_tcp(const std::string& host, int port, Seconds timeout, std::string& err, LinkSocket& into) {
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
        into.adopt(fd);
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            for (;;) {
                const int left = whole_ms(deadline - Clock::now());
                if (left <= 0) {
                    errno = ETIMEDOUT;
                    break;
                }
                pollfd pfd{fd, POLLOUT, 0};
                int n = ::poll(&pfd, 1, std::min(left, 1000));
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
            tune_link_socket(fd);
            out = fd;
            break;
        }
        err = errno == ETIMEDOUT ? "timed out after " + fmt_seconds(timeout) + " seconds" : std::strerror(errno);
        into.close_now();
    }
    ::freeaddrinfo(res);
    return out;
}

// The key the server must show: configured (`given`) or stored for the
// host; none on a first connection.
struct ExpectedKey {
    std::optional<Fingerprint> key;
    bool given = false;
};

ExpectedKey expected_key(const ConnectParams& p, const std::shared_ptr<HostKeyStore>& hk) {
    ExpectedKey out;
    if (p.hostkey_fingerprint && !strip_ascii_ws(*p.hostkey_fingerprint).empty()) {
        out.key = parse_fingerprint(*p.hostkey_fingerprint);
        out.given = true;
    } else if (hk) {
        if (auto stored = hk->lookup(p.host, p.port); stored && !strip_ascii_ws(*stored).empty())
            out.key = parse_fingerprint(*stored);
    }
    return out;
}

// libssh's words for a transport that could not be set up; a server that
// said nothing in time is said to have timed out, and in which phase.
std::string transport_failure(ssh_session t, const ConnectParams& p) {
    std::string err = ssh_get_error(t);
    if (err.rfind("Timeout", 0) != 0) return err;
    return std::string("the server did not answer ") +
           (ssh_get_serverbanner(t) ? "in the key exchange" : "with its greeting") + " within " +
           fmt_seconds(p.connect_limit()) + " seconds (timed out)";
}

// Opens the transport (TCP, greeting, key exchange) with `sock` as its
// socket: libssh is given a duplicate, which it may close itself (when the
// socket fails). `pin_type`, when not empty, is the only host-key type
// offered, so that a server with several keys shows the one on record; then
// no value when the server offers none of that type (why in `no_match`).
ssh_session open_transport(const ConnectParams& p, const std::string& where, const std::string& pin_type,
                           LinkSocket& sock, std::string* no_match) {
    ssh_session t = ssh_new();
    if (!t) throw SSHError("CONN_FAILED", "Cannot create an SSH session.");
    bool no = false;
    ssh_options_set(t, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(t, SSH_OPTIONS_HOST, p.host.c_str());
    unsigned int port_opt = static_cast<unsigned int>(p.port);
    ssh_options_set(t, SSH_OPTIONS_PORT, &port_opt);
    if (!p.username.empty()) ssh_options_set(t, SSH_OPTIONS_USER, p.username.c_str());
    long secs = libssh_timeout(p.connect_limit());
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
    if (!pin_type.empty()) ssh_options_set(t, SSH_OPTIONS_HOSTKEYS, hostkey_algorithms_for(pin_type).c_str());
    std::string tcp_err;
    if (open_tcp(p.host, p.port, p.connect_limit(), tcp_err, sock) < 0) {
        ssh_free(t);
        throw SSHError("CONN_FAILED", "Cannot connect to " + where + ": " + tcp_err);
    }
    socket_t lib_fd = sock.lend();
    if (lib_fd < 0) {
        const std::string why = std::strerror(errno);
        ssh_free(t);
        sock.close_now();
        throw SSHError("CONN_FAILED", "Cannot connect to " + where + ": " + why);
    }
    ssh_options_set(t, SSH_OPTIONS_FD, &lib_fd);
    if (ssh_connect(t) == SSH_OK) return t;
    const std::string err = transport_failure(t, p);
    end_transport(t, sock);
    if (!pin_type.empty() && no_match && err.find("server host key algo") != std::string::npos) {
        *no_match = err;
        return nullptr;
    }
    throw SSHError("CONN_FAILED", "Cannot connect to " + where + ": " + err);
}

// The server's host key against the one expected, or recorded on first
// use. Returns it as presented ("type SHA256:...").
std::string check_host_key(ssh_session s, const ConnectParams& p, const std::string& where, const ExpectedKey& expected,
                           const std::shared_ptr<HostKeyStore>& hk) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) != SSH_OK || !key) throw SSHError("CONN_FAILED", "The server sent no host key.");
    const std::string type = key_type_name(key);
    const std::string sha = key_hash(key, SSH_PUBLICKEY_HASH_SHA256);
    const std::string md5 = key_hash(key, SSH_PUBLICKEY_HASH_MD5);
    ssh_key_free(key);
    const std::string presented = type + " " + sha;
    if (const auto& e = expected.key) {
        const bool type_ok = e->type.empty() || e->type == type;
        const bool hash_ok = e->hash == sha || e->hash == md5;
        if (!type_ok || !hash_ok) {
            log().warning("Host key mismatch for " + where + ": presented " + presented);
            throw SSHError("HOSTKEY_MISMATCH",
                           "Host key verification failed for " + where + ": the server presented " + presented + ", expected " +
                               (e->type.empty() ? "" : e->type + " ") + e->hash +
                               (expected.given ? " (configured)" : " (stored)") +
                               ". If the server's key was changed on purpose, remove the stored key and connect again.");
        }
    } else if (hk) {
        try {
            hk->store(p.host, p.port, presented);
        } catch (const std::exception& e) {
            // Without a record the key would be trusted again next time
            // without any check: refuse rather than go on unpinned.
            throw SSHError("HOSTKEY_STORE_FAILED", "Cannot record the host key of " + where + ": " + e.what());
        }
        log().info("Stored host key of " + where + " on first use: " + presented);
    }
    return presented;
}

}  // namespace

// libssh closes the socket it was given when it sees the socket fail, but
// not when it disconnects (nor when it is freed): `sock` tells whether its
// duplicate is still open.
void end_transport(ssh_session t, LinkSocket& sock) {
    sock.withdraw();
    ssh_disconnect(t);
    ssh_free(t);
    sock.close();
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
    const ExpectedKey expected = expected_key(p, hk);

    io_cut = CUT_NONE;
    std::string no_match;
    const std::string pin = expected.key ? expected.key->type : "";
    ssh_session s = open_transport(p, where, pin, sock, &no_match);
    // The server no longer has a key of the type on record: connect again
    // to see the key it has, for the mismatch message below.
    if (!s) s = open_transport(p, where, "", sock, nullptr);

    const std::string who = (p.username.empty() ? std::string("(default user)") : p.username) + "@" + where;
    std::string presented;
    ssh_channel first_command_channel = nullptr;
    try {
        presented = check_host_key(s, p, where, expected, hk);
        authenticate(s, p, who);
        if (p.agent_forwarding) {
            auto* cb = new ssh_callbacks_struct{};
            cb->userdata = this;
            cb->channel_open_request_auth_agent_function = open_agent_channel;
            ssh_callbacks_init(cb);
            ssh_set_callbacks(s, cb);
            agent_cb = cb;
        }
        first_command_channel = probe_channels(s, p, where);
    } catch (...) {
        end_transport(s, sock);
        throw;
    }
    after_login_locked(s, p, first_command_channel, presented);
    log().info("Connected to " + who);
}

void SSHSession::Impl::after_login_locked(ssh_session s, const ConnectParams& p, ssh_channel first_command_channel,
                                          const std::string& presented) {
    ssh = s;
    ready_channel = first_command_channel;
    ready_terminal = ReadyTerminal::none;
    ahead_terminal = false;
    {
        std::lock_guard<std::mutex> g(st_mu);
        rtts.clear();
        link_rtts.clear();
    }
    sample_link_locked(true);
    ka_sent = 0;
    ka_owed = false;
    ka_held = false;
    ka_behind = false;
    ka_link_up = {};
    link_held = false;
    link_back = {};
    no_pty = false;
    sftp_read_chunk = 0;
    event = ssh_event_new();
    if (event) ssh_event_add_session(event, s);
    gen.fetch_add(1);
    params = p;
    have_params = true;
    stale = false;
    {
        std::lock_guard<std::mutex> g(st_mu);
        connected = true;
        connected_at = utc_now_stamp();
        connected_since = Clock::now();
        connected_sudo_password = p.sudo_password;
        host = p.host;
        port = p.port;
        username = p.username;
        hostkey = presented;
    }
    last_probe = Clock::now();
}

}  // namespace bf
