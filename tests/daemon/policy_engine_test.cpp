// Policy files: loading, the status listing, mandatory files, reloading and
// the rule lookup used by the "eol_policy" feature.
#include "policy/policy_engine.hpp"

#include "policy/policy_crypto.hpp"
#include "policy/policy_keystore.hpp"
#include "policy/policy_signing.hpp"

#include "support/folder_events.hpp"
#include "support/test_support.hpp"
#include "transfer/eol_policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

namespace bf {
namespace {

namespace fs = std::filesystem;
using bf::testing::write_all;

// Each test writes files into a fresh folder under a temporary directory, builds a PolicyEngine
// over that folder, calls load() and compares the engine's answers and captured log with what was
// written. The fixtures share the folder, the log capture and a clock that moves by hand, so a
// reload falls due without waiting for real time. Policies must be on disk before the load or
// reload that is to see them. SealedPolicyTest adds an encryption key and two signing key pairs,
// then runs the same path over encrypted and signed files.
class PolicyTest : public ::testing::Test {
protected:
    bf::testing::TempDir tmp;
    bf::testing::ScopedLogCapture logs;
    // Built from tmp, so it must stay declared after it: members are initialised in declaration
    // order.
    fs::path dir = tmp / "policies";
    // The engine's clock; its reloader reads it from another thread.
    std::atomic<std::chrono::steady_clock::time_point> now{};
    // The load and the store are two steps, which is enough because the test thread is the sole
    // writer; the atomic is there for the reloader's reads.
    void advance(int seconds) { now = now.load() + std::chrono::seconds(seconds); }

