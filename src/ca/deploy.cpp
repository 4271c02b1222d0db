#include "ca/deploy.hpp"

#include "ca/ca.hpp"
#include "ca/deploy_checks.hpp"
#include "core/log.hpp"
#include "core/pyform.hpp"
#include "core/shellword.hpp"
#include "core/textutil.hpp"
#include "ssh/ssh_session.hpp"
#include "transfer/eol.hpp"
#include "transfer/hostflavor.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>

namespace bf::ca {

namespace {

const Logger& log() { return get_logger("brackenfold.ca"); }

const char* const DEFAULT_SSHD_CONFIG = "/etc/ssh/sshd_config";

std::mutex g_layout_mu;
RemoteLayout& layout_slot() {
    static RemoteLayout layout;
    return layout;
}

bool is_principals_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The reason shown for a failed command: its standard error, else its
// standard output (on a terminal both arrive as output), trimmed and kept
// to its last part when long.
std::string reason_of(const std::string& out, const std::string& err) {
    std::string r = strip_ascii_ws(err);
    if (r.empty()) r = strip_ascii_ws(out);
    // A terminal ends its lines with CR LF: the CR is no part of the text.
    std::string lf;
    lf.reserve(r.size());
    for (std::size_t i = 0; i < r.size(); ++i)
        if (!(r[i] == '\r' && i + 1 < r.size() && r[i + 1] == '\n')) lf += r[i];
    r = std::move(lf);
    constexpr std::size_t kMax = 2000;
    if (r.size() > kMax) {
        std::size_t cut = r.size() - kMax;
        while (cut < r.size() && (static_cast<unsigned char>(r[cut]) & 0xC0) == 0x80) ++cut;  // whole characters
        r = "..." + r.substr(cut);
    }
    return r;
}

// The last non-empty line of a command's output: what the command itself
// printed after anything a login shell put before it.
std::string last_line(const std::string& out) {
    std::string t = strip_ascii_ws(out);
    auto nl = t.find_last_of("\r\n");
    return nl == std::string::npos ? t : strip_ascii_ws(t.substr(nl + 1));
}

// What `mktemp -d prefixXXXXXXXXXX` prints: the prefix and ten letters or
// digits. Anything else is not acted on.
bool is_made_by_mktemp(const std::string& dir, const std::string& prefix) {
    if (dir.size() != prefix.size() + 10 || dir.compare(0, prefix.size(), prefix) != 0) return false;
    for (std::size_t i = prefix.size(); i < dir.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(dir[i]))) return false;
    return true;
}

using Runner = std::function<std::tuple<int, std::string, std::string>(const std::string&, bool)>;

// Step 3's work; a failure message, or no value when the key is installed.
// The upload folder is taken only when the server shows it over SFTP as a
// folder of the login's own that no one else may enter, and is removed on
// every way out once it is known to be ours.
std::optional<std::string> upload_ca_pub(RemoteHost& host, const RemoteLayout& L, const Runner& run) {
    const std::string dir_prefix = L.temp_parent + "/brkfold_ca.";
    auto [mc, mo, me] = run("mktemp -d " + shell_quote(dir_prefix + "XXXXXXXXXX"), false);
    if (mc != 0) return "CA pub upload failed: " + me;
    const std::string dir = last_line(mo);
    if (!is_made_by_mktemp(dir, dir_prefix))
        return "CA pub upload failed: unexpected temporary directory " + quote_text(dir);
    auto [ic, io, ie] = run("id -u", false);
    const auto login_uid = parse_decimal(last_line(io));
    if (ic != 0 || !login_uid || *login_uid < 0) return "CA pub upload failed: cannot tell the login's user id: " + ie;
    const auto attrs = host.lstat(dir);
    if (!attrs || (attrs->mode & 0170000) != 0040000 || attrs->uid != static_cast<std::uint64_t>(*login_uid) ||
        (attrs->mode & 0077) != 0)
        return "CA pub upload failed: " + quote_text(dir) + " is not a private folder of the login";

    const std::string tmp = dir + "/brkfold_ca.pub";
    auto remove_upload = [&] { run("rm -f " + shell_quote(tmp) + " && rmdir " + shell_quote(dir), false); };
    try {
        for (const json& m : host.upload(CA_PUB_FILE().string(), tmp)) {
            if (!m.is_object() || m.value("type", json()) != "transfer_complete") continue;
            auto v = m.find("verified");
            if (v == m.end() || !v->is_boolean() || !v->get<bool>()) {
                remove_upload();
                return std::string("CA pub upload checksum mismatch");
            }
        }
        auto [c, o, e] = run("sudo " + shell_quote(L.install_program) + " -o root -g root -m 0644 " +
                                 shell_quote(tmp) + " " + shell_quote(L.ca_pub),
                             true);
        remove_upload();
        if (c != 0) return "CA pub install failed: " + e;
    } catch (...) {
        try {
            remove_upload();
        } catch (...) {
        }
        throw;
    }
    return std::nullopt;
}

std::string trust_block(const RemoteLayout& l) {
    return "\n# Brackenfold Certificate Authentication\nTrustedUserCAKeys " + l.ca_pub + "\nAuthorizedPrincipalsFile " +
           l.principals_dir + "/%u\n\n";
}

std::string principals_pattern(const RemoteLayout& l) { return l.principals_dir + "/%u"; }

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos <= out.size()) {
        std::size_t nl = out.find('\n', pos);
        if (nl == std::string::npos) nl = out.size();
        lines.push_back(strip_ascii_ws(out.substr(pos, nl - pos)));
        pos = nl + 1;
    }
    return lines;
}

