#pragma once
// Tokens are kept only as salted SHA-256 hashes and compared in constant
// time.
#include "core/jsonform.hpp"

#include <cstddef>
#include <string>

namespace bf::access {

// {"salt": hex, "sha256": hex} for `secret` with a fresh random salt.
json hash_secret(const std::string& secret);
// True when `secret` matches a record made by hash_secret; false for any
// record that is not one.
bool verify_secret(const std::string& secret, const json& record);
// `n` random bytes as URL-safe base64 without padding.
std::string random_token(std::size_t n);

}  // namespace bf::access
