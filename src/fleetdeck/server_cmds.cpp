// server (add, list, remove, set-default, show, import-ssh-config) and
// server group (add, remove, list). These work on the local stores only:
// no daemon, no shared secret.
#include "fleetdeck/cmds_common.hpp"
#include "fleetdeck/commands.hpp"

#include "core/config.hpp"
#include "core/servername.hpp"
#include "groups/server_groups.hpp"
#include "servers/hostharvest.hpp"
#include "servers/servers.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bf::fleetdeck {

using namespace detail;

namespace {

std::string not_found(const std::string& name) { return "Error: Server profile '" + name + "' not found."; }

std::string group_not_found(const std::string& group) { return "Error: Group '" + group + "' not found."; }

// A name no request can carry is refused like any other failure of the
// command: one error line, exit status 1.
template <class F>
auto refusing_unusable_names(F&& body) {
    try {
        return body();
    } catch (const ServerNameError& e) {
        fail(std::string("Error: ") + e.what(), 1);
    }
}

[[noreturn]] void fail_damaged(const std::string& damage) {
    fail("Error: " + damage + ". Repair the file or move it aside.", 1);
}

std::string joined(const std::vector<std::string>& items) {
    std::string s;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) s += ", ";
        s += items[i];
    }
    return s;
}

// The parser takes any integer; the profile keeps an int, so a value that
// does not fit would be stored silently truncated.
int port_arg(const Args& args) {
    const std::optional<std::int64_t> p = args.get_opt_int("port");
    if (!p) return 22;
    if (*p < INT_MIN || *p > INT_MAX) fail("Error: Port " + std::to_string(*p) + " is out of range.", 1);
    return static_cast<int>(*p);
}

}  // namespace

void _server_add(const Args& args) {
    AddServerArgs a;
    a.name = text_or_empty(args, "name");
    a.host = text_or_empty(args, "host");
    a.port = port_arg(args);
    a.username = text_or_empty(args, "user");
    a.password = text_or_empty(args, "password");
    a.sudo_password = text_or_empty(args, "sudo_password");
    a.hostkey_fingerprint = text_or_empty(args, "hostkey");
    a.identity_file = text_or_empty(args, "identity_file");
    a.store_in_keyring = args.get_bool_or("store", false);
    a.agent_forwarding = args.get_bool_or("agent_forwarding", false);

    // Where the passwords end up is the profile store's decision.
    const ServerProfile p = add_server(a);
    std::string line = "Server profile '" + p.name + "' saved: " + p.host + ":" + std::to_string(p.port) + " as " +
                       p.username;
    if (p.credentials_in_keyring) line += " (credentials in OS keyring)";
    out_line(line);
    // As connect --store says it: the passwords asked to go to the keyring
    // are in the profile file instead.
    if (a.store_in_keyring && !p.credentials_in_keyring) err_line("Warning: Could not store credentials in keyring.");
}

void _server_list(const Args& /*args*/) {
    // A store that cannot be read is not an empty one.
    if (auto damage = profile_store_damage()) fail_damaged(*damage);
    std::vector<ServerProfile> profiles = list_servers();
    const AppConfig config = load_config();
    if (profiles.empty()) {
        out_line("No server profiles configured.");
        out_line("Add one with: fleetdeck server add --name NAME -H HOST -u USER -P PASS");
        return;
    }
    std::stable_sort(profiles.begin(), profiles.end(),
                     [](const ServerProfile& x, const ServerProfile& y) { return x.name < y.name; });
    // out_line writes stored names escaped: one profile is one line whatever
    // a hand-edited or older store holds.
    for (const ServerProfile& p : profiles) {
        std::string line = "  " + p.name + ": " + p.host + ":" + std::to_string(p.port) + " as " +
                           p.username;
        if (p.credentials_in_keyring) line += " [keyring]";
        // An empty default is no default, whatever a profile is called.
        if (!config.default_server.empty() && p.name == config.default_server) line += " [DEFAULT]";
        out_line(line);
    }
}

void _server_remove(const Args& args) {
    const std::string name = text_or_empty(args, "name");
    if (!remove_server(name)) fail(not_found(name), 1);
    // A default naming a profile that is gone would point every later
    // command at nothing. The file is rewritten only when it named it.
    if (load_config().default_server == name)
        update_config([&](AppConfig& config) {
            if (config.default_server == name) config.default_server.clear();
        });
    out_line("Server profile '" + name + "' removed.");
}

void _server_set_default(const Args& args) {
    const std::string name = text_or_empty(args, "name");
    // Stored as the default, such a name would mean "no default" or another
    // profile to the clients that read it.
    refusing_unusable_names([&] { check_server_name(name); });
    if (!get_server(name)) fail(not_found(name), 1);
    update_config([&](AppConfig& config) { config.default_server = name; });
    out_line("Default server set to '" + name + "'.");
}

