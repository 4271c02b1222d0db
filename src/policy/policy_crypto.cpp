/*
 * Turns a policy's header and body into one authenticated AES-256-GCM blob and back. Writing goes
 * from JSON text through seal_policy_bytes() to an atomic file write; reading goes through
 * open_policy_bytes() to parse_opened(), which splits the object into its two halves. The decrypt
 * overloads differ in whether they start from a path or from bytes, and in whether they try one
 * key or a list. Nothing is shared between calls, as each seal or open makes its own cipher
 * context. Trouble with the sealed data surfaces as PolicyDecryptionError, a key of the wrong size
 * as std::invalid_argument.
 */
#include "policy/policy_crypto.hpp"

#include "core/fileio.hpp"
#include "core/randbytes.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <memory>
#include <system_error>

namespace bf {

namespace {

constexpr std::string_view kMagic = "BFPE";
constexpr unsigned char kVersion = 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kPrefixSize = 4 + 1;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// These five bytes both start the output and go into the cipher as associated data, so a changed
// magic or version also breaks the tag.
std::string prefix() { return std::string(kMagic) + static_cast<char>(kVersion); }

const unsigned char* u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// OpenSSL takes the key as a bare pointer and reads 32 bytes for AES-256, so a shorter key would
// be read past its end.
void check_key(std::string_view key) {
    if (key.size() != POLICY_KEY_SIZE)
        throw std::invalid_argument("the policy encryption key must be " + std::to_string(POLICY_KEY_SIZE) +
                                    " bytes long");
}

}  // namespace

// OPENSSL_cleanse is used because a plain overwrite just before release may be optimized away;
// clear() alone would leave the bytes in the buffer.
void wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

std::string base64_encode(std::string_view bytes) {
    // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte, which the resize drops.
    // 32 bytes give 4 * (34 / 3) + 1 = 45 here and 44 characters in the result.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(u(out), u(bytes), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // EVP_DecodeBlock skips white space around the text, so every character is checked first to
    // keep the decoding strict.
    for (char c : text)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(u(out), u(text), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t len = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t pad = 0;
    // "QQ==" decodes to 3 bytes with pad = 2, which leaves 1. In "====" pad is also 2, but the
    // first '=' stands at 0, before 4 - 2, so the text is refused.
    if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    // '=' anywhere but the end is not base64.
    if (text.find('=') != std::string_view::npos && text.find('=') < text.size() - pad) return std::nullopt;
    out.resize(len - pad);
    return out;
}

std::string seal_policy_bytes(std::string_view plaintext, std::string_view key) {
    check_key(key);
    std::string out = prefix();
    const std::string nonce = random_bytes(kNonceSize, "cannot obtain random bytes for the nonce");
    out += nonce;

    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // GCM ciphertext is as long as its plaintext; the 16 bytes are spare room and are cut off by
    // the resize below.
    std::string cipher(plaintext.size() + 16, '\0');
    int len = 0, total = 0;
    const std::string aad = prefix();
    // The order matters: cipher, then nonce length, then key and nonce, then the associated data
    // (a null output marks it as such), and the plaintext last.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, u(aad), static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), u(cipher), &len, u(plaintext), static_cast<int>(plaintext.size())) != 1)
        throw std::runtime_error("encryption failed");
    total = len;
    if (EVP_EncryptFinal_ex(ctx.get(), u(cipher) + total, &len) != 1) throw std::runtime_error("encryption failed");
    total += len;
    cipher.resize(static_cast<std::size_t>(total));
    // The tag exists only once EncryptFinal has run. For 100 plaintext bytes the result is 5 + 12
    // + 100 + 16 = 133 bytes.
    std::string tag(kTagSize, '\0');
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag.data()) != 1)
        throw std::runtime_error("encryption failed");
    out += cipher;
    out += tag;
    return out;
}

std::string open_policy_bytes(std::string_view sealed, std::string_view key) {
    check_key(key);
    // The smallest valid input is 5 + 12 + 16 = 33 bytes, an empty plaintext. Checking the size
    // first keeps the index and the substr calls below in range.
    if (sealed.size() < kPrefixSize + kNonceSize + kTagSize || sealed.substr(0, 4) != kMagic)
        throw PolicyDecryptionError("not an encrypted policy file");
    if (static_cast<unsigned char>(sealed[4]) != kVersion)
        throw PolicyDecryptionError("unsupported encrypted policy file version " +
                                    std::to_string(static_cast<unsigned char>(sealed[4])));
    const std::string aad(sealed.substr(0, kPrefixSize));
    const std::string_view nonce = sealed.substr(kPrefixSize, kNonceSize);
    const std::string_view cipher =
        sealed.substr(kPrefixSize + kNonceSize, sealed.size() - kPrefixSize - kNonceSize - kTagSize);
    std::string tag(sealed.substr(sealed.size() - kTagSize));

    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    std::string plain(cipher.size() + 16, '\0');
    int len = 0, total = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, u(aad), static_cast<int>(aad.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), u(plain), &len, u(cipher), static_cast<int>(cipher.size())) != 1)
        throw PolicyDecryptionError("decryption failed");
    total = len;
    // The expected tag must be set before DecryptFinal, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1)
        throw PolicyDecryptionError("decryption failed");
    if (EVP_DecryptFinal_ex(ctx.get(), u(plain) + total, &len) != 1) {
        // DecryptUpdate hands out plaintext before the tag has been checked, so what it wrote is
        // wiped and not returned when the check fails.
        wipe(plain);
        throw PolicyDecryptionError("decryption failed: wrong key or the file has been altered");
    }
    total += len;
    plain.resize(static_cast<std::size_t>(total));
    return plain;
}

