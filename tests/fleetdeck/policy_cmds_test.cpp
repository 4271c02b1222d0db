// fleetdeck policy: key commands, encrypt/decrypt, signing and verification,
// run in-process against a temporary configuration directory.
#include "cmds_test_util.hpp"
#include "fleetdeck/frame.hpp"

#include "core/config.hpp"
#include "fleetdeck/frame.hpp"
#include "policy/policy_crypto.hpp"
#include "policy/policy_keystore.hpp"
#include "policy/policy_signing.hpp"
#include "servers/credentials.hpp"
#include "support/process_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <vector>
#include <sstream>

namespace bf {
namespace {

namespace fs = std::filesystem;
using bf::testing::file_mode;
using bf::testing::Outcome;
using bf::testing::read_all;
using bf::testing::run_cmd;
using bf::testing::write_all;

// Drives the policy subcommands in-process and checks exit status, exact output and what lands on
// disk. The base fixture gives each test a temporary configuration directory, an in-memory keyring
// and a scratch folder, and turns an action name plus JSON options into a command call whose
// outcome is captured. Key state passes from one call to the next through the configuration
// directory and the keyring, so the order of calls inside a test is part of what it checks. One
// derived fixture starts with an encryption key, another with an unsigned policy file. A single
// test launches the built program as a separate process instead.
class PolicyCmdTest : public ::testing::Test {
protected:
    // Must stay the first member: work below is initialised from it, and members are initialised
    // in declaration order.
    bf::testing::ScopedConfigDir cfg;
    // The test keeps its own pointer to the backend it installs, so it can switch availability,
    // make stores fail and read the call counters while commands are using it.
    std::shared_ptr<InMemoryCredentialBackend> keyring = std::make_shared<InMemoryCredentialBackend>(true);
    std::shared_ptr<CredentialBackend> previous;
    fs::path work = cfg.dir() / "work";

    void SetUp() override {
        // The credential backend is global to the process. The one it replaces is kept and put
        // back in TearDown; otherwise later tests would run against this test's keyring.
        previous = set_credential_backend(keyring);
        fs::create_directories(work);
    }
    void TearDown() override { set_credential_backend(previous); }

