#pragma once
// State backup: one versioned JSON file carrying the server profiles
// (connection fields only, never credentials), the server groups, a snapshot
// of configuration values, the policy files and the CA public key.
//
// The export writes it; the import checks the whole file before it writes
// anything. Both run in the calling process, never in the daemon, and
// serialise their writing on the advisory lock state.lock in the
// configuration directory.
#include "core/config.hpp"
#include "core/fileio.hpp"
#include "core/jsonform.hpp"
#include "ipc/wireforms.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bf::snapkeeper {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Format and limits. A count, size, length or depth equal to its limit is
// accepted; one above it is refused.

inline constexpr const char* STATE_FORMAT_TAG = "brackenfold_state";
inline constexpr std::int64_t STATE_FORMAT_VERSION = 2;
inline constexpr std::uintmax_t MAX_STATE_FILE_BYTES = 16777216;
inline constexpr std::size_t MAX_STATE_DEPTH = 16;
inline constexpr std::size_t MAX_SERVERS = 10000;
inline constexpr std::size_t MAX_GROUPS = 1000;
inline constexpr std::size_t MAX_POLICIES = 1000;
inline constexpr std::size_t MAX_POLICY_CONTENT_BYTES = 65536;
inline constexpr std::size_t MAX_STRING_FIELD_LEN = 512;
inline constexpr std::size_t MAX_CA_PUB_KEY_BYTES = 8192;
inline constexpr std::size_t MAX_WARNINGS = 100;
inline constexpr Seconds STATE_LOCK_TIMEOUT{5};
// Memory that reading a state file may build, as json_value_bytes reckons
// it from the text before anything is built: this many times the file's
// size, and never less than the floor. An exported file asks for 3 to 6
// times its size (servers, groups), at most about 11 (a policy of empty
// objects); millions of empty containers ask for 16 to 32.
inline constexpr std::size_t MAX_STATE_MEMORY_FACTOR = 12;
inline constexpr std::size_t STATE_MEMORY_FLOOR = std::size_t{1} << 20;

// Bad input: a refusal of a whole export or import, with a message meant
// for the user.
class StateValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The state lock stayed busy for the whole time-out.
class StateLockTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Paths, all inside the configuration directory and resolved on every call.

fs::path STATE_LOCK_FILE();  // state.lock
fs::path IMPORT_POLICY_DIR();  // policies: where an import writes policy files
fs::path CA_DIR();       // ca
fs::path CA_PUB_FILE();  // ca/ca_key.pub
// The CA public key's backup: its last extension replaced by ".pub.bak".
fs::path CA_PUB_BACKUP_FILE();

// ---------------------------------------------------------------------------
// Patterns, matched against the whole text.

class Pattern {
public:
    explicit Pattern(const char* pattern);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
    bool full_match(std::string_view text) const;

private:
    void* code_ = nullptr;
};

// ssh-rsa / ssh-ed25519 / ssh-ecdsa[-x], base64 body, optional comment of at
// most 256 characters without control characters.
extern const Pattern _CA_KEY_RE;
// [A-Za-z0-9._-]+ followed by ".json", nothing else.
extern const Pattern _SAFE_POLICY_NAME;

// ---------------------------------------------------------------------------
// Record models of the import.

// The top-level document. "__format", "__version" and "__exported_at" may
// also be given as "format", "version" and "exported_at".
struct StateFileRecord {
    std::string format;
    std::int64_t version = 0;
    std::optional<std::string> exported_at;
    json servers = json::object();
    json groups = json::object();
    json policies = json::object();
    json config = json::object();
    std::optional<std::string> ca_public_key;
};
// Throws ValidationError (every violation, field order, undeclared keys
// last). The sections are moved out of `data`, not copied.
StateFileRecord validate_state_file(json data);

// One member of "servers": name, host, port, username, hostkey_fingerprint,
// identity_file, agent_forwarding.
extern const RequestModel StateServerEntry;

// One group: the single field "members", a list of text.
extern const RequestModel StateGroupEntry;
// Runs before "members" is checked: refuses a non-list, turns every element
// into text cut to MAX_STRING_FIELD_LEN characters. Throws ValidationError.
json coerce_members(const json& value);
// coerce_members, then StateGroupEntry; the member list.
std::vector<std::string> validate_group_entry(const json& members);

// ---------------------------------------------------------------------------
// Helpers

// Throws StateValueError when a value sits inside more than
// MAX_STATE_DEPTH nested objects and arrays. No recursion.
void _check_depth(const json& obj);

// Writes through "<dest>.tmp" (mode 0600) and renames over `dest`.
void _atomic_write_text(const fs::path& dest, const std::string& text);

// First 16 lower-case hex digits of SHA-256 of the text's UTF-8 bytes.
std::string _sha256_of_text(std::string_view text);

// Exclusive advisory lock on `path`, waiting at most `timeout` for another
// holder; held for the object's lifetime. The file is never removed.
class StateLock {
public:
    explicit StateLock(const fs::path& path, Seconds timeout = STATE_LOCK_TIMEOUT);
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    std::optional<FileLock> lock_;
};

// ---------------------------------------------------------------------------
// Export

struct StateExportResult {
    std::string file_path;
    std::size_t server_count = 0;
    std::size_t group_count = 0;
    std::size_t policy_count = 0;
    bool has_ca = false;
    std::vector<std::string> warnings;
};

// Writes the state file to `output_path` (relative to the current
// directory), or to state_backup_<local time>.json in the configuration
// directory. Throws StateValueError for too many servers, groups or
// policies, StateLockTimeout, and the underlying error for anything else;
// no state file is written then.
StateExportResult export_state(const std::optional<fs::path>& output_path = std::nullopt);

// ---------------------------------------------------------------------------
// Import

struct ImportOptions {
    bool overwrite = false;
    bool dry_run = false;
    bool import_ca = false;
    bool force_while_daemon_running = false;
    // Told, once the items are checked and before anything is written (in
    // a dry run too), the profiles the import replaces whose stored
    // passwords go with them: a state file holds no credentials.
    std::function<void(const std::vector<std::string>&)> before_writing;
};

struct ImportResult {
    std::size_t servers_imported = 0;
    std::size_t servers_skipped = 0;
    std::size_t groups_imported = 0;
    std::size_t policies_imported = 0;
    bool ca_imported = false;
    std::vector<std::string> warnings;
};

// Checks the whole file, then each item, then (unless a dry run) writes the
// accepted items under the state lock. Throws StateValueError for every
// refusal of the whole file (nothing written); lock and I/O errors are other
// kinds.
ImportResult import_state(const fs::path& input_path, const ImportOptions& options = {});

}  // namespace bf::snapkeeper
