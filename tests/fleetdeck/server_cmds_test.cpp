// server and server group commands on a private configuration directory:
// command lines go through the real parser, the handler runs in-process.
#include "fleetdeck/cmds_test_util.hpp"
#include "fleetdeck/frame.hpp"

#include "core/config.hpp"
#include "groups/server_groups.hpp"
#include "servers/credentials.hpp"
#include "servers/servers.hpp"
#include "support/process_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace bf;
using namespace bf::testing;
using namespace bf::fleetdeck;

namespace {

// One command line with its exact expected result. Tables fill it by position, so the field order
// is part of every initializer: label, arguments, exit status, standard output, standard error.
struct Case {
    std::string what;
    // The last table of whole-program commands stores everything after the program name here
    // instead, including the leading "server", because it also runs import-state.
    std::vector<std::string> argv;  // after "server"
    int status;
    std::string out;
    std::string err;
};

// Identity of the file on disk: a rewrite (temporary file + rename) gives a
// new inode even when the bytes are the same.
std::optional<ino_t> inode_of(const std::filesystem::path& p) {
    // The struct keyword is needed because stat is also the name of the function called on the
    // next line. A failed stat gives nullopt, and two nullopt values compare equal, so a caller
    // must know that the file exists before it takes a first reading.
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return st.st_ino;
}

// Runs the handlers in this process on a private configuration directory and an in-memory keyring.
// GoogleTest builds a new fixture object for each test, so tests share no state, while the cases
// within one test see what earlier cases wrote.
class ServerCmds : public ::testing::Test {
protected:
    void SetUp() override {
        // The keyring starts available, and one test switches it off. The pointer keeps the
        // concrete type so that tests can read back stored passwords and call counts.
        keyring_ = std::make_shared<InMemoryCredentialBackend>(true);
        previous_ = set_credential_backend(keyring_);
    }
    // The backend is set for the whole process, so the one found at SetUp goes back. Otherwise
    // later tests would go on using this test's keyring.
    void TearDown() override { set_credential_backend(previous_); }

    // "fleetdeck server ARGS..." parsed as the program would, then handled.
    Outcome server(std::vector<std::string> argv) {
        // The vector is taken by value, so adding the command name does not change the caller's
        // case.
        argv.insert(argv.begin(), "server");
        // This calls the parser directly, without the program's own handling of usage errors.
        // Command lines that the parser should refuse are therefore tested through fleetdeck_main
        // or the built program.
        cli::ParsedArgs parsed = build_parser()->parse_args(argv);
        return run_cmd(cmd_server, parsed.values());
    }

    // Compares both output streams whole, so an extra or missing line fails as surely as a wrong
    // status. The checks are EXPECT, not ASSERT: a failing case is reported under its label and
    // the rest of the table still runs.
    void expect_case(const Case& c) {
        SCOPED_TRACE(c.what);
        Outcome o = server(c.argv);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }

    // A store written as given, in this order.
    void put_store(const json& store) {
        // The store is written directly rather than through a command, so nothing else is relied
        // on to have made the directory first.
        std::filesystem::create_directories(cfg_.dir());
        // The whole file is replaced, so a second call in one test drops the profiles of the
        // first. No name is checked on this path, which lets tests store names that the commands
        // refuse.
        write_all(SERVERS_FILE(), json_pretty(store) + "\n");
    }

    // Builds one profile entry with the three basic fields. Anything in extra is added, and a key
    // that is already present is overwritten.
    static json record(const std::string& host, int port, const std::string& user, json extra = json::object()) {
        json r = {{"host", host}, {"port", port}, {"username", user}};
        for (auto& [k, v] : extra.items()) r[k] = v;
        return r;
    }

    // Loads, changes one field and saves, so other settings survive. It does not check that the
    // profile exists, which lets a test set a default such as "ghost" that names nothing.
    void set_default(const std::string& name) {
        AppConfig c = load_config();
        c.default_server = name;
        save_config(c);
    }

