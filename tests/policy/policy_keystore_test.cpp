// The policy encryption key: where it is kept, how it is replaced, backed up
// and restored, and what a rotation does to the encrypted policy files.
#include "policy/policy_keystore.hpp"

#include "policy/policy_crypto.hpp"
#include "servers/credentials.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <map>
#include <set>

namespace bf {
namespace {

namespace fs = std::filesystem;
using bf::testing::file_mode;
using bf::testing::read_all;
using bf::testing::write_all;

// Gives each test its own configuration folder and an in-memory credential store in place of the
// global one. The two configurations differ only in the key source: file_config keeps its
// defaults, which put the key in a file, and keyring_config asks for the keyring.
class KeystoreTest : public ::testing::Test {
protected:
    bf::testing::ScopedConfigDir cfg;
    std::shared_ptr<InMemoryCredentialBackend> keyring = std::make_shared<InMemoryCredentialBackend>(true);
    std::shared_ptr<CredentialBackend> previous;
    AppConfig file_config;
    AppConfig keyring_config;

    void SetUp() override {
        previous = set_credential_backend(keyring);
        keyring_config.policy_encryption_key_source = "keyring";
    }
    // The backend is global to the process, so leaving the test one installed would leak its keys
    // and its failure switches into later tests.
    void TearDown() override { set_credential_backend(previous); }
};

TEST_F(KeystoreTest, KeyFileRoundTripIsPrivate) {
    // Having no key yet is an empty result, not an exception; MalformedKeysAreRefused covers the
    // opposite case, a key that exists but cannot be used.
    EXPECT_FALSE(load_key(file_config));
    const std::string key = generate_key();
    EXPECT_EQ(key.size(), 32u);
    EXPECT_NE(generate_key(), key);
    store_key(key, file_config);
    EXPECT_EQ(file_mode(KEYS_DIR()), 0700u);
    EXPECT_EQ(file_mode(DEFAULT_POLICY_KEY_FILE()), 0600u);
    // The file holds the key as base64 text, so the raw bytes must not be found in it.
    EXPECT_EQ(read_all(DEFAULT_POLICY_KEY_FILE()).find(key), std::string::npos);
    EXPECT_EQ(load_key(file_config), key);
    EXPECT_EQ(keyring->calls().store, 0);
}

TEST_F(KeystoreTest, KeyringKeepsTheKeyUnderAnEntryNoProfileCanUse) {
    const std::string key = generate_key();
    store_key(key, keyring_config);
    EXPECT_FALSE(fs::exists(DEFAULT_POLICY_KEY_FILE()));
    EXPECT_EQ(load_key(keyring_config), key);
    EXPECT_NE(std::string(POLICY_KEY_CREDENTIAL).find('@'), std::string::npos);
    // The two sources do not look into each other: a key in the keyring stays unknown to a
    // configuration that uses the file.
    EXPECT_FALSE(load_key(file_config));

    // A store that refuses the write and a store that is unavailable both have to reach the caller
    // as exceptions, or the caller would believe that the new key had been saved.
    keyring->set_fail_store(true);
    EXPECT_THROW(store_key(generate_key(), keyring_config), std::runtime_error);
    keyring->set_fail_store(false);
    keyring->set_available(false);
    EXPECT_THROW(store_key(generate_key(), keyring_config), std::runtime_error);
}

TEST_F(KeystoreTest, MalformedKeysAreRefused) {
    EXPECT_THROW(store_key("short", file_config), std::invalid_argument);
    EXPECT_FALSE(fs::exists(DEFAULT_POLICY_KEY_FILE()));
    fs::create_directories(KEYS_DIR());
    // An empty key file is an error too. Treating it as "no key yet" would let a damaged file pass
    // for a fresh installation.
    for (const char* text : {"", "not base64!\n", "c2hvcnQ=\n"}) {
        write_all(DEFAULT_POLICY_KEY_FILE(), text);
        EXPECT_THROW(load_key(file_config), std::runtime_error) << text;
    }
    // Plants the bad value through the credential layer, because store_key would refuse it.
    store_server_credentials(POLICY_KEY_CREDENTIAL, std::string("garbage"), std::nullopt);
    EXPECT_THROW(load_key(keyring_config), std::runtime_error);
}

TEST_F(KeystoreTest, ExportAndImportRoundTrip) {
    bf::testing::TempDir out;
    EXPECT_THROW(export_key(file_config, out / "backup.key"), std::runtime_error);
    const std::string key = generate_key();
    store_key(key, file_config);
    export_key(file_config, out / "backup.key");
    EXPECT_EQ(file_mode(out / "backup.key"), 0600u);

    // Another key takes the place of the exported one first, so the load below can only succeed if
    // the import really wrote the backup back.
    store_key(generate_key(), file_config);
    import_key(out / "backup.key", file_config);
    EXPECT_EQ(load_key(file_config), key);
    // A backup restores into the keyring just as well.
    import_key(out / "backup.key", keyring_config);
    EXPECT_EQ(load_key(keyring_config), key);

    EXPECT_THROW(import_key(out / "missing.key", file_config), std::runtime_error);
    write_all(out / "bad.key", "no key here\n");
    EXPECT_THROW(import_key(out / "bad.key", file_config), std::runtime_error);
    EXPECT_THROW(import_key(out.path(), file_config), std::runtime_error);
    EXPECT_THROW(export_key(file_config, out / "no" / "such" / "dir.key"), std::runtime_error);
    // None of the failed imports above, from a missing file, a file without a key and a folder,
    // may have touched the stored key.
    EXPECT_EQ(load_key(file_config), key);
}

// Adds a policies folder and a stored key, so each rotation test starts from a working file-based
// setup. The base class is constructed first, which is why dir can already use cfg.
class RotationTest : public KeystoreTest {
protected:
    fs::path dir = cfg.dir() / "policies";
    const json header = {{"format", "encrypted"}};
    std::string old_key;

