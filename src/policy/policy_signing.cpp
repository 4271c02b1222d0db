/*
 * Signs policy files with Ed25519 and checks the signatures, in three forms: a member inside the
 * JSON, a binary container, and signed JSON sealed by encryption. The key loaders turn PEM text
 * into a shared key handle through wrap, and sign_bytes and verify_bytes are where that handle
 * does its work. The JSON form signs a canonical text that both sides rebuild, so new indentation
 * or member order does not break it, while the binary form signs the exact bytes. Input of the
 * wrong shape throws; a signature that simply does not match gives false or no value.
 */
#include "policy/policy_signing.hpp"

#include "core/fileio.hpp"
#include "policy/policy_crypto.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace bf {

namespace fs = std::filesystem;

// The private and the public alias both name this one type, so the compiler cannot tell the two
// kinds apart. is_private carries the difference, and sign_bytes checks it at run time.
struct SigningKey {
    std::shared_ptr<EVP_PKEY> pkey;
    bool is_private = false;
};

namespace {

constexpr std::string_view kMagic = "BFPS";
constexpr unsigned char kVersion = 1;
// The fixed length of an Ed25519 signature. With the 5-byte prefix it sets the container's layout:
// signature at bytes 5 to 68, payload from byte 69.
constexpr std::size_t kSigSize = 64;

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

const unsigned char* u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is freed.
// For a private key that copy is a second one, which the caller has to wipe.
std::string bio_text(BIO* bio) {
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    return std::string(p, static_cast<std::size_t>(n));
}

// Turns both a missing file and a read error into std::runtime_error, with `what` naming the kind
// of file in the message.
std::string read_text(const fs::path& path, const char* what) {
    std::optional<std::string> data;
    try {
        data = read_file(path);
    } catch (const std::system_error& e) {
        throw std::runtime_error(std::string("Cannot read ") + what + " " + path.string() + ": " + e.code().message());
    }
    if (!data) throw std::runtime_error(std::string("Cannot read ") + what + " " + path.string() + ": file not found");
    return *data;
}

// Takes ownership of `pkey` even when it throws: the handle goes into `owned` before the type
// check, so a PEM key of another type, such as RSA, is freed on the way out. A null `pkey` means
// the PEM parser found no key of the wanted kind.
std::shared_ptr<const SigningKey> wrap(EVP_PKEY* pkey, bool is_private, const char* what) {
    if (!pkey) throw std::invalid_argument(std::string("not a PEM ") + what);
    std::shared_ptr<EVP_PKEY> owned(pkey, &EVP_PKEY_free);
    if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_ED25519)
        throw std::invalid_argument(std::string("the ") + what + " is not an Ed25519 key");
    auto k = std::make_shared<SigningKey>();
    k->pkey = std::move(owned);
    k->is_private = is_private;
    return k;
}

std::string sign_bytes(std::string_view data, const SigningPrivateKey& key) {
    if (!key || !key->is_private) throw std::invalid_argument("a private signing key is needed");
    MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string sig(kSigSize, '\0');
    std::size_t len = sig.size();
    // No digest is named because Ed25519 does its own hashing. It also needs the whole message in
    // one call, so the data cannot be fed in pieces.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, u(data), data.size()) != 1)
        throw std::runtime_error("signing failed");
    sig.resize(len);
    return sig;
}

// A private handle works here too, since it also contains the public half. A signature of the
// wrong length is an ordinary mismatch, not an exception.
bool verify_bytes(std::string_view data, std::string_view sig, const SigningPublicKey& key) {
    if (!key) throw std::invalid_argument("no public key");
    if (sig.size() != kSigSize) return false;
    MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->pkey.get()) != 1)
        throw std::runtime_error("signature check failed to start");
    // OpenSSL returns 0 for a mismatch and may return a negative value for other errors. Comparing
    // with 1 makes both count as not verified; a plain truth test would accept the negative ones.
    return EVP_DigestVerify(ctx.get(), u(sig), sig.size(), u(data), data.size()) == 1;
}


json read_policy_object(const fs::path& path) {
    const std::string text = read_text(path, "policy file");
    json doc;
    try {
        doc = json_parse_exact(text);
    } catch (const json::exception& e) {
        throw std::invalid_argument(path.string() + " is not valid JSON: " + e.what());
    }
    if (!doc.is_object()) throw std::invalid_argument(path.string() + " does not hold a JSON object");
    return doc;
}

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Puts the result beside the input. With suffix ".policy.enc", "site.json" becomes
// "site.policy.enc" and "site.txt" becomes "site.txt.policy.enc". A file named just ".json" keeps
// its name, so the stem is never empty.
fs::path default_output(const fs::path& in, const std::string& suffix) {
    std::string name = in.filename().string();
    if (ends_with(name, ".json") && name.size() > 5) name.resize(name.size() - 5);
    return in.parent_path() / (name + suffix);
}

std::string signed_prefix() { return std::string(kMagic) + static_cast<char>(kVersion); }

}  // namespace

