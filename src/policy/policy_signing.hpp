#pragma once
// Ed25519 signing of policy files.
//
// Keys: PEM files, the private key PKCS#8 (0600), the public key
// SubjectPublicKeyInfo.
//
// Signed forms:
//  - signed JSON: the policy object with a member "__signature":
//    {"algorithm": "ed25519", "value": base64}. The signature covers the
//    canonical text of the object without that member (keys sorted at every
//    depth, compact, non-ASCII as is), so it covers every other member.
//  - ".policy.signed": "BFPS" | version 0x01 | 64-byte signature | policy JSON
//    bytes; the signature covers everything but itself.
//  - signed and encrypted ".policy.enc": a signed JSON policy (header
//    completed as for encryption) sealed under the encryption key; its
//    decrypted form is again signed JSON.
#include "core/jsonform.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace bf {

inline constexpr const char* SIGNATURE_MEMBER = "__signature";

struct SigningKey;  // holds an OpenSSL key
using SigningPrivateKey = std::shared_ptr<const SigningKey>;
using SigningPublicKey = std::shared_ptr<const SigningKey>;

// Writes "policy_signing.key" and "policy_signing.pub" in `keys_dir` and
// returns their paths. Refuses (std::runtime_error) when either exists.
std::pair<std::filesystem::path, std::filesystem::path> generate_signing_keypair(const std::filesystem::path& keys_dir);

// Key files and key texts; std::runtime_error when the file cannot be read,
// std::invalid_argument when it holds no Ed25519 key of that kind.
SigningPrivateKey load_signing_private_key(const std::filesystem::path& path);
SigningPublicKey load_signing_public_key(const std::filesystem::path& path);
SigningPublicKey parse_signing_public_key(std::string_view pem);

// The text a JSON policy's signature covers.
std::string canonical_policy_text(const json& doc);
// Adds (or replaces) the signature member of a policy object.
void sign_policy_json(json& doc, const SigningPrivateKey& key);
// True when `doc` carries a signature member that `key` confirms. A missing
// or malformed member throws std::invalid_argument.
bool verify_policy_json(const json& doc, const SigningPublicKey& key);

// The policy JSON held by a ".policy.signed" file's bytes when `key` confirms
// its signature; no value for an invalid signature; std::invalid_argument when
// the bytes are not in that form.
std::optional<std::string> open_signed_policy(std::string_view data, const SigningPublicKey& key);

// Signs the policy JSON at `in_path`; with no output the input is replaced.
std::filesystem::path sign_plaintext_json(const std::filesystem::path& in_path, const SigningPrivateKey& key,
                                          const std::optional<std::filesystem::path>& out_path);
// With no output: the input's name with ".json" dropped and ".policy.signed" added.
std::filesystem::path sign_to_binary(const std::filesystem::path& in_path, const SigningPrivateKey& key,
                                     const std::optional<std::filesystem::path>& out_path);
// With no output: the input's name with ".json" dropped and ".policy.enc" added.
std::filesystem::path sign_encrypted_policy(const std::filesystem::path& in_path, const SigningPrivateKey& key,
                                            const std::string& encryption_key,
                                            const std::optional<std::filesystem::path>& out_path);

// Checks a signed JSON or ".policy.signed" file. std::invalid_argument when
// the file cannot be checked (unreadable, not signed, encrypted).
bool verify_file(const std::filesystem::path& path, const SigningPublicKey& key);
// The same check on a file's bytes already read; `name` decides the form
// (".policy.signed", ".policy.enc" or signed JSON).
bool verify_file_data(const std::string& name, const std::string& data, const SigningPublicKey& key);
// True when the file claims a signature: a ".policy.signed" name, the signed
// form's magic, or a JSON object with a signature member. Such a file that
// does not verify has been tampered with; any other file is merely unsigned.
bool carries_signature(const std::string& name, std::string_view data);

}  // namespace bf