    void SetUp() override {
        // GoogleTest runs only the most derived SetUp, so the base version has to be called by
        // hand, and before store_key, so that the test backend is in place. TearDown is inherited
        // unchanged.
        KeystoreTest::SetUp();
        fs::create_directories(dir);
        old_key = generate_key();
        store_key(old_key, file_config);
    }
    // The file name is also stored in the body, so a later decryption shows whose content a file
    // holds. Passing a key other than old_key makes a file that the rotation cannot open.
    void seal(const std::string& name, const std::string& key) {
        write_encrypted_policy(dir / name, json{{"name", name}}, header, key);
    }
};

TEST_F(RotationTest, WithoutReEncryptTheFilesStayAndOpenThroughTheRing) {
    seal("a.policy.enc", old_key);
    seal("foreign.policy.enc", std::string(32, 'f'));
    const std::string before = read_all(dir / "a.policy.enc");
    auto r = rotate_key(file_config, false);
    // The foreign file does not lower the status here: without re-encryption the rotation reports
    // nothing about files it cannot open.
    EXPECT_EQ(r.status, "success");
    EXPECT_EQ(r.message, "Encryption key rotated.");
    EXPECT_TRUE(r.errors.empty());
    auto now = load_key(file_config);
    ASSERT_TRUE(now);
    EXPECT_NE(*now, old_key);
    EXPECT_EQ(read_all(dir / "a.policy.enc"), before);
    // What the daemon and decrypt try: the new key, then the replaced one.
    EXPECT_EQ(decryption_keys(file_config), (std::vector<std::string>{*now, old_key}));
    EXPECT_THROW(decrypt_policy(dir / "a.policy.enc", *now), std::exception);
    EXPECT_EQ(decrypt_policy(dir / "a.policy.enc", old_key).second["name"], "a.policy.enc");
}

TEST_F(RotationTest, ReEncryptMovesFilesToTheNewKeyAndReportsOthers) {
    seal("a.policy.enc", old_key);
    seal("b.policy.enc", old_key);
    seal("foreign.policy.enc", std::string(32, 'f'));
    write_all(dir / "plain.json", "{}");
    const std::string foreign = read_all(dir / "foreign.policy.enc");

    auto r = rotate_key(file_config, true);
    EXPECT_EQ(r.status, "partial");
    // The three counted files are a, b and foreign; plain.json lacks the .policy.enc ending and is
    // left out. One file that stays behind turns the status into "partial", but the new key is
    // kept.
    EXPECT_EQ(r.message, "Encryption key rotated. Re-encrypted 2 of 3 policy file(s).");
    ASSERT_EQ(r.errors.size(), 1u);
    // rfind with position 0 tests for a prefix, so the wording of the reason after the file name
    // is left open.
    EXPECT_EQ(r.errors[0].rfind("foreign.policy.enc: ", 0), 0u);

    const std::string new_key = *load_key(file_config);
    EXPECT_EQ(decrypt_policy(dir / "a.policy.enc", new_key).second["name"], "a.policy.enc");
    EXPECT_EQ(decrypt_policy(dir / "b.policy.enc", new_key).second["name"], "b.policy.enc");
    EXPECT_THROW(decrypt_policy(dir / "a.policy.enc", old_key), PolicyDecryptionError);
    EXPECT_EQ(read_all(dir / "foreign.policy.enc"), foreign);
    EXPECT_EQ(file_mode(dir / "a.policy.enc"), 0600u);
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().string().find(".rotating"), std::string::npos) << e.path();
}

// With no file moved to the new key the rotation is dropped altogether, unlike the "partial"
// result when at least one file succeeds.
TEST_F(RotationTest, NothingChangesWhenNoFileCanBeReEncrypted) {
    seal("foreign.policy.enc", std::string(32, 'f'));
    auto r = rotate_key(file_config, true);
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(load_key(file_config), old_key);
}

TEST_F(RotationTest, FailedStoreKeepsOldKeyAndFiles) {
    seal("a.policy.enc", old_key);
    keyring_config.policy_encryption_key_source = "keyring";
    // The old key has to be in the keyring before storing is made to fail; otherwise rotate_key
    // would throw for want of a key and never get as far as storing the new one.
    store_key(old_key, keyring_config);
    keyring->set_fail_store(true);
    AppConfig cfg_with_dir = keyring_config;
    EXPECT_THROW(rotate_key(cfg_with_dir, true), std::runtime_error);
    EXPECT_EQ(decrypt_policy(dir / "a.policy.enc", old_key).second["name"], "a.policy.enc");
    // Staging names end in the process id, so this is the exact name a leftover copy from this run
    // would have.
    EXPECT_FALSE(fs::exists(dir / ("a.policy.enc.rotating." + std::to_string(::getpid()))));
}

TEST_F(RotationTest, AFileThatCannotBeRewrittenStopsTheWholeRotation) {
    for (const char* name : {"a.policy.enc", "h2.policy.enc", "z.policy.enc"}) seal(name, old_key);
    // Staging h2 fails: its staging name (of this process) is taken by a
    // directory.
    const std::string staging = "h2.policy.enc.rotating." + std::to_string(::getpid());
    fs::create_directory(dir / staging);
    // Only regular files are recorded, because the directory that blocks the staging name has no
    // bytes to read.
    std::map<std::string, std::string> before;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) before[e.path().filename().string()] = read_all(e.path());

