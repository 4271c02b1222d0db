#include "ca/deploy_steps.hpp"

#include "ca/ca.hpp"
#include "core/log.hpp"
#include "core/pyform.hpp"
#include "core/shellword.hpp"
#include "core/textutil.hpp"

#include <cctype>

namespace bf::ca {

namespace {

const char* const DEFAULT_SSHD_CONFIG = "/etc/ssh/sshd_config";

// What `mktemp -d prefixXXXXXXXXXX` prints: the prefix and ten letters or
// digits. Anything else is not acted on.
bool is_made_by_mktemp(const std::string& dir, const std::string& prefix) {
    if (dir.size() != prefix.size() + 10 || dir.compare(0, prefix.size(), prefix) != 0) return false;
    for (std::size_t i = prefix.size(); i < dir.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(dir[i]))) return false;
    return true;
}

std::string trust_block(const RemoteLayout& l) {
    return "\n# Brackenfold Certificate Authentication\nTrustedUserCAKeys " + l.ca_pub + "\nAuthorizedPrincipalsFile " +
           l.principals_dir + "/%u\n\n";
}

// Rewrites the configuration from its backup with the trust block in front
// of the first Match line (a block after it would apply only to what that
// Match selects), or at the end when there is none. awk is in every POSIX
// system; the block reaches it as a -v value, whose backslashes it reads as
// escapes.
std::string insert_block_command(const RemoteLayout& L) {
    std::string block;
    for (char c : trust_block(L)) {
        if (c == '\\')
            block += "\\\\";
        else if (c == '\n')
            block += "\\n";
        else
            block += c;
    }
    const std::string prog =
        "{ k = $1; sub(/=.*/, \"\", k) } !d && tolower(k) == \"match\" { printf \"%s\", b; d = 1 } { print } "
        "END { if (!d) printf \"%s\", b }";
    return "sudo awk -v " + shell_quote("b=" + block) + " " + shell_quote(prog) + " " + shell_quote(L.sshd_backup) +
           " | sudo tee " + shell_quote(L.sshd_config) + " > /dev/null";
}

// Programs run as root whose own status tells the answer (sudo's failure
// gives no status line).
const char* const kExistsProgram = "test -e \"$1\" -o -L \"$1\"; echo \"__rc=$?\"";
// "absent", or "size <bytes>" and the file's lines.
const char* const kReadProgram =
    "if [ ! -e \"$1\" ] && [ ! -L \"$1\" ]; then echo absent; echo __rc=0; exit; fi\n"
    "n=$(wc -c < \"$1\") || exit 1\n"
    "printf 'size %s\\n' $n\n"
    "cat \"$1\" && echo && echo __rc=0\n";
// Adds the line $2, after a line break where the file lacks its last one.
const char* const kAppendProgram =
    "if [ -s \"$1\" ] && [ -n \"$(tail -c 1 \"$1\")\" ]; then printf '\\n' >> \"$1\" || exit 1; fi\n"
    "printf '%s\\n' \"$2\" >> \"$1\"; echo \"__rc=$?\"\n";
// Cuts the file back to $2 bytes: dd keeps what it seeks over and drops
// the rest.
const char* const kCutProgram = "dd if=/dev/null of=\"$1\" bs=1 seek=\"$2\" 2>/dev/null; echo \"__rc=$?\"";

// Whether a principals file's lines list `name`: alone, or after the key
// options that restrict it.
bool lists_principal(const std::vector<std::string>& lines, const std::string& name) {
    for (const std::string& l : lines) {
        if (l == name) return true;
        if (l.size() > name.size() && l.compare(l.size() - name.size(), name.size(), name) == 0 && l[0] != '#' &&
            (l[l.size() - name.size() - 1] == ' ' || l[l.size() - name.size() - 1] == '\t'))
            return true;
    }
    return false;
}

}  // namespace

Deployment::Deployment(RemoteHost& host, RemoteLayout layout, std::string username,
                       std::optional<std::string> sudo_password)
    : remote_(host, std::move(sudo_password)),
      L_(std::move(layout)),
      username_(std::move(username)),
      trust_(remote_, L_, username_) {}

