/*
 * Loads and saves the user's settings as JSON and derives the paths of the other files in the
 * settings directory. Loading checks the type of each known field and, if the file's flag says so,
 * takes the passwords from the registered credential store. Saving runs under a lock file and
 * decides first whether the passwords go to the store or into the file. The directory and the
 * store are process-wide, each behind its own mutex, and the store must be registered before a
 * load that needs it.
 */
#include "core/config.hpp"

#include "core/fileio.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <mutex>

namespace bf {

namespace {

std::mutex g_dir_mu;
std::optional<fs::path> g_dir;
std::mutex g_secret_mu;
std::shared_ptr<ConfigSecretStore> g_secret_store;

// Hands out a shared copy, so the mutex is not held during calls to the store and the store lives
// on even if another replaces it meanwhile.
std::shared_ptr<ConfigSecretStore> secret_store() {
    std::lock_guard<std::mutex> g(g_secret_mu);
    return g_secret_store;
}

// An empty HOME counts as unset. The user database comes next, and the current directory is the
// last resort.
fs::path home_dir() {
    const char* h = std::getenv("HOME");
    if (h && *h) return fs::path(h);
    if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    return fs::path(".");
}

// Copies one field if it is present. A missing or null key leaves out as it was, so the defaults
// of AppConfig stand. where is the section prefix for the error text, such as "daemon.".
template <class T>
void take(const json& obj, const char* key, T& out, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    try {
        if constexpr (std::is_same_v<T, std::string>) {
            if (!it->is_string()) throw ConfigError("");
        } else if constexpr (std::is_same_v<T, bool>) {
            if (!it->is_boolean()) throw ConfigError("");
        } else if constexpr (std::is_integral_v<T>) {
            // get() alone would cut 2.5 down to 2 instead of refusing it.
            if (!it->is_number_integer()) throw ConfigError("");
            // A value the field cannot hold must not wrap round to another one.
            if (it->is_number_unsigned()) {
                // Compared as unsigned 64-bit, since a number above the int64 range would turn
                // negative in a signed comparison. For an unsigned 16-bit field, 70000 stops here
                // instead of becoming 4464.
                if (it->template get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                    throw ConfigError("");
            } else {
                auto v = it->template get<std::int64_t>();
                if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) throw ConfigError("");
            }
        } else if constexpr (std::is_floating_point_v<T>) {
            if (!it->is_number()) throw ConfigError("");
        }
        out = it->template get<T>();
    } catch (const std::exception&) {
        // The checks above throw without a message; this one names the key for them and for a
        // failed conversion alike.
        throw ConfigError("Invalid configuration: " + where + key + " has the wrong type");
    }
}

// A missing or null section reads as one shared empty object, so the take() calls that follow
// leave all its defaults in place. Otherwise the result refers into j, which must outlive it.
const json& section(const json& j, const char* key) {
    static const json empty = json::object();
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return empty;
    if (!it->is_object()) throw ConfigError(std::string("Invalid configuration: ") + key + " must be an object");
    return *it;
}

}  // namespace

const fs::path& CONFIG_DIR() {
    std::lock_guard<std::mutex> g(g_dir_mu);
    // Worked out on first use and then kept, so a later change of HOME has no effect.
    if (!g_dir) g_dir = home_dir() / ".brackenfold";
    return *g_dir;
}

void set_config_secret_store(std::shared_ptr<ConfigSecretStore> store) {
    std::lock_guard<std::mutex> g(g_secret_mu);
    g_secret_store = std::move(store);
}

void set_config_dir_for_tests(const fs::path& dir) {
    std::lock_guard<std::mutex> g(g_dir_mu);
    g_dir = dir;
}

// These paths are built anew on each call and so follow a directory set for tests.
fs::path CONFIG_FILE() { return CONFIG_DIR() / "config.json"; }
fs::path SERVERS_FILE() { return CONFIG_DIR() / "servers.json"; }
fs::path TRUSTBOOK_FILE() { return CONFIG_DIR() / "trustbook"; }
fs::path PID_FILE() { return CONFIG_DIR() / "daemon.pid"; }
fs::path LOG_FILE() { return CONFIG_DIR() / "daemon.log"; }

AppConfig config_from_json(const json& j) {
    if (!j.is_object()) throw ConfigError("Invalid configuration: the top level must be an object");
    AppConfig c;
    const json& d = section(j, "daemon");
    take(d, "socket_path", c.daemon.socket_path, "daemon.");
    take(d, "tcp_host", c.daemon.tcp_host, "daemon.");
    take(d, "tcp_port", c.daemon.tcp_port, "daemon.");
    const json& cn = section(j, "connection");
    take(cn, "host", c.connection.host, "connection.");
    take(cn, "port", c.connection.port, "connection.");
    take(cn, "username", c.connection.username, "connection.");
    take(cn, "password", c.connection.password, "connection.");
    take(cn, "hostkey_fingerprint", c.connection.hostkey_fingerprint, "connection.");
    take(cn, "identity_file", c.connection.identity_file, "connection.");
    // Handled apart from take() because the field is optional: an absent password must stay
    // distinct from an empty one.
    if (auto it = cn.find("sudo_password"); it != cn.end() && !it->is_null()) {
        if (!it->is_string()) throw ConfigError("Invalid configuration: connection.sudo_password has the wrong type");
        c.connection.sudo_password = it->get<std::string>();
    }
    const json& p = section(j, "pty");
    take(p, "width", c.pty.width, "pty.");
    take(p, "height", c.pty.height, "pty.");
    take(p, "term", c.pty.term, "pty.");
    take(j, "max_sessions", c.max_sessions, "");
    take(j, "sudo_prompt_pattern", c.sudo_prompt_pattern, "");
    take(j, "default_server", c.default_server, "");
    take(j, "default_output_mode", c.default_output_mode, "");
    take(j, "session_inactivity_timeout", c.session_inactivity_timeout, "");
    take(j, "log_max_bytes", c.log_max_bytes, "");
    take(j, "log_backup_count", c.log_backup_count, "");
    take(j, "policy_encryption_key_source", c.policy_encryption_key_source, "");
    take(j, "policy_signing_pubkey_file", c.policy_signing_pubkey_file, "");
    take(j, "require_signed_policies", c.require_signed_policies, "");
    take(j, "policy_dir", c.policy_dir, "");
    take(j, "policy_reload_interval", c.policy_reload_interval, "");
    take(j, "recording_dir", c.recording_dir, "");
    take(j, "recording_hmac_key_source", c.recording_hmac_key_source, "");
    // These two are copied as they are, without a type check.
    if (auto it = j.find("sso"); it != j.end()) c.sso = *it;
    if (auto it = j.find("rbac"); it != j.end()) c.rbac = *it;
    // Every top-level key read above must be listed here. One left out would also land in extra,
    // which config_to_json() writes last, so the old value would overwrite a changed one on
    // saving.
    static const char* known[] = {"daemon", "connection", "pty", "max_sessions", "sudo_prompt_pattern",
                                  "default_server", "default_output_mode", "session_inactivity_timeout",
                                  "log_max_bytes", "log_backup_count", "policy_encryption_key_source",
                                  "policy_signing_pubkey_file", "require_signed_policies", "policy_dir",
                                  "policy_reload_interval", "recording_dir", "recording_hmac_key_source",
                                  "sso", "rbac"};
    for (const auto& [k, v] : j.items()) {
        bool is_known = false;
        for (const char* n : known) is_known = is_known || k == n;
        // Unknown top-level keys survive a load and save this way. Unknown keys inside a section
        // are not carried over.
        if (!is_known) c.extra[k] = v;
    }
    return c;
}

// Writes the passwords as they are in c; save_config_locked() blanks them afterwards where the
// store keeps them.
json config_to_json(const AppConfig& c) {
    json j = json::object();
    j["daemon"] = {{"socket_path", c.daemon.socket_path}, {"tcp_host", c.daemon.tcp_host}, {"tcp_port", c.daemon.tcp_port}};
    json cn = json::object();
    cn["host"] = c.connection.host;
    cn["port"] = c.connection.port;
    cn["username"] = c.connection.username;
    cn["password"] = c.connection.password;
    cn["hostkey_fingerprint"] = c.connection.hostkey_fingerprint;
    cn["identity_file"] = c.connection.identity_file;
    cn["sudo_password"] = c.connection.sudo_password ? json(*c.connection.sudo_password) : json(nullptr);
    j["connection"] = cn;
    j["pty"] = {{"width", c.pty.width}, {"height", c.pty.height}, {"term", c.pty.term}};
    j["max_sessions"] = c.max_sessions;
    j["sudo_prompt_pattern"] = c.sudo_prompt_pattern;
    j["default_server"] = c.default_server;
    j["default_output_mode"] = c.default_output_mode;
    j["session_inactivity_timeout"] = c.session_inactivity_timeout;
    j["log_max_bytes"] = c.log_max_bytes;
    j["log_backup_count"] = c.log_backup_count;
    j["policy_encryption_key_source"] = c.policy_encryption_key_source;
    j["policy_signing_pubkey_file"] = c.policy_signing_pubkey_file;
    j["require_signed_policies"] = c.require_signed_policies;
    j["policy_dir"] = c.policy_dir;
    j["policy_reload_interval"] = c.policy_reload_interval;
    j["recording_dir"] = c.recording_dir;
    j["recording_hmac_key_source"] = c.recording_hmac_key_source;
    if (!c.sso.is_null()) j["sso"] = c.sso;
    if (!c.rbac.is_null()) j["rbac"] = c.rbac;
    for (const auto& [k, v] : c.extra.items()) j[k] = v;
    return j;
}

// A missing file gives the defaults, while one that cannot be read or parsed throws ConfigError,
// so a damaged file is not mistaken for a new setup.
AppConfig load_config() {
    std::optional<std::string> text;
    try {
        text = read_named_regular_file(CONFIG_FILE(), SETTINGS_FILE_LIMIT);
    } catch (const std::system_error& e) {
        throw ConfigError(std::string("Cannot read configuration: ") + e.what());
    }
    if (!text) return AppConfig{};
    json j;
    try {
        j = json_parse(*text);
    } catch (const json::exception&) {
        throw ConfigError("Invalid configuration: " + CONFIG_FILE().string() + " is not valid JSON");
    }
    AppConfig c = config_from_json(j);
    if (auto cn = j.find("connection"); cn != j.end() && cn->is_object() && cn->value("passwords_in_keyring", false)) {
        auto store = secret_store();
        // Set before the store is asked and cleared only after both reads succeed, so a missing,
        // unavailable or failing store leaves the mark for the next save.
        c.connection.passwords_unread = true;
        if (store && store->available()) {
            try {
                c.connection.password = store->password().value_or("");
                c.connection.sudo_password = store->sudo_password();
                c.connection.passwords_unread = false;
            } catch (const std::exception&) {
                // The first read may have worked before the second threw; a half-filled pair is
                // dropped.
                c.connection.password.clear();
                c.connection.sudo_password.reset();
            }
        }
    }
    return c;
}

namespace {

FileLock lock_config() {
    fs::path lock = CONFIG_FILE();
    // Appends to the file name instead of adding a path component: config.json.lock.
    lock += ".lock";
    return FileLock(lock);
}

// The saved file says the passwords are in the credential store.
bool file_keeps_passwords_in_store() {
    // Reads the file again because AppConfig has no field for the flag. Any failure, like a
    // missing file, counts as no.
    try {
        auto text = read_named_regular_file(CONFIG_FILE(), SETTINGS_FILE_LIMIT);
        if (!text) return false;
        json j = json_parse(*text);
        auto cn = j.find("connection");
        return cn != j.end() && cn->is_object() && cn->value("passwords_in_keyring", false);
    } catch (const std::exception&) {
        return false;
    }
}

// The caller must hold the lock from lock_config(), since the flag in the file is read here and
// the file is replaced at the end.
void save_config_locked(const AppConfig& c) {
    json j = config_to_json(c);
    // Changes only the JSON to be written; c keeps its passwords for the running process.
    auto keep_in_store = [&] {
        j["connection"]["password"] = "";
        j["connection"]["sudo_password"] = nullptr;
        j["connection"]["passwords_in_keyring"] = true;
    };
    // Passwords go to the credential store where there is one; the file
    // keeps them (readable by the user alone) only where there is none.
    auto store = secret_store();
    const bool in_store = file_keeps_passwords_in_store() || c.connection.passwords_unread;
    const bool password = !c.connection.password.empty();
    const bool sudo = c.connection.sudo_password.has_value();
    // Blanks that stand for passwords the store did not give are never
    // stored over them; both given anew replace them.
    const bool usable = store && (!c.connection.passwords_unread || (password && sudo)) && store->available();
    // Example: the store was locked during the load and the user then changes only the port. Both
    // passwords are blank and marked unread, so usable is false, in_store is true, and the file is
    // written with the flag and without passwords.
    if (usable) {
        if (store->store(c.connection.password, c.connection.sudo_password)) {
            keep_in_store();
        } else if (in_store) {
            // The saved ones stay in the store: a file without the flag
            // would lose them, and put the new ones in plain text.
            throw ConfigError(
                "Cannot save the passwords now: the OS credential store, which keeps the saved ones, refused "
                "them. Nothing was changed; unlock the credential store and try again.");
        }
        // Otherwise the file kept them already and goes on keeping them,
        // as where there is no store.
    } else if (in_store) {
        // The passwords are in a store that cannot be reached now (or that
        // answers but does not give them), so what this process holds for
        // them are blanks: writing those back would lose them. Other
        // settings are saved with the passwords left where they are. Both
        // passwords given anew lose nothing, and the file keeps them as
        // where there is no store; one of them alone cannot be saved until
        // the store is back.
        if (password != sudo)
            throw ConfigError(
                "Cannot save the passwords now: the saved ones are kept in the OS credential store, which is not "
                "reachable or does not give them. Nothing was changed; try again where the credential store is "
                "available and unlocked.");
        // Both are missing here, as unequal cases have thrown. With both given, the flag is left
        // out of the new file, so the next load takes the passwords from there.
        if (!password) keep_in_store();
    }
    // Mode 0600 matters because the file may hold passwords in plain text.
    atomic_write(CONFIG_FILE(), json_pretty(j) + "\n", 0600);
}

}  // namespace

void save_config(const AppConfig& c) {
    // The directory comes first because the lock file is created inside it.
    make_dirs(CONFIG_DIR());
    FileLock lock = lock_config();
    save_config_locked(c);
}

AppConfig update_config(const std::function<void(AppConfig&)>& change) {
    make_dirs(CONFIG_DIR());
    FileLock lock = lock_config();
    // Loading happens under the same lock as saving, so a change saved by another process in
    // between is not lost. An exception from change leaves the file as it was.
    AppConfig c = load_config();
    change(c);
    // save_config() would take the lock a second time, so the inner function is called directly.
    save_config_locked(c);
    return c;
}

}  // namespace bf
