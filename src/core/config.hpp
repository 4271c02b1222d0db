#pragma once
// The user's configuration record (config.json) and the paths of the files
// kept in the configuration directory ~/.brackenfold.
#include "core/jsonform.hpp"

#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace bf {

namespace fs = std::filesystem;

struct DaemonSettings {
    std::string socket_path;  // empty: daemon.sock in the configuration directory
    std::string tcp_host;     // empty: 127.0.0.1
    int tcp_port = 0;         // 0: the port file, else the default port
};

// Saved connection settings (used when no server is named).
struct ConnectionSettings {
    std::string host;
    int port = 22;
    std::string username;
    std::string password;
    std::string hostkey_fingerprint;
    std::string identity_file;
    std::optional<std::string> sudo_password;
    // The passwords are kept in the credential store, which did not give
    // them when the record was read: the two fields above are blanks, not
    // the saved values. Never written to the file.
    bool passwords_unread = false;
};

struct PtySettings {
    int width = 200;
    int height = 50;
    std::string term = "dumb";
};

struct AppConfig {
    DaemonSettings daemon;
    ConnectionSettings connection;
    PtySettings pty;
    int max_sessions = 10;
    std::string sudo_prompt_pattern;
    std::string default_server;
    std::string default_output_mode;
    std::int64_t session_inactivity_timeout = 1800;  // seconds; 0: never
    std::int64_t log_max_bytes = 5242880;
    int log_backup_count = 3;
    std::string policy_encryption_key_source = "file";
    std::string policy_signing_pubkey_file;
    bool require_signed_policies = false;
    std::string policy_dir;
    double policy_reload_interval = 30;
    std::string recording_dir;
    std::string recording_hmac_key_source = "keyring";
    json sso;   // null when absent
    json rbac;  // null when absent
    json extra = json::object();  // members this version does not know, kept on save
};

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Configuration directory, resolved from $HOME on first use.
const fs::path& CONFIG_DIR();
fs::path CONFIG_FILE();
fs::path SERVERS_FILE();
fs::path TRUSTBOOK_FILE();
fs::path PID_FILE();
fs::path LOG_FILE();

// The most config.json or servers.json may hold; either is read only when
// it is a regular file (a link to one is followed), so that a FIFO or device
// put there holds up no program.
inline constexpr std::size_t SETTINGS_FILE_LIMIT = 64u << 20;

// Tests point the configuration directory elsewhere.
void set_config_dir_for_tests(const fs::path& dir);

// Where the saved connection passwords are kept instead of config.json when
// the platform has a credential store (installed by the credentials library).
class ConfigSecretStore {
public:
    virtual ~ConfigSecretStore() = default;
    virtual bool available() = 0;
    // True when both values are stored.
    virtual bool store(const std::string& password, const std::optional<std::string>& sudo_password) = 0;
    // No value when nothing is stored; an exception when the store answers
    // but cannot give what it holds.
    virtual std::optional<std::string> password() = 0;
    virtual std::optional<std::string> sudo_password() = 0;
};
void set_config_secret_store(std::shared_ptr<ConfigSecretStore> store);

// Reads config.json afresh; defaults for what it lacks. A file that cannot
// be read or parsed, or a field of the wrong kind, raises ConfigError.
AppConfig load_config();
AppConfig config_from_json(const json& j);
json config_to_json(const AppConfig& c);
// Writes the whole record (0600, atomically), under the lock below.
void save_config(const AppConfig& c);
// Reads config.json, applies `change` and writes the result back, holding an
// advisory lock (config.json.lock) across the three, so that two programs
// changing different settings at once both keep their change. The way for
// every command that changes a setting; `change` must not save itself.
AppConfig update_config(const std::function<void(AppConfig&)>& change);

}  // namespace bf
