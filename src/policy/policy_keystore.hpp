#pragma once
// The policy encryption key: 32 random bytes kept either in a 0600 key file
// under the keys folder or in the OS credential store, as the configuration's
// policy_encryption_key_source says ("keyring", or anything else: the file).
// Key files hold the key in base64 on one line; export files use the same form.
// Keys that rotation or import replaced stay in a key ring beside the current
// key (the file "policy_encryption.previous", or a second keyring entry), one
// base64 key a line, newest first: a policy sealed under one of them, wherever
// it is kept, still decrypts.
#include "core/config.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bf {

// Folder of the policy keys (signing pair and the encryption key file).
std::filesystem::path KEYS_DIR();
// The encryption key file used when the key is not kept in the OS keyring.
std::filesystem::path DEFAULT_POLICY_KEY_FILE();
// Credential-store entry of the key; "@" keeps it apart from every profile name.
inline constexpr const char* POLICY_KEY_CREDENTIAL = "@policy-encryption-key";
// The replaced keys when the configuration keeps them in the OS keyring.
inline constexpr const char* POLICY_PREVIOUS_KEYS_CREDENTIAL = "@policy-encryption-previous-keys";
// The replaced keys when the configuration keeps the key in its file.
std::filesystem::path PREVIOUS_POLICY_KEYS_FILE();

class FileLock;

// Held while the policy key or a file sealed under it is read and changed:
// key generation, storing, rotation and import, and encryption, decryption
// and signing of policy files, so that a rotation in one process never
// interleaves with another one or with a file being sealed under the key it
// replaces. An advisory lock on "policy.lock" in the keys folder, across
// processes and threads; taking it again in a thread that holds it is a
// no-op. rotate_key, store_key and import_key take it themselves.
class PolicyKeyLock {
public:
    PolicyKeyLock();
    ~PolicyKeyLock();
    PolicyKeyLock(const PolicyKeyLock&) = delete;
    PolicyKeyLock& operator=(const PolicyKeyLock&) = delete;

private:
    std::unique_ptr<FileLock> lock_;
};

struct KeyRotationResult {
    std::string status;  // "error": nothing changed
    std::string message;
    std::vector<std::string> errors;
};

// A fresh key from the system's random source.
std::string generate_key();
// Makes `key` the current key. std::invalid_argument for a malformed key,
// std::runtime_error when it cannot be kept.
void store_key(const std::string& key, const AppConfig& config);
// The current key, or no value when there is none. A key file or keyring
// entry that does not hold a key throws std::runtime_error.
std::optional<std::string> load_key(const AppConfig& config);
// The keys replaced earlier, newest first (none when there are none). A ring
// that holds anything but keys throws std::runtime_error.
std::vector<std::string> load_previous_keys(const AppConfig& config);
// Every key a policy may be sealed under: the current one first, then the
// replaced ones, newest first.
std::vector<std::string> decryption_keys(const AppConfig& config);
// When the configuration keeps the key in the key file and that file exists
// but holds no key, moves it to the first free name of "<key file>.damaged",
// "<key file>.damaged.1", ... and returns that name; otherwise (the keyring,
// a good key, no file, a file that cannot be read) no value and nothing
// moves. std::system_error when the move fails.
std::optional<std::filesystem::path> set_aside_damaged_key_file(const AppConfig& config);
// Replaces the current key, which goes into the ring; with `re_encrypt` the
// ".policy.enc" files of the policy folder that any key of the ring opens
// are sealed again under the new key.
KeyRotationResult rotate_key(const AppConfig& config, bool re_encrypt);
// Writes a copy of the current key to `path` (0600). std::runtime_error.
void export_key(const AppConfig& config, const std::filesystem::path& path);
// Makes the key held in `path` the current one; the key it replaces goes
// into the ring. std::runtime_error.
void import_key(const std::filesystem::path& path, const AppConfig& config);
// Makes `key` the current key; the key it replaces goes into the ring
// first. As store_key for its failures.
void replace_key(const std::string& key, const AppConfig& config);

// The policy folder the configuration names.
std::filesystem::path configured_policy_dir(const AppConfig& config);

}  // namespace bf
