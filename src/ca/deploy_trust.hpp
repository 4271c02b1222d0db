#pragma once
// What the deployment learns from the server before and after it writes:
// the trust sshd applies to the login and to the users the configuration's
// Match blocks name (sshd -T, for a connection like this session's), the
// trust lines of every file sshd reads, and what the CA key path holds.
#include "ca/deploy.hpp"
#include "ca/deploy_checks.hpp"
#include "ca/deploy_remote.hpp"
#include "ca/sshd_scan.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace bf::ca {

// The two directives as sshd will apply them to one connection, from
// `sshd -T`, with the settings that decide a certificate login.
struct InForce {
    std::string ca_keys;
    std::string principals_file;
    LoginSettings login;
};
std::optional<InForce> parse_in_force(const std::string& sshd_t_output);

// How adding our trust at the top level would change another user's: sshd
// applies `before` to `user` now. Their certificates of another CA would
// meet our principals files, or our CA would log in through their
// principals file. No value when it changes nothing that logs in today.
std::optional<std::string> trust_completed_by_ours(const std::string& user, const InForce& before,
                                                   const RemoteLayout& layout);
// After the write: whether what sshd applies to `user` changed in a way
// other than a user with no certificate trust gaining ours.
std::optional<std::string> trust_changed(const std::string& user, const InForce& before, const InForce& after,
                                         const RemoteLayout& layout);

class SshdTrust {
public:
    SshdTrust(Remote& remote, const RemoteLayout& layout, const std::string& username);

    // What sshd applies to a connection of the login from where this
    // session comes; else why that cannot be told.
    std::pair<std::string, std::optional<InForce>> in_force();
    // Whether what sshd applies is our trust.
    bool ours(const std::optional<InForce>& f) const;
    // Before the write: why adding our trust would change certificate
    // trust that sshd applies (to the login `f` is of, or to a user a
    // Match block names) or that the configuration sets, naming the line.
    // Keeps what sshd applies to those users for others_changed.
    std::optional<std::string> other_trust(const std::optional<InForce>& f);
    // After the write: a user of other_trust whose trust changed.
    std::optional<std::string> others_changed();
    // Why no certificate of this CA could log in as the login.
    std::optional<std::string> login_blocker(const std::optional<InForce>& f) const;
    // Whether the key path may take our key: free (key_path_free set), or
    // holding ours only. Another CA's key there is never replaced (a
    // refusal); a path that cannot be looked at is a failure.
    struct KeyPathVerdict {
        std::string message;
        bool refused = false;
    };
    std::optional<KeyPathVerdict> key_path_check(bool& key_path_free);

private:
    // "host=...,addr=...[,laddr=...,lport=...]" for this session's connection.
    const std::string& connection_spec();
    // What sshd applies to each of `users`; a user sshd -T fails for is
    // named in the failure.
    std::pair<std::string, std::map<std::string, InForce>> in_force_for(const std::vector<std::string>& users);
    // The line that sets `value` for `keyword` inside a Match block.
    std::string line_naming(const std::string& keyword, const std::string& value) const;

    Remote& remote_;
    const RemoteLayout& L_;
    const std::string& username_;
    std::string ca_type_;
    std::optional<std::string> spec_;
    ConfigScan scan_;
    std::map<std::string, InForce> others_before_;
};

}  // namespace bf::ca
