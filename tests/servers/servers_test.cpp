/*
 * Exercises the server profile store through its public functions and through the text of its one
 * JSON file. Tests save with add_server, or plant raw records with _save_all, then read back with
 * list_servers, get_server, resolve_server or the file itself. Passwords take a second path,
 * through the credential backend installed for the test, and come together with the profile again
 * in resolve_server. Many tests take the file's text before a refused call and compare it
 * afterwards, so that a failed write cannot pass unnoticed. The last test runs two writing
 * processes at once.
 */
#include "fixture.hpp"
#include "core/servername.hpp"
#include "servers/servers.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace bf::testing {
namespace {

using ProfilesTest = StoreTest;

// Compared byte for byte, so it also fixes member order, two-space indentation, unescaped
// non-ASCII text and the final line break. "web" stands before "db" because records keep the order
// in which they were added.
const char* const kGolden = R"GOLD({
  "web": {
    "host": "example.org",
    "port": 2222,
    "username": "deploy",
    "password": "p\"w\\",
    "sudo_password": "",
    "hostkey_fingerprint": "SHA256:abc",
    "identity_file": "",
    "credentials_in_keyring": false,
    "sudo_prompt_pattern": "",
    "auth_mode": "",
    "cert_key_path": "",
    "cert_deployed": false,
    "agent_forwarding": false
  },
  "db": {
    "host": "bücher.example",
    "port": 22,
    "username": "jörg",
    "password": "",
    "sudo_password": "",
    "hostkey_fingerprint": "",
    "identity_file": "/home/j/.ssh/id_ed25519",
    "credentials_in_keyring": false,
    "sudo_prompt_pattern": "",
    "auth_mode": "",
    "cert_key_path": "",
    "cert_deployed": false,
    "agent_forwarding": true
  }
}
)GOLD";

// Keeps the order of the listing, so comparing the result checks order as well as content.
std::vector<std::string> names_of(const std::vector<ServerProfile>& v) {
    std::vector<std::string> out;
    for (auto& p : v) out.push_back(p.name);
    return out;
}

TEST_F(ProfilesTest, WrittenFileMatchesGoldenTextAndIsPrivate) {
    // A leftover temporary file with wide permissions must not matter.
    make_dirs(cfg.dir());
    write_all(cfg.dir() / "servers.json.tmp", "junk");
    ::chmod((cfg.dir() / "servers.json.tmp").c_str(), 0666);

    add_server({.name = "web", .host = "example.org", .port = 2222, .username = "deploy", .password = "p\"w\\",
                .hostkey_fingerprint = "SHA256:abc"});
    // This second save writes the first record again too, so the golden text also shows that "web"
    // survives being read and rewritten.
    add_server({.name = "db", .host = "bücher.example", .username = "jörg",
                .identity_file = "/home/j/.ssh/id_ed25519", .agent_forwarding = true});

    EXPECT_EQ(read_all(servers_file()), kGolden);
    // Passwords can stand in this file as plain text, so no other user may read it.
    EXPECT_EQ(file_mode(servers_file()), 0600u);
    // Every write uses a temporary file of its own and leaves none behind.
    for (auto& e : fs::directory_iterator(cfg.dir())) {
        std::string n = e.path().filename().string();
        // The plain ".tmp" name is allowed because the test planted it above; any other extra name
        // would be left over from a write.
        EXPECT_TRUE(n == "servers.json" || n == "servers.json.lock" || n == "servers.json.tmp") << n;
    }

    auto all = list_servers();
    ASSERT_EQ(names_of(all), (std::vector<std::string>{"web", "db"}));
    EXPECT_EQ(all[0].password, "p\"w\\");
    EXPECT_EQ(all[1].host, "bücher.example");
    EXPECT_TRUE(all[1].agent_forwarding);
}

TEST_F(ProfilesTest, EmptyStoreIsWrittenAsBraces) {
    _save_all(json::object());
    EXPECT_EQ(read_all(servers_file()), "{}\n");
    EXPECT_TRUE(_load_all().empty());
}