    void SetUp() override { fs::create_directories(dir); }
    void put(const std::string& name, const json& doc) { write_all(dir / name, doc.dump()); }
    // The clock captures this fixture, so an engine made from these options must be gone before
    // the fixture is. The engines here are locals of the test bodies, which end first.
    PolicyEngine::Options options(std::vector<std::string> mandatory = {}) {
        PolicyEngine::Options o;
        o.policy_dir = dir;
        o.mandatory = std::move(mandatory);
        o.clock = [this] { return now.load(); };
        return o;
    }
};

// The first rule limits by path and the second by client, and each leaves the other condition out,
// so a test can match one without the other. The priority of 10 is low enough for a test to
// outrank it.
const json kEolPolicy = {
    {"__header", {{"author", "ops"}, {"contact", "ops@example.org"}, {"version", "2"}, {"description", "line ends"},
                  {"priority", 10}}},
    {"name", "line-endings"},
    {"rules", json::array({{{"feature", "eol_policy"}, {"pattern", "\\.sh$"}, {"params", {{"force_eol", "enabled"}}}},
                           {{"feature", "eol_policy"}, {"client", "ci-.*"}, {"params", {{"force_eol", "disabled"}}}}})}};

TEST_F(PolicyTest, ListingGivesHeaderOrDefaults) {
    put("a.json", kEolPolicy);
    put("b.json", json{{"rules", json::array()}});
    put("c.json", json{{"__header", json::object()}, {"rules", json::array({{{"feature", "x"}}})}});
    write_all(dir / "notes.txt", "not a policy");
    PolicyEngine e(options());
    e.load();
    const json d = PolicyHeader::default_header().to_json();
    json expected = {
        {"line-endings", {{"rule_count", 2}, {"author", "ops"}, {"contact", "ops@example.org"}, {"version", "2"},
                          {"description", "line ends"}, {"priority", 10}}},
        {"b", {{"rule_count", 0}}},
        {"c", {{"rule_count", 1}}},
    };
    // Adds each default header field to the entries for b and c, which so far hold just their
    // rule_count. The comparison is of the whole listing, so an entry for notes.txt would fail it
    // too.
    for (const char* n : {"b", "c"})
        for (auto& [k, v] : d.items()) expected[n][k] = v;
    EXPECT_EQ(e.listing(), expected);
    EXPECT_TRUE(e.mandatory_failures().empty());
}

// The engine has to survive each kind of bad file and still load good.json. Five names are
// mandatory and four fail, since good.json is in place; badrule.json and badheader.json are not
// mandatory, so they show up in the log alone.
TEST_F(PolicyTest, BadFilesAreLeftOutAndMandatoryOnesReported) {
    put("good.json", kEolPolicy);
    write_all(dir / "broken.json", "{not json");
    put("badrule.json", json{{"rules", json::array({{{"feature", "eol_policy"}, {"pattern", "[unclosed"}}})}});
    put("badheader.json", json{{"__header", {{"priority", "high"}}}});
    write_all(dir / "secret.policy.enc", "opaque");
    write_all(dir / "signed.policy.signed", "opaque");
    PolicyEngine e(options({"broken.json", "secret.policy.enc", "signed.policy.signed", "missing.json", "good.json"}));
    e.load();
    EXPECT_EQ(e.get_all_policies().size(), 1u);
    auto failures = e.mandatory_failures();
    ASSERT_EQ(failures.size(), 4u);
    // rfind with position 0 tests for a prefix: the file name is pinned and the reason after it is
    // left open. The failures come in the order of the mandatory list, not in the folder's
    // alphabetical order.
    EXPECT_EQ(failures[0].rfind("broken.json: ", 0), 0u);
    EXPECT_EQ(failures[1].rfind("secret.policy.enc: ", 0), 0u);
    EXPECT_EQ(failures[2].rfind("signed.policy.signed: ", 0), 0u);
    EXPECT_EQ(failures[3].rfind("missing.json: ", 0), 0u);
    EXPECT_TRUE(logs->contains("Policy file badrule.json not loaded"));
    EXPECT_TRUE(logs->contains("Policy file badheader.json not loaded"));
}

TEST_F(PolicyTest, LinksAndSpecialFilesAreNotLoadedAndContentIsNeverLogged) {
    put("good.json", kEolPolicy);
    bf::testing::TempDir elsewhere;
    write_all(elsewhere / "other.json", json{{"name", "outside"}, {"rules", json::array()}}.dump());
    fs::create_symlink(elsewhere / "other.json", dir / "link.json");
    // Opening a FIFO for reading normally blocks until someone opens it for writing, so an engine
    // that simply opened each *.json would hang here.
    ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
    // The value is unquoted so that parsing stops at its first letter, which is column 11. The
    // parser's own message would normally quote the text it read last, and that is where content
    // could slip into a log.
    write_all(dir / "leaky.json", "{\"token\": s3cr3t}");
    PolicyEngine e(options({"leaky.json", "link.json", "pipe.json"}));
    EXPECT_TRUE(bf::testing::finishes_without_a_fifo_writer([&] { e.load(); }, dir / "pipe.json"));
    // Only good.json counts; the policy named "outside", behind the link, must not be there.
    EXPECT_EQ(e.get_all_policies().size(), 1u);
    EXPECT_EQ(e.mandatory_failures(),
              (std::vector<std::string>{"leaky.json: not valid JSON: parse error at line 1, column 11: syntax error "
                                        "while parsing value - invalid literal",
                                        "link.json: cannot be read: is a symbolic link",
                                        "pipe.json: cannot be read: not a regular file"}));
    // Two letters are searched for, not the whole value, because a parser that quotes what it has
    // read may stop partway through the token.
    for (const auto& r : logs->snapshot()) EXPECT_EQ(r.message.find("s3"), std::string::npos) << r.message;
}

// The same file loads under default options, so require_signed alone makes the difference, and the
// mandatory list shows that the rejection is reported as a failure.
TEST_F(PolicyTest, RequireSignedRejectsPlainFiles) {
    put("good.json", kEolPolicy);
    auto o = options({"good.json"});
    o.require_signed = true;
    PolicyEngine e(o);
    e.load();
    EXPECT_TRUE(e.get_all_policies().empty());
    EXPECT_EQ(e.mandatory_failures().size(), 1u);
}

// A request that finds a reload due is answered from what is loaded and
// wakes the reloader, which loads the folder again on its own thread.
TEST_F(PolicyTest, ReloadsAfterIntervalOffTheRequestAndKeepsEarlierVersionOfBrokenEdit) {
    put("a.json", kEolPolicy);
    auto o = options();
    o.reload_interval = Seconds(30);
    PolicyEngine e(o);
    e.load();
    put("b.json", json{{"rules", json::array()}});
    advance(10);
    EXPECT_EQ(e.get_all_policies().size(), 1u);  // not due yet
    advance(25);
    EXPECT_EQ(e.get_all_policies().size(), 1u);  // due: answered without loading
    // The reload runs on another thread, so its result can only be waited for; checking the size
    // at once would race with it.
    EXPECT_TRUE(bf::testing::wait_until([&] { return e.get_all_policies().size() == 2u; }));

    write_all(dir / "a.json", "{broken");
    advance(31);
    // The result is dropped: the call is made to notice that a reload is due and wake the
    // reloader.
    e.get_all_policies();
    EXPECT_TRUE(bf::testing::wait_until([&] { return logs->contains("keeping its earlier version"); }));
    auto all = e.get_all_policies();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].first, "line-endings");
    // A deleted file is treated differently from a broken one: its earlier version is not kept,
    // and the count falls from 2 to 1.
    fs::remove(dir / "a.json");
    advance(31);
    e.get_all_policies();
    EXPECT_TRUE(bf::testing::wait_until([&] { return e.get_all_policies().size() == 1u; }));
}

