// Encrypted policy files: round trip, refusal of altered files and of other
// keys, and the helpers the file format rests on.
#include "policy/policy_crypto.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace bf {
namespace {

namespace fs = std::filesystem;
using bf::testing::read_all;
using bf::testing::write_all;

// 32 bytes is the size the format takes; KeyOfWrongSizeIsRefused shows that 16 bytes and an empty
// key are turned away.
const std::string kKey(32, '\x07');

class PolicyCryptoTest : public ::testing::Test {
protected:
    bf::testing::TempDir tmp;
    // Members are initialised in the order they are declared, so tmp has to stay above file, which
    // is built from it.
    fs::path file = tmp / "rules.policy.enc";
    json header = {{"author", "ops"}, {"format", "encrypted"}, {"priority", 10}, {"mandatory", false}};
    json body = {{"name", "rules"}, {"rules", json::array({{{"feature", "eol_policy"}, {"pattern", "caf\u00e9"}}})}};
};

TEST_F(PolicyCryptoTest, RoundTripKeepsHeaderAndBodyApartAndHidesContent) {
    write_encrypted_policy(file, body, header, kKey);
    EXPECT_EQ(bf::testing::file_mode(file), 0600u);
    const std::string raw = read_all(file);
    EXPECT_EQ(raw.find("eol_policy"), std::string::npos);
    EXPECT_EQ(raw.find("ops"), std::string::npos);
    // The header comes back first here, while write_encrypted_policy takes the body first.
    auto [h, b] = decrypt_policy(file, kKey);
    EXPECT_EQ(h, header);
    EXPECT_EQ(b, body);
    // A fresh nonce each time: the same policy never gives the same bytes.
    write_encrypted_policy(tmp / "again.policy.enc", body, header, kKey);
    EXPECT_NE(read_all(tmp / "again.policy.enc"), raw);
}

TEST_F(PolicyCryptoTest, AlteredFilesAndOtherKeysAreRefused) {
    write_encrypted_policy(file, body, header, kKey);
    const std::string good = read_all(file);
    struct Case {
        const char* what;
        std::string data;
        std::string key;
    };
    // Returns a copy with one bit changed and leaves good as it was, so each case carries exactly
    // one fault.
    auto flip = [&](std::size_t at) {
        std::string d = good;
        d[at] = static_cast<char>(d[at] ^ 0x01);
        return d;
    };
    const std::vector<Case> cases = {
        {"magic", flip(0), kKey},
        {"version", flip(4), kKey},
        {"nonce", flip(6), kKey},
        {"ciphertext", flip(good.size() / 2), kKey},
        {"tag", flip(good.size() - 1), kKey},
        {"truncated", good.substr(0, good.size() - 1), kKey},
        {"too short", good.substr(0, 20), kKey},
        {"empty", "", kKey},
        {"plain JSON", body.dump(), kKey},
        {"other key", good, std::string(32, '\x08')},
    };
    for (const auto& c : cases) {
        write_all(file, c.data);
        EXPECT_THROW(decrypt_policy(file, c.key), PolicyDecryptionError) << c.what;
    }
    // A file that is not there raises the same exception type as a damaged one, so callers need
    // only one handler.
    EXPECT_THROW(decrypt_policy(tmp / "missing.policy.enc", kKey), PolicyDecryptionError);
}

TEST_F(PolicyCryptoTest, KeyOfWrongSizeIsRefused) {
    EXPECT_THROW(write_encrypted_policy(file, body, header, std::string(16, 'k')), std::invalid_argument);
    // The key size has to be checked before the file is opened for writing, or a refused call
    // would leave a stray file behind.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_THROW(seal_policy_bytes("x", ""), std::invalid_argument);
}

TEST_F(PolicyCryptoTest, SealedContentThatIsNoPolicyIsRefused) {
    // These bytes are sealed with the right key, so decryption itself succeeds and only the check
    // of the content can refuse them: first an array, then an object that has a header but no
    // body.
    write_all(file, seal_policy_bytes("[1, 2]", kKey));
    EXPECT_THROW(decrypt_policy(file, kKey), PolicyDecryptionError);
    write_all(file, seal_policy_bytes("{\"header\": {}}", kKey));
    EXPECT_THROW(decrypt_policy(file, kKey), PolicyDecryptionError);
}

TEST(PolicyBase64, RoundTripsAndRefusesMalformedText) {
    // Lengths 0 to 3 cover each padding case. The four-byte string starts with a zero byte, so its
    // length is given explicitly; otherwise it would end up empty.
    for (std::string s : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                          std::string("\0\xff\x10\x80", 4), std::string(32, '\xee')}) {
        auto back = base64_decode(base64_encode(s));
        ASSERT_TRUE(back) << s;
        EXPECT_EQ(*back, s);
    }
    // In turn: a length that is no multiple of four, data after padding, a single character before
    // padding, a character outside the alphabet, a trailing line break, and padding at the start.
    for (const char* bad : {"abc", "ab=c", "a===", "ab!d", "YWJj\n", "=AAA"})
        EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(PolicyHeaderCompletion, SetsFormatAndAddsOnlyMissingMembers) {
    struct Case {
        json in;
        json out;
    };
    const std::vector<Case> cases = {
        {json::object(), {{"format", "encrypted"}, {"priority", 50}, {"mandatory", false}}},
        {{{"format", "plain"}, {"priority", 10}, {"author", "a"}},
         {{"format", "encrypted"}, {"priority", 10}, {"author", "a"}, {"mandatory", false}}},
        {{{"priority", nullptr}, {"mandatory", true}},
         {{"priority", nullptr}, {"mandatory", true}, {"format", "encrypted"}}},
    };
    // Copied by value because the call edits its argument in place. A member that is present
    // counts as set even when it is null, so the last case keeps its null priority and does not
    // get 50.
    for (auto c : cases) {
        complete_encrypted_header(c.in);
        EXPECT_EQ(c.in.dump(), c.out.dump());
    }
}

}  // namespace
}  // namespace bf