    auto r = rotate_key(file_config, true);
    // A file that the old key cannot open is merely reported, but one that opens and cannot be
    // written again stops everything: going on would leave a readable policy behind under the
    // replaced key.
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(r.message, "Cannot re-encrypt h2.policy.enc (Is a directory); the key was not rotated.");
    EXPECT_EQ(load_key(file_config), old_key);
    for (const auto& [name, bytes] : before) {
        EXPECT_EQ(read_all(dir / name), bytes) << name;
        EXPECT_EQ(decrypt_policy(dir / name, old_key).second["name"], name);
    }
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    // The exact set shows that no staged copies of a or z remain and that the directory in the way
    // was not removed.
    EXPECT_EQ(names, (std::set<std::string>{"a.policy.enc", "h2.policy.enc", staging, "z.policy.enc"}));
}

TEST_F(RotationTest, LinksAndSpecialFilesAreListedNeitherFollowedNorOpened) {
    seal("a.policy.enc", old_key);
    bf::testing::TempDir elsewhere;
    // Sealed with old_key on purpose: if the link were followed, re-encryption would succeed and
    // change these bytes, and the comparison below would notice.
    write_encrypted_policy(elsewhere / "outside.policy.enc", json{{"name", "outside"}}, header, old_key);
    const std::string outside = read_all(elsewhere / "outside.policy.enc");
    fs::create_symlink(elsewhere / "outside.policy.enc", dir / "link.policy.enc");
    // Opening a pipe for reading normally blocks until a writer appears, so a rotation that opened
    // this entry would hang instead of failing.
    ASSERT_EQ(::mkfifo((dir / "pipe.policy.enc").c_str(), 0600), 0);

    auto r = rotate_key(file_config, true);
    EXPECT_EQ(r.status, "partial");
    EXPECT_EQ(r.message, "Encryption key rotated. Re-encrypted 1 of 3 policy file(s).");
    EXPECT_EQ(r.errors, (std::vector<std::string>{"link.policy.enc: is a symbolic link",
                                                  "pipe.policy.enc: not a regular file"}));
    EXPECT_EQ(read_all(elsewhere / "outside.policy.enc"), outside);
    EXPECT_TRUE(fs::is_symlink(dir / "link.policy.enc"));
    EXPECT_EQ(decrypt_policy(dir / "a.policy.enc", *load_key(file_config)).second["name"], "a.policy.enc");
}

