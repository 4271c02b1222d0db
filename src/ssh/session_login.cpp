// Logging in and the first channels of a new connection: each libssh result
// told apart, so that a denial, a refusal, a server that said nothing in
// time and a connection that failed each get their own error.
#include "ssh/session_login.hpp"

#include "ssh/session_impl.hpp"
#include "ssh/session_shared.hpp"

#include <cstdlib>
#include <vector>

namespace bf {

namespace {

// A connection that stopped answering during the login, or failed.
[[noreturn]] void throw_unanswered_login(const ConnectParams& p, const std::string& who, const std::string& phase) {
    throw SSHError("CONN_FAILED", "Cannot log in as " + who + ": the server did not answer " + phase + " within " +
                                      fmt_seconds(p.connect_limit()) + " seconds (timed out).");
}

class Login {
public:
    Login(ssh_session s, const ConnectParams& p, const std::string& who) : s_(s), p_(p), who_(who) {}

    // One credential's answer: true once accepted, false when denied; a
    // silent server or a failed connection ends the login.
    bool accepted(int rc, const char* phase) {
        if (rc == SSH_AUTH_SUCCESS) return true;
        // libssh's blocking calls give up after the session's time-out with
        // SSH_AUTH_AGAIN: no answer came.
        if (rc == SSH_AUTH_AGAIN) throw_unanswered_login(p_, who_, phase);
        if (rc == SSH_AUTH_ERROR && (ssh_get_error_code(s_) == SSH_FATAL || !transport_alive(s_)))
            throw SSHError("CONN_FAILED", "Cannot log in as " + who_ + ": the connection failed during authentication (" +
                                              ssh_get_error(s_) + ").");
        return false;
    }

    // A key file (with its certificate when `with_cert`).
    bool key(const std::string& path, bool with_cert) {
        ssh_key priv = nullptr;
        int rc = ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &priv);
        if (rc != SSH_OK && !p_.password.empty())
            rc = ssh_pki_import_privkey_file(path.c_str(), p_.password.c_str(), nullptr, nullptr, &priv);
        if (rc != SSH_OK) {
            tried_.push_back("publickey (cannot read " + path + ")");
            return false;
        }
        if (with_cert) {
            ssh_key cert = nullptr;
            const std::string cert_path = path + "-cert.pub";
            if (ssh_pki_import_cert_file(cert_path.c_str(), &cert) != SSH_OK ||
                ssh_pki_copy_cert_to_privkey(cert, priv) != SSH_OK) {
                if (cert) ssh_key_free(cert);
                ssh_key_free(priv);
                tried_.push_back("certificate (cannot read " + cert_path + ")");
                return false;
            }
            ssh_key_free(cert);
        }
        tried_.push_back(with_cert ? "certificate" : "publickey");
        rc = ssh_userauth_publickey(s_, nullptr, priv);
        ssh_key_free(priv);
        return accepted(rc, "the key");
    }

    // The password, then keyboard-interactive prompts answered with it.
    bool password() {
        tried_.push_back("password");
        int rc = ssh_userauth_password(s_, nullptr, p_.password.c_str());
        if (accepted(rc, "the password")) return true;
        if (rc == SSH_AUTH_ERROR) return false;
        rc = ssh_userauth_kbdint(s_, nullptr, nullptr);
        for (int round = 0; rc == SSH_AUTH_INFO && round < 5; ++round) {
            const int n = ssh_userauth_kbdint_getnprompts(s_);
            for (int i = 0; i < n; ++i) ssh_userauth_kbdint_setanswer(s_, static_cast<unsigned>(i), p_.password.c_str());
            rc = ssh_userauth_kbdint(s_, nullptr, nullptr);
        }
        return rc != SSH_AUTH_INFO && accepted(rc, "the password's prompts");
    }

    bool agent() {
        tried_.push_back("agent");
        return accepted(ssh_userauth_agent(s_, nullptr), "the agent's keys");
    }

    bool tried_nothing() const { return tried_.empty(); }

    [[noreturn]] void denied() const {
        std::string list;
        for (const auto& t : tried_) list += (list.empty() ? "" : ", ") + t;
        throw SSHError("AUTH_FAILED", "Authentication failed for " + who_ +
                                          (list.empty() ? " (no credentials given)" : " (tried: " + list + ")") + ".");
    }

private:
    ssh_session s_;
    const ConnectParams& p_;
    const std::string& who_;
    std::vector<std::string> tried_;
};

[[noreturn]] void throw_channel_unanswered(const ConnectParams& p, const std::string& where) {
    throw SSHError("CONN_FAILED", "The server at " + where + " did not answer within " + fmt_seconds(p.connect_limit()) +
                                      " seconds when asked for a channel after the login (timed out).");
}

}  // namespace

void authenticate(ssh_session s, const ConnectParams& p, const std::string& who) {
    Login login(s, p, who);
    if (p.cert_key_path && !p.cert_key_path->empty() && login.key(*p.cert_key_path, true)) return;
    if (p.identity_file && !p.identity_file->empty() && login.key(*p.identity_file, false)) return;
    if (!p.password.empty() && login.password()) return;
    if (login.tried_nothing() && std::getenv("SSH_AUTH_SOCK") && login.agent()) return;
    login.denied();
}

ssh_channel probe_channels(ssh_session s, const ConnectParams& p, const std::string& where) {
    // A server that lets no channel open, or ends the connection after its
    // first channel, cannot run anything over this session: refused here
    // instead of being reported as connected.
    std::string err;
    double ms = 0;
    switch (probe_channel(s, &err, &ms)) {
        case Probe::opened: break;
        case Probe::unanswered: throw_channel_unanswered(p, where);
        case Probe::failed:
            if (!transport_alive(s))
                throw SSHError("CONN_FAILED",
                               "The server at " + where + " closed the connection when asked for a channel: " + err + ".");
            throw SSHError("CHANNEL_REFUSED", "The server at " + where + " accepted the login but refused to open a channel (" +
                                                  err + "); commands and file transfers each need one.");
    }
    // A second one: a server may let a channel end only when the next one
    // has been asked for (its first refusal is then tried again). It stays
    // open for the first command, which then waits for its terminal and
    // exec requests only.
    ssh_channel kept = nullptr;
    Probe second = probe_channel(s, &err, &ms, &kept);
    if (second == Probe::failed && transport_alive(s)) second = probe_channel(s, &err, &ms, &kept);
    switch (second) {
        case Probe::opened: return kept;
        case Probe::unanswered: throw_channel_unanswered(p, where);
        case Probe::failed: break;
    }
    if (!transport_alive(s))
        throw SSHError("CHANNEL_REFUSED",
                       "The server at " + where +
                           " closed the connection after its first channel: it allows one channel per connection (tinysshd "
                           "does), and a session here needs several (a command, a file transfer and its checksum each take "
                           "one).");
    throw SSHError("CHANNEL_REFUSED", "The server at " + where + " allows only one channel at a time and still held the first (" +
                                          err + "); a session here needs several.");
}

}  // namespace bf