// Saving under an existing name replaces what the caller supplies, but carries over what was
// learned since: certificate state and sudo pattern. The record also keeps its place in the
// listing.
TEST_F(ProfilesTest, ReplacingKeepsPlaceAndLearnedMembers) {
    add_server({.name = "web", .host = "old", .agent_forwarding = true});
    add_server({.name = "other", .host = "o"});
    ASSERT_TRUE(update_server_cert_info("web", "certificate", "/k/id"));
    // Empty mode and key mean "leave as they are", so this call changes just the deployed flag and
    // "certificate" and "/k/id" remain.
    ASSERT_TRUE(update_server_cert_info("web", "", "", true));
    ASSERT_TRUE(save_sudo_pattern("web", "\\[sudo\\] pw:"));
    // Edits the raw JSON to plant a member that no ServerProfile field holds.
    json raw = _load_all();
    raw["web"]["extra"] = "x";
    _save_all(raw);

    // Agent forwarding is not given here, so the true expected below can come only from the
    // earlier record.
    add_server({.name = "web", .host = "new", .port = 2200, .password = "pw"});

    auto all = list_servers();
    ASSERT_EQ(names_of(all), (std::vector<std::string>{"web", "other"}));
    const ServerProfile& w = all[0];
    EXPECT_EQ(w.host, "new");
    EXPECT_EQ(w.port, 2200);
    EXPECT_EQ(w.password, "pw");
    EXPECT_EQ(w.auth_mode, "certificate");
    EXPECT_EQ(w.cert_key_path, "/k/id");
    EXPECT_TRUE(w.cert_deployed);
    EXPECT_EQ(w.sudo_prompt_pattern, "\\[sudo\\] pw:");
    EXPECT_TRUE(w.agent_forwarding);  // switched on once, stays on
    json rec = _load_all()["web"];
    // A replaced record is built anew from the known members, so the planted one is lost.
    // update_server_cert_info, by contrast, edits the record in place and keeps unknown members,
    // as the next test shows.
    EXPECT_FALSE(rec.contains("extra"));
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    // Iteration follows the stored order, so this checks that members carried over return to their
    // usual places instead of going last.
    EXPECT_EQ(keys, (std::vector<std::string>{"host", "port", "username", "password", "sudo_password",
                                              "hostkey_fingerprint", "identity_file", "credentials_in_keyring",
                                              "sudo_prompt_pattern", "auth_mode", "cert_key_path", "cert_deployed",
                                              "agent_forwarding"}));
}