void _server_show(const Args& args) {
    const std::string name = text_or_empty(args, "name");
    const std::optional<ServerProfile> found = get_server(name);
    if (!found) fail(not_found(name), 1);
    const ServerProfile& p = *found;

    // Passwords are never shown, only whether the profile file holds one.
    auto set_or_not = [](const std::string& secret) { return secret.empty() ? "(not set)" : "(set)"; };
    out_line("Name:       " + p.name);
    out_line("Host:       " + p.host + ":" + std::to_string(p.port));
    out_line("Username:   " + p.username);
    out_line("Identity:   " + (p.identity_file.empty() ? std::string("(none)") : p.identity_file));
    out_line("Host key:   " + (p.hostkey_fingerprint.empty() ? std::string("(TOFU)") : p.hostkey_fingerprint));
    out_line(std::string("Keyring:    ") + (p.credentials_in_keyring ? "yes" : "no (plaintext)"));
    if (!p.credentials_in_keyring) {
        out_line(std::string("Password:   ") + set_or_not(p.password));
        out_line(std::string("Sudo pass:  ") + set_or_not(p.sudo_password));
    }
    out_line("Auth mode:  " + (p.auth_mode.empty() ? std::string("(auto)") : p.auth_mode));
    if (!p.cert_key_path.empty()) out_line("Cert key:   " + p.cert_key_path);
    if (p.cert_deployed) out_line("CA deploy:  deployed");
}

void _server_import_ssh_config(const Args& args) {
    const std::optional<std::string> file = opt_text(args, "file");
    const bool dry_run = args.get_bool_or("dry_run", false);
    const bool overwrite = args.get_bool_or("overwrite", false);

    const std::vector<SSHHostEntry> entries =
        parse_ssh_config(file ? std::optional<std::filesystem::path>(*file) : std::nullopt);
    if (entries.empty()) {
        out_line("No host entries found in SSH config.");
        return;
    }

    const std::vector<HostImportResult> results = import_to_profiles(entries, dry_run, overwrite);
    if (dry_run) {
        out_line("DRY RUN \u2014 no profiles created:");
        out_line("");
    }
    int created = 0, updated = 0, skipped = 0;
    for (const HostImportResult& r : results) {
        const char* sign = nullptr;
        if (r.action == "created") {
            sign = "+";
            ++created;
        } else if (r.action == "updated") {
            sign = "~";
            ++updated;
        } else if (r.action == "skipped") {
            sign = "-";
            ++skipped;
        }
        if (sign) out_line(std::string("  ") + sign + " " + r.name + ": " + r.details);
    }
    out_line("");
    out_line("Summary: " + std::to_string(created) + " created, " + std::to_string(updated) + " updated, " +
             std::to_string(skipped) + " skipped");
}

void _server_group_add(const Args& args) {
    const std::string group = text_or_empty(args, "group_name");
    const GroupMembers members =
        refusing_unusable_names([&] { return add_to_group(group, args.get_str_list("servers")); });
    out_line("Group '" + group + "': " + joined(members));
}

void _server_group_remove(const Args& args) {
    const std::string group = text_or_empty(args, "group_name");
    const std::vector<std::string> servers = args.get_str_list("servers");
    if (!servers.empty()) {
        const std::optional<GroupMembers> left = remove_from_group(group, servers);
        if (!left) fail(group_not_found(group), 1);
        out_line("Group '" + group + "': " + (left->empty() ? std::string("(empty)") : joined(*left)));
        return;
    }
    if (!remove_group(group)) fail(group_not_found(group), 1);
    out_line("Group '" + group + "' removed.");
}

void _server_group_list(const Args& /*args*/) {
    // A store that cannot be read is not an empty one.
    if (auto damage = group_store_damage()) fail_damaged(*damage);
    // Sorted by name: the store's map is ordered.
    const std::map<std::string, GroupMembers> groups = list_groups();
    if (groups.empty()) {
        out_line("No server groups configured.");
        out_line("Add one with: fleetdeck server group add NAME SERVER1 SERVER2 ...");
        return;
    }
    for (const auto& [name, members] : groups) out_line("  " + name + ": " + joined(members));
}

void cmd_server_group(const Args& args, const std::string& /*daemon_host*/, int /*daemon_port*/) {
    run_action(args, "group_action", "server group",
               {{"add", [&] { _server_group_add(args); }},
                {"remove", [&] { _server_group_remove(args); }},
                {"list", [&] { _server_group_list(args); }}});
}

void cmd_server(const Args& args, const std::string& daemon_host, int daemon_port) {
    run_action(args, "server_action", "server",
               {{"add", [&] { _server_add(args); }},
                {"list", [&] { _server_list(args); }},
                {"remove", [&] { _server_remove(args); }},
                {"set-default", [&] { _server_set_default(args); }},
                {"show", [&] { _server_show(args); }},
                {"import-ssh-config", [&] { _server_import_ssh_config(args); }},
                {"group", [&] { cmd_server_group(args, daemon_host, daemon_port); }}});
}

}  // namespace bf::fleetdeck