    // As a member it is built before SetUp runs and destroyed after TearDown, so the private
    // directory covers the whole test, including the swap of the keyring backend.
    ScopedConfigDir cfg_;
    std::shared_ptr<InMemoryCredentialBackend> keyring_;
    std::shared_ptr<CredentialBackend> previous_;
};

TEST_F(ServerCmds, MissingActionIsAnError) {
    // The bare command gets through the parser, and the handler itself reports the missing action.
    // Hence status 1 with a single error line, not the parser's status 2.
    expect_case({"server", {}, 1, "",
                 "Error: server subcommand required (add, list, remove, set-default, show, import-ssh-config, "
                 "group).\n"});
    expect_case({"server group", {"group"}, 1, "", "Error: server group subcommand required (add, remove, list).\n"});
}

// ------------------------------------------------------------------- add

TEST_F(ServerCmds, AddPrintsTheSavedLine) {
    // The cases share one store, and the checks on the file further down rely on all four having
    // been saved. The first one gives no port and gets 22.
    const std::vector<Case> cases = {
        {"plain", {"add", "--name", "web", "-H", "h1", "-u", "alice", "-P", "pw1"}, 0,
         "Server profile 'web' saved: h1:22 as alice\n", ""},
        {"own port", {"add", "--name", "db.2", "-H", "10.0.0.2", "-p", "2222", "-u", "root"}, 0,
         "Server profile 'db.2' saved: 10.0.0.2:2222 as root\n", ""},
        {"empty user", {"add", "--name", "nouser", "-H", "h3", "-u", ""}, 0,
         "Server profile 'nouser' saved: h3:22 as \n", ""},
        {"keyring", {"add", "--name", "vault", "-H", "h4", "-u", "bob", "-P", "pw4", "-s", "sudo4", "--store"}, 0,
         "Server profile 'vault' saved: h4:22 as bob (credentials in OS keyring)\n", ""},
    };
    for (const Case& c : cases) expect_case(c);

    // A port that is no TCP port is a usage error: such a profile reaches no
    // server, and an OpenSSH configuration holding it is refused whole.
    for (const char* port : {"0", "-5", "65536", "70000", "4294967318"}) {
        // The last value is 2^32 + 22, so cut to 32 bits it would pass for port 22. In the same
        // way 65536 becomes 0 and 70000 becomes 4464 in 16 bits. The range check must therefore
        // see the full number.
        SCOPED_TRACE(port);
        std::ostringstream out, err;
        // The whole entry point runs here because a usage error is turned into status 2 there. Its
        // first argument is the program name, which server() does not need.
        EXPECT_EQ(fleetdeck_main({"fleetdeck", "server", "add", "--name", "big", "-H", "h5", "-p", port, "-u", "u"},
                                 out, err, SUBCOMMAND_MAP()),
                  2);
        // Only the message is searched for, so usage text printed around it does not matter. It
        // quotes the port as typed, not a converted number.
        EXPECT_NE(err.str().find("error: argument -p/--port: must be 1..65535 (got: " + std::string(port) + ")"),
                  std::string::npos)
            << err.str();
    }

    // The raw file is parsed instead of asking get_server, because the point is what was written
    // to disk, above all which passwords are in it.
    const json store = json_parse(read_all(SERVERS_FILE()));
    // Without --store the password goes to the file even though a keyring is available, and the
    // record says so with a false mark.
    EXPECT_EQ(store["web"]["password"], "pw1");
    EXPECT_EQ(store["web"]["credentials_in_keyring"], false);
    EXPECT_EQ(store["db.2"]["port"], 2222);
    // Passwords asked to go to the keyring are not in the file.
    EXPECT_EQ(store["vault"]["password"], "");
    // The login and sudo passwords move together: both fields are blank in the file, one mark
    // covers both, and both are found in the keyring under the profile name.
    EXPECT_EQ(store["vault"]["sudo_password"], "");
    EXPECT_EQ(store["vault"]["credentials_in_keyring"], true);
    EXPECT_EQ(keyring_->password("vault"), "pw4");
    EXPECT_EQ(keyring_->sudo_password("vault"), "sudo4");
    // The refused ports were all tried with this one name, so a single lookup shows that none of
    // them saved a profile.
    EXPECT_FALSE(store.contains("big"));
}

// Said as connect --store says it: the passwords are in the file.
TEST_F(ServerCmds, AddWithStoreButNoKeyringKeepsPasswordsInTheFileAndSaysSo) {
    // Switched off after SetUp installed it, so a backend is still present but reports itself
    // unavailable.
    keyring_->set_available(false);
    // Failing to reach the keyring does not fail the command. The profile is saved with status 0,
    // the saved line lacks the keyring note, and the warning goes to standard error.
    expect_case({"no keyring", {"add", "--name", "web", "-H", "h", "-u", "u", "-P", "pw", "--store"}, 0,
                 "Server profile 'web' saved: h:22 as u\n", "Warning: Could not store credentials in keyring.\n"});
    auto p = get_server("web");
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->credentials_in_keyring);
    EXPECT_EQ(p->password, "pw");
    // A count of 0 means the backend was not even asked to store: its availability is settled
    // before any password is handed over.
    EXPECT_EQ(keyring_->calls().store, 0);
}

TEST_F(ServerCmds, AddAgainKeepsAgentForwardingAndCertificateSettings) {
    // The record starts with four settings that the add command below does not mention, so their
    // survival can only come from merging with the stored profile.
    put_store({{"web", record("old", 22, "u",
                              {{"agent_forwarding", true}, {"auth_mode", "certificate"},
                               {"cert_key_path", "/k/web-cert"}, {"cert_deployed", true}})}});
    // Host and user are replaced by the new values while the certificate and agent settings stay.
    // An import with --overwrite behaves differently for passwords: there the stored one is
    // dropped.
    expect_case({"replace", {"add", "--name", "web", "-H", "new", "-u", "v"}, 0,
                 "Server profile 'web' saved: new:22 as v\n", ""});
    auto p = get_server("web");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->host, "new");
    EXPECT_TRUE(p->agent_forwarding);
    EXPECT_EQ(p->auth_mode, "certificate");
    EXPECT_EQ(p->cert_key_path, "/k/web-cert");
    EXPECT_TRUE(p->cert_deployed);
}

// ------------------------------------------------------------------ list