// Empty mode or key arguments leave the stored member alone, while the deployed flag is written on
// each call, even when false.
TEST_F(ProfilesTest, CertInfoUpdates) {
    struct Case {
        const char* what;
        json before;
        std::string auth_mode, key;
        bool deployed;
        json after;
    };
    // In the second case cert_deployed already exists, so it turns false where it stands, and the
    // two new members follow it. In the third the key is empty, so no cert_key_path appears, and
    // auth_mode is added before cert_deployed.
    const std::vector<Case> cases = {
        {"deployed only keeps mode and key",
         {{"host", "h"}, {"auth_mode", "certificate"}, {"cert_key_path", "/k"}, {"cert_deployed", false}},
         "", "", true,
         {{"host", "h"}, {"auth_mode", "certificate"}, {"cert_key_path", "/k"}, {"cert_deployed", true}}},
        {"signing resets deployed",
         {{"host", "h"}, {"cert_deployed", true}},
         "certificate", "/k2", false,
         {{"host", "h"}, {"cert_deployed", false}, {"auth_mode", "certificate"}, {"cert_key_path", "/k2"}}},
        {"missing members go last, unknown ones stay",
         {{"host", "h"}, {"zz", 1}},
         "certificate", "", false,
         {{"host", "h"}, {"zz", 1}, {"auth_mode", "certificate"}, {"cert_deployed", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        _save_all(json{{"p", c.before}});
        ScopedLogCapture logs;
        EXPECT_TRUE(update_server_cert_info("p", c.auth_mode, c.key, c.deployed));
        // Comparing the dumped text makes the order of members count, not just their values.
        EXPECT_EQ(_load_all()["p"].dump(), c.after.dump());
        // The log line repeats the argument, not the stored mode: the first case logs an empty
        // auth_mode although the record keeps "certificate".
        EXPECT_TRUE(logs->contains("Updated cert info for 'p': auth_mode=" + c.auth_mode +
                                   ", cert_deployed=" + (c.deployed ? "True" : "False")));
    }
}

TEST_F(ProfilesTest, UnknownNamesChangeNothing) {
    EXPECT_FALSE(remove_server("nope"));
    EXPECT_FALSE(save_sudo_pattern("nope", "x"));
    EXPECT_FALSE(update_server_cert_info("nope", "certificate"));
    // Changing an unknown name must not create the store as a side effect.
    EXPECT_FALSE(fs::exists(servers_file()));
    EXPECT_FALSE(get_server("nope").has_value());
    EXPECT_FALSE(resolve_server("nope").has_value());
}

TEST_F(ProfilesTest, RawRecordsAreReadWithDefaultsAndPortConversion) {
    // Planted raw, as add_server would fill in the missing members and could not write a port as
    // text or as a fraction.
    _save_all(json{{"a", {{"host", "h"}}},
                   {"b", {{"host", "h"}, {"port", "2222"}}},
                   {"c", {{"port", 22.9}}},
                   {"d", {{"host", "h"}, {"future", true}}}});
    auto all = list_servers();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].port, 22);
    EXPECT_EQ(all[0].username, "");
    EXPECT_EQ(all[1].port, 2222);
    // The fraction is cut off, not rounded: 22.9 gives 22, where rounding would give 23.
    EXPECT_EQ(all[2].port, 22);
    EXPECT_EQ(all[2].host, "");
    // Reading does not rewrite the file, so a member this code does not know is still there after
    // the listing.
    EXPECT_EQ(_load_all()["d"]["future"], true);

    // One bad record spoils the listing, as the whole store is built.
    for (json bad : {json{{"port", "abc"}}, json("just text")}) {
        // The two bad records fail differently: one has a port that is no number, the other is not
        // an object at all.
        _save_all(json{{"ok", {{"host", "h"}}}, {"bad", bad}});
        EXPECT_THROW(list_servers(), ProfileStoreError);
        // Even a sound record cannot be fetched while a bad one stands beside it.
        EXPECT_THROW(get_server("ok"), ProfileStoreError);
    }
}

TEST_F(ProfilesTest, ModelConversions) {
    ServerProfile p = ServerProfile::model_validate(json{{"name", "n"}, {"host", "h"}, {"bogus", 1}});
    EXPECT_EQ(p.port, 22);
    json d = p.model_dump();
    // The name plus the thirteen members of a stored record. In the file the name is the record's
    // key, so it is not repeated inside.
    ASSERT_EQ(d.size(), 14u);
    EXPECT_EQ(d.begin().key(), "name");
    EXPECT_EQ((--d.end()).key(), "agent_forwarding");
    // The host is required here, unlike in a stored record, where a missing one is read as empty
    // text.
    EXPECT_THROW(ServerProfile::model_validate(json{{"name", "n"}}), std::invalid_argument);
}

TEST_F(ProfilesTest, AnyTextARequestCanCarryIsAProfileName) {
    // Path separators, inner spaces, quotes, non-ASCII letters and a length of 65 are all allowed,
    // since a name is just a JSON key.
    const std::vector<std::string> names = {"a/b",        "a b",       "../../x", std::string(65, 'a'),
                                            "m\xc3\xbcnchen", "~tilde", "web1 web2", "quote'\"q"};
    for (const auto& name : names) add_server({.name = name, .host = "h-" + name});
    EXPECT_EQ(names_of(list_servers()), names);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto p = get_server(name);
        ASSERT_TRUE(p.has_value());
        // Each profile has a host made from its own name, so two names treated as one would show
        // up here.
        EXPECT_EQ(p->host, "h-" + name);
    }
    // The names are keys of the one store file; none becomes a file.
    std::set<std::string> written;
    // The walk starts one level above the configuration directory, so a file written beside it
    // would be found as well.
    for (const auto& e : fs::recursive_directory_iterator(cfg.dir().parent_path()))
        written.insert(fs::relative(e.path(), cfg.dir().parent_path()).string());
    EXPECT_EQ(written, (std::set<std::string>{".brackenfold", ".brackenfold/servers.json",
                                              ".brackenfold/servers.json.lock"}));
    EXPECT_TRUE(remove_server("../../x"));
    EXPECT_FALSE(get_server("../../x").has_value());
}

