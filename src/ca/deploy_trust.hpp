#pragma once
// What the deployment learns from the server before and after it writes:
// the trust sshd applies to the login (sshd -T), other trust in the
// configuration, and what the CA key path holds.
#include "ca/deploy.hpp"
#include "ca/deploy_checks.hpp"
#include "ca/deploy_remote.hpp"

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

class SshdTrust {
public:
    SshdTrust(Remote& remote, const RemoteLayout& layout, const std::string& username);

    // What sshd applies to a connection of the login from where this
    // session comes; else why that cannot be told.
    std::pair<std::string, std::optional<InForce>> in_force();
    // Whether what sshd applies is our trust.
    bool ours(const std::optional<InForce>& f) const;
    // Another CA trusted, or another principals file, in force or in the
    // configuration: ours would override it or be overridden.
    std::optional<std::string> other_trust(const std::optional<InForce>& f);
    // Why no certificate of this CA could log in as the login.
    std::optional<std::string> login_blocker(const std::optional<InForce>& f) const;
    // Whether the key path may take our key: free (key_path_free set), or
    // holding ours only. Another CA's key there is never replaced.
    std::optional<std::string> key_path_refusal(bool& key_path_free);

private:
    Remote& remote_;
    const RemoteLayout& L_;
    const std::string& username_;
    std::string ca_type_;
};

}  // namespace bf::ca