// A reload reads only the files whose identity changed: twice as many
// unchanged files cost it nothing more.
TEST_F(PolicyTest, AReloadReadsOnlyWhatChanged) {
    for (int n : {10, 20}) {
        bf::testing::TempDir folder;
        // put() and options() both work on dir, so pointing it at this round's folder redirects
        // them. The engine and the watcher are declared after the folder and are therefore
        // destroyed before it.
        dir = folder / "policies";
        fs::create_directories(dir);
        for (int i = 0; i < n; ++i) put("p" + std::to_string(i) + ".json", json{{"rules", json::array()}});
        auto o = options();
        o.reload_interval = Seconds(30);
        PolicyEngine e(o);
        e.load();
        ASSERT_EQ(e.get_all_policies().size(), static_cast<std::size_t>(n));

        bf::testing::FolderEvents events(dir);
        // The new rule makes the file longer, so the change shows even if the timestamp is too
        // coarse to tell the two writes apart.
        put("p1.json", json{{"rules", json::array({{{"feature", "x"}}})}});  // a new size
        put("zz.json", json{{"name", "added"}});
        // Writing p1.json and zz.json opened them as well. Taking the counts here clears those
        // events, so what is taken later comes from the reload alone.
        for (int i = 0; i < n; ++i) events.take("p" + std::to_string(i) + ".json");
        events.take("zz.json");
        advance(31);
        e.get_all_policies();
        // "added" is the name inside zz.json; once it is listed, the reload has finished and the
        // open counts can be checked.
        EXPECT_TRUE(bf::testing::wait_until([&] { return e.listing().contains("added"); }));
        EXPECT_EQ(e.listing()["p1"]["rule_count"], 1);
        EXPECT_EQ(events.take("p1.json").opened, 1);
        EXPECT_EQ(events.take("zz.json").opened, 1);
        for (int i = 0; i < n; ++i) {
            // The count for p1.json was already taken and checked above.
            if (i != 1) {
                EXPECT_EQ(events.take("p" + std::to_string(i) + ".json").opened, 0) << i;
            }
        }
    }
}

