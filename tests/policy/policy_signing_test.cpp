// Policy signing: key pairs, the three signed forms and their verification,
// with altered content and foreign keys refused.
#include "policy/policy_signing.hpp"

#include "policy/policy_crypto.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace bf {
namespace {

namespace fs = std::filesystem;
using bf::testing::file_mode;
using bf::testing::read_all;
using bf::testing::write_all;

// The priority of 10 differs from the default of 50, so the signed and encrypted form can show
// that an existing value is kept.
const json kPolicy = {{"__header", {{"author", "ops"}, {"priority", 10}}},
                      {"name", "line-endings"},
                      {"rules", json::array({{{"feature", "eol_policy"}, {"pattern", "\\.sh$"}, {"action", "allow"}}})}};

// Each test gets a fresh key pair, a second public key that matches no signature made here, and an
// unsigned policy in rules.json.
class SigningTest : public ::testing::Test {
protected:
    bf::testing::TempDir tmp;
    fs::path keys = tmp / "keys";
    fs::path input = tmp / "rules.json";
    SigningPrivateKey priv;
    SigningPublicKey pub;
    SigningPublicKey other_pub;

    void SetUp() override {
        auto [p, q] = generate_signing_keypair(keys);
        priv = load_signing_private_key(p);
        pub = load_signing_public_key(q);
        // The second pair needs its own folder, because generate_signing_keypair refuses one that
        // already holds key files.
        auto other = generate_signing_keypair(tmp / "other");
        other_pub = load_signing_public_key(other.second);
        write_all(input, kPolicy.dump(2));
    }
};

TEST_F(SigningTest, KeyPairFilesAndNoSilentReplacement) {
    EXPECT_EQ(file_mode(keys / "policy_signing.key"), 0600u);
    EXPECT_EQ(file_mode(keys / "policy_signing.pub"), 0644u);
    EXPECT_EQ(file_mode(keys), 0700u);
    const std::string before = read_all(keys / "policy_signing.key");
    EXPECT_THROW(generate_signing_keypair(keys), std::runtime_error);
    EXPECT_EQ(read_all(keys / "policy_signing.key"), before);
    // Either half alone is enough to block generation. Writing a new private key beside an old
    // public one would leave a pair that does not match.
    fs::remove(keys / "policy_signing.key");
    EXPECT_THROW(generate_signing_keypair(keys), std::runtime_error);  // the public half is still there
}

TEST_F(SigningTest, KeyFilesOfTheWrongKindAreRefused) {
    // Content of the wrong kind gives invalid_argument and a file that cannot be read gives
    // runtime_error. Neither type derives from the other, so callers can tell the two apart.
    EXPECT_THROW(load_signing_private_key(keys / "policy_signing.pub"), std::invalid_argument);
    EXPECT_THROW(load_signing_public_key(keys / "policy_signing.key"), std::invalid_argument);
    write_all(tmp / "junk.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
    EXPECT_THROW(load_signing_public_key(tmp / "junk.pem"), std::invalid_argument);
    EXPECT_THROW(load_signing_public_key(tmp / "missing.pem"), std::runtime_error);
}

TEST_F(SigningTest, SignedJsonVerifiesAndAnyChangeBreaksIt) {
    const fs::path out = sign_plaintext_json(input, priv, std::nullopt);
    EXPECT_EQ(out, input);  // in place by default
    EXPECT_TRUE(verify_file(input, pub));
    // A signature that does not match is an ordinary false; exceptions are kept for files that
    // cannot be checked at all.
    EXPECT_FALSE(verify_file(input, other_pub));

    const json signed_doc = json::parse(read_all(input));
    struct Case {
        const char* what;
        std::function<void(json&)> change;
    };
    // The last case puts in valid base64 of 64 bytes, so the signature member can still be read
    // and it is the verification that says no.
    const std::vector<Case> cases = {
        {"rule value", [](json& d) { d["rules"][0]["action"] = "deny"; }},
        {"header", [](json& d) { d["__header"]["priority"] = 99; }},
        {"added member", [](json& d) { d["extra"] = 1; }},
        {"removed rule", [](json& d) { d["rules"] = json::array(); }},
        {"signature bytes", [](json& d) { d["__signature"]["value"] = base64_encode(std::string(64, 'x')); }},
    };
    for (const auto& c : cases) {
        json d = signed_doc;
        c.change(d);
        write_all(tmp / "t.json", d.dump());
        EXPECT_FALSE(verify_file(tmp / "t.json", pub)) << c.what;
    }
    // Member order and layout are not part of what is signed.
    json reordered = json::object();
    // Inserts the members from last to first and writes them without indentation, while the values
    // stay the same.
    for (auto it = signed_doc.rbegin(); it != signed_doc.rend(); ++it) reordered[it.key()] = it.value();
    write_all(tmp / "r.json", reordered.dump());
    EXPECT_TRUE(verify_file(tmp / "r.json", pub));
}

TEST_F(SigningTest, FilesThatCannotBeCheckedAreValueErrors) {
    write_all(tmp / "unsigned.json", kPolicy.dump());
    write_all(tmp / "broken.json", "{");
    // Has a signature member, but as a string and not as the object with a value that signing
    // produces.
    json bad = kPolicy;
    bad["__signature"] = "abc";
    write_all(tmp / "badsig.json", bad.dump());
    write_all(tmp / "x.policy.signed", "BFPS");
    // An encrypted file has to be decrypted before its signature can be checked, so verify_file
    // rejects it outright.
    write_encrypted_policy(tmp / "x.policy.enc", json::object(), json::object(), std::string(32, 'k'));
    for (const char* name : {"unsigned.json", "broken.json", "badsig.json", "x.policy.signed", "x.policy.enc",
                             "missing.json"})
        EXPECT_THROW(verify_file(tmp / name, pub), std::invalid_argument) << name;
}

TEST_F(SigningTest, BinaryFormCoversEveryByte) {
    const fs::path out = sign_to_binary(input, priv, std::nullopt);
    // The default name replaces the .json ending and stays in the same folder, so the input is not
    // overwritten.
    EXPECT_EQ(out, tmp / "rules.policy.signed");
    EXPECT_TRUE(verify_file(out, pub));
    EXPECT_FALSE(verify_file(out, other_pub));
    const std::string good = read_all(out);
    auto payload = open_signed_policy(good, pub);
    ASSERT_TRUE(payload);
    // The payload is the input file byte for byte, layout included, unlike the JSON form, where
    // layout does not count.
    EXPECT_EQ(*payload, read_all(input));
    for (std::size_t at : {std::size_t{10}, good.size() - 1}) {  // signature, payload
        std::string d = good;
        d[at] = static_cast<char>(d[at] ^ 0x20);
        EXPECT_FALSE(open_signed_policy(d, pub)) << at;
    }
    // Damage to the first four bytes means that this is not a signed policy, which is an
    // exception; damage further on gives an empty result.
    EXPECT_THROW(open_signed_policy("XXXX" + good.substr(4), pub), std::invalid_argument);
    EXPECT_EQ(sign_to_binary(input, priv, tmp / "chosen.bin"), tmp / "chosen.bin");
}

TEST_F(SigningTest, SignedAndEncryptedDecryptsToSignedJson) {
    const std::string key(32, 'k');
    const fs::path out = sign_encrypted_policy(input, priv, key, std::nullopt);
    EXPECT_EQ(out, tmp / "rules.policy.enc");
    auto [header, body] = decrypt_policy(out, key);
    EXPECT_EQ(header["format"], "encrypted");
    // The input header had only author and priority. Format and mandatory were filled in, while
    // the given 10 was kept.
    EXPECT_EQ(header["priority"], 10);
    EXPECT_EQ(header["mandatory"], false);
    EXPECT_FALSE(body.contains("__header"));
    ASSERT_TRUE(body.contains(SIGNATURE_MEMBER));
    json doc = body;
    // The signature covers the header, which is stored apart from the body, so it has to be put
    // back before verifying. That this succeeds shows that the signature was made over the
    // completed header, with the added members in it.
    doc["__header"] = header;
    EXPECT_TRUE(verify_policy_json(doc, pub));
    doc["rules"][0]["action"] = "deny";
    EXPECT_FALSE(verify_policy_json(doc, pub));
}

TEST_F(SigningTest, InputThatIsNoPolicyObjectIsRefused) {
    write_all(tmp / "list.json", "[1]");
    write_all(tmp / "broken.json", "{");
    for (const char* name : {"list.json", "broken.json", "missing.json"}) {
        EXPECT_ANY_THROW(sign_plaintext_json(tmp / name, priv, std::nullopt)) << name;
        EXPECT_ANY_THROW(sign_to_binary(tmp / name, priv, std::nullopt)) << name;
        EXPECT_ANY_THROW(sign_encrypted_policy(tmp / name, priv, std::string(32, 'k'), std::nullopt)) << name;
    }
    // Signing writes in place by default, so a refused input must come through unchanged.
    EXPECT_EQ(read_all(tmp / "broken.json"), "{");
}

}  // namespace
}  // namespace bf
