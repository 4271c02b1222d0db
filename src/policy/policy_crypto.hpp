#pragma once
// Encrypted policy files (".policy.enc"): the policy header and body sealed
// with AES-256-GCM under the 32-byte policy encryption key.
//
// File layout: "BFPE" | version 0x01 | 12-byte random nonce | ciphertext |
// 16-byte tag. The magic and version are authenticated as associated data.
// The plaintext is the JSON object {"header": {...}, "body": {...}}.
#include "core/jsonform.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bf {

inline constexpr std::size_t POLICY_KEY_SIZE = 32;

// A file that cannot be decrypted: unreadable, not in this format, sealed
// under another key or altered.
class PolicyDecryptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Seals `plaintext` under `key`; std::invalid_argument for a key of the wrong
// size, std::runtime_error when the cipher fails.
std::string seal_policy_bytes(std::string_view plaintext, std::string_view key);
// Opens what seal_policy_bytes produced; PolicyDecryptionError otherwise.
std::string open_policy_bytes(std::string_view sealed, std::string_view key);

// Opens it with the first of `keys` that does; PolicyDecryptionError with the
// last key's reason when none does (or there is no key).
std::string open_policy_bytes_any(std::string_view sealed, const std::vector<std::string>& keys);

// Writes one encrypted policy file (mode 0600, replaced in one step).
void write_encrypted_policy(const std::filesystem::path& output_path, const json& body, const json& header,
                            std::string_view key);
// (header, body) of an encrypted policy file.
std::pair<json, json> decrypt_policy(const std::filesystem::path& input_path, std::string_view key);
// The same from the file's bytes already read.
std::pair<json, json> decrypt_policy_data(std::string_view sealed, std::string_view key);
// The same with the first of `keys` that opens it.
std::pair<json, json> decrypt_policy(const std::filesystem::path& input_path, const std::vector<std::string>& keys);
std::pair<json, json> decrypt_policy_data(std::string_view sealed, const std::vector<std::string>& keys);

// Completes the header of a policy about to be encrypted: "format" becomes
// "encrypted"; "priority" (50) and "mandatory" (false) are added when absent.
void complete_encrypted_header(json& header);

// Standard base64 with padding; decoding refuses anything else.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// Overwrites a secret's bytes before it is released.
void wipe(std::string& secret);

}  // namespace bf