// Both files can match the same request, so the outcomes show which conditions a rule must meet
// and which policy is asked first. A rule that leaves out client, pattern or request is not
// limited by it.
TEST_F(PolicyTest, FeatureRuleLookupDrivesEolVerdict) {
    put("a.json", kEolPolicy);
    // Higher priority wins over file order.
    put("z.json", json{{"__header", {{"priority", 90}}},
                       {"rules", json::array({{{"feature", "eol_policy"},
                                               {"client", "boss"},
                                               {"request", "upload"},
                                               {"params", {{"force_eol", "disabled"}}}}})}});
    PolicyEngine e(options());
    e.load();
    auto verdict = [&](const std::string& client, const std::string& path, const std::string& type) {
        return get_eol_policy_verdict(&e, client, json{{"remote_path", path}}, type);
    };
    // The path pattern is searched for within the path: "\.sh$" covers just the end of
    // "/srv/run.sh" and still matches.
    EXPECT_EQ(verdict("agent", "/srv/run.sh", "upload"), "enabled");
    // Both policies match here; priority 90 in z.json beats 10 in a.json although a.json sorts
    // first.
    EXPECT_EQ(verdict("boss", "/srv/run.sh", "upload"), "disabled");
    EXPECT_EQ(verdict("boss", "/srv/run.sh", "download"), "enabled");  // request pattern is whole-text
    // notes.txt fails the first rule's path pattern, so the lookup goes on to the second rule,
    // which matches by client.
    EXPECT_EQ(verdict("ci-7", "/srv/notes.txt", "download"), "disabled");
    EXPECT_EQ(verdict("xci-7", "/srv/notes.txt", "download"), std::nullopt);  // client pattern is whole-text
    // The path would match the first rule, but a request that is neither an upload nor a download
    // gets no verdict.
    EXPECT_EQ(verdict("agent", "/srv/run.sh", "exec"), std::nullopt);
    EXPECT_FALSE(e.find_feature_rule("agent", "other_feature", json::object(), "upload"));
}

class SealedPolicyTest : public PolicyTest {
protected:
    const std::string key = std::string(32, 'k');
    SigningPrivateKey priv;
    std::string pub_pem;
    std::string other_pub_pem;

    // The base SetUp must run first because it creates the policy folder. The key pairs go beside
    // that folder, not in it, so the engine does not come across them as files to load.
    void SetUp() override {
        PolicyTest::SetUp();
        auto [p, q] = generate_signing_keypair(tmp / "keys");
        priv = load_signing_private_key(p);
        pub_pem = bf::testing::read_all(q);
        other_pub_pem = bf::testing::read_all(generate_signing_keypair(tmp / "other").second);
    }
    // Each call overwrites the same src.json, so the returned path has to be used before the next
    // call. The file lies outside the policy folder, so the unsigned source is not loaded itself.
    fs::path source(const json& doc) {
        write_all(tmp / "src.json", doc.dump());
        return tmp / "src.json";
    }
    // The header is passed apart from the body, so it is lifted out of doc first; doc is a copy,
    // and the caller's object keeps its header. Fields the header lacks are filled in before
    // writing.
    void encrypt(const std::string& name, json doc, const std::string& with_key) {
        json header = doc.contains("__header") ? doc["__header"] : json::object();
        doc.erase("__header");
        complete_encrypted_header(header);
        write_encrypted_policy(dir / name, doc, header, with_key);
    }
    PolicyEngine::Options sealed_options(std::vector<std::string> mandatory, bool with_key, bool with_pub,
                                         bool require_signed = false) {
        auto o = options(std::move(mandatory));
        if (with_key) o.encryption_key = key;
        if (with_pub) o.signing_pubkey = pub_pem;
        o.require_signed = require_signed;
        return o;
    }
    // Gives file names rather than policy names, in the order the engine returns them; the lists
    // the tests expect are sorted by file name.
    std::vector<std::string> loaded(PolicyEngine& e) {
        std::vector<std::string> files;
        for (const auto& [name, p] : e.get_all_policies()) files.push_back(p->file);
        return files;
    }
};