TEST_F(RotationTest, ReEncryptedFilesKeepTheirMode) {
    seal("a.policy.enc", old_key);
    ::chmod((dir / "a.policy.enc").c_str(), 0640);
    // New policy files are created with 0600, so 0640 survives only if the rotation copies the
    // mode of the file it replaces.
    ASSERT_EQ(rotate_key(file_config, true).status, "success");
    EXPECT_EQ(file_mode(dir / "a.policy.enc"), 0640u);
}

// Replaced keys are kept where the key is kept, newest first, each once; a
// ring holding anything but keys is an error, never an empty ring.
TEST_F(KeystoreTest, ReplacedKeysStayInTheRingWhereTheKeyIsKept) {
    for (const AppConfig* config : {&file_config, &keyring_config}) {
        const bool in_file = config == &file_config;
        SCOPED_TRACE(in_file ? "file" : "keyring");
        const std::string first = generate_key();
        store_key(first, *config);
        ASSERT_NE(rotate_key(*config, false).status, "error");
        const std::string second = *load_key(*config);
        const fs::path exported = cfg.dir() / "first.key";
        write_all(exported, base64_encode(first) + "\n");
        // The rotation left second as the key and first in the ring. Importing first puts second
        // at the front, which gives {second, first}; importing it again must not add first as a
        // replaced key.
        import_key(exported, *config);
        import_key(exported, *config);  // the same key again: nothing replaced
        EXPECT_EQ(load_key(*config), first);
        EXPECT_EQ(load_previous_keys(*config), (std::vector<std::string>{second, first}));
        // The current key comes first and is then skipped in the ring, so first is listed once
        // although the ring holds it too.
        EXPECT_EQ(decryption_keys(*config), (std::vector<std::string>{first, second}));
        EXPECT_EQ(fs::exists(PREVIOUS_POLICY_KEYS_FILE()), in_file);
        if (in_file) {
            EXPECT_EQ(file_mode(PREVIOUS_POLICY_KEYS_FILE()), 0600u);
            // One good line followed by a bad one must fail as a whole; returning just the good
            // key would hide that others were lost.
            write_all(PREVIOUS_POLICY_KEYS_FILE(), base64_encode(first) + "\nnot a key\n");
            EXPECT_THROW(load_previous_keys(*config), std::runtime_error);
            // Both passes share one configuration folder, so the file has to go before the keyring
            // pass checks that none exists.
            fs::remove(PREVIOUS_POLICY_KEYS_FILE());
        }
    }
}

// Rotation does not stand in for creating the first key; with nothing to replace it throws.
TEST_F(KeystoreTest, RotationNeedsAKey) { EXPECT_THROW(rotate_key(file_config, false), std::runtime_error); }

TEST_F(KeystoreTest, PolicyFolderComesFromTheConfiguration) {
    EXPECT_EQ(configured_policy_dir(file_config), cfg.dir() / "policies");
    file_config.policy_dir = "/srv/policies";
    EXPECT_EQ(configured_policy_dir(file_config), fs::path("/srv/policies"));
}

}  // namespace
}  // namespace bf