std::vector<DeployPlanStep> Deployment::steps() {
    std::vector<DeployPlanStep> s{
        {"check_sudo", "Verify sudo access", [this] { return check_sudo(); }, {}},
        {"backup_sshd_config", "Backup " + L_.sshd_config + " \u2192 " + L_.sshd_backup,
         [this] { return backup_config(); }, [this] { remove_created_backup(); }},
        {"upload_ca_pub", "Upload CA public key to " + L_.ca_pub, [this] { return install_key(); },
         [this] { remove_created_key(); }},
        {"configure_sshd", "Add TrustedUserCAKeys and AuthorizedPrincipalsFile to sshd_config",
         [this] { return configure(); }, [this] { restore_config(); }},
        {"create_principals", "Create principals file for user '" + username_ + "'",
         [this] { return write_principals(); }, [this] { restore_principals(); }},
        {"validate_sshd", "Test sshd configuration with sshd -t", [this] { return validate(); }, {}},
        {"reload_sshd", "Reload sshd to apply changes", [this] { return reload_sshd(); }, {}},
    };
    if (remote_.host().can_check_login())
        s.push_back({"verify_login", "Log in as '" + username_ + "' with a certificate of the CA",
                     [this] { return check_login(); }, {}});
    return s;
}

// 1. sudo works (without a password first, then with one).
StepOutcome Deployment::check_sudo() {
    if (remote_.run("sudo -n true").code == 0) return StepOutcome::ok();
    const RemoteRun r = remote_.run("sudo true");
    if (r.code != 0) return StepOutcome::failed("sudo access required but failed: " + r.reason);
    return StepOutcome::ok();
}

// 2. The backup that every later failure restores.
StepOutcome Deployment::backup_config() {
    const RemoteRun t = remote_.run_as_root(kExistsProgram, {L_.sshd_backup});
    if (t.code != 0 && t.code != 1) return StepOutcome::failed("Backup failed: cannot look at " + L_.sshd_backup + ": " + t.reason);
    // A failed copy may still have left a file.
    backup_created_ = t.code == 1;
    const RemoteRun r = remote_.run("sudo cp " + shell_quote(L_.sshd_config) + " " + shell_quote(L_.sshd_backup));
    if (r.code != 0) return StepOutcome::failed("Backup failed: " + r.reason);
    return StepOutcome::ok();
}

// 3. Trust is decided before anything is installed: another CA's trust or
// principals file, a configuration in which no certificate of this CA
// could log in, or another key at the key path stop the run here, with
// nothing changed. sshd -T fails on a configuration that sshd -t would
// reject too: then the test after the write rolls back with its words.
StepOutcome Deployment::install_key() {
    before_ = trust_.in_force().second;
    if (!trust_.ours(before_))
        if (auto why = trust_.other_trust(before_)) return StepOutcome::refusal("sshd_config update refused: " + *why);
    if (auto why = trust_.login_blocker(before_)) return StepOutcome::refusal("Deployment refused: " + *why);
    bool key_path_free = false;
    if (auto v = trust_.key_path_check(key_path_free))
        return v->refused ? StepOutcome::refusal(v->message) : StepOutcome::failed(v->message);
    // A failed install may still have left a file.
    auto failure = upload_key();
    key_created_ = key_path_free;
    if (failure) return StepOutcome::failed(*failure);
    return StepOutcome::ok();
}