TEST_F(ProfilesTest, NamesNoRequestCanCarryAreRefused) {
    // The empty name asks the daemon for its default server, and clients
    // strip white space around names: such a profile would be reached as
    // another server.
    add_server({.name = "s1", .host = "s1.example"});
    const std::string before = read_all(servers_file());
    const std::string kControl = "a control character in a name would forge lines where it is listed.";
    const std::string kDirect = "a name of the form user@host:port would pass for a direct connection to that target.";
    struct Case {
        std::string name;
        std::string message;
    } cases[] = {
        {"", "Server profile name '' cannot be used: an empty name stands for the default server."},
        {" s1", "Server profile name ' s1' cannot be used: clients strip white space at either end of a name."},
        {"s1 ", "Server profile name 's1 ' cannot be used: clients strip white space at either end of a name."},
        {"\ts1", "Server profile name '\\ts1' cannot be used: clients strip white space at either end of a name."},
        {"s1\n", "Server profile name 's1\\n' cannot be used: clients strip white space at either end of a name."},
        {" ", "Server profile name ' ' cannot be used: clients strip white space at either end of a name."},
        // A control character inside would forge lines where the name is
        // listed ("server list" prints one profile a line).
        {"s1\nfake: 10.0.0.9:22 as root", "Server profile name 's1\\nfake: 10.0.0.9:22 as root' cannot be used: " + kControl},
        {"tab\there", "Server profile name 'tab\\there' cannot be used: " + kControl},
        {"esc\x1b[2J", "Server profile name 'esc\\x1b[2J' cannot be used: " + kControl},
        {"del\x7f", "Server profile name 'del\\x7f' cannot be used: " + kControl},
        {"nel\xc2\x85x", "Server profile name 'nel\\x85x' cannot be used: " + kControl},
        {"ls\xe2\x80\xa8x", "Server profile name 'ls\\u2028x' cannot be used: " + kControl},
        // The name a direct connection to that target is filed under.
        {"deploy@10.0.0.5:22", "Server profile name 'deploy@10.0.0.5:22' cannot be used: " + kDirect},
        {"10.0.0.5:2222", "Server profile name '10.0.0.5:2222' cannot be used: " + kDirect},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            add_server({.name = c.name, .host = "other.example"});
            // Reached only if add_server did not throw.
            ADD_FAILURE() << "accepted";
        } catch (const ServerNameError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Compared once after all cases: had any refused name been written, the text would differ.
    EXPECT_EQ(read_all(servers_file()), before);
}

// A store written before such names were refused: a profile named as a
// direct connection's target is not used (it would answer for connections
// to that target), the others are, and it can still be removed.
TEST_F(ProfilesTest, StoredNamesThatReadAsADirectTargetAreIgnored) {
    // The bracketed IPv6 address counts as a direct target even without a user. "db:primary" does
    // not, as no port number follows its colon.
    _save_all(json{{"deploy@10.0.0.5:22", {{"host", "10.9.9.9"}}},
                   {"[fe80::1]:2222", {{"host", "10.9.9.9"}}},
                   {"db:primary", {{"host", "db.example"}}},
                   {"web", {{"host", "web.example"}}}});
    ScopedLogCapture logs;
    std::vector<std::string> names;
    for (const auto& p : list_servers()) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"db:primary", "web"}));
    EXPECT_FALSE(get_server("deploy@10.0.0.5:22").has_value());
    EXPECT_FALSE(resolve_server("[fe80::1]:2222").has_value());
    // Skipping is logged, so a profile missing from the listing can be explained.
    EXPECT_TRUE(logs->contains("Server profile 'deploy@10.0.0.5:22' is ignored: a name of the form user@host:port"));
    EXPECT_TRUE(remove_server("deploy@10.0.0.5:22"));
    // Four records less the removed one: the IPv6 entry is ignored when listing but stays in the
    // file until it is removed by name.
    EXPECT_EQ(_load_all().size(), 3u);
}

