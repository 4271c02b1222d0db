// ca (init, sign, deploy, status, issue-cert, ephemeral): the local SSH
// certificate authority. None of these talk to the daemon; deploy opens an
// SSH session of its own from the server profile.
#include "servers/trustbook_hostkeys.hpp"
#include "fleetdeck/cmds_common.hpp"
#include "fleetdeck/commands.hpp"
#include "fleetdeck/ca_login.hpp"

#include "ca/ca.hpp"
#include "core/config.hpp"
#include "ca/deploy.hpp"
#include "ca/ephemeral_certs.hpp"
#include "servers/profile_connect.hpp"
#include "servers/servers.hpp"
#include "servers/trustbook.hpp"
#include "ssh/ssh_session.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bf::fleetdeck {

using namespace detail;

namespace {

namespace fs = std::filesystem;


// Carries out the ca command group: cmd_ca picks an action, which reads its options, calls the ca
// layer and prints the members of the JSON record or certificate it gets back. The status and
// message members of such a record decide the output and the exit code. Signing, issuing and a
// finished deployment also write to the server profile through update_server_cert_info, and the
// status report reads the profiles back with list_servers. Init can run straight on into deploy
// with the same options.
bool flag(const Args& args, const char* dest) {
    if (!args.has(dest)) return false;
    const json& v = args.get(dest);
    // Values that are no boolean count as set unless they are null, 0 or empty text, so the string
    // "false" would be true.
    return v.is_boolean() ? v.get<bool>() : (!v.is_null() && v != json(0) && v != json(""));
}

// An option given as empty text is treated like a missing one: an empty --validity still yields
// "24h" in _ca_sign.
std::string nonempty_or(const Args& args, const char* dest, const std::string& fallback) {
    auto v = opt_text(args, dest);
    return v && !v->empty() ? *v : fallback;
}

// Profiles mark an unset field with empty text while ConnectParams uses an optional; this keeps an
// unset fingerprint from being passed on as a value.
std::optional<std::string> none_if_empty(const std::string& s) {
    if (s.empty()) return std::nullopt;
    return s;
}

// A missing member reads as empty text, so a sparse record prints blanks.
std::string field_text(const json& rec, const char* key) { return member_text(rec, key, ""); }

void _ca_deploy(const Args& args, const std::string&, int) {
    const std::string server = text_or_empty(args, "server_name");
    if (server.empty()) fail("Error: --server NAME required for ca deploy.", 1);
    const bool dry_run = flag(args, "dry_run");
    auto profile = resolve_server(server);
    if (!profile) fail("Error: Server profile '" + server + "' not found.", 1);

    // The user's sudo prompt pattern, and the one the profile learned.
    SSHSession session(200, 50, "dumb", load_config().sudo_prompt_pattern, server);
    session.set_sudo_pattern(profile->sudo_prompt_pattern);
    // Has to be set before connect, because the server's host key is checked while the connection
    // is being made.
    session.set_host_key_store(std::make_shared<TrustbookHostKeyStore>());
    try {
        // The deployment logs in without the profile's certificate and
        // forwards no agent.
        ConnectParams p = connect_params_of(*profile);
        p.cert_key_path.reset();
        p.agent_forwarding = false;
        session.connect(p);
    } catch (const std::exception& e) {
        fail("Error: Cannot connect to " + server + ": " + e.what(), 1);
    }
    // Closes the session on each way out of the function, by return or by exception. It is created
    // only after connect succeeded, and declared after the session so that it is destroyed first.
    // Exceptions are swallowed because one that leaves a destructor ends the program.
    struct Disconnect {
        SSHSession& s;
        ~Disconnect() {
            try {
                s.disconnect();
            } catch (...) {
            }
        }
    } disconnect_on_leave{session};

    // A dry run has already logged in at this point; it differs in the flag handed to
    // deploy_to_server and in how the steps are printed.
    if (dry_run) {
        out_line("DRY RUN \u2014 showing what would be done on " + server + ":");
        out_line("");
    }
    // The run ends in "deployed" only once a certificate of the CA logs in.
    ConnectParams target;
    // Only the address and the known host key fingerprint are filled in. The profile's password
    // and key are not copied, since the check is about logging in with a certificate.
    target.host = profile->host;
    target.port = profile->port;
    target.hostkey_fingerprint = none_if_empty(profile->hostkey_fingerprint);
    ca::SessionRemoteHost host(session, certificate_login_check(target, server));
    json result = ca::deploy_to_server(host, server, profile->username, profile->sudo_password, dry_run);
    if (auto it = result.find("steps"); it != result.end() && it->is_array()) {
        for (const json& step : *it) {
            // The plan is the seven planned steps; the login check after
            // them is no change of the server's and gets a line of its own.
            if (dry_run && step.value("step", "") == "verify_login") {
                out_line("  Then: " + field_text(step, "description"));
                continue;
            }
            // A step's own result comes first. Without one, a dry run shows "planned" and a real
            // run leaves the brackets empty.
            std::string marker = step.contains("result") ? field_text(step, "result") : (dry_run ? "planned" : "");
            out_line("  [" + marker + "] " + field_text(step, "description"));
        }
    }
    out_line("");
    out_line(field_text(result, "message"));
    // Any other status leaves the profile untouched. A marked one is later listed as "CA deployed"
    // by _ca_status.
    if (result.value("status", "") == "deployed") update_server_cert_info(server, "", "", true);
    // A refusal changed nothing and is no success: `ca deploy && next`
    // must not go on.
    if (result.value("refused", false)) fail("Error: " + field_text(result, "message"), 1);
    // The member has three states: absent means there is nothing to report and the command ends
    // normally, true means the changes were undone, false means they are still on the server. Both
    // booleans end with exit code 1.
    if (auto rb = result.find("rolled_back"); rb != result.end() && rb->is_boolean()) {
        if (rb->get<bool>()) fail("WARNING: Changes were rolled back due to validation failure.", 1);
        // value returns a temporary; binding it to a const reference keeps it alive to the end of
        // the block.
        const json& steps = result.value("steps", json::array());
        // The last recorded step tells where the run stopped, and so which of the two messages
        // fits.
        const bool at_validation = !steps.empty() && steps.back().value("step", "") == "validate_sshd";
        fail(std::string(at_validation ? "WARNING: Validation failed and the changes could not be rolled back"
                                       : "WARNING: The deployment failed and the changes could not be rolled back") +
                 "; fix sshd_config before sshd is restarted.",
             1);
    }
}

void _ca_init(const Args& args, const std::string& daemon_host, int daemon_port) {
    json r = ca::ca_init(flag(args, "force"));
    out_line(field_text(r, "message"));
    // The paths are printed just for a new pair; with any other status the message above has to
    // say it all.
    if (r.value("status", "") == "created") {
        out_line("  CA key:    " + field_text(r, "ca_key_path"));
        out_line("  CA public: " + field_text(r, "ca_pub_path"));
    }
    // A key pair that could not be made is no success, and nothing is
    // deployed in its place.
    if (r.value("status", "") == "error") {
        // The message is already out, so this sets the exit code without printing a second error.
        // The function goes on after the call, hence the return.
        request_exit(1);
        return;
    }
    const std::string server = text_or_empty(args, "server_name");
    // Any status but "error" gets here, so a pair that was not newly created can be deployed too.
    // Both --deploy and a server name are needed.
    if (flag(args, "deploy") && !server.empty()) {
        out_line("");
        // The copy keeps server_name and dry_run, which _ca_deploy reads, and leaves the caller's
        // arguments as they were.
        Args handover = args;
        handover.values()["ca_action"] = "deploy";
        _ca_deploy(handover, daemon_host, daemon_port);
    }
}

void _ca_sign(const Args& args) {
    const std::string principal = text_or_empty(args, "principal");
    const std::string validity = nonempty_or(args, "validity", "24h");
    json r = ca::cert_sign(principal, validity);
    // A missing status counts as a failure too. The exit code is 2 here, where the other ca
    // failures use 1.
    if (r.value("status", "") != "signed") fail(field_text(r, "message"), 2);
    out_line(field_text(r, "message"));
    out_line("  Key:       " + field_text(r, "key_path"));
    out_line("  Cert:      " + field_text(r, "cert_path"));
    out_line("  Principal: " + field_text(r, "principal"));
    out_line("  Validity:  " + field_text(r, "validity"));
    out_line("  Serial:    " + field_text(r, "serial"));
    const std::string server = text_or_empty(args, "server_name");
    // By now the certificate is signed, so a false result from the profile update drops this line
    // and nothing else.
    if (!server.empty() && update_server_cert_info(server, "certificate", field_text(r, "key_path")))
        out_line("  Server profile '" + server + "' updated to use certificate auth.");
}

void _ca_status(const Args&) {
    if (!ca::ca_exists()) {
        out_line("CA Status:    NOT INITIALIZED");
        out_line("  Run: fleetdeck ca init");
        return;
    }
    out_line("CA Status:    INITIALIZED");
    out_line("  Key:        " + ca::CA_KEY_FILE().string());
    out_line("  Public:     " + ca::CA_PUB_FILE().string());
    const std::string pub = ca::ca_get_pubkey();
    // Shows the first 60 characters of the public key text; substr takes a shorter text whole.
    if (!pub.empty()) out_line("  Fingerprint: " + pub.substr(0, 60) + "...");

    std::vector<fs::path> certs;
    std::error_code ec;
    // The error_code form does not throw: a folder that is missing or cannot be examined counts as
    // no certificates. Likewise an iterator that fails to open equals the end, and the loop does
    // not run.
    if (fs::is_directory(ca::CERTS_DIR(), ec)) {
        for (const auto& entry : fs::directory_iterator(ca::CERTS_DIR(), ec)) {
            const std::string name = entry.path().filename().string();
            const std::string suffix = "-cert.pub";
            // The size test comes first because the subtraction is unsigned and would wrap for a
            // name shorter than the suffix. Plain public keys such as "web_key.pub" are passed
            // over.
            if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                certs.push_back(entry.path());
        }
    }
    out_line("");
    if (certs.empty()) {
        out_line("No certificates issued yet.");
    } else {
        // Directories are read in no fixed order, so the paths are sorted for a steady listing.
        std::sort(certs.begin(), certs.end());
        out_line("Issued certificates (" + std::to_string(certs.size()) + "):");
        for (const auto& p : certs) {
            std::string name = p.filename().string();
            // Each name kept above ends in "-cert.pub", so four characters can always be cut.
            name.resize(name.size() - 4);  // ".pub"
            // "_key-cert" is nine characters long: "web_key-cert" becomes "web", while "web-cert"
            // has no match and is shown as it is.
            for (size_t at; (at = name.find("_key-cert")) != std::string::npos;) name.erase(at, 9);
            out_line("  " + name + ": " + p.string());
        }
    }

    std::vector<ServerProfile> selected;
    for (auto& s : list_servers())
        if (s.auth_mode == "certificate" || s.cert_deployed) selected.push_back(s);
    if (!selected.empty()) {
        std::stable_sort(selected.begin(), selected.end(),
                         [](const ServerProfile& a, const ServerProfile& b) { return a.name < b.name; });
        out_line("");
        out_line("Servers with certificate auth (" + std::to_string(selected.size()) + "):");
        for (const auto& s : selected)
            out_line("  " + s.name + ": auth=" + (s.auth_mode.empty() ? "auto" : s.auth_mode) + ", CA " +
                     (s.cert_deployed ? "deployed" : "not deployed"));
    }

    // The ephemeral summary is extra information: without it the report
    // stands as it is.
    try {
        ca::EphemeralCertManager manager{ca::EphemeralCertConfig{}};
        json summary = manager.status_summary();
        if (summary.at("total_tracked").get<long long>() > 0) {
            // All three counts are read before the first line is printed. at and get throw on a
            // missing or mistyped member, and the handler then leaves no half-printed block.
            const long long active = summary.at("active").get<long long>();
            const long long expired = summary.at("expired").get<long long>();
            const long long near = summary.at("near_expiry").get<long long>();
            out_line("");
            out_line("Ephemeral certificates:");
            out_line("  Active: " + std::to_string(active) + ", Expired: " + std::to_string(expired));
            if (near > 0) out_line("  Near expiry: " + std::to_string(near));
        }
    } catch (const std::exception&) {
    }
}

void _ca_issue_cert(const Args& args) {
    if (!ca::ca_exists()) fail("Error: CA not initialized. Run: fleetdeck ca init", 1);
    const std::string principal = text_or_empty(args, "principal");
    const std::string server_opt = text_or_empty(args, "server_name");
    const std::string server = server_opt.empty() ? "default" : server_opt;
    const std::string ttl = nonempty_or(args, "ttl", "1h");
    std::int64_t seconds = 0;
    try {
        // Parsed before anything is issued, so a bad TTL ends the command without a key or
        // certificate being made.
        seconds = ca::parse_ttl(ttl);
    } catch (const std::invalid_argument& e) {
        fail(std::string("Error: Invalid TTL: ") + e.what(), 1);
    }
    ca::EphemeralCert cert;
    try {
        cert = ca::issue_ephemeral_cert(principal, server, seconds);
    } catch (const ca::MissingFileError& e) {
        fail(std::string("Error: ") + e.what(), 1);
    } catch (const std::invalid_argument& e) {
        fail(std::string("Error: ") + e.what(), 1);
    }
    ca::EphemeralCertConfig cfg;
    cfg.enabled = true;
    cfg.default_validity_seconds = seconds;
    ca::EphemeralCertManager manager(cfg);
    // Hands the certificate to the manager class that the ephemeral subcommands use to list, purge
    // and revoke.
    manager.add(cert);

    out_line("Ephemeral certificate issued.");
    out_line("  Principal: " + cert.principal);
    out_line("  Server:    " + cert.server);
    out_line("  Serial:    " + std::to_string(cert.serial));
    out_line("  Key:       " + cert.key_path);
    out_line("  Cert:      " + cert.cert_path);
    out_line("  Valid:     " + ca::format_remaining(cert.remaining_seconds()));
    // Shows the TTL as typed next to its parsed value, for example "1h (3600s)".
    out_line("  TTL:       " + ttl + " (" + std::to_string(seconds) + "s)");
    if (!server_opt.empty() && update_server_cert_info(server_opt, "certificate", cert.key_path))
        out_line("  Server profile '" + server_opt + "' updated to use ephemeral certificate.");
}

void _ca_ephemeral(const Args& args) {
    const auto action = opt_text(args, "ephemeral_action");
    if (!action) fail("Error: ephemeral subcommand required (list, purge, revoke, status).", 1);
    // Built from default settings; no value from config.json is passed in here.
    ca::EphemeralCertManager manager{ca::EphemeralCertConfig{}};
    if (*action == "list") {
        auto certs = manager.list_active();
        if (certs.empty()) {
            out_line("No active ephemeral certificates.");
            return;
        }
        out_line("Active ephemeral certificates (" + std::to_string(certs.size()) + "):");
        // The certificate that expires soonest comes first; the stable sort keeps the manager's
        // order for equal end times.
        std::stable_sort(certs.begin(), certs.end(), [](const ca::EphemeralCert& a, const ca::EphemeralCert& b) {
            return a.valid_before < b.valid_before;
        });
        for (const auto& c : certs) {
            const std::string remaining = ca::format_remaining(c.remaining_seconds());
            char pct[64];
            // Rounded to a whole percent: 49.6 prints as "50".
            std::snprintf(pct, sizeof pct, "%.0f", c.elapsed_percent());
            out_line("  " + c.cert_id);
            out_line("    Principal: " + c.principal + ", Server: " + c.server);
            out_line("    Remaining: " + remaining + " (" + pct + "% elapsed)");
            out_line("    Key:  " + c.key_path);
            out_line("    Cert: " + c.cert_path);
        }
    } else if (*action == "purge") {
        // The ids returned are those of the certificates removed; an empty list is a normal
        // result.
        auto ids = manager.purge_expired();
        if (ids.empty()) {
            out_line("No expired certificates to purge.");
            return;
        }
        out_line("Purged " + std::to_string(ids.size()) + " expired certificate(s):");
        for (const auto& id : ids) out_line("  " + id);
    } else if (*action == "revoke") {
        const std::string id = text_or_empty(args, "cert_id");
        const std::string server = text_or_empty(args, "server_name");
        // With both options given, the certificate id wins and the server name is ignored.
        if (!id.empty()) {
            // Servers keep no revocation list of this CA: only the local
            // copies go, and whoever holds another copy can log in until
            // the certificate expires.
            if (!manager.revoke(id)) fail("Certificate not found: " + id, 1);
            out_line("Revoked: " + id);
            out_line("Only the key and certificate here were deleted; a copy of the certificate stays valid until it "
                     "expires.");
        } else if (!server.empty()) {
            // A server without certificates gives "Revoked 0" and a normal exit, unlike an unknown
            // id, which fails.
            int n = manager.revoke_server(server);
            out_line("Revoked " + std::to_string(n) + " certificate(s) for server '" + server + "'.");
            out_line("Only the keys and certificates here were deleted; a copy of any of them stays valid until it "
                     "expires.");
        } else {
            fail("Error: specify --cert-id or --server.", 1);
        }
    } else if (*action == "status") {
        json s = manager.status_summary();
        out_line("Ephemeral Certificate Status:");
        // at throws on a missing member, so an incomplete summary ends the command instead of
        // printing blanks.
        out_line("  Cert directory: " + text_form(s.at("cert_dir")));
        out_line("  Total tracked:  " + text_form(s.at("total_tracked")));
        out_line("  Active:         " + text_form(s.at("active")));
        out_line("  Expired:        " + text_form(s.at("expired")));
        out_line("  Near expiry:    " + text_form(s.at("near_expiry")));
        out_line("  Auto-renew:     " + text_form(s.at("auto_renew")));
        out_line("  Renew at:       " + text_form(s.at("renew_at_percent")) + "%");
        out_line("  Default TTL:    " + text_form(s.at("default_ttl_seconds")) + "s");
        out_line("  Max TTL:        " + text_form(s.at("max_ttl_seconds")) + "s");
    }
}

}  // namespace

void cmd_ca(const Args& args, const std::string& daemon_host, int daemon_port) {
    // There is no guarded call here, so an exception that an action does not handle itself goes on
    // to the caller of cmd_ca. The daemon's address is passed along to init and deploy, but deploy
    // leaves it unread.
    run_action(args, "ca_action", "ca",
               {{"init", [&] { _ca_init(args, daemon_host, daemon_port); }},
                {"sign", [&] { _ca_sign(args); }},
                {"deploy", [&] { _ca_deploy(args, daemon_host, daemon_port); }},
                {"status", [&] { _ca_status(args); }},
                {"issue-cert", [&] { _ca_issue_cert(args); }},
                {"ephemeral", [&] { _ca_ephemeral(args); }}});
}

}  // namespace bf::fleetdeck