// The key is uploaded with the login's rights into a directory that mktemp
// has just made private to the login, so no other user can have planted or
// can reach the file, then installed by root with a fixed owner and mode.
// The directory is taken only when the server shows it over SFTP as a
// folder of the login's own that no one else may enter, and is removed on
// every way out once it is known to be ours.
std::optional<std::string> Deployment::upload_key() {
    const std::string dir_prefix = L_.temp_parent + "/brkfold_ca.";
    const RemoteRun m = remote_.run("mktemp -d " + shell_quote(dir_prefix + "XXXXXXXXXX"), false);
    if (m.code != 0) return "CA pub upload failed: " + m.reason;
    const std::string dir = last_line(m.out);
    if (!is_made_by_mktemp(dir, dir_prefix)) return "CA pub upload failed: unexpected temporary directory " + quote_text(dir);
    const RemoteRun id = remote_.run("id -u", false);
    const auto login_uid = parse_decimal(last_line(id.out));
    if (id.code != 0 || !login_uid || *login_uid < 0)
        return "CA pub upload failed: cannot tell the login's user id: " + id.reason;
    const auto attrs = remote_.host().lstat(dir);
    if (!attrs || (attrs->mode & 0170000) != 0040000 || attrs->uid != static_cast<std::uint64_t>(*login_uid) ||
        (attrs->mode & 0077) != 0)
        return "CA pub upload failed: " + quote_text(dir) + " is not a private folder of the login";

    const std::string tmp = dir + "/brkfold_ca.pub";
    auto remove_upload = [&] { remote_.run("rm -f " + shell_quote(tmp) + " && rmdir " + shell_quote(dir), false); };
    try {
        for (const json& msg : remote_.host().upload(CA_PUB_FILE().string(), tmp)) {
            if (!msg.is_object() || msg.value("type", json()) != "transfer_complete") continue;
            auto v = msg.find("verified");
            if (v == msg.end() || !v->is_boolean() || !v->get<bool>()) {
                remove_upload();
                return std::string("CA pub upload checksum mismatch");
            }
        }
        const RemoteRun r = remote_.run("sudo " + shell_quote(L_.install_program) + " -o root -g root -m 0644 " +
                                        shell_quote(tmp) + " " + shell_quote(L_.ca_pub));
        remove_upload();
        if (r.code != 0) return "CA pub install failed: " + r.reason;
    } catch (...) {
        try {
            remove_upload();
        } catch (...) {
        }
        throw;
    }
    return std::nullopt;
}

// A backup this run made goes with the rest, unless the configuration
// could not be put back from it.
void Deployment::remove_created_backup() {
    if (!backup_created_ || (restore_ && *restore_)) return;
    backup_created_ = false;
    const RemoteRun r = remote_.run("sudo rm -f " + shell_quote(L_.sshd_backup));
    if (r.code != 0) ca_log().error("Cannot remove " + L_.sshd_backup + " made by this deployment: " + r.reason);
}

void Deployment::remove_created_key() {
    if (!key_created_) return;
    key_created_ = false;
    const RemoteRun r = remote_.run("sudo rm -f " + shell_quote(L_.ca_pub));
    if (r.code != 0) ca_log().error("Cannot remove " + L_.ca_pub + " installed by this deployment: " + r.reason);
}

// 4. The trust directives, in front of the first Match block, unless sshd
// applies ours already.
StepOutcome Deployment::configure() {
    if (trust_.ours(before_)) return StepOutcome::ok("already_configured");
    // A failing tee may still have written part of the block.
    config_at_risk_ = true;
    const RemoteRun r = remote_.run(insert_block_command(L_));
    if (r.code != 0) return StepOutcome::failed("sshd_config update failed: " + r.reason);
    return StepOutcome::ok("configured");
}

// Puts the backup back where the configuration may differ from it, and has
// sshd read it again where it may have read ours.
void Deployment::restore_config() {
    if (!config_at_risk_) return;
    config_at_risk_ = false;
    const RemoteRun r = remote_.run("sudo cp " + shell_quote(L_.sshd_backup) + " " + shell_quote(L_.sshd_config));
    restore_ = r.code == 0 ? std::nullopt
                           : std::optional<std::string>(r.reason.empty() ? "exit code " + std::to_string(r.code) : r.reason);
    if (!reloaded_) return;
    auto [c, e] = reload();
    if (c != 0) ca_log().warning("sshd reload after the rollback returned non-zero: " + e);
}

// 5. The login's principals file: made with the login name, or the name
// added to the lines an earlier deployment or the server's own
// administration put there, which keep logging in.
StepOutcome Deployment::write_principals() {
    const std::string file = L_.principals_dir + "/" + username_;
    const RemoteRun now = remote_.run_as_root(kReadProgram, {file});
    const std::vector<std::string> lines = lines_of(now.out);
    std::size_t first = 0;
    while (first < lines.size() && lines[first].empty()) ++first;
    if (now.code != 0 || first == lines.size())
        return StepOutcome::failed("Principals setup failed: cannot read " + file + ": " + now.reason);
    if (lines[first] == "absent") {
        const std::string name = shell_quote(username_);
        const std::string quoted = shell_quote(L_.principals_dir) + "/" + name;
        principals_created_ = true;
        const RemoteRun r = remote_.run("sudo mkdir -p " + shell_quote(L_.principals_dir) + " && echo " + name +
                                        " | sudo tee " + quoted + " > /dev/null && sudo chmod 644 " + quoted);
        if (r.code != 0) return StepOutcome::failed("Principals setup failed: " + r.reason);
        return StepOutcome::ok();
    }
    const auto size = lines[first].rfind("size ", 0) == 0 ? parse_decimal(lines[first].substr(5)) : std::nullopt;
    if (!size || *size < 0) return StepOutcome::failed("Principals setup failed: cannot read " + file + ": " + now.reason);
    if (lists_principal(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(first) + 1, lines.end()),
                        username_))
        return StepOutcome::ok();
    principals_size_ = *size;
    const RemoteRun r = remote_.run_as_root(kAppendProgram, {file, username_});
    if (r.code != 0) return StepOutcome::failed("Principals setup failed: " + r.reason);
    return StepOutcome::ok();
}

