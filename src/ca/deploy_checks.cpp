/*
 * Turns text printed by the server into verdicts, without running any command itself. Output of
 * sshd -T is parsed into LoginSettings, which are then weighed against the CA's key type to find a
 * reason why no certificate could log in. Separately, the text of a key file is cut into type and
 * blob pairs, and libssh turns such a pair into a fingerprint for messages. No state is kept
 * between calls, and a setting left empty by the parser counts as unknown, so it blocks nothing.
 */
#include "ca/deploy_checks.hpp"

#include "core/textutil.hpp"
#include <libssh/libssh.h>

#include <algorithm>
#include <cctype>

namespace bf::ca {

namespace {

// Empty pieces are dropped: "a,,b" gives "a" and "b", and an empty string gives an empty list. At
// the end of the text, next becomes s.size(), so pos moves past it and the loop ends.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= s.size()) {
        std::size_t next = s.find(sep, pos);
        if (next == std::string::npos) next = s.size();
        if (next > pos) out.push_back(s.substr(pos, next - pos));
        pos = next + 1;
    }
    return out;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::string joined(const std::vector<std::string>& list) {
    std::string s;
    for (const auto& i : list) s += (s.empty() ? "" : ",") + i;
    return s;
}

// The algorithm ssh-keygen signs certificates with for a CA key of this
// type: RSA keys sign with SHA-512, every other type under its own name.
std::string signature_algorithm(const std::string& ca_key_type) {
    return ca_key_type == "ssh-rsa" ? "rsa-sha2-512" : ca_key_type;
}

}  // namespace

LoginSettings parse_login_settings(const std::string& out) {
    LoginSettings s;
    for (const std::string& raw : split(out, '\n')) {
        const std::string line = strip_ascii_ws(raw);
        const auto sp = line.find(' ');
        // A line without a space carries no value and is skipped.
        if (sp == std::string::npos) continue;
        std::string key = line.substr(0, sp);
        // Only the keyword is lowered; values keep their case, and later comparisons with them are
        // exact.
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string value = strip_ascii_ws(line.substr(sp + 1));
        // A keyword that appears twice overwrites the earlier value, so the last one counts.
        if (key == "pubkeyauthentication") s.pubkey_authentication = value;
        if (key == "casignaturealgorithms") s.ca_signature_algorithms = split(value, ',');
        if (key == "pubkeyacceptedalgorithms") s.pubkey_accepted_algorithms = split(value, ',');
    }
    return s;
}

std::optional<std::string> certificate_login_blocker(const LoginSettings& s, const std::string& ca_key_type,
                                                     const std::string& username) {
    const std::string who = " for user '" + username + "'";
    if (s.pubkey_authentication == "no")
        return "sshd applies PubkeyAuthentication no" + who + ": no certificate can log in";
    const std::string alg = signature_algorithm(ca_key_type);
    // Names must match whole: an "ssh-rsa" CA key needs "rsa-sha2-512" here, so a list holding
    // just "rsa-sha2-256" blocks it.
    if (!s.ca_signature_algorithms.empty() && !has(s.ca_signature_algorithms, alg))
        return "sshd applies CASignatureAlgorithms " + joined(s.ca_signature_algorithms) + who + ", without " + alg +
               ": certificates signed by this CA's " + ca_key_type + " key would be refused";
    // One certificate algorithm of any key type is enough to pass. The strict size test keeps the
    // subtraction from wrapping and rejects an entry that is nothing but the suffix.
    if (!s.pubkey_accepted_algorithms.empty() &&
        std::none_of(s.pubkey_accepted_algorithms.begin(), s.pubkey_accepted_algorithms.end(), [](const std::string& a) {
            const std::string cert = "-cert-v01@openssh.com";
            return a.size() > cert.size() && a.compare(a.size() - cert.size(), cert.size(), cert) == 0;
        }))
        return "sshd applies PubkeyAcceptedAlgorithms " + joined(s.pubkey_accepted_algorithms) + who +
               ", which accepts no certificate";
    return std::nullopt;
}

std::vector<PublicKeyLine> public_key_lines(const std::string& text) {
    std::vector<PublicKeyLine> keys;
    for (const std::string& raw : split(text, '\n')) {
        const std::string line = strip_ascii_ws(raw);
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        for (const std::string& f : split(line, ' '))
            for (const std::string& g : split(f, '\t')) fields.push_back(g);
        // A line with a single field is kept with an empty blob, so callers still see that the
        // file holds something.
        keys.push_back({fields.empty() ? "" : fields[0], fields.size() > 1 ? fields[1] : ""});
    }
    return keys;
}

std::string key_fingerprint(const PublicKeyLine& k) {
    ssh_key key = nullptr;
    // Nothing needs freeing on this early return, because no key was made.
    if (ssh_pki_import_pubkey_base64(k.blob.c_str(), ssh_key_type_from_name(k.type.c_str()), &key) != SSH_OK || !key)
        return "an unreadable key";
    unsigned char* hash = nullptr;
    std::size_t len = 0;
    std::string out = "an unreadable key";
    // If hashing fails, out keeps its "unreadable" text and the key is still freed below.
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) == 0) {
        char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
        if (fp) {
            std::string text = fp;
            while (!text.empty() && text.back() == '=') text.pop_back();  // as ssh-keygen shows it
            out = k.type + " " + text;
            ssh_string_free_char(fp);
        }
        ssh_clean_pubkey_hash(&hash);
    }
    ssh_key_free(key);
    return out;
}

}  // namespace bf::ca