TEST_F(ServerCmds, ListSortsByNameAndMarksKeyringAndDefault) {
    // One text serves two states, a store file that does not exist and one that holds an empty
    // object.
    const std::string empty_list =
        "No server profiles configured.\nAdd one with: fleetdeck server add --name NAME -H HOST -u USER -P PASS\n";
    expect_case({"no store", {"list"}, 0, empty_list, ""});
    put_store(json::object());
    // A default left over without its profile is not an error for list. It neither adds a line nor
    // changes the hint for an empty list.
    set_default("ghost");
    expect_case({"empty store, default set", {"list"}, 0, empty_list, ""});

    // Stored in an order that differs from the sorted one. Names compare by character code, so
    // "Zed" comes before "api", because capital letters precede small ones.
    put_store({{"web", record("w", 22, "alice", {{"credentials_in_keyring", true}})},
               {"Zed", record("z", 2200, "")},
               {"api", record("a", 22, "bob")}});
    // The default is still "ghost", so no line carries the mark.
    expect_case({"default names no profile", {"list"}, 0,
                 "  Zed: z:2200 as \n  api: a:22 as bob\n  web: w:22 as alice [keyring]\n", ""});
    set_default("web");
    expect_case({"keyring mark before default mark", {"list"}, 0,
                 "  Zed: z:2200 as \n  api: a:22 as bob\n  web: w:22 as alice [keyring] [DEFAULT]\n", ""});
}

// ---------------------------------------------------------------- remove

TEST_F(ServerCmds, RemoveClearsTheDefaultOnlyWhenItWasRemoved) {
    // Three profiles, so that one can be removed as a plain profile, one as the default, and one
    // remains to give the final listing a line.
    put_store({{"web", record("w", 22, "u")}, {"db", record("d", 22, "u")}, {"api", record("a", 22, "u")}});
    add_to_group("fleet", {"web", "db"});
    set_default("web");
    // Read after set_default has saved the configuration, so there is a real inode to compare.
    // Equal bytes alone would not reveal a rewrite with the same content, so both inode and bytes
    // are kept.
    const auto config_inode = inode_of(CONFIG_FILE());
    const std::string config_bytes = read_all(CONFIG_FILE());

    expect_case({"missing", {"remove", "nope"}, 1, "", "Error: Server profile 'nope' not found.\n"});
    expect_case({"not the default", {"remove", "db"}, 0, "Server profile 'db' removed.\n", ""});
    // The configuration was not rewritten.
    EXPECT_EQ(inode_of(CONFIG_FILE()), config_inode);
    EXPECT_EQ(read_all(CONFIG_FILE()), config_bytes);
    EXPECT_EQ(load_config().default_server, "web");

    // Removing the default profile has a second effect, on the configuration file: the default
    // becomes the empty string, so no dangling name is left behind.
    expect_case({"the default", {"remove", "web"}, 0, "Server profile 'web' removed.\n", ""});
    EXPECT_EQ(load_config().default_server, "");
    expect_case({"after removal", {"list"}, 0, "  api: a:22 as u\n", ""});
    // Groups keep the names of removed profiles.
    EXPECT_EQ(get_group("fleet"), (GroupMembers{"web", "db"}));
}

TEST_F(ServerCmds, RemoveDropsKeyringCredentials) {
    // Added through the command, so that the keyring entry and the mark in the profile both exist
    // before the removal.
    expect_case({"add", {"add", "--name", "vault", "-H", "h", "-u", "u", "-P", "pw", "--store"}, 0,
                 "Server profile 'vault' saved: h:22 as u (credentials in OS keyring)\n", ""});
    expect_case({"remove", {"remove", "vault"}, 0, "Server profile 'vault' removed.\n", ""});
    // The expected value is nullopt, not an empty string: the entry itself must be gone, not just
    // blanked.
    EXPECT_EQ(keyring_->password("vault"), std::nullopt);
}

TEST_F(ServerCmds, RemoveOfAMissingNameWritesNothing) {
    // No configuration and no store exist: neither is created.
    expect_case({"missing", {"remove", "bad name/x"}, 1, "", "Error: Server profile 'bad name/x' not found.\n"});
    // The failed lookup must come before any save. Loading a missing file may yield defaults in
    // memory, but must not write them out.
    EXPECT_FALSE(std::filesystem::exists(CONFIG_FILE()));
    EXPECT_FALSE(std::filesystem::exists(SERVERS_FILE()));
}

// ----------------------------------------------------------- set-default

TEST_F(ServerCmds, SetDefault) {
    put_store({{"web", record("w", 22, "u")}, {"db", record("d", 22, "u")}});
    set_default("db");
    // Kept so that the failed call can be shown to leave the whole file alone, not only the
    // default in it.
    const std::string config_bytes = read_all(CONFIG_FILE());
    expect_case({"missing", {"set-default", "nope"}, 1, "", "Error: Server profile 'nope' not found.\n"});
    EXPECT_EQ(read_all(CONFIG_FILE()), config_bytes);
    EXPECT_EQ(load_config().default_server, "db");

    expect_case({"existing", {"set-default", "web"}, 0, "Default server set to 'web'.\n", ""});
    EXPECT_EQ(load_config().default_server, "web");
    // The mark moves from one profile to the other, as there is one default at a time.
    expect_case({"marked", {"list"}, 0, "  db: d:22 as u\n  web: w:22 as u [DEFAULT]\n", ""});
}

// ------------------------------------------------------------------ show