// The value of a directive line ("Keyword value", "Keyword=value",
// "Keyword \"value\""), as sshd reads it.
std::string directive_value(const std::string& line, std::size_t keyword_len) {
    if (keyword_len > line.size()) return {};
    std::string v = strip_ascii_ws(line.substr(keyword_len));
    if (!v.empty() && v[0] == '=') v = strip_ascii_ws(v.substr(1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

// The two directives as sshd will apply them to one connection, from
// `sshd -T`.
struct InForce {
    std::string ca_keys;
    std::string principals_file;
    LoginSettings login;
};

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

}  // namespace

RemoteLayout default_remote_layout() {
    std::lock_guard<std::mutex> g(g_layout_mu);
    return layout_slot();
}

void set_default_remote_layout(const RemoteLayout& layout) {
    std::lock_guard<std::mutex> g(g_layout_mu);
    layout_slot() = layout;
}

std::vector<json> SessionRemoteHost::execute(const std::string& command,
                                             const std::optional<std::string>& sudo_password) {
    ExecOptions opts;
    opts.realtime = false;
    opts.timeout = Seconds(30.0);
    opts.sudo_password = sudo_password;
    return session_.execute(command, opts);
}

// A key file goes byte for byte: no line-ending conversion is asked about.
std::vector<json> SessionRemoteHost::upload(const std::string& local_path, const std::string& remote_path) {
    return session_.upload(local_path, remote_path, false, std::string(EOL_PARAM_OFF));
}

std::optional<std::string> SessionRemoteHost::check_certificate_login(const std::string& username) {
    if (!login_check_) return RemoteHost::check_certificate_login(username);
    return login_check_(username);
}

std::optional<RemoteAttrs> SessionRemoteHost::lstat(const std::string& path) {
    auto e = session_.open_sftp()->lstat(path);
    if (!e) return std::nullopt;
    return RemoteAttrs{e->uid.value_or(0), e->mode};
}

std::tuple<int, std::string, std::string> _exec_remote(RemoteHost& host, const std::string& command,
                                                       const std::optional<std::string>& sudo_password) {
    std::string out, err;
    int code = -1;
    // A code that is no integer or does not fit counts as none: never as 0.
    auto exit_code_of = [](const json& m) {
        auto it = m.find("exit_code");
        return it == m.end() ? -1 : json_int(*it).value_or(-1);
    };
    auto text_of = [](const json& m, const char* key) {
        auto it = m.find(key);
        return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (const json& m : host.execute(command, sudo_password)) {
        if (!m.is_object()) continue;
        const std::string type = text_of(m, "type");
        if (type == "result") {
            out += text_of(m, "stdout");
            err += text_of(m, "stderr");
            code = exit_code_of(m);
        } else if (type == "done") {
            code = exit_code_of(m);
        }
    }
    return {code, out, err};
}

json deploy_to_server(SSHSession& session, const std::string& server_name, const std::string& username,
                      const std::optional<std::string>& sudo_password, bool dry_run,
                      const std::optional<RemoteLayout>& layout) {
    SessionRemoteHost host(session);
    return deploy_to_server(host, server_name, username, sudo_password, dry_run, layout);
}

json deploy_to_server(RemoteHost& host, const std::string& server_name, const std::string& username,
                      const std::optional<std::string>& sudo_password, bool dry_run,
                      const std::optional<RemoteLayout>& layout_opt) {
    if (!ca_exists()) return json{{"status", "error"}, {"message", "CA not initialized. Run: fleetdeck ca init"}};
    const RemoteLayout L = layout_opt ? *layout_opt : default_remote_layout();
    // The name becomes a file name written through sudo: it must not reach
    // outside the principals folder. Refused before the server is touched.
    if (!dry_run && !is_principals_file_name(username))
        return json{{"status", "error"},
                    {"message", "Principals setup failed: invalid login name " + quote_text(username)}};
    json steps = json::array();

    // Exit code, raw standard output, and the reason to show on failure.
    auto run = [&](const std::string& cmd, bool with_sudo_pw = true) {
        auto [code, out, err] = _exec_remote(host, cmd, with_sudo_pw ? sudo_password : std::nullopt);
        return std::make_tuple(code, out, reason_of(out, err));
    };
    // Set once this run has put the CA key where no file was: every way out
    // but success removes it again.
    bool key_created = false;
    auto remove_created_key = [&] {
        if (!key_created) return;
        key_created = false;
        auto [c, o, e] = run("sudo rm -f " + shell_quote(L.ca_pub));
        if (c != 0) log().error("Cannot remove " + L.ca_pub + " installed by this deployment: " + e);
    };
    auto failed = [&](const std::string& message) {
        remove_created_key();
        return json{{"status", "error"}, {"message", message}, {"steps", steps}};
    };
    auto begin = [&](const char* step, const std::string& description) {
        steps.push_back(json{{"step", step}, {"description", description}});
    };
    auto done = [&](const std::string& result) { steps.back()["result"] = result; };

    // From the append of the trust block on, the configuration may differ
    // from the backup: every way out but success puts the backup back.
    bool config_touched = false;
    // No value when the backup is back in place, else why not.
    auto restore_backup = [&]() -> std::optional<std::string> {
        auto [c, o, e] = run("sudo cp " + shell_quote(L.sshd_backup) + " " + shell_quote(L.sshd_config));
        if (c == 0) return std::nullopt;
        return e.empty() ? "exit code " + std::to_string(c) : e;
    };
    auto rollback_note = [&](const std::optional<std::string>& why) {
        return why ? ". Rollback to backup failed: " + *why : std::string(". Rolled back to backup.");
    };
    auto failed_after_change = [&](const std::string& message) {
        if (!config_touched) return failed(message);
        log().error(message + " \u2014 rolling back");
        const auto why = restore_backup();
        json r = failed(message + rollback_note(why));
        // The configuration may hold an unvalidated trust block.
        if (why) r["rolled_back"] = false;
        return r;
    };

    // TrustedUserCAKeys and AuthorizedPrincipalsFile as sshd applies them to
    // a connection of the login from where this session comes; else why not.
    auto in_force = [&]() -> std::pair<std::string, std::optional<InForce>> {
        auto [sc, so, se] = run("echo \"$SSH_CONNECTION\"", false);
        std::string addr = last_line(so);
        addr = addr.substr(0, addr.find(' '));
        const bool plain_addr = !addr.empty() && addr.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
        if (sc != 0 || !plain_addr) addr = "127.0.0.1";
        std::string cmd = "sudo " + shell_quote(L.sshd_program) + " -T";
        if (L.sshd_config != DEFAULT_SSHD_CONFIG) cmd += " -f " + shell_quote(L.sshd_config);
        cmd += " -C " + shell_quote("user=" + username + ",host=" + addr + ",addr=" + addr);
        auto [c, o, e] = run(cmd);
        if (c != 0) return {e.empty() ? "exit code " + std::to_string(c) : e, std::nullopt};
        auto f = parse_in_force(o);
        if (!f) return {"sshd -T did not show TrustedUserCAKeys and AuthorizedPrincipalsFile", std::nullopt};
        return {"", f};
    };

    // Another CA trusted, or another principals file, anywhere in the
    // configuration (also in a Match block for other users): ours would
    // override it or be overridden. No value when there is none.
    auto other_trust = [&](const std::optional<InForce>& f) -> std::optional<std::string> {
        if (f && f->ca_keys != "none" && f->ca_keys != L.ca_pub)
            return "sshd already applies TrustedUserCAKeys " + f->ca_keys + " for user '" + username +
                   "'; certificate logins of that CA would change";
        if (f && f->principals_file != "none" && f->principals_file != principals_pattern(L))
            return "sshd already applies AuthorizedPrincipalsFile " + f->principals_file + " for user '" + username +
                   "'; certificate logins through it would change";
        auto [gc, go, ge] =
            run("sudo grep -n -i -E " +
                shell_quote("^[[:space:]]*(TrustedUserCAKeys|AuthorizedPrincipalsFile)([[:space:]]|=)") + " " +
                shell_quote(L.sshd_config));
        if (gc == 1) return std::nullopt;
        if (gc != 0) return "cannot read " + L.sshd_config + ": " + ge;
        for (const std::string& line : lines_of(go)) {
            const auto colon = line.find(':');
            if (colon == std::string::npos || !parse_decimal(line.substr(0, colon))) continue;
            const std::string text = strip_ascii_ws(line.substr(colon + 1));
            const std::string l = lower(text);
            const bool ca = l.rfind("trustedusercakeys", 0) == 0;
            // grep's output is the server's text: a line of neither kind is
            // none of ours to judge.
            if (!ca && l.rfind("authorizedprincipalsfile", 0) != 0) continue;
            const std::string value = directive_value(text, ca ? 17 : 24);
            if (value != (ca ? L.ca_pub : principals_pattern(L)))
                return L.sshd_config + " line " + line.substr(0, colon) + " already has \"" + text +
                       "\"; certificate logins configured there would change";
        }
        return std::nullopt;
    };

    // The CA key's type, which sshd must accept as a certificate signer.
    std::string ca_type;
    if (auto pub = public_key_lines(ca_get_pubkey()); !pub.empty()) ca_type = pub.front().type;
    auto login_blocker = [&](const std::optional<InForce>& f) -> std::optional<std::string> {
        if (!f || ca_type.empty()) return std::nullopt;
        return certificate_login_blocker(f->login, ca_type, username);
    };

    // Whether the key path may take our key: free, or holding ours only.
    // Another CA's key there is trusted by whoever put it there and is never
    // replaced. Sets key_created's premise: no file there before.
    bool key_path_free = false;
    auto key_path_refusal = [&]() -> std::optional<std::string> {
        auto [tc, to, te] = run("sudo test -e " + shell_quote(L.ca_pub) + " -o -L " + shell_quote(L.ca_pub));
        if (tc == 1) {
            key_path_free = true;
            return std::nullopt;
        }
        if (tc != 0) return "CA pub upload failed: cannot look at " + L.ca_pub + ": " + te;
        auto [cc, co, ce] = run("sudo cat " + shell_quote(L.ca_pub));
        if (cc != 0) return "CA pub upload failed: cannot read " + L.ca_pub + ": " + ce;
        const auto ours = public_key_lines(ca_get_pubkey());
        std::string others;
        for (const auto& k : public_key_lines(co)) {
            const bool mine = std::any_of(ours.begin(), ours.end(),
                                          [&](const PublicKeyLine& o) { return o.type == k.type && o.blob == k.blob; });
            if (!mine) others += (others.empty() ? "" : ", ") + key_fingerprint(k);
        }
        if (others.empty()) return std::nullopt;
        return "CA pub install refused: " + L.ca_pub + " already holds another key (" + others +
               "); certificates of that CA would stop logging in. Nothing was changed.";
    };

    try {
        // 1. sudo works (without a password first, then with one).
        begin("check_sudo", "Verify sudo access");
        if (!dry_run) {
            auto [c1, o1, e1] = run("sudo -n true");
            if (c1 != 0) {
                auto [c2, o2, e2] = run("sudo true");
                if (c2 != 0) return failed("sudo access required but failed: " + e2);
            }
            done("OK");
        }

        // 2. Backup of the configuration, restored if a later step fails.
        begin("backup_sshd_config", "Backup " + L.sshd_config + " \u2192 " + L.sshd_backup);
        if (!dry_run) {
            auto [c, o, e] = run("sudo cp " + shell_quote(L.sshd_config) + " " + shell_quote(L.sshd_backup));
            if (c != 0) return failed("Backup failed: " + e);
            done("OK");
        }

        // 3. CA public key: uploaded with the login's rights into a directory
        // that mktemp has just made private to the login, so no other user can
        // have planted or can reach the file; then copied into place by root
        // with a fixed owner and mode. The directory goes afterwards either way.
        // Trust is decided before anything is installed: another CA's
        // trust or principals file, a configuration in which no certificate
        // of this CA could log in, or another key at the key path stop the
        // run here, with nothing changed.
        begin("upload_ca_pub", "Upload CA public key to " + L.ca_pub);
        // sshd -T fails on a configuration that sshd -t would reject too:
        // then the test after the write rolls back with its words.
        std::optional<InForce> now;
        if (!dry_run) {
            now = in_force().second;
            const bool ours_in_force =
                now && now->ca_keys == L.ca_pub && now->principals_file == principals_pattern(L);
            if (!ours_in_force)
                if (auto why = other_trust(now)) return failed("sshd_config update refused: " + *why);
            if (auto why = login_blocker(now)) return failed("Deployment refused: " + *why);
            if (auto why = key_path_refusal()) return failed(*why);
            if (auto failure = upload_ca_pub(host, L, run)) {
                // A failed install may still have left a file.
                key_created = key_path_free;
                return failed(*failure);
            }
            key_created = key_path_free;
            done("OK");
        }

        // 4. Trust directives, in front of the first Match block, unless
        // sshd applies ours already. Another CA's trust or principals file
        // is never overridden, nor left to override ours.
        begin("configure_sshd", "Add TrustedUserCAKeys and AuthorizedPrincipalsFile to sshd_config");
        if (!dry_run) {
            if (now && now->ca_keys == L.ca_pub && now->principals_file == principals_pattern(L)) {
                done("already_configured");
            } else {
                // A failing tee may still have written part of the block.
                config_touched = true;
                auto [c, o, e] = run(insert_block_command(L));
                if (c != 0) return failed_after_change("sshd_config update failed: " + e);
                done("configured");
            }
        }

        // 5. Principals file of the login.
        begin("create_principals", "Create principals file for user '" + username + "'");
        if (!dry_run) {
            const std::string name = shell_quote(username);
            const std::string file = shell_quote(L.principals_dir) + "/" + name;
            auto [c, o, e] = run("sudo mkdir -p " + shell_quote(L.principals_dir) + " && echo " + name +
                                 " | sudo tee " + file + " > /dev/null && sudo chmod 644 " + file);
            if (c != 0) return failed_after_change("Principals setup failed: " + e);
            done("OK");
        }

        // 6. Configuration test; a failure restores the backup (also when this
        // run found the trust block there already).
        begin("validate_sshd", "Test sshd configuration with sshd -t");
        if (!dry_run) {
            std::string test = "sudo " + shell_quote(L.sshd_program) + " -t";
            if (L.sshd_config != DEFAULT_SSHD_CONFIG) test += " -f " + shell_quote(L.sshd_config);
            auto [c, o, e] = run(test);
            std::optional<std::string> failure;
            if (c != 0) {
                failure = "sshd config validation failed: " + e;
            } else {
                // Valid is not enough: the directives sshd applies to this
                // login must be ours (a Match block, an Include or an
                // earlier line may decide otherwise).
                auto now = in_force();
                if (!now.second)
                    failure = "sshd config check failed: cannot tell what sshd applies: " + now.first;
                else if (now.second->ca_keys != L.ca_pub || now.second->principals_file != principals_pattern(L))
                    failure = "sshd would not trust the CA for user '" + username + "': it applies TrustedUserCAKeys " +
                              now.second->ca_keys + " and AuthorizedPrincipalsFile " + now.second->principals_file;
                else if (auto why = login_blocker(now.second))
                    failure = "sshd config check failed: " + *why;
            }
            if (failure) {
                log().error((c != 0 ? "sshd -t failed: " + e : *failure) + " \u2014 rolling back");
                const auto why = restore_backup();
                config_touched = false;
                json r = failed(*failure + rollback_note(why));
                r["rolled_back"] = !why;
                return r;
            }
            config_touched = false;
            done("OK");
        }
    } catch (...) {
        // The session failed under a step: the backup goes back if the
        // session still serves, and the failure passes on.
        if (config_touched) {
            try {
                auto why = restore_backup();
                log().error(why ? "Deployment failed after " + L.sshd_config + " was changed; rollback to backup failed: " + *why
                                : "Deployment failed after " + L.sshd_config + " was changed; rolled back to backup.");
            } catch (...) {
                log().error("Deployment failed after " + L.sshd_config + " was changed; the backup " + L.sshd_backup +
                            " could not be put back.");
            }
        }
        try {
            remove_created_key();
        } catch (...) {
            log().error("Deployment failed after " + L.ca_pub + " was installed; it could not be removed.");
        }
        throw;
    }

    // 7. Reload (unit "sshd", else "ssh"); a failure is only a warning
    // (the login check, where there is one, then decides).
    auto reload = [&] {
        auto [c, o, e] = run("sudo " + shell_quote(L.systemctl_program) + " reload sshd");
        if (c != 0) std::tie(c, o, e) = run("sudo " + shell_quote(L.systemctl_program) + " reload ssh");
        return std::make_pair(c, e);
    };
    begin("reload_sshd", "Reload sshd to apply changes");
    if (!dry_run) {
        auto [c, e] = reload();
        if (c != 0) {
            log().warning("sshd reload returned non-zero: " + e);
            done("warning: " + e);
        } else {
            done("OK");
        }
    }

    // 8. One certificate login as the user, where the host can make one:
    // sshd may read another file than the one edited (sshd -f), or refuse
    // for reasons no setting shows. A failure puts everything back.
    if (host.can_check_login()) {
        begin("verify_login", "Log in as '" + username + "' with a certificate of the CA");
        if (!dry_run) {
            std::optional<std::string> why;
            try {
                why = host.check_certificate_login(username);
            } catch (const std::exception& e) {
                why = e.what();
            }
            if (why) {
                const std::string message = "Certificate login as '" + username + "' failed after the reload: " + *why;
                log().error(message + " — rolling back");
                const auto restore_failure = restore_backup();
                remove_created_key();
                auto [c, e] = reload();
                if (c != 0) log().warning("sshd reload after the rollback returned non-zero: " + e);
                json r = failed(message + rollback_note(restore_failure));
                r["rolled_back"] = !restore_failure;
                return r;
            }
            done("OK");
        }
    }

    if (dry_run)
        return json{{"status", "dry_run"},     {"server", server_name},
                    {"username", username},    {"ca_pub", L.ca_pub},
                    {"steps", steps},          {"message", "Dry run \u2014 no changes made. Review steps above."}};
    return json{{"status", "deployed"},
                {"server", server_name},
                {"username", username},
                {"ca_pub", L.ca_pub},
                {"steps", steps},
                {"message", "Certificate auth deployed to " + server_name + " for user '" + username + "'."}};
}

}  // namespace bf::ca