TEST_F(SealedPolicyTest, EncryptedFilesLoadWithTheKeyOnly) {
    encrypt("a.policy.enc", json{{"rules", json::array({{{"feature", "eol_policy"}}})}}, key);
    encrypt("foreign.policy.enc", json{{"rules", json::array()}}, std::string(32, 'x'));
    std::string damaged = bf::testing::read_all(dir / "a.policy.enc");
    // Flips a single bit in the middle of the file and leaves its length alone, so the damage has
    // to be found by decryption and not by size.
    damaged[damaged.size() / 2] ^= 1;
    write_all(dir / "damaged.policy.enc", damaged);
    const std::vector<std::string> all = {"a.policy.enc", "damaged.policy.enc", "foreign.policy.enc"};

    PolicyEngine with_key(sealed_options(all, true, false));
    with_key.load();
    EXPECT_EQ(loaded(with_key), std::vector<std::string>{"a.policy.enc"});
    auto policies = with_key.get_all_policies();
    EXPECT_EQ(policies[0].first, "a");  // the suffix is no part of the name
    EXPECT_EQ(policies[0].second->rules.size(), 1u);
    // The document had no header, so 50 is what complete_encrypted_header filled in.
    EXPECT_EQ(with_key.listing()["a"]["priority"], 50);
    auto failures = with_key.mandatory_failures();
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].rfind("damaged.policy.enc: ", 0), 0u);
    EXPECT_EQ(failures[1].rfind("foreign.policy.enc: ", 0), 0u);

    PolicyEngine without_key(sealed_options(all, false, false));
    without_key.load();
    EXPECT_TRUE(loaded(without_key).empty());
    // Without a key even the intact file fails, which makes three failures where the engine with
    // the key had two.
    EXPECT_EQ(without_key.mandatory_failures().size(), 3u);
    EXPECT_TRUE(logs->contains("Policy file a.policy.enc not loaded: no policy encryption key configured"));
}

// The daemon's engine asks the key store at each load: a key that rotation
// or import put in place is taken up without a restart, files sealed under
// the keys it replaced still load, and one that failed under the old key is
// read again though it did not change.
TEST_F(SealedPolicyTest, KeysPutInPlaceWhileRunningAreTakenUpAtTheNextLoad) {
    bf::testing::ScopedConfigDir cfg;
    AppConfig config;
    config.policy_dir = dir.string();
    const std::string first = generate_key();
    store_key(first, config);
    const std::string third = generate_key();
    encrypt("before.policy.enc", json{{"name", "before"}}, first);
    encrypt("later.policy.enc", json{{"name", "later"}}, third);
    auto o = options();
    // Used in place of a fixed encryption_key, so each load can see keys stored since the last
    // one. The lambda holds its own copy of config.
    o.key_source = [config] { return decryption_keys(config); };
    PolicyEngine engine(std::move(o));
    engine.load();
    EXPECT_EQ(loaded(engine), std::vector<std::string>{"before.policy.enc"});

    ASSERT_EQ(rotate_key(config, true).status, "partial");  // later.policy.enc: no key here opens it
    const std::string second = *load_key(config);
    encrypt("after.policy.enc", json{{"name", "after"}}, second);
    // Written after the rotation but under the replaced key, so it loads only if the key source
    // still offers that key.
    encrypt("kept.policy.enc", json{{"name", "kept"}}, first);  // sealed elsewhere before, copied in
    engine.load();
    EXPECT_EQ(loaded(engine), (std::vector<std::string>{"after.policy.enc", "before.policy.enc", "kept.policy.enc"}));
    EXPECT_TRUE(logs->contains("Policy encryption key changed; encrypted policy files are read again"));

    write_all(tmp / "third.key", base64_encode(third) + "\n");
    import_key(tmp / "third.key", config);
    // later.policy.enc has not changed since it failed twice; the imported key alone makes the
    // engine try it again. The other three must still open although their keys are no longer the
    // newest.
    engine.load();
    EXPECT_EQ(loaded(engine), (std::vector<std::string>{"after.policy.enc", "before.policy.enc", "kept.policy.enc",
                                                        "later.policy.enc"}));
}