TEST_F(ServerCmds, ShowNeverPrintsPasswords) {
    // Three profiles for the three shapes of the output: passwords in the file, nothing optional
    // set, and keyring with certificate login. The password texts are distinctive and appear in no
    // expected output.
    put_store({{"plain", record("p.example", 2222, "alice",
                                {{"password", "hunter2"}, {"sudo_password", "rootpw"},
                                 {"identity_file", "~/.ssh/id_ed25519"}, {"hostkey_fingerprint", "SHA256:abc"}})},
               {"bare", record("b", 22, "")},
               {"vault", record("v", 22, "bob",
                                {{"credentials_in_keyring", true}, {"auth_mode", "certificate"},
                                 {"cert_key_path", "/keys/vault"}, {"cert_deployed", true}})}});
    // The lines depend on the profile. Password and sudo lines appear only without the keyring
    // mark, as "(set)" or "(not set)", and certificate lines are shown for the profile in
    // certificate mode. An empty auth mode reads "(auto)" and a missing host key "(TOFU)", trust
    // on first use.
    const std::vector<Case> cases = {
        {"plaintext passwords", {"show", "plain"}, 0,
         "Name:       plain\n"
         "Host:       p.example:2222\n"
         "Username:   alice\n"
         "Identity:   ~/.ssh/id_ed25519\n"
         "Host key:   SHA256:abc\n"
         "Keyring:    no (plaintext)\n"
         "Password:   (set)\n"
         "Sudo pass:  (set)\n"
         "Auth mode:  (auto)\n",
         ""},
        {"nothing set", {"show", "bare"}, 0,
         "Name:       bare\n"
         "Host:       b:22\n"
         "Username:   \n"
         "Identity:   (none)\n"
         "Host key:   (TOFU)\n"
         "Keyring:    no (plaintext)\n"
         "Password:   (not set)\n"
         "Sudo pass:  (not set)\n"
         "Auth mode:  (auto)\n",
         ""},
        {"keyring and certificate", {"show", "vault"}, 0,
         "Name:       vault\n"
         "Host:       v:22\n"
         "Username:   bob\n"
         "Identity:   (none)\n"
         "Host key:   (TOFU)\n"
         "Keyring:    yes\n"
         "Auth mode:  certificate\n"
         "Cert key:   /keys/vault\n"
         "CA deploy:  deployed\n",
         ""},
        {"missing", {"show", "nope"}, 1, "", "Error: Server profile 'nope' not found.\n"},
    };
    for (const Case& c : cases) expect_case(c);
    // Showing a keyring profile does not fetch its passwords.
    EXPECT_EQ(keyring_->calls().password, 0);
    // The counters cover every show above, so the plain and bare profiles did not query the
    // keyring either.
    EXPECT_EQ(keyring_->calls().sudo_password, 0);
}

// ----------------------------------------------------- import-ssh-config

class ImportSshConfig : public ServerCmds {
protected:
    // Writes the text as an OpenSSH configuration and returns its path for --file. The file name
    // is fixed, so a second call within one test would replace the first file.
    std::string config_path(const std::string& text) {
        auto p = tmp_ / "ssh_config";
        write_all(p, text);
        return p.string();
    }
    // Separate from the program's configuration directory, so the input file cannot be mistaken
    // for something a command created there.
    TempDir tmp_;
};

// An import without usable hosts is a success with a message, not an error, and it leaves no store
// file behind.
TEST_F(ImportSshConfig, NothingToImport) {
    const std::string none = "No host entries found in SSH config.\n";
    // Both entries are patterns rather than hosts: "?" is a wildcard in a Host line just as "*"
    // is.
    expect_case({"wildcards only", {"import-ssh-config", "--file", config_path("Host *\n  User x\nHost web-?\n")}, 0,
                 none, ""});
    // The importer logs the missing file; the command treats it as empty.
    Outcome o = server({"import-ssh-config", "--file", (tmp_ / "absent").string()});
    // Standard error is left unchecked here, unlike in expect_case, since the missing file is
    // logged.
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, none);
    EXPECT_FALSE(std::filesystem::exists(SERVERS_FILE()));
}

TEST_F(ImportSshConfig, ReportsEachHostInFileOrder) {
    // This profile has its own port and password, so the test can tell whether an import skipped
    // it or replaced it.
    put_store({{"db", record("db.old", 2200, "u", {{"password", "keep"}})}});
    // Each block has a purpose: web gives every field, db collides with the stored profile, the
    // pattern must vanish from report and counts, and bare has no HostName, so its alias serves as
    // the host.
    const std::string file = config_path(
        "Host web\n  HostName web.example\n  User alice\n  Port 2222\n"
        "Host db\n  HostName db.example\n"
        "Host *.internal\n  User x\n"
        "Host bare\n  ForwardAgent yes\n");
    const std::string before = read_all(SERVERS_FILE());

    // Shared by the dry run and the real run, which must report the same. The skip line quotes the
    // stored address, db.old:2200, not the one in the file being imported.
    const std::string lines =
        "  + web: web.example:2222 as alice\n"
        "  - db: Profile already exists (db.old:2200)\n"
        "  + bare: bare:22 as (no user)\n"
        "\n"
        "Summary: 2 created, 0 updated, 1 skipped\n";
    expect_case({"dry run", {"import-ssh-config", "--file", file, "--dry-run"}, 0,
                 "DRY RUN \u2014 no profiles created:\n\n" + lines, ""});
    EXPECT_EQ(read_all(SERVERS_FILE()), before);

    // web and bare still count as created here, which also shows that the dry run did not save
    // them.
    expect_case({"real run", {"import-ssh-config", "--file", file}, 0, lines, ""});
    ASSERT_TRUE(get_server("web"));
    EXPECT_EQ(get_server("web")->port, 2222);
    EXPECT_TRUE(get_server("bare")->agent_forwarding);
    EXPECT_EQ(get_server("db")->password, "keep");

    // After the real run all three hosts exist, so each is now an update. The db entry gives no
    // port and goes back to 22 instead of keeping the stored 2200.
    expect_case({"overwrite", {"import-ssh-config", "--file", file, "--overwrite"}, 0,
                 "  ~ web: web.example:2222 as alice\n"
                 "  ~ db: db.example:22 as (no user)\n"
                 "  ~ bare: bare:22 as (no user)\n"
                 "\n"
                 "Summary: 0 created, 3 updated, 0 skipped\n",
                 ""});
    auto db = get_server("db");
    ASSERT_TRUE(db);
    EXPECT_EQ(db->host, "db.example");
    // Overwriting drops the stored password, since it belonged to the former host db.old and the
    // entry now points to db.example.
    EXPECT_EQ(db->password, "");
    EXPECT_FALSE(db->credentials_in_keyring);
}