std::string open_policy_bytes_any(std::string_view sealed, const std::vector<std::string>& keys) {
    if (keys.empty()) throw PolicyDecryptionError("no policy encryption key");
    // The loop has no end condition: it leaves by returning or by rethrowing the last key's error.
    // A key of the wrong size throws std::invalid_argument, which is not caught here and so ends
    // the search before later keys are tried.
    for (std::size_t i = 0;; ++i) {
        try {
            return open_policy_bytes(sealed, keys[i]);
        } catch (const PolicyDecryptionError&) {
            if (i + 1 == keys.size()) throw;
        }
    }
}

void write_encrypted_policy(const std::filesystem::path& output_path, const json& body, const json& header,
                            std::string_view key) {
    // parse_opened() refuses a header or body that is not an object, so such a file must not be
    // written in the first place.
    if (!body.is_object()) throw std::invalid_argument("the policy body is not an object");
    if (!header.is_object()) throw std::invalid_argument("the policy header is not an object");
    std::string plain = json_wire(json{{"header", header}, {"body", body}});
    std::string sealed = seal_policy_bytes(plain, key);
    wipe(plain);
    atomic_write(output_path, sealed, 0600);
}

namespace {

// An exception from the read and an absent file both become PolicyDecryptionError, so callers
// handle one type for everything wrong with a file.
std::string read_sealed(const std::filesystem::path& input_path) {
    std::optional<std::string> data;
    try {
        data = read_file(input_path);
    } catch (const std::system_error& e) {
        throw PolicyDecryptionError("Cannot read " + input_path.string() + ": " + e.code().message());
    }
    if (!data) throw PolicyDecryptionError("Cannot read " + input_path.string() + ": file not found");
    return std::move(*data);
}

// The sealed text wraps the policy in one more object than the policy has:
// it may nest one level deeper than a policy may.
std::pair<json, json> parse_opened(std::string plain) {
    json doc;
    try {
        // The depth is checked here with the extra level allowed, and the parser's own limits are
        // then switched off so that they do not refuse that level.
        json_check_limits(plain, MAX_JSON_DEPTH + 1);
        ExactParse how;
        how.limits = false;
        doc = json_parse_exact(plain, how);
    } catch (const json::exception&) {
        wipe(plain);
        // The parser's message is dropped, since it could quote decrypted text.
        throw PolicyDecryptionError("the decrypted content is not a policy");
    }
    wipe(plain);
    if (!doc.is_object() || !doc.contains("header") || !doc.contains("body") || !doc["header"].is_object() ||
        !doc["body"].is_object())
        throw PolicyDecryptionError("the decrypted content is not a policy");
    return {doc["header"], doc["body"]};
}

}  // namespace

std::pair<json, json> decrypt_policy(const std::filesystem::path& input_path, std::string_view key) {
    // The temporary returned by read_sealed() lives until the whole expression is done, so the
    // view of it stays valid during the call.
    return decrypt_policy_data(read_sealed(input_path), key);
}

std::pair<json, json> decrypt_policy_data(std::string_view sealed, std::string_view key) {
    return parse_opened(open_policy_bytes(sealed, key));
}

std::pair<json, json> decrypt_policy(const std::filesystem::path& input_path, const std::vector<std::string>& keys) {
    return decrypt_policy_data(read_sealed(input_path), keys);
}

std::pair<json, json> decrypt_policy_data(std::string_view sealed, const std::vector<std::string>& keys) {
    return parse_opened(open_policy_bytes_any(sealed, keys));
}

// Presence alone counts: a "priority" that is null stays null, while "format" is overwritten
// whatever it held.
void complete_encrypted_header(json& header) {
    header["format"] = "encrypted";
    if (!header.contains("priority")) header["priority"] = 50;
    if (!header.contains("mandatory")) header["mandatory"] = false;
}

}  // namespace bf
