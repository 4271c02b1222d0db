/*
 * Turns a secret into a salted digest record, checks a candidate against such a record, and makes
 * random tokens in a URL-safe alphabet. Making and checking go through one helper, so the salt's
 * hex text, a colon and the secret are hashed in the same order on both sides.
 */
#include "access/secret_hash.hpp"

#include "core/hexform.hpp"
#include "core/randbytes.hpp"
#include "core/sha256.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace bf::access {

namespace {

std::string salted_sha256(const std::string& salt_hex, const std::string& secret) {
    return sha256_hex(salt_hex + ":" + secret);
}

}  // namespace

json hash_secret(const std::string& secret) {
    const std::string salt = random_bytes(16);
    const std::string salt_hex = hex_lower(reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
    json r = json::object();
    r["salt"] = salt_hex;
    r["sha256"] = salted_sha256(salt_hex, secret);
    return r;
}

bool verify_secret(const std::string& secret, const json& record) {
    if (!record.is_object()) return false;
    auto salt = record.find("salt");
    auto hash = record.find("sha256");
    if (salt == record.end() || hash == record.end() || !salt->is_string() || !hash->is_string()) return false;
    const std::string expected = hash->get<std::string>();
    const std::string actual = salted_sha256(salt->get<std::string>(), secret);
    // CRYPTO_memcmp reads the same number of bytes from both buffers, so their lengths must agree
    // first.
    if (expected.size() != actual.size()) return false;
    return CRYPTO_memcmp(expected.data(), actual.data(), actual.size()) == 0;
}

std::string random_token(std::size_t n) {
    const std::string raw = random_bytes(n);
    // EVP_EncodeBlock writes four characters per three input bytes, rounded up, and then a NUL: 32
    // bytes give 44 characters plus that NUL. The length it returns leaves the NUL out, so the
    // resize drops it.
    std::string b64(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                              reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(n));
    b64.resize(static_cast<std::size_t>(len));
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    for (char& c : b64) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return b64;
}

}  // namespace bf::access