TEST_F(ImportSshConfig, AliasesOfAnyTextBecomeProfiles) {
    // One Host line with two names is one alias; neither a tilde nor a blank
    // inside keeps a host out. An alias of two quotes is the empty name, and
    // a quoted alias can begin or end with a blank: no request can carry
    // those, so they are skipped with the reason.
    const std::string file = config_path(
        "Host web1 web2\n  HostName w.example\n"
        "Host \"\"\n  HostName e.example\n"
        "Host \" s1\"\n  HostName s1.example\n"
        "Host ~tilde\n  User t\n"
        "Host m\u00fcller\n");
    // Skipped names do not fail the import: the status stays 0 and the summary counts them. Names
    // are printed unquoted, so the empty one leaves nothing before the colon and the one with a
    // leading blank shows two spaces.
    expect_case({"import", {"import-ssh-config", "--file", file}, 0,
                 "  + web1 web2: w.example:22 as (no user)\n"
                 "  - : Name cannot be used: an empty name stands for the default server\n"
                 "  -  s1: Name cannot be used: clients strip white space at either end of a name\n"
                 "  + ~tilde: ~tilde:22 as t\n"
                 "  + m\u00fcller: m\u00fcller:22 as (no user)\n"
                 "\n"
                 "Summary: 3 created, 0 updated, 2 skipped\n",
                 ""});
    // The listing sorts by character code, which puts the tilde last. A missing user is simply
    // blank here, while the import report writes "(no user)".
    expect_case({"listed", {"list"}, 0,
                 "  m\u00fcller: m\u00fcller:22 as \n"
                 "  web1 web2: w.example:22 as \n"
                 "  ~tilde: ~tilde:22 as t\n",
                 ""});
    // The alias with a blank is passed as one argument, so it looks up one profile and not two.
    expect_case({"shown by its name", {"show", "web1 web2"}, 0,
                 "Name:       web1 web2\nHost:       w.example:22\nUsername:   \nIdentity:   (none)\n"
                 "Host key:   (TOFU)\nKeyring:    no (plaintext)\nPassword:   (not set)\nSudo pass:  (not set)\n"
                 "Auth mode:  (auto)\n",
                 ""});
}

TEST_F(ServerCmds, AnEmptyDefaultMarksNoProfile) {
    // A store written before such names were refused may hold a profile
    // named "": with no default set it is not the default.
    put_store({{"", record("e", 22, "u")}, {"web", record("w", 22, "u")}});
    // The unset default is also an empty string, so a bare comparison with the profile name would
    // match. The listing has to treat an empty default as none.
    expect_case({"no default", {"list"}, 0, "  : e:22 as u\n  web: w:22 as u\n", ""});
    // The profile exists in the store, yet the answer is not "not found": the name itself is
    // refused before it could become the default, where it would be the same as no default.
    expect_case({"set-default to it", {"set-default", ""}, 1, "",
                 "Error: Server profile name '' cannot be used: an empty name stands for the default server.\n"});
    EXPECT_EQ(load_config().default_server, "");
}

TEST_F(ServerCmds, StoredNamesNeverSteerTheTerminal) {
    // A store written elsewhere (an import, an older version) with names
    // and values that carry terminal control sequences.
    json store = json::object();
    // The literal is split before "2J" because a hex escape takes as many hex digits as follow and
    // would swallow the 2. The bytes c2 9b are UTF-8 for U+009B, a one-character form of the
    // escape sequence opener.
    store["evil\x1b]0;owned\x07"] = record("h\x1b[31m", 22, "u\r\xc2\x9b" "2J");
    put_store(store);
    expect_case({"listed", {"list"}, 0, "  evil\\x1b]0;owned\\x07: h\\x1b[31m:22 as u\\r\\u009b2J\n", ""});
    // The lookup uses the raw name, and escaping happens only on output. Escaping earlier would
    // make such a profile impossible to find.
    expect_case({"shown", {"show", "evil\x1b]0;owned\x07"}, 0,
                 "Name:       evil\\x1b]0;owned\\x07\nHost:       h\\x1b[31m:22\nUsername:   u\\r\\u009b2J\n"
                 "Identity:   (none)\nHost key:   (TOFU)\nKeyring:    no (plaintext)\nPassword:   (not set)\n"
                 "Sudo pass:  (not set)\nAuth mode:  (auto)\n",
                 ""});
    // The name in an error message comes from the command line and is escaped in the same way as
    // stored text.
    expect_case({"not found", {"show", "x\x1b[2J"}, 1, "", "Error: Server profile 'x\\x1b[2J' not found.\n"});
}