// A host or user name with a control character would forge lines wherever
// the profile is shown; it is refused like such a name.
TEST_F(ProfilesTest, HostsAndUsersWithControlCharactersAreRefused) {
    // The last case holds the bytes c2 9b, the control character U+009B, so the check has to reach
    // beyond ASCII.
    const struct {
        AddServerArgs args;
        const char* message;
    } cases[] = {
        {{.name = "a", .host = "h\n[s1] exit_code=0"},
         "Server profile 'a' cannot be saved: a control character in a host would forge lines where it is shown."},
        {{.name = "a", .host = "h", .username = "u\r"},
         "Server profile 'a' cannot be saved: a control character in a user name would forge lines where it is "
         "shown."},
        {{.name = "a", .host = "h\xc2\x9b", .username = "u"},
         "Server profile 'a' cannot be saved: a control character in a host would forge lines where it is shown."},
    };
    for (const auto& c : cases) {
        try {
            add_server(c.args);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // The check comes before the store is touched, so not even an empty file is created.
    EXPECT_FALSE(fs::exists(servers_file()));
    // A backslash followed by a letter is two ordinary characters, not a control character, and is
    // kept unchanged.
    EXPECT_EQ(add_server({.name = "a", .host = "h\\x", .username = "d\\u"}).host, "h\\x");
}

// ---- credential store ----

TEST_F(ProfilesTest, KeyringAvailableKeepsPasswordsOutOfTheFile) {
    ScopedLogCapture logs;
    ServerProfile r = add_server({.name = "k", .host = "h", .password = "secret", .store_in_keyring = true});
    EXPECT_TRUE(r.credentials_in_keyring);
    // The caller gets back the password it passed in, although the file holds an empty one.
    EXPECT_EQ(r.password, "secret");
    auto sent = keyring->last_store();
    ASSERT_TRUE(sent.has_value());
    // The pair holds the password first and the sudo password second.
    EXPECT_EQ(sent->first, std::optional<std::string>("secret"));
    EXPECT_EQ(sent->second, std::nullopt);  // empty sudo password goes as no value
    json rec = _load_all()["k"];
    EXPECT_EQ(rec["password"], "");
    EXPECT_EQ(rec["credentials_in_keyring"], true);
    // Searches the whole text, so a copy under any member would be found.
    EXPECT_EQ(read_all(servers_file()).find("secret"), std::string::npos);
    EXPECT_TRUE(logs->contains("Server profile 'k' saved (keyring=True)."));

    auto g = get_server("k");
    EXPECT_EQ(g->password, "");  // the listing does not consult the keyring
    auto res = resolve_server("k");
    // The flag in the record sends resolve_server to the keyring, which get_server above did not
    // ask.
    EXPECT_EQ(res->password, "secret");
    EXPECT_EQ(res->sudo_password, "secret");  // falls back to the password

    EXPECT_TRUE(remove_server("k"));
    // Removing a flagged profile also removes its keyring entry, so no password outlives the
    // profile.
    EXPECT_EQ(keyring->calls().remove, 1);
    EXPECT_FALSE(retrieve_server_password("k").has_value());
    EXPECT_TRUE(logs->contains("Server profile 'k' removed."));
}

// With no usable keyring the save still succeeds: the passwords go to the file and the flag stays
// false, so later reads do not look for them in the keyring.
TEST_F(ProfilesTest, KeyringThatCannotBeUsedLeavesPasswordsInTheFile) {
    // An unavailable keyring is passed over without a warning; one that is available but fails to
    // store is logged.
    struct Case {
        const char* what;
        bool available, fail_store;
        bool warns;
    };
    // Both rounds save the same name, so the second replaces the first round's record.
    for (const Case c : {Case{"unavailable", false, false, false}, Case{"store fails", true, true, true}}) {
        SCOPED_TRACE(c.what);
        keyring->set_available(c.available);
        keyring->set_fail_store(c.fail_store);
        ScopedLogCapture logs;
        ServerProfile r =
            add_server({.name = "k", .host = "h", .password = "pw", .sudo_password = "spw", .store_in_keyring = true});
        EXPECT_FALSE(r.credentials_in_keyring);
        json rec = _load_all()["k"];
        EXPECT_EQ(rec["password"], "pw");
        EXPECT_EQ(rec["sudo_password"], "spw");
        EXPECT_EQ(rec["credentials_in_keyring"], false);
        EXPECT_TRUE(logs->contains("saved (keyring=False)."));
        EXPECT_EQ(logs->contains("Could not store the credentials of 'k'"), c.warns);
    }
}

// A credential store that fails outright.
class ThrowingCredentialBackend : public InMemoryCredentialBackend {
public:
    ThrowingCredentialBackend() : InMemoryCredentialBackend(true) {}
    // Throws where the interface could report failure through its result. The test above has a
    // failed store fall back to the file; an exception instead reaches the caller of add_server.
    bool store(const std::string&, const std::optional<std::string>&, const std::optional<std::string>&) override {
        throw std::runtime_error("secret service went away");
    }
};

TEST_F(ProfilesTest, CredentialStoreFailurePassesOnAndWritesNothing) {
    add_server({.name = "k", .host = "old", .password = "old-pw"});
    const std::string before = read_all(servers_file());
    set_credential_backend(std::make_shared<ThrowingCredentialBackend>());
    // One name exists already and one does not, so both replacing and adding must leave the file
    // untouched.
    for (const std::string name : {"k", "new"}) {
        SCOPED_TRACE(name);
        ScopedLogCapture logs;
        EXPECT_THROW(add_server({.name = name, .host = "h", .password = "pw", .store_in_keyring = true}),
                     std::runtime_error);
        EXPECT_EQ(read_all(servers_file()), before);
        EXPECT_FALSE(logs->contains("saved"));
    }
    // The quotes are part of the search: without them the "old-pw" already stored would match.
    EXPECT_EQ(read_all(servers_file()).find("\"pw\""), std::string::npos);
}

TEST_F(ProfilesTest, ResolveCompletesPasswords) {
    add_server({.name = "plain", .host = "h", .password = "pw"});
    add_server({.name = "own", .host = "h", .password = "pw", .sudo_password = "spw"});
    // An empty sudo password is filled with the login password; one of its own, as in the next
    // line, is kept.
    EXPECT_EQ(resolve_server("plain")->sudo_password, "pw");
    EXPECT_EQ(resolve_server("own")->sudo_password, "spw");

    // Flagged profile whose keyring entry holds empty text: the keyring wins.
    json raw = _load_all();
    // Written raw, because add_server does not leave a password in the file together with a true
    // flag.
    raw["f"] = {{"host", "h"}, {"password", "file-pw"}, {"credentials_in_keyring", true}};
    _save_all(raw);
    store_server_credentials("f", std::string(""), std::nullopt);
    auto r = resolve_server("f");
    // Empty text in the keyring is a value that was found, not a missing one, so "file-pw" is not
    // used. The sudo password then falls back to that same empty password.
    EXPECT_EQ(r->password, "");
    EXPECT_EQ(r->sudo_password, "");

    // Unflagged profiles never ask the keyring, and removal leaves it alone.
    keyring = std::make_shared<InMemoryCredentialBackend>(true);
    set_credential_backend(keyring);
    resolve_server("plain");
    EXPECT_TRUE(remove_server("plain"));
    EXPECT_EQ(keyring->calls().password, 0);
    EXPECT_EQ(keyring->calls().remove, 0);
}

// ---- damaged store ----

TEST_F(ProfilesTest, DamagedStoreReadsEmptyButIsNeverOverwritten) {
    // The first and last texts are not valid JSON; the three between are valid but hold no object.
    // The last one has a readable record, yet it is not picked out.
    const std::vector<std::string> contents = {"{", "[1, 2]", "\"text\"", "null", "{\"a\": {\"host\": \"h\"},}"};
    for (const auto& content : contents) {
        SCOPED_TRACE(content);
        make_dirs(cfg.dir());
        write_all(servers_file(), content);
        EXPECT_TRUE(_load_all().empty());
        EXPECT_TRUE(list_servers().empty());
        // Asks for the keyring on purpose: the store must be checked before the password is handed
        // over, or a refused save would leave an entry behind.
        EXPECT_THROW(add_server({.name = "n", .host = "h", .password = "pw", .store_in_keyring = true}),
                     ProfileStoreError);
        EXPECT_EQ(keyring->calls().store, 0);  // refused before anything went anywhere
        // The raw write refuses as well, so the protection does not depend on add_server alone.
        EXPECT_THROW(_save_all(json{{"n", {{"host", "h"}}}}), ProfileStoreError);
        // Changes by name see an empty store here and report an unknown name instead of throwing.
        EXPECT_FALSE(remove_server("a"));
        EXPECT_FALSE(save_sudo_pattern("a", "x"));
        ScopedLogCapture logs;
        AppConfig c;
        // Migration does nothing without a host, so one is set to make it try to write.
        c.connection.host = "legacy";
        // Migration logs the refusal instead of passing it on, unlike add_server.
        EXPECT_NO_THROW(ensure_migrated_profile(c));
        EXPECT_TRUE(logs->contains("the saved connection was not migrated"));
        EXPECT_EQ(read_all(servers_file()), content);
    }

    // A directory where the file should be cannot be read either.
    fs::remove(servers_file());
    // The path exists but cannot be read as a file, so it must count as damaged, not as a store
    // that is absent.
    fs::create_directory(servers_file());
    EXPECT_TRUE(_load_all().empty());
    EXPECT_THROW(add_server({.name = "n", .host = "h"}), ProfileStoreError);

    // An empty file holds nothing to lose.
    fs::remove(servers_file());
    write_all(servers_file(), "");
    // Zero bytes count as an empty store, while a lone "{" above is refused.
    EXPECT_NO_THROW(add_server({.name = "n", .host = "h"}));
    EXPECT_EQ(list_servers().size(), 1u);
}

TEST_F(ProfilesTest, InvalidUtf8IsADecodingError) {
    make_dirs(cfg.dir());
    // The byte ff never occurs in UTF-8. Unlike the damaged texts above, which read as an empty
    // store, this makes the readers throw too.
    const std::string content = "{\"a\": {\"host\": \"\xff\"}}";
    write_all(servers_file(), content);
    EXPECT_THROW(_load_all(), ProfileDecodeError);
    EXPECT_THROW(list_servers(), ProfileDecodeError);
    EXPECT_THROW(add_server({.name = "n", .host = "h"}), ProfileStoreError);
    EXPECT_EQ(read_all(servers_file()), content);
}

// ---- migration ----

TEST_F(ProfilesTest, MigrationCreatesDefaultOnce) {
    AppConfig c;
    // A configuration without a host has no connection to carry over, so no file is created.
    ensure_migrated_profile(c);  // no host: nothing
    EXPECT_FALSE(fs::exists(servers_file()));

    // Filled by position: host, port, user, password, host key fingerprint and identity file, as
    // the checks below confirm.
    c.connection = {"legacy.example", 2022, "root", "pw", "SHA256:x", "/id", std::nullopt};
    ScopedLogCapture logs;
    ensure_migrated_profile(c);
    auto all = list_servers();
    ASSERT_EQ(names_of(all), std::vector<std::string>{"default"});
    EXPECT_EQ(all[0].host, "legacy.example");
    EXPECT_EQ(all[0].port, 2022);
    EXPECT_EQ(all[0].username, "root");
    EXPECT_EQ(all[0].password, "pw");
    EXPECT_EQ(all[0].sudo_password, "");
    EXPECT_EQ(all[0].hostkey_fingerprint, "SHA256:x");
    EXPECT_EQ(all[0].identity_file, "/id");
    // The migrated password goes into the file, not the keyring.
    EXPECT_FALSE(all[0].credentials_in_keyring);
    EXPECT_TRUE(logs->contains("Created 'default' server profile from migrated connection config."));

    const std::string before = read_all(servers_file());
    // With a different host, a second migration that wrote anything would change the file's text.
    c.connection.host = "other";
    ensure_migrated_profile(c);
    EXPECT_EQ(read_all(servers_file()), before);
}

TEST_F(ProfilesTest, PortsOutsideTheRangeAreNeitherSavedNorMigrated) {
    // Once connected, such a port reaches another one (the resolver keeps
    // its low 16 bits: 67835 is 2299) or none.
    for (int port : {0, -22, 65536, 67835, 99999}) {
        SCOPED_TRACE(port);
        const std::string message = "port " + std::to_string(port) + " is outside 1-65535";
        try {
            add_server({.name = "p", .host = "h", .port = port});
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Server profile 'p' cannot be saved: " + message + ".");
        }
        // The same bad port takes the other way in: add_server throws, while migration logs the
        // same wording and returns.
        AppConfig c;
        c.connection = {"legacy.example", port, "root", "pw", "", "", std::nullopt};
        ScopedLogCapture logs;
        ensure_migrated_profile(c);
        EXPECT_TRUE(logs->contains("The saved connection was not migrated into the profile 'default': " + message + "."));
        // Checked after both attempts, so it covers the refused save and the refused migration.
        EXPECT_FALSE(fs::exists(servers_file()));
    }
    // Both ends of the range are themselves valid.
    for (int port : {1, 65535}) {
        add_server({.name = "p", .host = "h", .port = port});
        EXPECT_EQ(get_server("p")->port, port);
    }
}

// ---- concurrency ----

TEST_F(ProfilesTest, ConcurrentWritersInTwoProcessesKeepEachOthersProfiles) {
    constexpr int kEach = 25;
    // Runs in a forked child and must not return, or the child would go on running the test as a
    // second copy. _exit also skips exit handlers and static destructors inherited from the
    // parent, and the exit status carries the result back.
    auto writer = [](char prefix) {
        try {
            for (int i = 0; i < kEach; ++i)
                add_server({.name = std::string(1, prefix) + std::to_string(i), .host = "h"});
            // Takes i = 0, 5, 10, 15 and 20, so each writer changes five of its own records while
            // the other may still be adding.
            for (int i = 0; i < kEach; i += 5) save_sudo_pattern(std::string(1, prefix) + std::to_string(i), "p");
            ::_exit(0);
        } catch (...) {
            ::_exit(1);
        }
    };
    std::vector<pid_t> kids;
    // Different prefixes keep the names apart, so a missing record means that one writer overwrote
    // the other's work.
    for (char prefix : {'a', 'b'}) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) writer(prefix);
        kids.push_back(pid);
    }
    // Both children must have ended before the store is read, or the counts below could be taken
    // too early.
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto all = list_servers();
    // Two writers with 25 names each give 50 profiles; a write based on an outdated read would
    // drop some.
    EXPECT_EQ(all.size(), 2u * kEach);
    int patterns = 0;
    for (auto& p : all) patterns += p.sudo_prompt_pattern == "p";
    // Five patterns from each writer, 2 * 25 / 5 = 10. A save that put back an older copy of a
    // record would lower the count.
    EXPECT_EQ(patterns, 2 * kEach / 5);
}

}  // namespace
}  // namespace bf::testing