    // Options arrive by value, so adding the action does not alter the caller's object. The action
    // is written last and replaces any policy_action already in extra. An option left out of extra
    // is absent from the arguments, which is a different case from passing it as an empty string.
    Outcome policy(const std::string& action, json extra = json::object()) {
        extra["policy_action"] = action;
        return run_cmd(fleetdeck::SUBCOMMAND_MAP().at("policy"), extra);
    }
    std::string key_file() { return DEFAULT_POLICY_KEY_FILE().string(); }
    // A missing configuration file reads as an empty string, so comparing this text before and
    // after a refused command also notices a file that the command created with content.
    std::string config_text() { return fs::exists(CONFIG_FILE()) ? read_all(CONFIG_FILE()) : ""; }
};

TEST_F(PolicyCmdTest, GroupNeedsAnActionAndIgnoresUnknownOnes) {
    // Calls run_cmd directly, because policy() can only put a string under policy_action and the
    // case needed here is null, meaning no action was given. That is an error, whereas an unknown
    // name such as bogus ends quietly with status 0.
    auto o = run_cmd(fleetdeck::SUBCOMMAND_MAP().at("policy"), json{{"policy_action", nullptr}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err,
              "Error: policy subcommand required (keygen, rotate-key, export-key, import-key, encrypt, decrypt, "
              "keygen-signing, sign, verify).\n");
    o = policy("bogus");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out + o.err, "");
}

TEST_F(PolicyCmdTest, KeygenToFileRefusesToOverwriteWithoutForce) {
    auto o = policy("keygen");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Policy encryption key generated and stored (file (" + key_file() + ")).\n");
    EXPECT_EQ(file_mode(key_file()), 0600u);
    EXPECT_TRUE(fs::exists(CONFIG_FILE()));  // saved on every successful run
    // The bytes of the first key are the reference for both halves of the test: unchanged after
    // the refusal, different after --force.
    const std::string first = read_all(key_file());

    o = policy("keygen");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: An encryption key already exists. Use --force to overwrite.\n");
    EXPECT_EQ(read_all(key_file()), first);

    // A policy sealed under the key --force replaces still opens, for
    // decrypt as for the daemon: the replaced key went into the ring.
    fs::create_directories(cfg.dir() / "policies");
    const fs::path sealed = cfg.dir() / "policies" / "old.policy.enc";
    // Seals with the key current at this moment. It has to happen before the forced keygen below,
    // or the file would be sealed under the new key and say nothing about the ring.
    write_encrypted_policy(sealed, json{{"n", 1}}, json::object(), *load_key(load_config()));
    o = policy("keygen", {{"force", true}});
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(read_all(key_file()), first);
    o = policy("decrypt", {{"input", sealed.string()}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("\"n\": 1"), std::string::npos) << o.out;
    // Two keys are expected: the current one and the one that --force replaced. The refused keygen
    // in between added none.
    EXPECT_EQ(decryption_keys(load_config()).size(), 2u);
}

TEST_F(PolicyCmdTest, KeygenForceReplacesADamagedKeyFileAfterKeepingItAside) {
    // No keygen has run yet, so the folder has to be made by hand before a damaged key file can be
    // put in it.
    fs::create_directories(KEYS_DIR());
    write_all(key_file(), "not a key\n");
    {
        // Without --force the damage ends the command as before.
        std::ostringstream out, err;
        // Goes through the program's entry function with a full argument list, so the status and
        // error text are those a user gets, not just those of the command function.
        EXPECT_EQ(fleetdeck::fleetdeck_main({"fleetdeck", "policy", "keygen"}, out, err), 1);
        EXPECT_EQ(err.str(), "Error: The key file " + key_file() + " does not hold a key\n");
        EXPECT_EQ(read_all(key_file()), "not a key\n");
    }
    Outcome o;

    // Each pass damages the key file again, since the pass before left a good key there. The first
    // finds no earlier copy and expects the name ending in .damaged; the second finds that name
    // taken and expects .damaged.1, so an older copy is not overwritten.
    for (const std::string& aside : {key_file() + ".damaged", key_file() + ".damaged.1"}) {
        write_all(key_file(), "still not a key\n");
        o = policy("keygen", {{"force", true}});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "Warning: The key file " + key_file() + " does not hold a key; moved it to " + aside + ".\n");
        EXPECT_EQ(o.out, "Policy encryption key generated and stored (file (" + key_file() + ")).\n");
        EXPECT_EQ(read_all(aside), "still not a key\n");
        // The damaged file was created by an ordinary write, so this shows that the new key does
        // not take over whatever mode the old file had.
        EXPECT_EQ(file_mode(key_file()), 0600u);
        EXPECT_TRUE(load_key(load_config()));
    }

    // A good key is replaced by --force without anything kept aside.
    const std::string good = read_all(key_file());
    o = policy("keygen", {{"force", true}});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_NE(read_all(key_file()), good);
    // The two passes above used .damaged and .damaged.1, so .damaged.2 is the next name a further
    // move would take. Its absence shows that nothing was moved.
    EXPECT_FALSE(fs::exists(key_file() + ".damaged.2"));
}

TEST_F(PolicyCmdTest, KeygenKeyring) {
    keyring->set_available(false);
    // Taken before the refused command, so the comparison below shows that a refusal does not save
    // a configuration that already points at the keyring.
    const std::string before = config_text();
    auto o = policy("keygen", {{"keyring", true}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: OS keyring is not available. Cannot use --keyring mode.\n");
    EXPECT_EQ(config_text(), before);
    EXPECT_EQ(keyring->calls().password, 0);  // refused before any lookup

    keyring->set_available(true);
    o = policy("keygen", {{"keyring", true}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Policy encryption key generated and stored (OS keyring).\n");
    // The choice of keyring is recorded in the configuration, which is how a later load_key with
    // no option given knows where to look.
    EXPECT_EQ(load_config().policy_encryption_key_source, "keyring");
    EXPECT_FALSE(fs::exists(key_file()));
    EXPECT_TRUE(load_key(load_config()));

    // Without --keyring the line names the file; the configured place stays.
    o = policy("keygen", {{"force", true}});
    EXPECT_EQ(o.out, "Policy encryption key generated and stored (file (" + key_file() + ")).\n");
    EXPECT_EQ(load_config().policy_encryption_key_source, "keyring");

    // The replaced key goes into the ring first: it fails there, and the
    // key stays.
    const std::string kept = *load_key(load_config());
    keyring->set_fail_store(true);
    // Saving the old key before writing the new one means a failed store costs nothing. In the
    // opposite order the old key would already be gone, and policies sealed under it could no
    // longer be opened.
    o = policy("keygen", {{"keyring", true}, {"force", true}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: Cannot store the previous encryption keys in the OS keyring\n");
    EXPECT_EQ(*load_key(load_config()), kept);
}

TEST_F(PolicyCmdTest, RotateKey) {
    auto o = policy("rotate-key");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: No existing encryption key found. Use 'policy keygen' first.\n");

    ASSERT_EQ(policy("keygen").status, 0);
    const std::string old_key = *load_key(load_config());
    fs::create_directories(cfg.dir() / "policies");
    write_encrypted_policy(cfg.dir() / "policies" / "a.policy.enc", json{{"n", 1}}, json::object(), old_key);
    // This file is sealed under 32 bytes of 'z', a key that was not generated or imported here, so
    // neither the current key nor the ring can open it. It stands for a file that rotation has to
    // report and leave behind.
    write_encrypted_policy(cfg.dir() / "policies" / "b.policy.enc", json{{"n", 2}}, json::object(),
                           std::string(32, 'z'));
    // Without --re-encrypt the key rotates and a.policy.enc still opens,
    // through the key it was sealed under, now in the ring.
    o = policy("rotate-key");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Encryption key rotated.\n");
    EXPECT_EQ(o.err, "");
    EXPECT_NE(*load_key(load_config()), old_key);
    EXPECT_EQ(policy("decrypt", {{"input", (cfg.dir() / "policies" / "a.policy.enc").string()}}).status, 0);
    // By now a.policy.enc is one key behind: it was sealed under the first key and the current one
    // is the second. Re-encrypting it therefore depends on the ring. Of the two files a succeeds
    // and b fails, hence 1 of 2, and one success is enough for the rotation to go ahead with
    // status 0.
    o = policy("rotate-key", {{"re_encrypt", true}});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "Encryption key rotated. Re-encrypted 1 of 2 policy file(s).\n");
    EXPECT_EQ(o.err.rfind("  Error: b.policy.enc: ", 0), 0u) << o.err;
    const std::string new_key = *load_key(load_config());
    EXPECT_NE(new_key, old_key);
    // Opens the file with the new key alone and not through the decrypt command, which would also
    // try the ring. Success therefore shows that the file itself was rewritten.
    EXPECT_EQ(decrypt_policy(cfg.dir() / "policies" / "a.policy.enc", new_key).second["n"], 1);

    // A rotation that cannot re-encrypt anything is refused whole.
    fs::remove(cfg.dir() / "policies" / "a.policy.enc");
    const std::string config_before = config_text();
    o = policy("rotate-key", {{"re_encrypt", true}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: No policy file could be re-encrypted; the key was not rotated.\n");
    EXPECT_EQ(*load_key(load_config()), new_key);
    EXPECT_EQ(config_text(), config_before);
}

TEST_F(PolicyCmdTest, RotationThatCannotRewriteOneFileChangesNothing) {
    ASSERT_EQ(policy("keygen").status, 0);
    const std::string old_key = *load_key(load_config());
    const fs::path dir = cfg.dir() / "policies";
    fs::create_directories(dir);
    // Three files, so that there are others besides the one that fails: whichever are handled
    // before or after h2, none may end up under a new key.
    for (const char* name : {"h1.policy.enc", "h2.policy.enc", "h3.policy.enc"})
        write_encrypted_policy(dir / name, json{{"name", name}}, json::object(), old_key);
    // Staging h2 (under this process's staging name) fails.
    fs::create_directory(dir / ("h2.policy.enc.rotating." + std::to_string(::getpid())));
    const std::string config_before = config_text();

    auto o = policy("rotate-key", {{"re_encrypt", true}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: Cannot re-encrypt h2.policy.enc (Is a directory); the key was not rotated.\n");
    const std::string key_now = *load_key(load_config());
    EXPECT_EQ(key_now, old_key);
    // Each file is opened directly with the unchanged key. A file already switched to a new key
    // would fail here, as that key was not kept.
    for (const char* name : {"h1.policy.enc", "h2.policy.enc", "h3.policy.enc"})
        EXPECT_EQ(decrypt_policy(dir / name, key_now).second["name"], name);
    EXPECT_EQ(config_text(), config_before);
}

TEST_F(PolicyCmdTest, ExportAndImportKey) {
    auto o = policy("export-key", {{"output", (work / "k.bak").string()}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: No encryption key found. Nothing to export.\n");

    ASSERT_EQ(policy("keygen").status, 0);
    const std::string key = *load_key(load_config());
    const std::string config_before = config_text();
    // The path holds a redundant "/./" on purpose: the success line is expected to show it in its
    // simplified form, work/k.bak.
    o = policy("export-key", {{"output", work.string() + "/./k.bak"}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Key exported to " + (work / "k.bak").string() + " -- store securely offline.\n");
    EXPECT_EQ(file_mode(work / "k.bak"), 0600u);
    EXPECT_EQ(config_text(), config_before);

    // Replaces the key before importing, so that the import has something to change. Without this
    // step the final comparison would hold even if import did nothing.
    ASSERT_EQ(policy("keygen", {{"force", true}}).status, 0);
    o = policy("import-key", {{"input", (work / "k.bak").string()}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Key imported from " + (work / "k.bak").string() + ".\n");
    EXPECT_EQ(*load_key(load_config()), key);

    o = policy("import-key", {{"input", (work / "none.bak").string()}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: Key file not found: " + (work / "none.bak").string() + "\n");

    // Read only when a regular file, and only so far: neither waits on a
    // FIFO nor reads a device without end.
    const fs::path fifo = work / "k.fifo", big = work / "big.key";
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
    // command that opened it without checking would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // 1 << 20 is 1,048,576 bytes. It is a regular file, so it passes the first check and has to be
    // stopped by the size limit.
    write_all(big, std::string(1 << 20, 'A'));
    const std::pair<fs::path, std::string> refused[] = {
        {"/dev/zero", "not a regular file"}, {fifo, "not a regular file"}, {big, "file too large"}};
    for (const auto& [path, why] : refused) {
        o = policy("import-key", {{"input", path.string()}});
        EXPECT_EQ(o.status, 1) << path;
        EXPECT_EQ(o.err, "Error: Cannot read " + path.string() + ": " + why + "\n");
    }
    // After the missing file and the three refused ones, the key is still the one imported above.
    EXPECT_EQ(*load_key(load_config()), key);
}

class EncryptCmdTest : public PolicyCmdTest {
protected:
    void SetUp() override {
        // The base set-up comes first because it installs the keyring and creates work. The ASSERT
        // after it matters too: a fatal failure in SetUp keeps googletest from running the test
        // body, which would otherwise go on without a key.
        PolicyCmdTest::SetUp();
        ASSERT_EQ(policy("keygen").status, 0);
        key = *load_key(load_config());
    }
    // The key created in SetUp, for tests that call decrypt_policy directly. It is a copy and does
    // not follow later key changes.
    std::string key;
};

// A policy sealed before the key changed, kept outside the policy folder
// (where encrypt writes by default), still decrypts after each way the key
// can be replaced; one sealed after it too.
TEST_F(EncryptCmdTest, PoliciesBesideTheirInputSurviveEveryKeyChange) {
    const fs::path exported = work / "exported.key";
    // The first key is exported before anything changes, so that the last step can bring it back.
    ASSERT_EQ(policy("export-key", {{"output", exported.string()}}).status, 0);
    struct Step {
        const char* what;
        // Held as a function so that the change runs inside the loop, after that round's policy
        // has been sealed, and not while the table is being built.
        std::function<Outcome()> change;
    };
    // With keys K1, K2 and K3: p1 is sealed under K1, then the key becomes K2; p2 is sealed under
    // K2, then it becomes K3; p3 is sealed under K3, then K1 returns. At the end p1 opens with the
    // current key, while p2 and p3 need the ring. The sealed files lie in work, so --re-encrypt
    // does not rewrite them.
    const Step steps[] = {
        {"rotate-key", [&] { return policy("rotate-key"); }},
        {"rotate-key --re-encrypt", [&] { return policy("rotate-key", {{"re_encrypt", true}}); }},
        {"import-key of the first key", [&] { return policy("import-key", {{"input", exported.string()}}); }},
    };
    std::vector<fs::path> sealed;
    int n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const fs::path plain = work / ("p" + std::to_string(++n) + ".json");
        // The raw strings are cut around the number: for n = 1 the text is {"name": "p1", "rules":
        // []}. The name identifies the policy when it is decrypted later.
        write_all(plain, R"({"name": "p)" + std::to_string(n) + R"(", "rules": []})");
        ASSERT_EQ(policy("encrypt", {{"input", plain.string()}}).status, 0);
        sealed.push_back(work / ("p" + std::to_string(n) + ".policy.enc"));
        Outcome changed = step.change();
        ASSERT_EQ(changed.status, 0) << changed.err;
        // Reopens each policy sealed so far, not just the newest, since a change could push an
        // older key out of the ring. The third round opens three files.
        for (std::size_t i = 0; i < sealed.size(); ++i) {
            auto o = policy("decrypt", {{"input", sealed[i].string()}});
            EXPECT_EQ(o.status, 0) << sealed[i] << ": " << o.err;
            EXPECT_NE(o.out.find("\"p" + std::to_string(i + 1) + "\""), std::string::npos) << o.out;
        }
    }
    EXPECT_EQ(file_mode(PREVIOUS_POLICY_KEYS_FILE()), 0600u);
    // The current key opens what is sealed after.
    const fs::path late = work / "late.json";
    write_all(late, R"({"name": "late"})");
    ASSERT_EQ(policy("encrypt", {{"input", late.string()}}).status, 0);
    EXPECT_EQ(policy("decrypt", {{"input", (work / "late.policy.enc").string()}}).status, 0);
}

// A policy as deep as a policy may be comes back as it went in.
TEST_F(EncryptCmdTest, DeepestPolicyRoundTrips) {
    json deep = json::object();
    // The empty object is 1 level, 62 wrappings make it 63, and doc adds the last for 64. The two
    // assertions below confirm that this sits exactly on the limit: 64 levels are accepted and one
    // more object around them is not. If the limit changes, they fail before the round trip is
    // tried.
    for (int i = 0; i < 62; ++i) deep = json{{"d", deep}};
    json doc = {{"name", "deep"}, {"x", deep}};  // 64 levels
    ASSERT_EQ(json_too_deep_at(doc.dump()), std::string::npos);
    ASSERT_NE(json_too_deep_at(json{{"y", doc}}.dump()), std::string::npos);
    const fs::path in = work / "deep.json";
    write_all(in, doc.dump());
    ASSERT_EQ(policy("encrypt", {{"input", in.string()}}).status, 0);
    auto o = policy("decrypt", {{"input", (work / "deep.policy.enc").string()}});
    ASSERT_EQ(o.status, 0) << o.err;
    json back = json_parse(o.out);
    // Encryption adds a header that the input did not have and decrypt prints it with the body, so
    // it is taken out before comparing.
    back.erase("__header");
    EXPECT_EQ(back, doc);
}

TEST_F(EncryptCmdTest, DefaultOutputNames) {
    // Names ending in lower-case .json lose that ending, and rules.prod.json loses .prod as well,
    // so it shares its output name with rules.json. Other names are kept whole: rules.txt and
    // rules.JSON just get .policy.enc appended.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"rules.json", "rules.policy.enc"}, {"rules.prod.json", "rules.policy.enc"},
        {"rules.txt", "rules.txt.policy.enc"}, {"rules", "rules.policy.enc"},
        {"rules.JSON", "rules.JSON.policy.enc"},
    };
    for (const auto& [in, out] : cases) {
        write_all(work / in, "{}");
        // An empty output option must count as not given, so the default name is used.
        auto o = policy("encrypt", {{"input", (work / in).string()}, {"output", ""}});
        EXPECT_EQ(o.status, 0) << in << o.err;
        EXPECT_EQ(o.out, "Encrypted: " + (work / in).string() + " -> " + (work / out).string() + "\n");
        EXPECT_TRUE(fs::exists(work / out)) << in;
        // Three of the inputs share the output rules.policy.enc. Without the removal, a file left
        // by an earlier case would satisfy the existence check of a later one.
        fs::remove(work / out);
    }
}

TEST_F(EncryptCmdTest, HeaderIsCompletedAndBodyPassedOn) {
    struct Case {
        json input;
        json header;
    };
    // The rows cover no header, a partial header and an explicit null. Format is set to encrypted
    // even when the input says plain. Priority 50 and mandatory false are filled in where the key
    // is absent, so a given 10 stays, and so does a null, because its key is present.
    const std::vector<Case> cases = {
        {{{"rules", json::array()}}, {{"format", "encrypted"}, {"priority", 50}, {"mandatory", false}}},
        {{{"__header", {{"format", "plain"}, {"priority", 10}}}, {"rules", json::array()}},
         {{"format", "encrypted"}, {"priority", 10}, {"mandatory", false}}},
        {{{"__header", {{"priority", nullptr}}}, {"rules", json::array()}},
         {{"priority", nullptr}, {"format", "encrypted"}, {"mandatory", false}}},
    };
    for (const auto& c : cases) {
        write_all(work / "p.json", c.input.dump());
        ASSERT_EQ(policy("encrypt", {{"input", (work / "p.json").string()}}).status, 0);
        auto [header, body] = decrypt_policy(work / "p.policy.enc", key);
        // Comparing the dumped text is stricter than comparing JSON values, where 50 and 50.0
        // would count as equal.
        EXPECT_EQ(header.dump(), c.header.dump());
        EXPECT_EQ(body.dump(), json({{"rules", json::array()}}).dump());
    }
}

TEST_F(EncryptCmdTest, FailuresInOrder) {
    const std::string missing = (work / "missing.json").string();
    auto o = policy("encrypt", {{"input", missing}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: Input file not found: " + missing + "\n");
    o = policy("encrypt", {{"input", work.string()}});
    // A directory gets the same message as a missing path: what counts is an input file, not that
    // something exists there.
    EXPECT_EQ(o.err, "Error: Input file not found: " + work.string() + "\n");

    // The three leading bytes are a UTF-8 byte order mark. The {} after it is valid JSON, so the
    // mark alone causes the refusal.
    write_all(work / "bom.json", "\xEF\xBB\xBF{}");
    write_all(work / "bad.json", "{");
    for (const char* name : {"bom.json", "bad.json"}) {
        o = policy("encrypt", {{"input", (work / name).string()}});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err.rfind("Error: Cannot read input file: ", 0), 0u) << o.err;
        // The first three letters, bom or bad, give the default output name. A failed read must
        // not leave an output file behind.
        EXPECT_FALSE(fs::exists(work / (std::string(name).substr(0, 3) + ".policy.enc")));
    }
    write_all(work / "ok.json", "{}");
    o = policy("encrypt", {{"input", (work / "ok.json").string()}, {"output", (work / "no/dir/x.enc").string()}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("Error: Encryption failed: ", 0), 0u) << o.err;

    // Removing the key makes two errors possible at once, which shows their order: a missing input
    // is reported before a missing key.
    fs::remove(key_file());
    o = policy("encrypt", {{"input", missing}});
    EXPECT_EQ(o.err, "Error: Input file not found: " + missing + "\n");  // before the missing key
    o = policy("encrypt", {{"input", (work / "ok.json").string()}});
    EXPECT_EQ(o.err, "Error: No encryption key found. Use 'policy keygen' first.\n");
    // The file is plain JSON and not a sealed policy, yet the missing key is what gets reported.
    // The hint also differs from that of encrypt, adding import-key, since a new key would not
    // open an old file.
    o = policy("decrypt", {{"input", (work / "ok.json").string()}});
    EXPECT_EQ(o.err, "Error: No encryption key found. Use 'policy keygen' or 'policy import-key'.\n");
}

TEST_F(EncryptCmdTest, DecryptWritesSortedJson) {
    write_all(work / "p.json", R"({"b": 1, "A": {"z": [], "a": {}}, "__header": {"priority": 5}, "é": "ü"})");
    ASSERT_EQ(policy("encrypt", {{"input", (work / "p.json").string()}}).status, 0);
    // Keys are sorted by byte value: A (0x41), then the underscore (0x5F), then b (0x62), then é,
    // whose UTF-8 form starts with 0xC3. The text has no final newline: standard output adds one,
    // while the output file holds exactly this.
    const std::string expected =
        "{\n"
        "  \"A\": {\n"
        "    \"a\": {},\n"
        "    \"z\": []\n"
        "  },\n"
        "  \"__header\": {\n"
        "    \"format\": \"encrypted\",\n"
        "    \"mandatory\": false,\n"
        "    \"priority\": 5\n"
        "  },\n"
        "  \"b\": 1,\n"
        "  \"é\": \"ü\"\n"
        "}";
    auto o = policy("decrypt", {{"input", (work / "p.policy.enc").string()}});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, expected + "\n");
    EXPECT_EQ(o.err, "");

    o = policy("decrypt", {{"input", (work / "p.policy.enc").string()}, {"output", (work / "out.json").string()}});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "Decrypted: " + (work / "p.policy.enc").string() + " -> " + (work / "out.json").string() + "\n");
    EXPECT_EQ(read_all(work / "out.json"), expected);

    o = policy("decrypt", {{"input", (work / "p.policy.enc").string()}, {"output", (work / "no/dir/o").string()}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("Error: Cannot write output file: ", 0), 0u) << o.err;

    std::string data = read_all(work / "p.policy.enc");
    // Flips one bit of the last byte and leaves the length alone, so the integrity check and not a
    // size check has to catch it. Nothing may be printed to standard output, not even a part that
    // was decrypted.
    data[data.size() - 1] ^= 1;
    write_all(work / "t.policy.enc", data);
    o = policy("decrypt", {{"input", (work / "t.policy.enc").string()}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: decryption failed: wrong key or the file has been altered\n");
}

// Whole numbers beyond 64 bits keep every digit through encryption,
// decryption and signing (the JSON library alone would make floats of them).
TEST_F(EncryptCmdTest, NumbersBeyond64BitsKeepTheirDigits) {
    const std::string big = "123456789012345678901234567890", neg = "-98765432109876543210987";
    // 18446744073709551616 is 2 to the power 64, one more than an unsigned 64-bit integer can
    // hold, so it is the smallest whole number with this problem. The 1.5 shows that ordinary
    // fractions are still handled as before.
    write_all(work / "n.json", "{\"n\": " + big + ", \"m\": [" + neg + ", 18446744073709551616, 1.5]}");
    ASSERT_EQ(policy("encrypt", {{"input", (work / "n.json").string()}}).status, 0);
    auto o = policy("decrypt", {{"input", (work / "n.policy.enc").string()}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("\"n\": " + big + "\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("    " + neg + ",\n    18446744073709551616,\n    1.5\n"), std::string::npos) << o.out;

    // Signing rewrites the user's own file: the digits stay, and the
    // signature holds for what the file says.
    ASSERT_EQ(policy("keygen-signing").status, 0);
    o = policy("sign", {{"input", (work / "n.json").string()}});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string signed_text = read_all(work / "n.json");
    EXPECT_NE(signed_text.find("\"n\": " + big), std::string::npos) << signed_text;
    EXPECT_NE(signed_text.find(neg), std::string::npos) << signed_text;
    o = policy("verify", {{"input", (work / "n.json").string()}});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    std::string forged = signed_text;
    // Changes just the last digit, from 0 to 1. As doubles the two 30-digit numbers are the same
    // value, so a signature computed over rounded numbers would still pass here.
    forged.replace(forged.find(big), big.size(), "123456789012345678901234567891");
    write_all(work / "f.json", forged);
    EXPECT_EQ(policy("verify", {{"input", (work / "f.json").string()}}).status, 1);
}

class SignCmdTest : public PolicyCmdTest {
protected:
    // Uses work from the base class, which is fully constructed before this member is. The file
    // itself can be written only after the base SetUp has created the folder.
    fs::path input = work / "rules.json";
    void SetUp() override {
        PolicyCmdTest::SetUp();
        write_all(input, R"({"name": "r", "rules": []})");
    }
    std::string priv() { return (KEYS_DIR() / "policy_signing.key").string(); }
    std::string pub() { return (KEYS_DIR() / "policy_signing.pub").string(); }
};

TEST_F(SignCmdTest, KeygenSigningPrintsBothPathsOnce) {
    auto o = policy("keygen-signing");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Signing keypair generated:\n  Private key: " + priv() + "  (keep offline!)\n  Public key:  " +
                         pub() + "  (distribute to daemon machines)\n");
    // A second run is refused instead of replacing the pair, since files signed with the old
    // private key would no longer verify against a new public key.
    o = policy("keygen-signing");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("Error: Signing key already exists: ", 0), 0u) << o.err;
}

TEST_F(SignCmdTest, SignModesAndVerifyOneFile) {
    ASSERT_EQ(policy("keygen-signing").status, 0);
    // Empty key and output options count as not given: the default signing key is used and the
    // input file is rewritten in place. The later steps rely on rules.json being signed from here
    // on.
    auto o = policy("sign", {{"input", input.string()}, {"key", ""}, {"output", ""}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Signed: " + input.string() + " -> " + input.string() + "\n");
    o = policy("sign", {{"input", input.string()}, {"binary", true}});
    EXPECT_EQ(o.out, "Signed (binary): " + input.string() + " -> " + (work / "rules.policy.signed").string() + "\n");

    o = policy("verify", {{"input", input.string()}, {"pubkey", ""}});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "PASS: rules.json \u2014 signature valid\n");
    std::string text = read_all(input);
    // Swaps "r" for "x", quotes included, so the length stays at 3 characters and the JSON stays
    // valid. The search cannot hit "rules", where the r is not followed by a quote. The signature
    // is left as it was and no longer fits the content.
    text.replace(text.find("\"r\""), 3, "\"x\"");
    write_all(work / "forged.json", text);
    o = policy("verify", {{"input", (work / "forged.json").string()}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "FAIL: forged.json \u2014 invalid signature\n");
    write_all(work / "plain.json", "{}");
    o = policy("verify", {{"input", (work / "plain.json").string()}});
    // An unsigned file is an error on standard error, unlike a bad signature, which is a FAIL line
    // on standard output. Both end with status 1.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: the policy is not signed\n");

    // --encrypt wins over --binary and needs the encryption key.
    o = policy("sign", {{"input", input.string()}, {"encrypt", true}, {"binary", true}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: No encryption key found. Use 'policy keygen' first.\n");
    ASSERT_EQ(policy("keygen").status, 0);
    o = policy("sign", {{"input", input.string()}, {"encrypt", true}, {"binary", true}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Signed+encrypted: " + input.string() + " -> " + (work / "rules.policy.enc").string() + "\n");
}

TEST_F(SignCmdTest, SignFailuresInOrder) {
    const std::string missing = (work / "missing.json").string();
    auto o = policy("sign", {{"input", missing}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: Input file not found: " + missing + "\n");  // before the missing key

    // Neither key exists at this point, so the message shows that the signing key is looked for
    // before the encryption key.
    o = policy("sign", {{"input", input.string()}, {"encrypt", true}});
    EXPECT_EQ(o.err, "Error: Signing key not found: " + priv() + "\n  Generate one with: fleetdeck policy keygen-signing\n");
    o = policy("sign", {{"input", input.string()}, {"key", work.string()}});
    EXPECT_EQ(o.err, "Error: Signing key not found: " + work.string() +
                         "\n  Generate one with: fleetdeck policy keygen-signing\n");

    write_all(work / "junk.key", "junk");
    // There is still no encryption key, yet the complaint is about the signing key: it is loaded
    // and checked before encryption is considered.
    o = policy("sign", {{"input", input.string()}, {"key", (work / "junk.key").string()}, {"encrypt", true}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("Error: Cannot load signing key: ", 0), 0u) << o.err;

    ASSERT_EQ(policy("keygen-signing").status, 0);
    write_all(work / "bad.json", "[");
    o = policy("sign", {{"input", (work / "bad.json").string()}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("Error: Signing failed: ", 0), 0u) << o.err;
}

// Readers take a signed policy's form from its name: what sign writes under
// a name is what verify reads under it, or sign refuses. Through the real
// program.
TEST(SignProgram, OutputNameDecidesTheForm) {
    const std::string exe = bf::testing::program_path("fleetdeck");
    // The test needs the built executable, so a build without it reports a skip and not a failure.
    if (!fs::exists(exe)) GTEST_SKIP() << "fleetdeck program not built";
    bf::testing::TempDir home;
    // HOME points into the temporary directory so that keys and settings do not touch the user's
    // own, and the session bus address is given no value so that the run does not depend on a
    // desktop session.
    const std::map<std::string, std::optional<std::string>> env = {{"HOME", home.path().string()},
                                                                   {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
    auto fleetdeck = [&](std::vector<std::string> args) {
        args.insert(args.begin(), exe);
        return bf::testing::run_process(args, env, std::chrono::seconds(120));
    };
    const fs::path input = home.path() / "rules.json";
    write_all(input, R"({"name": "r", "rules": []})");
    ASSERT_EQ(fleetdeck({"policy", "keygen-signing"}).status, 0);
    ASSERT_EQ(fleetdeck({"policy", "keygen"}).status, 0);

    struct Case {
        std::string output;
        std::vector<std::string> flags;
        std::string line;  // success line start, or the error
        bool verifies;     // policy verify passes (success cases, not .policy.enc)
    };
    const std::string in = input.string();
    const auto at = [&](const std::string& name) { return (home.path() / name).string(); };
    // With no flag, the ending picks the form, so b comes out binary without --binary. A flag that
    // contradicts the ending is refused, as in e and g, and so is f, where a plain signature was
    // asked for under an encrypted name. Row d succeeds but is not passed to verify.
    const std::vector<Case> cases = {
        {"a.json", {}, "Signed: " + in + " -> " + at("a.json"), true},
        {"b.policy.signed", {}, "Signed (binary): " + in + " -> " + at("b.policy.signed"), true},
        {"c.policy.signed", {"--binary"}, "Signed (binary): " + in + " -> " + at("c.policy.signed"), true},
        {"d.policy.enc", {"--encrypt"}, "Signed+encrypted: " + in + " -> " + at("d.policy.enc"), false},
        {"e.json", {"--binary"},
         "Error: " + at("e.json") + " would be read as a signed JSON policy (.json), but a binary signed policy "
         "(.policy.signed) was asked for; choose an output name with the matching ending.",
         false},
        {"f.policy.enc", {},
         "Error: " + at("f.policy.enc") + " would be read as a signed and encrypted policy (.policy.enc), but a "
         "signed JSON policy (.json) was asked for; choose an output name with the matching ending.",
         false},
        {"g.policy.signed", {"--encrypt"},
         "Error: " + at("g.policy.signed") + " would be read as a binary signed policy (.policy.signed), but a "
         "signed and encrypted policy (.policy.enc) was asked for; choose an output name with the matching ending.",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        std::vector<std::string> args = {"policy", "sign", "--input", in, "--output", at(c.output)};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        auto r = fleetdeck(args);
        // Derived from the expected line, so a row cannot contradict itself. It decides the
        // status, which stream to compare and whether the output file may exist.
        const bool refused = c.line.rfind("Error: ", 0) == 0;
        EXPECT_EQ(r.status, refused ? 1 : 0) << r.err;
        EXPECT_EQ(refused ? r.err : r.out, c.line + "\n");
        EXPECT_EQ(fs::exists(at(c.output)), !refused);
        if (!c.verifies) continue;
        r = fleetdeck({"policy", "verify", "--input", at(c.output)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "PASS: " + c.output + " \u2014 signature valid\n");
    }
}

TEST_F(SignCmdTest, VerifyAllReportsEveryTakenEntry) {
    // Both the public key and the policy folder are missing here, and the key is reported first.
    // The test then supplies them one at a time to reach each later outcome.
    auto o = policy("verify", {{"all", true}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: Public key not found: " + pub() + "\n");
    ASSERT_EQ(policy("keygen-signing").status, 0);
    o = policy("verify", {{"all", true}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: Policy directory not found: " + (cfg.dir() / "policies").string() + "\n");

    const fs::path dir = cfg.dir() / "policies";
    fs::create_directories(dir);
    o = policy("verify", {{"all", true}});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "\nTotal: 0, Passed: 0, Failed: 0, Skipped: 0\n");

    ASSERT_EQ(policy("sign", {{"input", input.string()}, {"output", (dir / "b.json").string()}}).status, 0);
    ASSERT_EQ(policy("sign", {{"input", input.string()}, {"binary", true}, {"output", (dir / "c.policy.signed").string()}})
                  .status,
              0);
    write_all(dir / "a.unsigned.json", "{}");
    // None of these is taken: .JSON is in the wrong case, .policy.enc is encrypted, .json has
    // nothing before the ending, and .txt is no policy name. They are left out of the counts
    // altogether, which is different from a SKIP line.
    for (const char* skipped : {"x.JSON", "x.policy.enc", ".json", "notes.txt"}) write_all(dir / skipped, "{}");
    // With --all the input option has no effect, even though it names a file that does not exist.
    // An unsigned file is counted as skipped and leaves the status at 0; a failed signature is
    // what turns it into 1.
    o = policy("verify", {{"all", true}, {"input", "ignored"}});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out,
              "  SKIP: a.unsigned.json \u2014 the policy is not signed\n"
              "  PASS: b.json\n"
              "  PASS: c.policy.signed\n"
              "\nTotal: 3, Passed: 2, Failed: 0, Skipped: 1\n");

    std::string forged = read_all(dir / "b.json");
    forged.replace(forged.find("\"r\""), 3, "\"x\"");
    write_all(dir / "d.json", forged);
    o = policy("verify", {{"all", true}});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find("  FAIL: d.json \u2014 invalid signature\n"), std::string::npos);
    // The four are a skipped, b and c passed, and d failed.
    EXPECT_NE(o.out.find("\nTotal: 4, Passed: 2, Failed: 1, Skipped: 1\n"), std::string::npos);

    o = policy("verify", json::object());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: Give --input PATH or --all.\n");
}

// Every way a signature can be spoiled keeps the file out of the daemon: each
// is a failure of the check, never a file that merely cannot be checked.
TEST_F(SignCmdTest, VerifyAllFailsEveryTamperedSignature) {
    ASSERT_EQ(policy("keygen-signing").status, 0);
    const fs::path dir = cfg.dir() / "policies";
    fs::create_directories(dir);
    // The signed originals are kept in work, outside the policy folder, because the loop below
    // empties that folder before each row.
    const fs::path good = work / "good.json";
    ASSERT_EQ(policy("sign", {{"input", input.string()}, {"output", good.string()}}).status, 0);
    const json signed_doc = json_parse(read_all(good));
    const fs::path bin = work / "good.policy.signed";
    ASSERT_EQ(policy("sign", {{"input", input.string()}, {"binary", true}, {"output", bin.string()}}).status, 0);
    const std::string binary = read_all(bin);

    // Replaces just the signature and leaves the policy body as it was signed, so a failure can
    // come from nothing but the signature's own form.
    auto with_signature = [&](json sig) {
        json d = signed_doc;
        d["__signature"] = std::move(sig);
        return d.dump();
    };
    const std::string value = signed_doc["__signature"]["value"];
    struct Row {
        const char* name;
        std::string content;
        const char* reason;
    };
    // The binary rows change one thing each: the fifth byte, which is reported as the version; the
    // length, cut to 20 bytes; and the start, which is dropped. The binary file under a .json name
    // is read as JSON because the name decides the form, and it still has to fail and not be
    // skipped.
    const Row rows[] = {
        {"value-number.json", with_signature({{"algorithm", "ed25519"}, {"value", 12}}), "malformed"},
        {"algorithm-none.json", with_signature({{"algorithm", "none"}, {"value", value}}), "malformed"},
        {"signature-text.json", with_signature("ed25519"), "malformed"},
        {"no-value.json", with_signature({{"algorithm", "ed25519"}}), "malformed"},
        {"bad-version.policy.signed", binary.substr(0, 4) + "\x07" + binary.substr(5), "version"},
        {"short.policy.signed", binary.substr(0, 20), "not a signed policy file"},
        {"no-magic.policy.signed", binary.substr(69), "not a signed policy file"},
        {"magic-in-json.json", binary, "not valid JSON"},
        // Cut short inside the signature: no JSON, and still signed.
        {"cut-in-signature.json", read_all(good).substr(0, read_all(good).find(value) + 10), "not valid JSON"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts each row with an empty folder, so the total of 2 below is the tampered file plus
        // the plain one.
        for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
        write_all(dir / row.name, row.content);
        // An unsigned file sits beside the tampered one as a control: it must stay a SKIP, which
        // shows that the two outcomes are kept apart in the same run.
        write_all(dir / "plain.json", R"({"name": "p"})");
        auto o = policy("verify", {{"all", true}});
        EXPECT_EQ(o.status, 1) << o.out;
        EXPECT_NE(o.out.find(std::string("  FAIL: ") + row.name + " \u2014 "), std::string::npos) << o.out;
        EXPECT_NE(o.out.find(row.reason), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("  SKIP: plain.json \u2014 the policy is not signed\n"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("Total: 2, Passed: 0, Failed: 1, Skipped: 1\n"), std::string::npos) << o.out;
    }
}

TEST_F(SignCmdTest, VerifyAllNeitherFollowsLinksNorWaitsOnSpecialFiles) {
    ASSERT_EQ(policy("keygen-signing").status, 0);
    const fs::path dir = cfg.dir() / "policies";
    fs::create_directories(dir);
    ASSERT_EQ(policy("sign", {{"input", input.string()}, {"output", (dir / "b.json").string()}}).status, 0);
    // The link's target carries a valid signature, so following the link would give a PASS line. A
    // SKIP therefore shows that the link itself was turned away.
    ASSERT_EQ(policy("sign", {{"input", input.string()}, {"output", (work / "outside.json").string()}}).status, 0);
    fs::create_symlink(work / "outside.json", dir / "link.json");
    ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
    fs::create_directory(dir / "sub.json");

    bf::testing::Outcome o;
    // Opening the pipe for reading would block with no writer, so the command runs under a helper
    // that is told which FIFO to watch and reports whether the command finished by itself.
    EXPECT_TRUE(bf::testing::finishes_without_a_fifo_writer([&] { o = policy("verify", {{"all", true}}); },
                                                            dir / "pipe.json"));
    // Entries that cannot be checked count as skipped, so the status stays 0 and the one real
    // policy is still verified.
    EXPECT_EQ(o.status, 0);
    const std::string dash = " \u2014 Cannot read file ";
    EXPECT_EQ(o.out, "  PASS: b.json\n"
                     "  SKIP: link.json" + dash + (dir / "link.json").string() + ": is a symbolic link\n"
                     "  SKIP: pipe.json" + dash + (dir / "pipe.json").string() + ": not a regular file\n"
                     "  SKIP: sub.json" + dash + (dir / "sub.json").string() + ": not a regular file\n"
                     "\nTotal: 4, Passed: 1, Failed: 0, Skipped: 3\n");
}

TEST_F(SignCmdTest, RewrittenPolicyFilesKeepTheirModeAndDecryptedOnesStayPrivate) {
    ASSERT_EQ(policy("keygen-signing").status, 0);
    ASSERT_EQ(policy("keygen").status, 0);
    struct Case {
        const char* name;
        json args;                      // "input"/"output" hold file names in `work`
        std::optional<mode_t> existing;  // mode of the output before, when it exists
        std::optional<mode_t> input_mode;
        // Signing keeps the mode of a file it rewrites, whether private, group readable or 0660. A
        // new signed output gets 0644 even when the input is 0600. Encrypting and decrypting end
        // at 0600 even over an existing file that was 0644, because the old mode would leave the
        // result readable by others.
        mode_t expected;
    } cases[] = {
        {"sign in place, private", {{"policy_action", "sign"}}, std::nullopt, 0600, 0600},
        {"sign in place, group", {{"policy_action", "sign"}}, std::nullopt, 0640, 0640},
        {"sign over an output", {{"policy_action", "sign"}, {"output", "out.json"}}, 0660, std::nullopt, 0660},
        {"sign to a new output", {{"policy_action", "sign"}, {"output", "new.json"}}, std::nullopt, 0600, 0644},
        {"binary over an output", {{"policy_action", "sign"}, {"binary", true}, {"output", "out.policy.signed"}},
         0600, std::nullopt, 0600},
        {"encrypt over an output", {{"policy_action", "encrypt"}, {"output", "out.policy.enc"}}, 0644,
         std::nullopt, 0600},
        {"decrypt over an output", {{"policy_action", "decrypt"}, {"input", "sealed.policy.enc"}, {"output", "d.json"}},
         0644, std::nullopt, 0600},
    };
    write_encrypted_policy(work / "sealed.policy.enc", json{{"n", 1}}, json::object(), *load_key(load_config()));
    for (auto& c : cases) {
        const std::string in_name = c.args.value("input", "p.json");
        // The plain input is written anew for each row that uses it, because the in-place rows
        // have signed it. The sealed input is made once, since decrypting leaves it alone.
        if (in_name == "p.json") write_all(work / "p.json", R"({"name": "r", "rules": []})");
        if (c.input_mode) ::chmod((work / in_name).c_str(), *c.input_mode);
        const std::string out_name = c.args.value("output", in_name);
        // Prepares the output's earlier state. A row with an existing mode gets an old file with
        // exactly that mode, as chmod is not subject to the umask. Otherwise a leftover is
        // removed, unless the output is the input itself, which has to stay for signing in place.
        if (c.existing) {
            write_all(work / out_name, "old");
            ::chmod((work / out_name).c_str(), *c.existing);
        } else if (out_name != in_name) {
            fs::remove(work / out_name);
        }
        json args = c.args;
        args["input"] = (work / in_name).string();
        // Added only when the row names an output, so the in-place rows run with the option
        // absent.
        if (args.contains("output")) args["output"] = (work / out_name).string();
        auto o = run_cmd(fleetdeck::SUBCOMMAND_MAP().at("policy"), args);
        EXPECT_EQ(o.status, 0) << c.name << ": " << o.err;
        EXPECT_EQ(file_mode(work / out_name), static_cast<unsigned>(c.expected)) << c.name;
    }
}

}  // namespace
}  // namespace bf
