#pragma once
// Named SSH server profiles, kept in servers.json in the configuration
// directory, with their passwords optionally in the OS credential store.
//
// The file is one JSON object from profile name to record. Every change is a
// read-change-write of the whole file under an advisory lock
// (servers.json.lock), written to a fresh temporary file and renamed into
// place. A file that exists but cannot be read or parsed reads as empty, but
// is never replaced: writes refuse with ProfileStoreError until it is fixed.
#include "core/config.hpp"
#include "core/fileio.hpp"
#include "core/jsonform.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bf {

struct ServerProfile {
    std::string name;
    std::string host;
    int port = 22;
    std::string username{};
    std::string password{};
    std::string sudo_password{};
    std::string hostkey_fingerprint{};
    std::string identity_file{};
    bool credentials_in_keyring = false;
    std::string sudo_prompt_pattern{};
    std::string auth_mode{};  // "certificate", or empty for automatic
    std::string cert_key_path{};
    bool cert_deployed = false;
    bool agent_forwarding = false;

    // All fourteen fields in field order, name and passwords included.
    json model_dump() const;
    // Builds a profile from the members named like fields; others are
    // ignored. Throws std::invalid_argument when "name" or "host" is missing
    // or a member has the wrong JSON type.
    static ServerProfile model_validate(const json& data);
};

// The store exists but cannot be used: unreadable, malformed, or a record
// that is not an object, or a stored port that is no number.
class ProfileStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// servers.json is not valid UTF-8.
class ProfileDecodeError : public ProfileStoreError {
public:
    using ProfileStoreError::ProfileStoreError;
};

// Raw store access, for the profile operations and the state import.
// _load_all: the store as an ordered object (empty when missing, unreadable,
// malformed or not an object); throws ProfileDecodeError for invalid UTF-8.
json _load_all();
// Writes `data` (an object) whole. Refuses with ProfileStoreError, leaving
// the file alone, when the existing file cannot be read or parsed.
// Throws std::invalid_argument for a non-object, std::system_error for OS
// failures.
void _save_all(const json& data);
// The advisory lock that serialises read-change-write cycles of the store
// across threads and processes. Hold it around _load_all ... _save_all.
std::unique_ptr<FileLock> _lock_store();

// Every profile, in store order. The credential store is not consulted.
std::vector<ServerProfile> list_servers();
// Why the store, which exists, cannot be read as a whole ("Profile store
// <path> is not valid JSON (...)"); no value when it can or does not exist.
// For callers that must not take a damaged store for an empty one.
std::optional<std::string> profile_store_damage();
// The named profile; no value when the store lacks it, ProfileStoreError
// (naming the file) when the store cannot be read as a whole.
std::optional<ServerProfile> get_server(const std::string& name);

struct AddServerArgs {
    std::string name{};
    std::string host{};
    int port = 22;
    std::string username{};
    std::string password{};
    std::string sudo_password{};
    std::string hostkey_fingerprint{};
    std::string identity_file{};
    bool store_in_keyring = false;
    bool agent_forwarding = false;
};

// Adds the profile or replaces the one of that name (which keeps its place,
// its learned members and agent forwarding once switched on). A name that a
// request cannot carry is refused with ServerNameError (core/servername.hpp);
// any other text is valid: whoever turns a name into a path or a shell word
// encodes it there. A port outside 1-65535 is refused with
// std::invalid_argument. With store_in_keyring, a failing credential store
// passes its error on and nothing is written.
ServerProfile add_server(const AddServerArgs& args);
bool remove_server(const std::string& name);
// The profile with its passwords taken from the credential store when it
// keeps them there; an empty sudo password falls back to the password.
std::optional<ServerProfile> resolve_server(const std::string& name);
// The same for a profile already read (from list_servers): a caller that
// needs many profiles reads the store once.
ServerProfile resolve_credentials(ServerProfile profile);
bool update_server_cert_info(const std::string& name, const std::string& auth_mode = "",
                             const std::string& cert_key_path = "", bool cert_deployed = false);
bool save_sudo_pattern(const std::string& name, const std::string& pattern);
// Many profile lookups and additions against one reading of the store,
// written once: what get_server and add_server do entry by entry, for a
// caller that handles many profiles at a time (the OpenSSH config import).
// The store is read at the first lookup or addition; with `for_writing` the
// store lock is taken then and held until the batch ends, so no other writer
// comes between the reading and commit().
class ProfileBatch {
public:
    explicit ProfileBatch(bool for_writing);
    ~ProfileBatch();
    ProfileBatch(const ProfileBatch&) = delete;
    ProfileBatch& operator=(const ProfileBatch&) = delete;

    // As get_server, seeing the additions made so far.
    std::optional<ServerProfile> get(const std::string& name);
    // As add_server, in memory (refused like it; needs for_writing).
    void add(const AddServerArgs& args);
    // Writes the store once when anything was added.
    void commit();

private:
    struct State;
    void load();
    std::unique_ptr<State> s_;
};

// Turns the legacy saved connection into the profile "default" when no
// profile exists yet (not one whose port is outside 1-65535: a warning).
void ensure_migrated_profile(const AppConfig& config);

}  // namespace bf