std::pair<fs::path, fs::path> generate_signing_keypair(const fs::path& keys_dir) {
    const fs::path priv = keys_dir / "policy_signing.key";
    const fs::path pub = keys_dir / "policy_signing.pub";
    for (const auto& p : {priv, pub}) {
        std::error_code ec;
        // symlink_status looks at the link itself, so a dangling link also counts as existing.
        // Both names are checked before a key is made, so a refusal leaves the folder as it was.
        if (fs::exists(fs::symlink_status(p, ec)))
            throw std::runtime_error("Signing key already exists: " + p.string() +
                                     " (move it away first to generate a new pair)");
    }
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!raw) throw std::runtime_error("Ed25519 key generation failed");
    std::shared_ptr<EVP_PKEY> pkey(raw, &EVP_PKEY_free);

    Bio priv_bio(BIO_new(BIO_s_mem()), &BIO_free);
    Bio pub_bio(BIO_new(BIO_s_mem()), &BIO_free);
    // No cipher is given, so the PEM text holds the private key unencrypted. Its protection is the
    // 0600 mode below and the wiping of the text after the write, whether that succeeds or throws.
    if (!priv_bio || !pub_bio ||
        PEM_write_bio_PKCS8PrivateKey(priv_bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_PUBKEY(pub_bio.get(), pkey.get()) != 1)
        throw std::runtime_error("Cannot encode the signing key pair");
    std::string priv_text = bio_text(priv_bio.get());
    make_dirs(keys_dir, 0700);
    try {
        atomic_write(priv, priv_text, 0600);
    } catch (...) {
        wipe(priv_text);
        throw;
    }
    wipe(priv_text);
    atomic_write(pub, bio_text(pub_bio.get()), 0644);
    return {priv, pub};
}

SigningPrivateKey load_signing_private_key(const fs::path& path) {
    std::string text = read_text(path, "signing key");
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
    EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    // Wiped before wrap runs, because wrap throws for a missing or unsuitable key and would skip a
    // later wipe.
    wipe(text);
    return wrap(pkey, true, "private key");
}

SigningPublicKey parse_signing_public_key(std::string_view pem) {
    // The BIO reads the caller's bytes in place without copying them. They are needed only until
    // the parse ends; the returned key does not refer to them.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    EVP_PKEY* pkey = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    return wrap(pkey, false, "public key");
}

SigningPublicKey load_signing_public_key(const fs::path& path) {
    return parse_signing_public_key(read_text(path, "public key"));
}

// Signer and verifier must get identical text from equal documents, so sorting and separators are
// part of the format: changing either invalidates existing signatures. {"b": 1, "a": 2,
// "__signature": {...}} gives {"a":2,"b":1}. The work is done on a copy, and `doc` keeps its
// signature.
std::string canonical_policy_text(const json& doc) {
    json copy = doc;
    if (copy.is_object()) copy.erase(SIGNATURE_MEMBER);
    JsonLayout layout;
    layout.item_sep = ",";
    layout.key_sep = ":";
    return json_dumps(json_sorted(copy), layout);
}

void sign_policy_json(json& doc, const SigningPrivateKey& key) {
    if (!doc.is_object()) throw std::invalid_argument("the policy is not a JSON object");
    // Signing comes before the old member is dropped, so a throw here leaves `doc` unchanged. An
    // old signature does not affect the result, as the canonical text leaves it out.
    const std::string sig = sign_bytes(canonical_policy_text(doc), key);
    doc.erase(SIGNATURE_MEMBER);
    doc[SIGNATURE_MEMBER] = json{{"algorithm", "ed25519"}, {"value", base64_encode(sig)}};
}

bool verify_policy_json(const json& doc, const SigningPublicKey& key) {
    if (!doc.is_object()) throw std::invalid_argument("the policy is not a JSON object");
    auto it = doc.find(SIGNATURE_MEMBER);
    if (it == doc.end()) throw std::invalid_argument("the policy is not signed");
    // A missing "algorithm" reads as JSON null, which differs from "ed25519", so it is rejected as
    // malformed along with a wrong one.
    if (!it->is_object() || it->value("algorithm", json()) != "ed25519" || !it->contains("value") ||
        !(*it)["value"].is_string())
        throw std::invalid_argument("the policy's signature is malformed");
    auto sig = base64_decode((*it)["value"].get<std::string>());
    // A value that is a string but not base64 counts as an invalid signature, not as a malformed
    // member.
    if (!sig) return false;
    return verify_bytes(canonical_policy_text(doc), *sig, key);
}