TEST_F(ServerCmds, StoredNamesAreListedOneLineEach) {
    // Stores edited by hand or written before such names were refused: a
    // line feed in a profile or group name, or in a member, must not forge
    // a line of its own in the listing.
    json store = json::object();
    // Printed raw, the part after the line feed would look like a second profile with its own
    // address and user.
    store["web\nfake: 10.0.0.9:22 as root"] = record("w\nx", 22, "u\n");
    put_store(store);
    expect_case({"profiles", {"list"}, 0, "  web\\nfake: 10.0.0.9:22 as root: w\\nx:22 as u\\n\n", ""});
    // In the raw string the \n reaches the file as a JSON escape and becomes a real line feed when
    // the store is read. The directory is already there from put_store.
    write_all(GROUPS_FILE(), R"({"g\nfake: line": ["web1", "a\nb"]})");
    expect_case({"groups", {"group", "list"}, 0, "  g\\nfake: line: web1, a\\nb\n", ""});
}

TEST_F(ImportSshConfig, PortsOutsideTheRangeAreSkipped) {
    // Each entry would otherwise be stored with a port that, once
    // connected, reaches another port (or none at all).
    const std::string file = config_path(
        "Host p0\n  HostName h\n  Port 0\n"
        "Host pbig\n  HostName h\n  Port 99999\n"
        "Host pneg\n  HostName h\n  Port -22\n"
        "Host pwrapped\n  HostName h\n  Port 67835\n"
        "Host pword\n  HostName h\n  Port ssh\n"
        "Host pmax\n  HostName h\n  Port 65535\n"
        "Host pmin\n  HostName h\n  Port 1\n");
    expect_case({"import", {"import-ssh-config", "--file", file}, 0,
                 "  - p0: Port 0 is outside 1-65535\n"
                 "  - pbig: Port 99999 is outside 1-65535\n"
                 "  - pneg: Port -22 is outside 1-65535\n"
                 "  - pwrapped: Port 67835 is outside 1-65535\n"
                 "  - pword: Port 'ssh' is not a port number\n"
                 "  + pmax: h:65535 as (no user)\n"
                 "  + pmin: h:1 as (no user)\n"
                 "\n"
                 "Summary: 2 created, 0 updated, 5 skipped\n",
                 "Invalid port 'ssh' in SSH config line 15\n"});
    // Checked in the store as well as in the report, so an entry called skipped cannot have been
    // saved after all.
    for (const char* skipped : {"p0", "pbig", "pneg", "pwrapped", "pword"}) EXPECT_FALSE(get_server(skipped)) << skipped;
    EXPECT_EQ(get_server("pmax")->port, 65535);
}

// ---------------------------------------------------------------- groups

TEST_F(ServerCmds, GroupAddRemoveList) {
    const std::string no_groups =
        "No server groups configured.\nAdd one with: fleetdeck server group add NAME SERVER1 SERVER2 ...\n";
    // The table is one script: each case works on the groups left by those before it, so the order
    // matters. Adding w2 and w3 to a group of w1 and w2 adds only w3. Removing named members keeps
    // the group even when it ends up empty, while a remove without members deletes the group
    // itself.
    const std::vector<Case> cases = {
        {"list empty", {"group", "list"}, 0, no_groups, ""},
        {"add creates", {"group", "add", "web", "w1", "w2"}, 0, "Group 'web': w1, w2\n", ""},
        // The store's members after the addition, not the names given.
        {"add extends", {"group", "add", "web", "w2", "w3"}, 0, "Group 'web': w1, w2, w3\n", ""},
        {"add other", {"group", "add", "Alpha", "a1"}, 0, "Group 'Alpha': a1\n", ""},
        {"list sorted", {"group", "list"}, 0, "  Alpha: a1\n  web: w1, w2, w3\n", ""},
        {"remove some", {"group", "remove", "web", "w1", "w3"}, 0, "Group 'web': w2\n", ""},
        {"remove last", {"group", "remove", "web", "w2"}, 0, "Group 'web': (empty)\n", ""},
        {"empty group listed", {"group", "list"}, 0, "  Alpha: a1\n  web: \n", ""},
        {"remove servers of missing group", {"group", "remove", "nope", "x"}, 1, "", "Error: Group 'nope' not found.\n"},
        {"remove missing group", {"group", "remove", "nope"}, 1, "", "Error: Group 'nope' not found.\n"},
        {"remove whole group", {"group", "remove", "web"}, 0, "Group 'web' removed.\n", ""},
        {"gone", {"group", "list"}, 0, "  Alpha: a1\n", ""},
        {"remove whole again", {"group", "remove", "web"}, 1, "", "Error: Group 'web' not found.\n"},
    };
    for (const Case& c : cases) expect_case(c);
    // Removing from a group that does not exist must not create it as a side effect.
    EXPECT_FALSE(get_group("nope"));
}

// A store that cannot be read is never listed as an empty one.
TEST_F(ServerCmds, ListingADamagedStoreSaysSoAndFails) {
    // The common end of each expected message, after the store's path and the reason that belongs
    // to the kind of damage.
    const std::string tail = ". Repair the file or move it aside.\n";
    // Each entry brings the damaged content, the reason expected in the message, and a flag for
    // whether it belongs to the profile store or the group store.
    for (const auto& c : damaged_stores()) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(cfg_.dir());
        // The flag picks the file here and the matching list command below, so the command reads
        // the store that was damaged.
        const std::filesystem::path store = c.servers ? SERVERS_FILE() : GROUPS_FILE();
        write_all(store, c.content);
        // Both arms of the conditional must have the same type, so the vectors are spelled out
        // instead of given as bare braces.
        Outcome o = server(c.servers ? std::vector<std::string>{"list"} : std::vector<std::string>{"group", "list"});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "Error: " + c.store_text(store.string()) + c.expected + tail);
        // A reading command must leave the damaged file as it was, since the message tells the
        // user to repair it.
        EXPECT_EQ(read_all(store), c.content);
        // Removed so that the next case meets only its own damaged file and not this one as well.
        std::filesystem::remove(store);
    }
}

