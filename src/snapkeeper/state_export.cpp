// State export: profiles without credentials, groups, a configuration
// snapshot, policies and the CA public key, written to one state file.
#include "snapkeeper/internal.hpp"
#include "snapkeeper/snapkeeper.hpp"

#include "core/fileio.hpp"
#include "core/utctime.hpp"
#include "groups/server_groups.hpp"
#include "servers/servers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <system_error>

namespace bf::snapkeeper {

using namespace detail;

namespace {

// The default backup's name carries the local time of the export.
std::string local_time_text(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The error text of a failed read, without the path the warning names anyway.
std::string io_text(const std::system_error& e) { return e.code().message(); }

void collect_policies(const AppConfig& config, json& policies, std::vector<std::string>& warnings) {
    const fs::path dir = config.policy_dir.empty() ? CONFIG_DIR() / "policies" : fs::path(config.policy_dir);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;

    std::vector<fs::path> candidates;
    std::size_t encrypted = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (ends_with(name, ".json")) candidates.push_back(entry.path());
        if (ends_with(name, ".policy.enc")) ++encrypted;
    }
    std::sort(candidates.begin(), candidates.end());

    for (const fs::path& path : candidates) {
        const std::string name = path.filename().string();
        std::optional<std::string> text;
        // Others may have put anything in the folder: a link is not followed
        // (it could pull in a secret) and a FIFO is not opened (it would
        // block the export while it holds the state lock).
        try {
            text = read_regular_file(path);
            if (!text) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
        } catch (const std::system_error& e) {
            warnings.push_back("Could not read policy " + name + ": " + io_text(e));
            continue;
        }
        if (std::string bad = utf8_problem(*text); !bad.empty())
            throw StateValueError("Policy file " + path.string() + " is not valid UTF-8: " + bad);
        json content;
        try {
            content = parse_json_text(*text, false,
                                      [](const json::json_pointer&) { return BigNumber::as_integer; });
        } catch (const StateValueError& e) {
            warnings.push_back("Could not read policy " + name + ": " + json_error_without_content(e.what()));
            continue;
        }
        // Measured in the escaped one-line form, so that the limit means the
        // same bytes whatever characters the policy holds.
        if (json_line_ascii(content).size() > MAX_POLICY_CONTENT_BYTES) {
            warnings.push_back("Policy " + name + " exceeds size limit, skipped");
            continue;
        }
        policies[name] = std::move(content);
    }
    if (encrypted > 0)
        warnings.push_back(std::to_string(encrypted) + " encrypted policy file(s) (*.policy.enc) not exported");
}

std::optional<std::string> read_ca_key(std::vector<std::string>& warnings) {
    const fs::path path = CA_PUB_FILE();
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    std::optional<std::string> text;
    try {
        text = read_file(path);
    } catch (const std::system_error& e) {
        warnings.push_back("Could not read CA public key: " + io_text(e));
        return std::nullopt;
    }
    if (!text) return std::nullopt;
    if (std::string bad = utf8_problem(*text); !bad.empty())
        throw StateValueError("CA public key " + path.string() + " is not valid UTF-8: " + bad);
    std::string key = strip_ws(*text);
    if (key.empty()) return std::nullopt;
    return key;
}

void check_export_limit(const char* what, std::size_t count, std::size_t limit) {
    if (count > limit)
        throw StateValueError(std::string("Too many ") + what + " to export: " + std::to_string(count) + " (max " +
                              std::to_string(limit) + ")");
}

}  // namespace

StateExportResult export_state(const std::optional<fs::path>& output_path) {
    const fs::path out =
        output_path ? *output_path : CONFIG_DIR() / ("state_backup_" + local_time_text("%Y%m%d_%H%M%S") + ".json");

    make_dirs(CONFIG_DIR(), 0700);
    StateLock lock(STATE_LOCK_FILE());

    std::vector<std::string> warnings;

    // A store that exists but cannot be read would read as empty: the backup
    // would look complete and restoring it would lose what the store holds.
    for (const auto& damage : {profile_store_damage(), group_store_damage()})
        if (damage)
            throw std::runtime_error(*damage + "; not exporting a backup without it. Repair the file or move it aside.");

    json servers = json::object();
    for (const ServerProfile& p : list_servers()) {
        // Connection fields only: passwords, the keyring flag and what the
        // daemon learned about the server stay behind.
        json entry = json::object();
        entry["name"] = p.name;
        entry["host"] = p.host;
        entry["port"] = p.port;
        entry["username"] = p.username;
        entry["hostkey_fingerprint"] = p.hostkey_fingerprint;
        entry["identity_file"] = p.identity_file;
        entry["agent_forwarding"] = p.agent_forwarding;
        servers[p.name] = std::move(entry);
    }

    json groups = json::object();
    for (const auto& [name, members] : list_groups()) groups[name] = members;

    const AppConfig config = load_config();
    json cfg = json::object();
    cfg["default_server"] = config.default_server;
    cfg["session_inactivity_timeout"] = config.session_inactivity_timeout;
    cfg["max_sessions"] = config.max_sessions;
    cfg["pty"] = json{{"width", config.pty.width}, {"height", config.pty.height}, {"term", config.pty.term}};
    cfg["daemon"] = json{{"tcp_port", config.daemon.tcp_port}};

    json policies = json::object();
    collect_policies(config, policies, warnings);

    const std::optional<std::string> ca_key = read_ca_key(warnings);

    check_export_limit("servers", servers.size(), MAX_SERVERS);
    check_export_limit("groups", groups.size(), MAX_GROUPS);
    check_export_limit("policies", policies.size(), MAX_POLICIES);

    json doc = json::object();
    doc["__format"] = STATE_FORMAT_TAG;
    doc["__version"] = STATE_FORMAT_VERSION;
    doc["__exported_at"] = utc_now_stamp();
    doc["servers"] = servers;
    doc["groups"] = groups;
    doc["config"] = cfg;
    doc["policies"] = policies;
    doc["ca_public_key"] = ca_key ? json(*ca_key) : json(nullptr);

    if (out.has_parent_path()) make_dirs(out.parent_path(), 0700);
    _atomic_write_text(out, json_pretty(doc) + "\n");
    ::chmod(out.c_str(), 0600);  // already 0600 from the write; a failure here changes nothing

    StateExportResult result;
    result.file_path = out.string();
    result.server_count = servers.size();
    result.group_count = groups.size();
    result.policy_count = policies.size();
    result.has_ca = ca_key.has_value();
    result.warnings = std::move(warnings);
    log().info("State exported to " + out.filename().string() + ": " + std::to_string(result.server_count) +
               " servers, " + std::to_string(result.group_count) + " groups, " +
               std::to_string(result.policy_count) + " policies");
    return result;
}

}  // namespace bf::snapkeeper
