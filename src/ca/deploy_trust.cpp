/*
 * Finds out over a remote session what certificate trust sshd applies on a server, and judges
 * whether adding this CA's trust would alter someone else's. Before the write, other_trust checks
 * the login's own settings, then the scanned configuration, then the users that Match blocks
 * reach, and keeps those users' answers in others_before_. After the write, others_changed asks
 * about the same users and compares, so it depends on other_trust having run to its end. Both ways
 * of asking sshd share the connection string that connection_spec builds once. In the checks, a
 * returned text is a reason to stop and no value means no objection.
 */
#include "ca/deploy_trust.hpp"

#include "ca/ca.hpp"
#include "core/shellword.hpp"
#include "core/textutil.hpp"

#include <algorithm>

namespace bf::ca {

namespace {

const char* const DEFAULT_SSHD_CONFIG = "/etc/ssh/sshd_config";
// The other users asked about at most: each costs sshd a parse.
constexpr std::size_t kMaxOtherUsers = 64;

// The %u stays unexpanded, because this is compared with the directive's text as sshd -T prints
// it, not with one user's file.
std::string principals_pattern(const RemoteLayout& l) { return l.principals_dir + "/%u"; }

// A filter on characters, not a check that the address is valid. It keeps out commas and equals
// signs, which would add fields to the -C argument, and also a zone suffix such as %eth0.
bool is_plain_address(const std::string& a) {
    return !a.empty() && a.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
}

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> w;
    std::size_t pos = 0;
    while ((pos = line.find_first_not_of(" \t", pos)) != std::string::npos) {
        // The last word has no blank after it, so find_first_of gives npos; min turns that into
        // the line's length, which keeps both the substr and the next search in range.
        const std::size_t end = std::min(line.find_first_of(" \t", pos), line.size());
        w.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return w;
}

// For each user: sshd -T's trust lines under "U <status> <user>", and its
// last line as "R <reason>" when it failed.
const char* const kInForceProgram =
    "p=$1; f=$2; s=$3; shift 3\n"
    "for u do\n"
    "  out=$(\"$p\" -T -f \"$f\" -C \"user=$u,$s\" 2>&1); rc=$?\n"
    "  printf 'U %s %s\\n' \"$rc\" \"$u\"\n"
    "  printf '%s\\n' \"$out\" | grep -i -E '^(trustedusercakeys|authorizedprincipalsfile) '\n"
    "  [ \"$rc\" -eq 0 ] || printf '%s\\n' \"$out\" | tail -n 1 | sed 's/^/R /'\n"
    "done\n"
    "echo __rc=0\n";

}  // namespace

// Gives a value only when both directives were printed. sshd writes "none" for an unset one, so a
// missing line means the output cannot be used, not that the directive is off.
std::optional<InForce> parse_in_force(const std::string& out) {
    std::optional<std::string> ca, apf;
    for (const std::string& line : lines_of(out)) {
        // The lower-case copy serves only to find the keyword; the value is cut from the original
        // line, since paths are case-sensitive. 17 and 24 are the lengths of the two keywords.
        const std::string l = lower(line);
        if (l.rfind("trustedusercakeys ", 0) == 0) ca = directive_value(line, 17);
        if (l.rfind("authorizedprincipalsfile ", 0) == 0) apf = directive_value(line, 24);
    }
    if (!ca || !apf) return std::nullopt;
    return InForce{*ca, *apf, parse_login_settings(out)};
}

std::optional<std::string> trust_completed_by_ours(const std::string& user, const InForce& before,
                                                   const RemoteLayout& L) {
    // Only a half-set pair is objected to, because the top-level lines would supply the other
    // half. Both set, or both "none", passes.
    if (before.ca_keys != "none" && before.principals_file == "none")
        return "sshd applies TrustedUserCAKeys " + before.ca_keys + " without an AuthorizedPrincipalsFile to user '" +
               user + "'; ours would decide which of that CA's certificates log in";
    // A principals file that already has our pattern is let through, as adding the CA key then
    // completes our own pair.
    if (before.ca_keys == "none" && before.principals_file != "none" && before.principals_file != principals_pattern(L))
        return "sshd applies AuthorizedPrincipalsFile " + before.principals_file +
               " without a TrustedUserCAKeys to user '" + user + "'; certificates of this CA would log in through it";
    return std::nullopt;
}

std::optional<std::string> trust_changed(const std::string& user, const InForce& before, const InForce& after,
                                         const RemoteLayout& L) {
    // Without a CA before and after, a changed principals file alone is accepted, since no
    // certificate is trusted either way. Going from none and none to our key and our pattern is
    // accepted too; our key with some other principals file is reported.
    if (before.ca_keys == after.ca_keys && before.principals_file == after.principals_file) return std::nullopt;
    const bool gained_ours = after.ca_keys == L.ca_pub && after.principals_file == principals_pattern(L);
    if (before.ca_keys == "none" && (after.ca_keys == "none" || gained_ours)) return std::nullopt;
    return "sshd would change certificate trust for user '" + user + "': TrustedUserCAKeys " + before.ca_keys +
           " and AuthorizedPrincipalsFile " + before.principals_file + " before, " + after.ca_keys + " and " +
           after.principals_file + " now";
}

// The three arguments are kept as references, so the caller's objects must outlive this one. The
// key type is taken from the first public key line and stays empty when there is none, which makes
// login_blocker give no reason.
SshdTrust::SshdTrust(Remote& remote, const RemoteLayout& layout, const std::string& username)
    : remote_(remote), L_(layout), username_(username) {
    if (auto pub = public_key_lines(ca_get_pubkey()); !pub.empty()) ca_type_ = pub.front().type;
}

// sshd -T answers for a connection: from where this session comes and
// where it arrived, so that Match Address, LocalAddress and LocalPort
// blocks are judged as for this session. The loopback stands in for an
// address the server does not tell.
const std::string& SshdTrust::connection_spec() {
    // Built once and kept, so that the answers before and after the write are for the same
    // connection and can be compared.
    if (spec_) return *spec_;
    const RemoteRun r = remote_.run("echo \"$SSH_CONNECTION\"", false);
    // SSH_CONNECTION holds client address, client port, server address and server port. Client A
    // on port 50122 reaching server B on port 22 gives host=A,addr=A,laddr=B,lport=22.
    const std::vector<std::string> w = r.code == 0 ? words_of(last_line(r.out)) : std::vector<std::string>{};
    const std::string addr = !w.empty() && is_plain_address(w[0]) ? w[0] : "127.0.0.1";
    spec_ = "host=" + addr + ",addr=" + addr;
    // The server's address and port are added together or not at all; a short or odd answer leaves
    // just host and addr.
    if (w.size() >= 4 && is_plain_address(w[2]) && !w[3].empty() &&
        w[3].find_first_not_of("0123456789") == std::string::npos)
        *spec_ += ",laddr=" + w[2] + ",lport=" + w[3];
    return *spec_;
}

// The text is empty exactly when a value comes with it; otherwise it says why there is none.
std::pair<std::string, std::optional<InForce>> SshdTrust::in_force() {
    std::string cmd = "sudo " + shell_quote(L_.sshd_program) + " -T";
    if (L_.sshd_config != DEFAULT_SSHD_CONFIG) cmd += " -f " + shell_quote(L_.sshd_config);
    // The whole specification is quoted as one shell word, user name included.
    cmd += " -C " + shell_quote("user=" + username_ + "," + connection_spec());
    const RemoteRun t = remote_.run(cmd);
    if (t.code != 0) return {t.reason.empty() ? "exit code " + std::to_string(t.code) : t.reason, std::nullopt};
    auto f = parse_in_force(t.out);
    if (!f) return {"sshd -T did not show TrustedUserCAKeys and AuthorizedPrincipalsFile", std::nullopt};
    return {"", f};
}

// Asks for all users in one remote run and splits the answer at its "U" lines. It is all or
// nothing: the first user in the given order who failed or lacks a directive empties the result,
// so an empty text promises an entry for each user asked.
std::pair<std::string, std::map<std::string, InForce>> SshdTrust::in_force_for(const std::vector<std::string>& users) {
    // The order must match the program, which takes program, configuration and connection as $1 to
    // $3 and shifts them off; what remains are the users.
    std::vector<std::string> args{L_.sshd_program, L_.sshd_config, connection_spec()};
    args.insert(args.end(), users.begin(), users.end());
    const RemoteRun r = remote_.run_as_root(kInForceProgram, args);
    if (r.code != 0) return {r.reason.empty() ? "no answer" : r.reason, {}};
    std::map<std::string, std::string> text, failures;
    std::string user;
    for (const std::string& line : lines_of(r.out)) {
        const std::vector<std::string> w = words_of(line);
        if (w.size() >= 3 && w[0] == "U") {
            // The name is the rest of the line: the server's shell printed it.
            user = strip_ascii_ws(line.substr(line.find(w[1], 2) + w[1].size()));
            text[user];
            // The exit status stands as the reason until an "R" line brings sshd's own words.
            if (w[1] != "0") failures[user] = "exit code " + w[1];
        } else if (w.size() >= 2 && w[0] == "R" && failures.count(user)) {
            failures[user] = strip_ascii_ws(line.substr(2));
        } else if (!user.empty()) {
            // Other lines belong to the user of the latest "U" line; what comes before the first
            // one is dropped.
            text[user] += line + "\n";
        }
    }
    std::map<std::string, InForce> found;
    for (const std::string& u : users) {
        if (failures.count(u)) return {"user '" + u + "': " + failures[u], {}};
        auto f = text.count(u) ? parse_in_force(text[u]) : std::nullopt;
        if (!f) return {"sshd -T did not show TrustedUserCAKeys and AuthorizedPrincipalsFile for user '" + u + "'", {}};
        // The remote program passes on only the two trust directives, so the login settings of
        // these entries say nothing about the user. Comparisons between users' answers must stay
        // with the two trust values.
        found.emplace(u, std::move(*f));
    }
    return {"", std::move(found)};
}

// No answer from sshd counts as not ours.
bool SshdTrust::ours(const std::optional<InForce>& f) const {
    return f && f->ca_keys == L_.ca_pub && f->principals_file == principals_pattern(L_);
}

// Reads scan_, so it finds nothing until other_trust has filled it. The empty text for no match
// lets callers append the result as it is.
std::string SshdTrust::line_naming(const std::string& keyword, const std::string& value) const {
    for (const ConfigLine& l : scan_.lines)
        if (l.keyword == keyword && l.value == value && !l.match.empty()) return " (" + where(l) + ")";
    return "";
}

// Works from the login's own answer to the questions that need more remote runs, and returns at
// the first objection. Without a value in f the first two checks are skipped.
std::optional<std::string> SshdTrust::other_trust(const std::optional<InForce>& f) {
    // Our own key and pattern pass here and below, so a host that already has this trust can be
    // deployed to again.
    if (f && f->ca_keys != "none" && f->ca_keys != L_.ca_pub)
        return "sshd already applies TrustedUserCAKeys " + f->ca_keys + " for user '" + username_ +
               "'; certificate logins of that CA would change";
    if (f && f->principals_file != "none" && f->principals_file != principals_pattern(L_))
        return "sshd already applies AuthorizedPrincipalsFile " + f->principals_file + " for user '" + username_ +
               "'; certificate logins through it would change";

    // Every file sshd reads: the drop-ins and what other Includes reach.
    const RemoteRun s = remote_.run_as_root(config_scan_program(), {L_.sshd_config});
    if (s.code != 0) return "cannot read " + L_.sshd_config + ": " + (s.reason.empty() ? "no answer" : s.reason);
    scan_ = parse_config_scan(s.out);
    // One problem is enough to stop, since a file that could not be read might set trust as well.
    if (!scan_.problems.empty()) return "cannot tell what sshd reads: " + scan_.problems.front();
    if (auto why = trust_conflict(scan_, L_.ca_pub, principals_pattern(L_))) return why;

    // What sshd applies to each user a Match block names, as it decides.
    MatchSubjects subjects = match_subjects(scan_);
    std::vector<std::string> users = subjects.users;
    // sshd -T is asked about users, so groups are resolved to their members first. getent lists
    // only the members written in the group entry, hence the second command for those who have the
    // group as their primary one.
    if (!subjects.groups.empty()) {
        std::string cmd = "getent group";
        for (const std::string& g : subjects.groups) cmd += " " + shell_quote(g);
        // Only the output is used: getent exits non-zero when one name is unknown, yet still
        // prints the groups it found.
        const std::string groups = remote_.run(cmd, false).out;
        std::vector<std::string> members = group_members(groups);
        if (const std::string primary = primary_members_command(groups); !primary.empty())
            for (const std::string& line : lines_of(remote_.run(primary, false).out))
                if (const std::string m = strip_ascii_ws(line); !m.empty()) members.push_back(m);
        for (const std::string& m : members)
            if (std::find(users.begin(), users.end(), m) == users.end()) users.push_back(m);
    }
    // The login is left out: f already answered for it, and its trust is what the deployment sets
    // out to change.
    users.erase(std::remove(users.begin(), users.end(), username_), users.end());
    // Users named directly come before group members, so they are the first to keep their place: 3
    // named users and 100 further members leave those 3 and 61 members.
    if (users.size() > kMaxOtherUsers) users.resize(kMaxOtherUsers);
    if (users.empty()) return std::nullopt;
    auto [failure, before] = in_force_for(users);
    if (!failure.empty()) return "cannot tell what sshd applies to " + failure;
    for (const std::string& u : users) {
        const InForce& b = before.at(u);
        if (auto why = trust_completed_by_ours(u, b, L_))
            return *why + (b.ca_keys != "none" ? line_naming("trustedusercakeys", b.ca_keys)
                                               : line_naming("authorizedprincipalsfile", b.principals_file));
    }
    // Stored only after each asked user has passed, so an objection leaves others_before_ as it
    // was.
    others_before_ = std::move(before);
    return std::nullopt;
}

std::optional<std::string> SshdTrust::others_changed() {
    if (others_before_.empty()) return std::nullopt;
    std::vector<std::string> users;
    // The names come from the stored answers rather than a new scan, so both lookups below find an
    // entry for each of them.
    for (const auto& [u, f] : others_before_) users.push_back(u);
    auto [failure, after] = in_force_for(users);
    if (!failure.empty()) return "cannot tell what sshd applies to " + failure;
    for (const std::string& u : users)
        if (auto why = trust_changed(u, others_before_.at(u), after.at(u), L_)) return why;
    return std::nullopt;
}

// No value also covers a missing sshd answer or an unknown key type, so it does not prove that a
// login will work.
std::optional<std::string> SshdTrust::login_blocker(const std::optional<InForce>& f) const {
    if (!f || ca_type_.empty()) return std::nullopt;
    return certificate_login_blocker(f->login, ca_type_, username_);
}

// No verdict has two meanings, told apart by the flag: true means nothing is at the path, false
// means a file is there that holds no foreign key.
std::optional<SshdTrust::KeyPathVerdict> SshdTrust::key_path_check(bool& key_path_free) {
    key_path_free = false;
    // The test's own status, apart from sudo's: exit 1 of a sudo that
    // failed is no free key path.
    const RemoteRun t = remote_.run_as_root("test -e \"$1\" -o -L \"$1\"; echo \"__rc=$?\"", {L_.ca_pub});
    // Exit 1 means both tests were false. The -L test is needed because -e follows links, so a
    // dangling link would otherwise pass for a free path.
    if (t.code == 1) {
        key_path_free = true;
        return std::nullopt;
    }
    if (t.code != 0) return KeyPathVerdict{"CA pub upload failed: cannot look at " + L_.ca_pub + ": " + t.reason};
    const RemoteRun c = remote_.run("sudo cat " + shell_quote(L_.ca_pub));
    if (c.code != 0) return KeyPathVerdict{"CA pub upload failed: cannot read " + L_.ca_pub + ": " + c.reason};
    const auto ours = public_key_lines(ca_get_pubkey());
    std::string others;
    // Keys are matched by type and key data. Each one that is not ours is collected, so the
    // refusal names them all by fingerprint.
    for (const auto& k : public_key_lines(c.out)) {
        const bool mine = std::any_of(ours.begin(), ours.end(),
                                      [&](const PublicKeyLine& o) { return o.type == k.type && o.blob == k.blob; });
        if (!mine) others += (others.empty() ? "" : ", ") + key_fingerprint(k);
    }
    // A file in which no key line is found ends here too and raises no objection.
    if (others.empty()) return std::nullopt;
    return KeyPathVerdict{"CA pub install refused: " + L_.ca_pub + " already holds another key (" + others +
                              "); certificates of that CA would stop logging in. Nothing was changed.",
                          true};
}

}  // namespace bf::ca
