#include "ca/deploy_trust.hpp"

#include "ca/ca.hpp"
#include "core/shellword.hpp"
#include "core/textutil.hpp"

#include <algorithm>

namespace bf::ca {

namespace {

const char* const DEFAULT_SSHD_CONFIG = "/etc/ssh/sshd_config";

std::string principals_pattern(const RemoteLayout& l) { return l.principals_dir + "/%u"; }

}  // namespace

std::optional<InForce> parse_in_force(const std::string& out) {
    std::optional<std::string> ca, apf;
    for (const std::string& line : lines_of(out)) {
        const std::string l = lower(line);
        if (l.rfind("trustedusercakeys ", 0) == 0) ca = directive_value(line, 17);
        if (l.rfind("authorizedprincipalsfile ", 0) == 0) apf = directive_value(line, 24);
    }
    if (!ca || !apf) return std::nullopt;
    return InForce{*ca, *apf, parse_login_settings(out)};
}

SshdTrust::SshdTrust(Remote& remote, const RemoteLayout& layout, const std::string& username)
    : remote_(remote), L_(layout), username_(username) {
    if (auto pub = public_key_lines(ca_get_pubkey()); !pub.empty()) ca_type_ = pub.front().type;
}

std::pair<std::string, std::optional<InForce>> SshdTrust::in_force() {
    const RemoteRun where = remote_.run("echo \"$SSH_CONNECTION\"", false);
    std::string addr = last_line(where.out);
    addr = addr.substr(0, addr.find(' '));
    const bool plain_addr = !addr.empty() && addr.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
    if (where.code != 0 || !plain_addr) addr = "127.0.0.1";
    std::string cmd = "sudo " + shell_quote(L_.sshd_program) + " -T";
    if (L_.sshd_config != DEFAULT_SSHD_CONFIG) cmd += " -f " + shell_quote(L_.sshd_config);
    cmd += " -C " + shell_quote("user=" + username_ + ",host=" + addr + ",addr=" + addr);
    const RemoteRun t = remote_.run(cmd);
    if (t.code != 0) return {t.reason.empty() ? "exit code " + std::to_string(t.code) : t.reason, std::nullopt};
    auto f = parse_in_force(t.out);
    if (!f) return {"sshd -T did not show TrustedUserCAKeys and AuthorizedPrincipalsFile", std::nullopt};
    return {"", f};
}

bool SshdTrust::ours(const std::optional<InForce>& f) const {
    return f && f->ca_keys == L_.ca_pub && f->principals_file == principals_pattern(L_);
}

std::optional<std::string> SshdTrust::other_trust(const std::optional<InForce>& f) {
    if (f && f->ca_keys != "none" && f->ca_keys != L_.ca_pub)
        return "sshd already applies TrustedUserCAKeys " + f->ca_keys + " for user '" + username_ +
               "'; certificate logins of that CA would change";
    if (f && f->principals_file != "none" && f->principals_file != principals_pattern(L_))
        return "sshd already applies AuthorizedPrincipalsFile " + f->principals_file + " for user '" + username_ +
               "'; certificate logins through it would change";
    const RemoteRun g =
        remote_.run("sudo grep -n -i -E " +
                    shell_quote("^[[:space:]]*(TrustedUserCAKeys|AuthorizedPrincipalsFile)([[:space:]]|=)") + " " +
                    shell_quote(L_.sshd_config));
    if (g.code == 1) return std::nullopt;
    if (g.code != 0) return "cannot read " + L_.sshd_config + ": " + g.reason;
    for (const std::string& line : lines_of(g.out)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || !parse_decimal(line.substr(0, colon))) continue;
        const std::string text = strip_ascii_ws(line.substr(colon + 1));
        const std::string l = lower(text);
        const bool ca = l.rfind("trustedusercakeys", 0) == 0;
        // grep's output is the server's text: a line of neither kind is
        // none of ours to judge.
        if (!ca && l.rfind("authorizedprincipalsfile", 0) != 0) continue;
        const std::string value = directive_value(text, ca ? 17 : 24);
        if (value != (ca ? L_.ca_pub : principals_pattern(L_)))
            return L_.sshd_config + " line " + line.substr(0, colon) + " already has \"" + text +
                   "\"; certificate logins configured there would change";
    }
    return std::nullopt;
}

std::optional<std::string> SshdTrust::login_blocker(const std::optional<InForce>& f) const {
    if (!f || ca_type_.empty()) return std::nullopt;
    return certificate_login_blocker(f->login, ca_type_, username_);
}

std::optional<std::string> SshdTrust::key_path_refusal(bool& key_path_free) {
    key_path_free = false;
    const RemoteRun t = remote_.run("sudo test -e " + shell_quote(L_.ca_pub) + " -o -L " + shell_quote(L_.ca_pub));
    if (t.code == 1) {
        key_path_free = true;
        return std::nullopt;
    }
    if (t.code != 0) return "CA pub upload failed: cannot look at " + L_.ca_pub + ": " + t.reason;
    const RemoteRun c = remote_.run("sudo cat " + shell_quote(L_.ca_pub));
    if (c.code != 0) return "CA pub upload failed: cannot read " + L_.ca_pub + ": " + c.reason;
    const auto ours = public_key_lines(ca_get_pubkey());
    std::string others;
    for (const auto& k : public_key_lines(c.out)) {
        const bool mine = std::any_of(ours.begin(), ours.end(),
                                      [&](const PublicKeyLine& o) { return o.type == k.type && o.blob == k.blob; });
        if (!mine) others += (others.empty() ? "" : ", ") + key_fingerprint(k);
    }
    if (others.empty()) return std::nullopt;
    return "CA pub install refused: " + L_.ca_pub + " already holds another key (" + others +
           "); certificates of that CA would stop logging in. Nothing was changed.";
}

}  // namespace bf::ca