std::optional<std::string> open_signed_policy(std::string_view data, const SigningPublicKey& key) {
    const std::string prefix = signed_prefix();
    // At least 5 + 64 = 69 bytes are required, which also makes the read of data[4] and both
    // substr calls below valid. Exactly 69 bytes means an empty payload.
    if (data.size() < prefix.size() + kSigSize || data.substr(0, 4) != kMagic)
        throw std::invalid_argument("not a signed policy file");
    if (static_cast<unsigned char>(data[4]) != kVersion)
        throw std::invalid_argument("unsupported signed policy file version " +
                                    std::to_string(static_cast<unsigned char>(data[4])));
    const std::string_view sig = data.substr(prefix.size(), kSigSize);
    const std::string_view payload = data.substr(prefix.size() + kSigSize);
    // Rebuilds what sign_to_binary signed: prefix and payload joined, with the signature between
    // them left out. The version byte is therefore covered as well.
    std::string covered = prefix;
    covered += payload;
    if (!verify_bytes(covered, sig, key)) return std::nullopt;
    return std::string(payload);
}

// The output is written with fresh indentation, which is harmless because the signature covers the
// canonical text and not the file's layout.
fs::path sign_plaintext_json(const fs::path& in_path, const SigningPrivateKey& key,
                             const std::optional<fs::path>& out_path) {
    json doc = read_policy_object(in_path);
    sign_policy_json(doc, key);
    const fs::path out = out_path.value_or(in_path);
    // A file signed in place (or an output rewritten) keeps its mode.
    atomic_write(out, json_pretty(doc) + "\n", existing_mode_or(out, 0644));
    return out;
}

fs::path sign_to_binary(const fs::path& in_path, const SigningPrivateKey& key,
                        const std::optional<fs::path>& out_path) {
    const std::string payload = read_text(in_path, "policy file");
    try {
        // Parsed only as a check. The payload is stored and signed byte for byte as read,
        // including its whitespace.
        if (!json_parse(payload).is_object()) throw std::invalid_argument(in_path.string() + " does not hold a JSON object");
    } catch (const json::exception& e) {
        throw std::invalid_argument(in_path.string() + " is not valid JSON: " + e.what());
    }
    std::string covered = signed_prefix() + payload;
    const std::string sig = sign_bytes(covered, key);
    const fs::path out = out_path.value_or(default_output(in_path, ".policy.signed"));
    atomic_write(out, signed_prefix() + sig + payload, existing_mode_or(out, 0644));
    return out;
}

fs::path sign_encrypted_policy(const fs::path& in_path, const SigningPrivateKey& key, const std::string& encryption_key,
                               const std::optional<fs::path>& out_path) {
    json doc = read_policy_object(in_path);
    json header = json::object();
    if (auto it = doc.find("__header"); it != doc.end()) {
        if (!it->is_object()) throw std::invalid_argument("'__header' is not an object");
        header = *it;
    }
    // The header has to be complete before signing, because the signature covers "__header" too. A
    // field added afterwards would make the decrypted policy fail verification.
    complete_encrypted_header(header);
    doc["__header"] = header;
    // Signed as it will read once decrypted.
    sign_policy_json(doc, key);
    // Header and body are handed over separately. The signature member stays in the body, so it is
    // sealed with the rest of the policy.
    json body = doc;
    body.erase("__header");
    const fs::path out = out_path.value_or(default_output(in_path, ".policy.enc"));
    write_encrypted_policy(out, body, header, encryption_key);
    return out;
}

// An encrypted file is refused by its name before it is read. Read failures are rethrown as
// std::invalid_argument, so callers see one type for a file that cannot be checked.
bool verify_file(const fs::path& path, const SigningPublicKey& key) {
    const std::string name = path.filename().string();
    if (ends_with(name, ".policy.enc"))
        throw std::invalid_argument("encrypted policy files cannot be verified without the encryption key");
    std::string data;
    try {
        data = read_text(path, "file");
    } catch (const std::exception& e) {
        throw std::invalid_argument(e.what());
    }
    return verify_file_data(name, data, key);
}

// The name alone picks the form, without trying another: a ".policy.signed" name with JSON inside
// throws, and so does a binary container under some other name, as invalid JSON.
bool verify_file_data(const std::string& name, const std::string& data, const SigningPublicKey& key) {
    if (ends_with(name, ".policy.enc"))
        throw std::invalid_argument("encrypted policy files cannot be verified without the encryption key");
    if (ends_with(name, ".policy.signed")) return open_signed_policy(data, key).has_value();
    json doc;
    try {
        doc = json_parse_exact(data);
    } catch (const json::exception&) {
        throw std::invalid_argument("not valid JSON");
    }
    return verify_policy_json(doc, key);
}

// Reports only that a signature is claimed and verifies nothing. Data shorter than the magic is
// fine, since substr returns what there is.
bool carries_signature(const std::string& name, std::string_view data) {
    if (ends_with(name, ".policy.signed") || data.substr(0, kMagic.size()) == kMagic) return true;
    try {
        const json doc = json_parse_exact(std::string(data));
        return doc.is_object() && doc.contains(SIGNATURE_MEMBER);
    } catch (const json::exception&) {
        // A signed file cut short is no JSON, and still no unsigned file.
        return data.find("\"" + std::string(SIGNATURE_MEMBER) + "\"") != std::string_view::npos;
    }
}

}  // namespace bf