// -------------------------------------------------------- the real program

TEST(ServerProgram, AddThenListThroughFleetdeck) {
    // From here on the built program runs as a separate process. The in-memory keyring and the
    // private configuration of the fixture do not reach it, so these tests use plain TEST and
    // control the environment instead.
    const std::string exe = program_path("fleetdeck");
    if (!std::filesystem::exists(exe)) GTEST_SKIP() << "fleetdeck program not built";
    // The program keeps its files below HOME, so a temporary one isolates it from the user's own
    // profiles.
    TempDir home;
    // No session bus: the program must not reach the user's real keyring.
    std::map<std::string, std::optional<std::string>> env = {{"HOME", home.path().string()},
                                                             {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
    // No --store is given, so the password goes to the profile file, which the "(set)" check on
    // show further down relies on.
    RunResult r = run_process({exe, "server", "add", "--name", "web", "-H", "web.example", "-p", "2222", "-u",
                               "alice", "-P", "s3cret-pw"},
                              env, std::chrono::seconds(120));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Server profile 'web' saved: web.example:2222 as alice\n");
    EXPECT_EQ(r.err, "");

    // Every step is a new process, so the profile and the default can only carry over through the
    // files on disk.
    r = run_process({exe, "server", "set-default", "web"}, env, std::chrono::seconds(120));
    EXPECT_EQ(r.status, 0) << r.err;
    r = run_process({exe, "server", "list"}, env, std::chrono::seconds(120));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "  web: web.example:2222 as alice [DEFAULT]\n");

    r = run_process({exe, "server", "show", "web"}, env, std::chrono::seconds(120));
    EXPECT_EQ(r.status, 0) << r.err;
    // The password is searched for in the whole output, and the next check makes sure that the
    // silence is not due to the profile having no password at all.
    EXPECT_EQ(r.out.find("s3cret-pw"), std::string::npos);
    EXPECT_NE(r.out.find("Password:   (set)\n"), std::string::npos);

    r = run_process({exe, "server"}, env, std::chrono::seconds(120));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: server subcommand required (add, list, remove, set-default, show, import-ssh-config, group).\n");
}

// Every door through which a profile or group name enters refuses the
// names no request can carry, names with control characters (which would
// forge lines of the listings) and the empty group name (no group to the
// clients), and writes nothing for them. A quoted name's escapes are shown
// with their backslash doubled, like any backslash on a line.
TEST(ServerProgram, NamesNoRequestCanCarryAreRefusedAtEveryDoor) {
    const std::string exe = program_path("fleetdeck");
    if (!std::filesystem::exists(exe)) GTEST_SKIP() << "fleetdeck program not built";
    // All cases of the table share this one home, so the check at the end can show that none of
    // them left a store behind.
    TempDir home;
    std::map<std::string, std::optional<std::string>> env = {{"HOME", home.path().string()},
                                                             {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
    const auto ssh_config = home.path() / "ssh_config";
    // The first alias is the empty name and the second ends with a blank, one example for each of
    // the two reasons.
    write_all(ssh_config, "Host \"\"\n  HostName e.example\nHost \"s1 \"\n  HostName s1.example\n");
    const auto state = home.path() / "state.json";
    // The second server's key "x" would be acceptable, but its name field " s1" is what gets
    // refused, so the check must use the effective name. The group is skipped as a whole because
    // one of its members is the empty name.
    write_all(state, R"({"__format": "brackenfold_state", "__version": 2,
        "servers": {"": {"host": "e.example"}, "x": {"name": " s1", "host": "s1.example"}},
        "groups": {"g": ["s1", ""]}})");
    const auto controls_config = home.path() / "controls_config";
    // Three kinds of control character: ESC, DEL, and U+009B in its UTF-8 form. A check for codes
    // below 32 alone would let the last two through.
    write_all(controls_config, "Host web\x1b[2J\n  HostName w.example\nHost del\x7f\n  HostName d.example\n"
                               "Host csi\xc2\x9bx\n  HostName n.example\n");
    const auto controls_state = home.path() / "controls.json";
    // The escapes in the raw string are decoded by the JSON reader, so the program sees a real
    // line feed, a tab and U+2028, the Unicode line separator. The group members are valid, so
    // each group is refused for its own name.
    write_all(controls_state, R"({"__format": "brackenfold_state", "__version": 2,
        "servers": {"a\nb": {"host": "e.example"}, "t\tab": {"host": "t.example"}},
        "groups": {"g\nfake: line": ["s1"], "": ["s1"], "g\u2028": ["s1"]}})");
    const std::string control = "a control character in a name would forge lines where it is listed";
    const std::string empty_name = "Server profile name '' cannot be used: an empty name stands for the default server.";
    const std::string blank_name =
        "Server profile name ' s1' cannot be used: clients strip white space at either end of a name.";
    // The status tells who refused: 0 when an import skips entries and goes on, 1 when the handler
    // rejects the name, 2 when the parser does. Import reports print names bare, so ESC shows as
    // \x1b, while quoted names are escaped twice and show \\x1b.
    const std::vector<Case> cases = {
        {"import-ssh-config", {"server", "import-ssh-config", "--file", ssh_config.string()}, 0,
         "  - : Name cannot be used: an empty name stands for the default server\n"
         "  - s1 : Name cannot be used: clients strip white space at either end of a name\n"
         "\nSummary: 0 created, 0 updated, 2 skipped\n",
         ""},
        {"group member empty", {"server", "group", "add", "g2", "s1", ""}, 1, "", "Error: " + empty_name + "\n"},
        {"group member blank", {"server", "group", "add", "g2", " s1"}, 1, "", "Error: " + blank_name + "\n"},
        {"set-default", {"server", "set-default", ""}, 1, "", "Error: " + empty_name + "\n"},
        {"server add", {"server", "add", "--name", "", "-H", "h", "-u", "u"}, 2, "", ""},
        {"import-state", {"import-state", state.string()}, 0,
         "Imported:\n  Servers:  0 imported, 2 skipped\n  Groups:   0\n  Policies: 0\n  CA key:   no\n\nWarnings:\n"
         "  - Server '' skipped: the name cannot be used \u2014 an empty name stands for the default server\n"
         "  - Server ' s1' skipped: the name cannot be used \u2014 clients strip white space at either end of a name\n"
         "  - Group 'g' skipped: member '' cannot be used \u2014 an empty name stands for the default server\n",
         ""},
        {"import-ssh-config, control characters", {"server", "import-ssh-config", "--file", controls_config.string()}, 0,
         "  - web\\x1b[2J: Name cannot be used: " + control + "\n"
         "  - del\\u007f: Name cannot be used: " + control + "\n"
         "  - csi\\u009bx: Name cannot be used: " + control + "\n"
         "\nSummary: 0 created, 0 updated, 3 skipped\n",
         ""},
        {"group name with a line feed", {"server", "group", "add", "g\nfake: line", "web1"}, 1, "",
         "Error: Server group name 'g\\\\nfake: line' cannot be used: " + control + ".\n"},
        {"empty group name", {"server", "group", "add", "", "web1"}, 1, "",
         "Error: Server group name '' cannot be used: an empty group name means no group to the clients.\n"},
        {"member with a control character", {"server", "group", "add", "g", "w\x1b" "1"}, 1, "",
         "Error: Server profile name 'w\\\\x1b1' cannot be used: " + control + ".\n"},
        {"import-state, control characters", {"import-state", controls_state.string()}, 0,
         "Imported:\n  Servers:  0 imported, 2 skipped\n  Groups:   0\n  Policies: 0\n  CA key:   no\n\nWarnings:\n"
         "  - Server 'a\\\\nb' skipped: the name cannot be used \u2014 " + control + "\n"
         "  - Server 't\\\\tab' skipped: the name cannot be used \u2014 " + control + "\n"
         "  - Group 'g\\\\nfake: line' skipped: the name cannot be used \u2014 " + control + "\n"
         "  - Group '' skipped: the name cannot be used \u2014 an empty group name means no group to the clients\n"
         "  - Group 'g\\\\u2028' skipped: the name cannot be used \u2014 " + control + "\n",
         ""},
    };
    // Cases run in turn against the same home. A failure does not stop the loop, and the trace
    // carries the label of the case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {exe};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        RunResult r = run_process(argv, env, std::chrono::seconds(120));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // A usage error ends in the parser's own line.
        if (c.status == 2)
            EXPECT_NE(r.err.find("profile name must match"), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, c.err);
    }
    // Looked at once after all cases, so a file left by any of them fails here. The input files
    // lie directly in the home directory and do not disturb the check.
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".brackenfold" / "servers.json"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".brackenfold" / "server_groups.json"));
}

