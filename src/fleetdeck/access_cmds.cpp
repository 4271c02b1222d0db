// auth (single sign-on) and rbac (role-based users): local stores only; no
// daemon, no shared secret.
#include "fleetdeck/cmds_common.hpp"
#include "fleetdeck/commands.hpp"

#include "access/rbac.hpp"
#include "access/sso_auth.hpp"
#include "core/config.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace bf::fleetdeck {

using namespace detail;

namespace {

// Runs the auth and rbac command groups as short reports and changes on local stores. Each action
// loads the configuration afresh, turns its sso or rbac member into settings, calls the access
// layer and prints the answer line by line, so actions share no state in memory. cmd_auth and
// cmd_rbac are the entry points: they hand run_action a table of action names. Input errors that
// an action expects become a fail with exit code 1 on the spot; other exceptions leave the action
// for the guarded call around it.
std::string joined(const std::vector<std::string>& items) {
    std::string s;
    // The separator goes before every item but the first, so an empty list gives "" and {"a", "b"}
    // gives "a, b".
    for (std::size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + items[i];
    return s;
}

// Remaining time: hours with one decimal above an hour, else whole minutes.
std::string expiry_text(double seconds) {
    char buf[64];
    // Exactly 3600 seconds still counts as minutes and prints "60m"; 5400 prints "1.5h" and 20
    // rounds down to "0m".
    if (seconds > 3600)
        std::snprintf(buf, sizeof buf, "%.1fh", seconds / 3600.0);
    else
        std::snprintf(buf, sizeof buf, "%.0fm", seconds / 60.0);
    return buf;
}

// Login also takes an sso member stored as a string of JSON text, which is parsed here. The call
// sits outside the try block of _auth_login, so a parse error goes on to guarded. A value that is
// no object after this becomes {}.
json sso_record_for_login(const AppConfig& config) {
    json v = config.sso;
    if (v.is_string()) {
        const std::string text = v.get<std::string>();
        // Empty text is no JSON document, so it is turned into an empty object before the parser
        // sees it.
        v = text.empty() ? json::object() : json_parse(text);
    }
    return v.is_object() ? v : json::object();
}

// For logout and status: a member that is not an object, a string included, counts as no settings.
json sso_record(const AppConfig& config) { return config.sso.is_object() ? config.sso : json::object(); }

std::string claim_or_na(const json& claims, const char* key) {
    // On a const json, operator[] has no defined result for a missing key, so contains has to come
    // first. A null claim is shown like a missing one.
    if (claims.is_object() && claims.contains(key) && !claims[key].is_null()) return text_form(claims[key]);
    return "N/A";
}

access::RBACManager rbac_manager() {
    const AppConfig config = load_config();
    const json record = config.rbac.is_object() ? config.rbac : json::object();
    access::RbacConfig settings = access::rbac_config_from_dict(record);
    // The warnings have to be printed before the settings are moved into the manager on the next
    // line.
    for (const auto& w : settings.warnings) err_line("Warning: " + w);
    return access::RBACManager(std::move(settings));
}

// Said before the store is used, whatever the command then does.
void warn_about_token_store() {
    if (auto w = access::sso_token_store_warning()) err_line("Warning: " + *w);
}

}  // namespace

// --- auth -------------------------------------------------------------------

void _auth_login(const Args& args) {
    if (!access::is_sso_available())
        fail("Error: SSO requires its HTTP client library, which is a core dependency. Check your installation.", 1);
    const AppConfig config = load_config();
    const access::SsoConfig settings = access::sso_config_from_dict(sso_record_for_login(config));
    // Checked before the token store is touched, so a disabled sign-on ends without the store's
    // warning and without a login attempt.
    if (!settings.enabled) fail("Error: SSO is not enabled. Set sso.enabled=true in config.json.", 1);
    const std::optional<std::string> provider = opt_text(args, "provider");
    warn_about_token_store();
    try {
        const access::SsoToken token = access::login(settings, provider);
        out_line("");
        out_line("Authenticated successfully via SSO.");
        out_line("  Provider:  " + token.provider);
        out_line("  Subject:   " + claim_or_na(token.claims, "sub"));
        out_line("  Email:     " + claim_or_na(token.claims, "email"));
        // A token already past its end has negative seconds left; the lower bound shows it as
        // "0m".
        out_line("  Expires:   " + expiry_text(std::max(0.0, token.remaining_seconds)));
    } catch (const std::invalid_argument& e) {
        // Two handlers are needed because std::invalid_argument is a logic_error and would slip
        // past the runtime_error one.
        fail(std::string("Error: ") + e.what(), 1);
    } catch (const std::runtime_error& e) {  // time-outs included
        fail(std::string("Error: ") + e.what(), 1);
    }
}

void _auth_logout(const Args& args) {
    const AppConfig config = load_config();
    const access::SsoConfig settings = access::sso_config_from_dict(sso_record(config));
    bool removed = false;
    warn_about_token_store();
    try {
        removed = access::logout(settings, opt_text(args, "provider"));
    } catch (const std::invalid_argument& e) {
        fail(std::string("Error: ") + e.what(), 1);
    }
    // Finding no token is an ordinary outcome, reported without a failing exit code.
    out_line(removed ? "SSO token removed." : "No SSO token found.");
}

void _auth_status(const Args& args) {
    const AppConfig config = load_config();
    const access::SsoConfig settings = access::sso_config_from_dict(sso_record(config));
    warn_about_token_store();
    const json st = access::status(settings, opt_text(args, "provider"));
    // Only a real boolean is believed: a missing, null or differently typed member gives the
    // fallback. The string "true" for authenticated therefore reads as false.
    auto truth = [&](const char* key, bool fallback) {
        return st.contains(key) && !st[key].is_null() ? st[key].is_boolean() ? st[key].get<bool>() : fallback
                                                      : fallback;
    };
    auto text = [&](const char* key) { return member_text(st, key, "N/A"); };
    if (!truth("authenticated", false)) {
        out_line("SSO: Not authenticated");
        if (st.contains("provider") && st["provider"].is_string() && !st["provider"].get<std::string>().empty())
            out_line("  Provider: " + st["provider"].get<std::string>());
        // Not being logged in is a valid answer to a status query, so the command returns normally
        // instead of calling fail.
        return;
    }
    out_line("SSO: Authenticated");
    out_line("  Provider:    " + text("provider"));
    out_line("  Subject:     " + text("claims_subject"));
    out_line("  Email:       " + text("claims_email"));
    // The fallback is true, so a record that does not say clearly whether the token has expired is
    // shown as EXPIRED.
    if (truth("expired", true)) {
        out_line("  Status:      EXPIRED");
    } else {
        const double remaining =
            st.contains("remaining_seconds") && st["remaining_seconds"].is_number() ? st["remaining_seconds"].get<double>() : 0;
        out_line("  Expires in:  " + expiry_text(remaining));
    }
    if (st.contains("roles") && st["roles"].is_array() && !st["roles"].empty()) {
        std::vector<std::string> roles;
        for (const auto& r : st["roles"]) roles.push_back(r.is_string() ? r.get<std::string>() : text_form(r));
        out_line("  Roles:       " + joined(roles));
    }
    out_line(std::string("  Refresh:     ") + (truth("has_refresh_token", false) ? "yes" : "no"));
}

void cmd_auth(const Args& args, const std::string& /*daemon_host*/, int /*daemon_port*/) {
    // A token store that cannot be read ends the command naming it.
    guarded(1, [&] {
        // The words on the left are the values of auth_action; a new action needs its entry here.
        run_action(args, "auth_action", "auth",
                   {{"login", [&] { _auth_login(args); }},
                    {"logout", [&] { _auth_logout(args); }},
                    {"status", [&] { _auth_status(args); }}});
    });
}

// --- rbac -------------------------------------------------------------------

void _rbac_user_add(const Args& args) {
    access::RBACManager manager = rbac_manager();
    const std::string username = text_or_empty(args, "username");
    std::pair<access::RbacUser, std::string> created;
    try {
        // Without --role the manager gets an empty optional and settles the role itself, which is
        // why the message below prints the role from the created user and not the option.
        created = manager.add_user(username, opt_text(args, "role"));
    } catch (const std::invalid_argument& e) {
        fail(std::string("Error: ") + e.what(), 1);
    }
    out_line("User '" + username + "' created with role '" + created.first.role_name + "'.");
    out_line("");
    out_line("  Auth token (SAVE THIS \xE2\x80\x94 shown only once):");
    out_line("  " + created.second);
    out_line("");
    out_line("  Set as env variable: BRKFOLD_AUTH_TOKEN=" + created.second);
    // Overwrites the token in this string; it must stay after the last line that prints it, or NUL
    // characters would be shown.
    std::fill(created.second.begin(), created.second.end(), '\0');
}

void _rbac_user_remove(const Args& args) {
    access::RBACManager manager = rbac_manager();
    const std::string username = text_or_empty(args, "username");
    // An unknown name comes back as false and ends with exit code 1, so a script can tell it from
    // a removal.
    if (!manager.remove_user(username)) fail("Error: User '" + username + "' not found.", 1);
    out_line("User '" + username + "' removed.");
}

void _rbac_user_list(const Args& /*args*/) {
    access::RBACManager manager = rbac_manager();
    // The list is held by value, so sorting it below leaves the manager's own order alone.
    auto users = manager.list_users();
    if (users.empty()) {
        out_line("No RBAC users configured.");
        out_line("Add one with: fleetdeck rbac user-add USERNAME --role ROLE");
        return;
    }
    std::sort(users.begin(), users.end(), [](const auto& a, const auto& b) { return a.username < b.username; });
    out_line("RBAC Users (" + std::to_string(users.size()) + "):");
    for (const auto& u : users) {
        // An empty server list on a user means that the role's list applies, hence "(role
        // default)"; on a role in _rbac_roles it is shown as "(none)".
        out_line("  " + u.username + ": role=" + u.role_name + ", status=" + (u.active ? "active" : "inactive") +
                 ", servers=" + (u.allowed_servers.empty() ? "(role default)" : joined(u.allowed_servers)));
    }
}

void _rbac_set_role(const Args& args) {
    access::RBACManager manager = rbac_manager();
    const std::string username = text_or_empty(args, "username");
    const std::string role = text_or_empty(args, "role");
    try {
        // A missing option arrives here as empty text; set_role refuses input by throwing
        // invalid_argument, and the success line is then never reached.
        manager.set_role(username, role);
    } catch (const std::invalid_argument& e) {
        fail(std::string("Error: ") + e.what(), 1);
    }
    out_line("User '" + username + "' role changed to '" + role + "'.");
}

void _rbac_roles(const Args& /*args*/) {
    access::RBACManager manager = rbac_manager();
    auto roles = manager.list_roles();
    std::sort(roles.begin(), roles.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    out_line("Roles (" + std::to_string(roles.size()) + "):");
    for (const auto& r : roles) {
        // Copied into a vector so that the permissions can be sorted, which keeps the output the
        // same from run to run.
        std::vector<std::string> perms(r.permissions.begin(), r.permissions.end());
        std::sort(perms.begin(), perms.end());
        out_line("  " + r.name + ":");
        out_line("    Permissions: " + joined(perms));
        out_line("    Servers:     " + (r.allowed_servers.empty() ? std::string("(none)") : joined(r.allowed_servers)));
        if (!r.allowed_commands.empty()) out_line("    Commands:    " + joined(r.allowed_commands));
    }
}

void _rbac_status(const Args& /*args*/) {
    access::RBACManager manager = rbac_manager();
    const json s = manager.status_summary();
    // All six members are checked before the first line is printed, so an incomplete summary gives
    // an error and not half a report. The const lookups below also rely on this check.
    for (const char* key : {"enabled", "total_users", "active_users", "roles_defined", "default_role", "users_per_role"})
        if (!s.contains(key)) throw std::runtime_error(std::string("RBAC status summary lacks '") + key + "'.");
    out_line("RBAC Status:");
    // Anything but a boolean true prints NO.
    out_line(std::string("  Enabled:       ") + (s["enabled"].is_boolean() && s["enabled"].get<bool>() ? "YES" : "NO"));
    out_line("  Total users:   " + text_form(s["total_users"]));
    out_line("  Active users:  " + text_form(s["active_users"]));
    out_line("  Roles defined: " + text_form(s["roles_defined"]));
    out_line("  Default role:  " + text_form(s["default_role"]));
    const json& per = s["users_per_role"];
    if (per.is_object() && !per.empty()) {
        std::vector<std::string> names;
        for (const auto& [k, v] : per.items()) names.push_back(k);
        std::sort(names.begin(), names.end());
        out_line("  Users per role:");
        // The names were taken from this same object, so each lookup finds its member.
        for (const auto& n : names) out_line("    " + n + ": " + text_form(per[n]));
    }
}

void cmd_rbac(const Args& args, const std::string& /*daemon_host*/, int /*daemon_port*/) {
    // A user store that cannot be read ends the command naming it.
    guarded(1, [&] {
        // Every action here builds its own RBACManager, so the user store is first read inside
        // guarded.
        run_action(args, "rbac_action", "rbac",
                   {{"user-add", [&] { _rbac_user_add(args); }},
                    {"user-remove", [&] { _rbac_user_remove(args); }},
                    {"user-list", [&] { _rbac_user_list(args); }},
                    {"set-role", [&] { _rbac_set_role(args); }},
                    {"roles", [&] { _rbac_roles(args); }},
                    {"status", [&] { _rbac_status(args); }}});
    });
}

}  // namespace bf::fleetdeck