TEST_F(SealedPolicyTest, SignedFilesLoadOnlyWhenTheSignatureHolds) {
    sign_to_binary(source(kEolPolicy), priv, dir / "bin.policy.signed");
    std::string bad = bf::testing::read_all(dir / "bin.policy.signed");
    bad[bad.size() - 3] ^= 1;
    write_all(dir / "tampered.policy.signed", bad);
    sign_plaintext_json(source(json{{"name", "signed-json"}}), priv, dir / "signed.json");
    json forged = json::parse(bf::testing::read_all(dir / "signed.json"));
    // Changes the content but keeps the signature made for the old content, so the file still
    // looks signed and must fail verification.
    forged["name"] = "forged";
    put("forged.json", forged);
    json plain = {{"name", "plain"}};
    put("plain.json", plain);

    PolicyEngine with_pub(sealed_options({}, false, true));
    with_pub.load();
    // plain.json carries no signature and still loads, because require_signed is off: a missing
    // signature is accepted here, a wrong one is not.
    EXPECT_EQ(loaded(with_pub), (std::vector<std::string>{"bin.policy.signed", "plain.json", "signed.json"}));
    EXPECT_TRUE(logs->contains("Policy file tampered.policy.signed not loaded: invalid signature"));
    EXPECT_TRUE(logs->contains("Policy file forged.json not loaded: invalid signature"));

    // With the other pair's public key the genuine signatures fail too, which leaves just the
    // unsigned file.
    auto other = options();
    other.signing_pubkey = other_pub_pem;
    PolicyEngine with_other(other);
    with_other.load();
    EXPECT_EQ(loaded(with_other), std::vector<std::string>{"plain.json"});

    PolicyEngine without_pub(sealed_options({"bin.policy.signed"}, false, false));
    without_pub.load();
    EXPECT_EQ(without_pub.mandatory_failures().size(), 1u);
}

TEST_F(SealedPolicyTest, RequireSignedAcceptsEveryVerifiedFormAndNothingElse) {
    sign_to_binary(source(kEolPolicy), priv, dir / "bin.policy.signed");
    sign_plaintext_json(source(json{{"name", "signed-json"}}), priv, dir / "signed.json");
    sign_encrypted_policy(source(json{{"name", "sealed"}}), priv, key, dir / "sealed.policy.enc");
    // This file decrypts with the configured key, yet encryption does not stand in for a
    // signature, so it is refused.
    encrypt("unsigned.policy.enc", json{{"name", "unsigned-enc"}}, key);
    put("plain.json", json{{"name", "plain"}});

    PolicyEngine e(sealed_options({}, true, true, true));
    e.load();
    EXPECT_EQ(loaded(e), (std::vector<std::string>{"bin.policy.signed", "sealed.policy.enc", "signed.json"}));
    EXPECT_TRUE(logs->contains("Policy file unsigned.policy.enc not loaded: unsigned policy file rejected"));

    // The signature on signed.json is good, but with no public key to check it against the file is
    // refused, and the failure names the missing key.
    PolicyEngine no_pub(sealed_options({"signed.json"}, true, false, true));
    no_pub.load();
    EXPECT_TRUE(loaded(no_pub).empty());
    ASSERT_EQ(no_pub.mandatory_failures().size(), 1u);
    EXPECT_NE(no_pub.mandatory_failures()[0].find("no signing public key"), std::string::npos);
}

// Bad key settings must not make construction or load() throw. The file is sealed under the right
// key, so its failure comes from the dropped setting.
TEST_F(SealedPolicyTest, UnusableKeysAreDroppedWithAnError) {
    encrypt("a.policy.enc", json::object(), key);
    auto o = options({"a.policy.enc"});
    o.encryption_key = "short";
    o.signing_pubkey = "not a key";
    PolicyEngine e(o);
    e.load();
    EXPECT_TRUE(logs->contains("Policy signing public key unusable"));
    EXPECT_TRUE(logs->contains("Policy encryption key unusable"));
    EXPECT_EQ(e.mandatory_failures().size(), 1u);
}

}  // namespace
}  // namespace bf