// The program's own table, whatever way it was linked: commands of every
// family reach their handlers (none ends with "Unknown subcommand").
TEST(ServerProgram, CommandsOfEveryFamilyAreDispatched) {
    const std::string exe = program_path("fleetdeck");
    if (!std::filesystem::exists(exe)) GTEST_SKIP() << "fleetdeck program not built";
    TempDir home;
    std::map<std::string, std::optional<std::string>> env = {{"HOME", home.path().string()},
                                                             {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
    // This local type hides the Case of the file for the rest of the test. It needs only arguments
    // and the start of the output, since all the commands here are expected to succeed.
    struct Case {
        std::vector<std::string> args;
        // Only the beginning is compared because the rest can vary, such as the temporary path
        // after "State exported to: ".
        std::string out_start;
    } cases[] = {
        {{"recording", "list"}, "No recordings found"},
        {{"ca", "status"}, "CA Status:    NOT INITIALIZED\n"},
        {{"export-state", "--output", (home.path() / "state.json").string()}, "State exported to: "},
        {{"known-hosts"}, "No known hosts.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> argv = {exe};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run_process(argv, env, std::chrono::seconds(120));
        EXPECT_EQ(r.status, 0) << r.err;
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // that the output begins with the expected text.
        EXPECT_EQ(r.out.rfind(c.out_start, 0), 0u) << r.out;
        // Tested apart from the status, so that a command missing from the table is named as the
        // cause instead of showing up only as a failed run.
        EXPECT_EQ(r.err.find("Unknown subcommand"), std::string::npos) << r.err;
    }
}

}  // namespace