// The file as it was: gone where this run made it, cut back to its old
// size where this run added the line.
void Deployment::restore_principals() {
    const std::string file = L_.principals_dir + "/" + username_;
    RemoteRun r;
    if (principals_created_) {
        principals_created_ = false;
        r = remote_.run("sudo rm -f " + shell_quote(file));
    } else if (principals_size_) {
        r = remote_.run_as_root(kCutProgram, {file, std::to_string(*principals_size_)});
        principals_size_.reset();
    } else {
        return;
    }
    if (r.code != 0) ca_log().error("Cannot put back " + file + " as it was before this deployment: " + r.reason);
}

// 6. The configuration test. Valid is not enough: the directives sshd
// applies to this login must be ours (a Match block, an Include or an
// earlier line may decide otherwise). A failure restores the backup, also
// when this run found the trust block there already.
StepOutcome Deployment::validate() {
    config_at_risk_ = true;
    std::string test = "sudo " + shell_quote(L_.sshd_program) + " -t";
    if (L_.sshd_config != DEFAULT_SSHD_CONFIG) test += " -f " + shell_quote(L_.sshd_config);
    const RemoteRun r = remote_.run(test);
    StepOutcome o = StepOutcome::ok();
    if (r.code != 0) {
        o = StepOutcome::failed("sshd config validation failed: " + r.reason);
        o.logged = "sshd -t failed: " + r.reason;
    } else if (auto now = trust_.in_force(); !now.second) {
        o = StepOutcome::failed("sshd config check failed: cannot tell what sshd applies: " + now.first);
    } else if (!trust_.ours(now.second)) {
        o = StepOutcome::failed("sshd would not trust the CA for user '" + username_ + "': it applies TrustedUserCAKeys " +
                                now.second->ca_keys + " and AuthorizedPrincipalsFile " + now.second->principals_file);
    } else if (auto why = trust_.login_blocker(now.second)) {
        o = StepOutcome::failed("sshd config check failed: " + *why);
    } else if (auto changed = trust_.others_changed()) {
        o = StepOutcome::failed("sshd config check failed: " + *changed);
    }
    o.tells_rollback = true;
    return o;
}

// Unit "sshd", else "ssh": exit code and reason of the last one tried.
std::pair<int, std::string> Deployment::reload() {
    RemoteRun r = remote_.run("sudo " + shell_quote(L_.systemctl_program) + " reload sshd");
    if (r.code != 0) r = remote_.run("sudo " + shell_quote(L_.systemctl_program) + " reload ssh");
    return {r.code, r.reason};
}

// 7. A failed reload is only a warning (the login check, where there is
// one, then decides).
StepOutcome Deployment::reload_sshd() {
    reloaded_ = true;
    auto [c, e] = reload();
    if (c == 0) return StepOutcome::ok();
    ca_log().warning("sshd reload returned non-zero: " + e);
    return StepOutcome::ok("warning: " + e);
}

// 8. One certificate login as the user: sshd may read another file than
// the one edited (sshd -f), or refuse for reasons no setting shows.
StepOutcome Deployment::check_login() {
    config_at_risk_ = true;
    std::optional<std::string> why;
    try {
        why = remote_.host().check_certificate_login(username_);
    } catch (const std::exception& e) {
        why = e.what();
    }
    StepOutcome o = StepOutcome::ok();
    if (why) o = StepOutcome::failed("Certificate login as '" + username_ + "' failed after the reload: " + *why);
    o.tells_rollback = true;
    return o;
}

}  // namespace bf::ca
