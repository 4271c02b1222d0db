#pragma once
// What the deployment decides before it installs anything: whether sshd,
// as `sshd -T -C` shows it for the login, would let a certificate of the CA
// log in at all, and whether the key path already holds another CA's key.
#include <optional>
#include <string>
#include <vector>

namespace bf::ca {

// The settings of `sshd -T` output that decide a certificate login; a
// setting the output lacks (an older sshd) stays empty and is not judged.
struct LoginSettings {
    std::string pubkey_authentication;            // "yes" / "no"
    std::vector<std::string> ca_signature_algorithms;
    std::vector<std::string> pubkey_accepted_algorithms;
};
LoginSettings parse_login_settings(const std::string& sshd_t_output);

// Why no certificate signed by a CA key of `ca_key_type` (its first field,
// "ssh-ed25519", "ssh-rsa", ...) could log in as `username`, or no value.
std::optional<std::string> certificate_login_blocker(const LoginSettings& s, const std::string& ca_key_type,
                                                     const std::string& username);

// One "type base64" public key line, the comment left out.
struct PublicKeyLine {
    std::string type;
    std::string blob;
};
// The key lines of an authorized-keys style text (blank and # lines skipped).
std::vector<PublicKeyLine> public_key_lines(const std::string& text);
// "TYPE SHA256:..." as ssh-keygen -l shows it; "an unreadable key" when the
// line holds none.
std::string key_fingerprint(const PublicKeyLine& key);

}  // namespace bf::ca
