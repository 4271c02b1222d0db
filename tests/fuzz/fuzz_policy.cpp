// Policy files as the engine loads them: plain JSON, encrypted and signed
// files as they are found, and encrypted or signed here with fixed test
// keys so that the content behind a valid seal or signature is reached too.
// Each loaded set is listed and asked for a rule.
#include "core/jsonform.hpp"
#include "fuzz_support.hpp"
#include "policy/policy_crypto.hpp"
#include "policy/policy_engine.hpp"
#include "policy/policy_signing.hpp"
#include "transfer/eol_policy.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

// Test keys of this target only.
const std::string ENCRYPTION_KEY = "fuzz-policy-encryption-key-32by!";
const char* const SIGNING_PRIVATE_PEM =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIHoVgzMp+hbwkD3pCi9vgd+Lr+0sKHZFmSWp72FbE3dx\n"
    "-----END PRIVATE KEY-----\n";
const char* const SIGNING_PUBLIC_PEM =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAep+IYQBuHExxV9+ZTFB+4kLzqrr18vwMhv4tA0xrulk=\n"
    "-----END PUBLIC KEY-----\n";

const bf::SigningPrivateKey& signing_key() {
    static const bf::SigningPrivateKey key = [] {
        const fs::path pem = bf::fuzz::setup() / "signing.key";
        bf::fuzz::write_file(pem, SIGNING_PRIVATE_PEM);
        return bf::load_signing_private_key(pem);
    }();
    return key;
}

enum Form : std::uint8_t { Plain, Encrypted, Signed, SealedHere, SignedHere, SignedJsonHere, FormCount };

// Writes the policy file of this form into `dir`; false when the content
// cannot take that form (only a JSON object can be signed here).
bool write_policy(const fs::path& dir, Form form, const std::string& content) {
    const fs::path json_file = dir / "p.json";
    switch (form) {
        case Plain: bf::fuzz::write_file(json_file, content); return true;
        case Encrypted: bf::fuzz::write_file(dir / "p.policy.enc", content); return true;
        case Signed: bf::fuzz::write_file(dir / "p.policy.signed", content); return true;
        case SealedHere:
            bf::fuzz::write_file(dir / "p.policy.enc", bf::seal_policy_bytes(content, ENCRYPTION_KEY));
            return true;
        case SignedHere:
        case SignedJsonHere: {
            const fs::path source = dir.parent_path() / "unsigned.json";
            bf::fuzz::write_file(source, content);
            try {
                if (form == SignedHere)
                    bf::sign_to_binary(source, signing_key(), dir / "p.policy.signed");
                else
                    bf::sign_plaintext_json(source, signing_key(), json_file);
            } catch (const std::exception&) {
                return false;
            }
            return true;
        }
        default: return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path dir = bf::fuzz::setup() / "policies";
    bf::fuzz::Input in(data, size);
    const std::uint8_t choice = in.byte();
    const auto form = static_cast<Form>(choice % FormCount);
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    if (!write_policy(dir, form, std::string(in.rest()))) return 0;

    bf::PolicyEngine::Options opts;
    opts.policy_dir = dir;
    opts.reload_interval = bf::Seconds(0);
    opts.encryption_key = ENCRYPTION_KEY;
    if (choice & 0x40) opts.signing_pubkey = SIGNING_PUBLIC_PEM;
    opts.require_signed = choice & 0x80;
    opts.mandatory = {"p.json", "p.policy.enc", "p.policy.signed"};
    bf::PolicyEngine engine(opts);
    engine.load();
    (void)engine.mandatory_failures();
    (void)bf::json_line(engine.listing());
    const bf::json request = {{"type", "upload"}, {"local_path", "/tmp/a.txt"}, {"remote_path", "/srv/a.txt"}};
    (void)bf::get_eol_policy_verdict(&engine, "agent-7", request, "upload");
    return 0;
}
