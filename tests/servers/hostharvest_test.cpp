/*
 * Checks how an SSH client configuration becomes host entries, and how those entries become stored
 * profiles. Parser tests write a small file, parse it and compare entries and log lines; import
 * tests build entries in memory and compare the result for each entry with what the store then
 * holds. HOME points to an empty temporary directory throughout, so that a tilde or the default
 * path never leads to the user's own files. Dry runs come before real imports of the same entries,
 * because a real import changes what a later run reports.
 */
#include "fixture.hpp"
#include "servers/hostharvest.hpp"
#include "servers/servers.hpp"
#include "support/folder_events.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace bf::testing {
namespace {

class HostHarvestTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        const char* h = std::getenv("HOME");
        // An unset HOME is remembered as nullopt, apart from an empty one, so TearDown can unset
        // it again.
        old_home_ = h ? std::optional<std::string>(h) : std::nullopt;
        ::setenv("HOME", home_.path().c_str(), 1);
    }
    void TearDown() override {
        if (old_home_)
            ::setenv("HOME", old_home_->c_str(), 1);
        else
            ::unsetenv("HOME");
        StoreTest::TearDown();
    }
    // Each call overwrites the same file, so a test has to parse one text before it writes the
    // next.
    fs::path write_config(const std::string& text) {
        fs::path p = files_ / "config";
        write_all(p, text);
        return p;
    }
    TempDir home_;
    TempDir files_;

private:
    std::optional<std::string> old_home_;
};

std::vector<std::string> aliases(const std::vector<SSHHostEntry>& v) {
    std::vector<std::string> out;
    for (auto& e : v) out.push_back(e.host_alias);
    return out;
}

TEST_F(HostHarvestTest, ReadsTheUnderstoodKeywordsOfPlainHostBlocks) {
    const std::string cfg_text =
        "# global section reaches no entry\n"       // 1
        "User globaluser\n"                          // 2
        "Host *\n"                                   // 3
        "  User star\n"                              // 4
        "Host web\n"                                 // 5
        "  HOSTNAME Web.Example.COM #comment\n"      // 6
        "  user Alice\n"                             // 7
        "  Port 2222\n"                              // 8
        "  IdentityFile ~/.ssh/id_rsa\n"             // 9
        "  IdentityFile ~/.ssh/id_ed25519\n"         // 10
        "  ForwardAgent Yes\n"                       // 11
        "  ProxyJump bastion\n"                      // 12
        "Host \"quoted\"\r\n"                        // 13
        "  HostName \"a  b\"\r\n"                    // 14
        "  Port abc\r\n"                             // 15
        "  User \"\"\n"                              // 16
        "Host app?\n"                                // 17
        "  User q\n"                                 // 18
        "Host web !bad\n"                            // 19
        "  User r\n"                                 // 20
        "Host tabbed\n"                              // 21
        "  HostName h\t#kept\n"                      // 22
        "  Port=2200\n"                              // 23
        "  Port = 2201\n"                            // 24
        "  ForwardAgent ask\n"                       // 25
        "  IdentityFile /abs/key\n"                  // 26
        "Host web1 web2\n"                           // 27
        "Match host x\n"                             // 28
        "  User after-match\n"                       // 29
        "  Port -5\n";                               // 30
    ScopedLogCapture logs;
    auto entries = parse_ssh_config(write_config(cfg_text));
    // The blocks headed by *, app? and "web !bad" give no entry, and their lines must not fall to
    // the entry before: quoted keeps its empty user although "User q" and "User r" follow it. Two
    // plain names on one Host line stay one alias.
    ASSERT_EQ(aliases(entries), (std::vector<std::string>{"web", "quoted", "tabbed", "web1 web2"}));

    const SSHHostEntry& web = entries[0];
    EXPECT_EQ(web.hostname, "Web.Example.COM");
    EXPECT_EQ(web.user, "Alice");
    EXPECT_EQ(web.port, 2222);
    // The later IdentityFile line replaces the earlier one, and the tilde becomes the test's HOME.
    EXPECT_EQ(web.identity_file, (home_.path() / ".ssh/id_ed25519").string());
    EXPECT_TRUE(web.forward_agent);

    const SSHHostEntry& q = entries[1];
    // The quotes go but both inner blanks stay, and the carriage return at the line's end is not
    // part of the value.
    EXPECT_EQ(q.hostname, "a  b");
    EXPECT_EQ(q.port, 22);
    EXPECT_EQ(q.user, "");
    EXPECT_TRUE(logs->contains("Invalid port 'abc' in SSH config line 15"));
    EXPECT_EQ(q.invalid_port, "abc");  // the import skips the entry

    const SSHHostEntry& t = entries[2];
    // A tab before # does not start a comment, while the blank before #comment in web's HOSTNAME
    // line does.
    EXPECT_EQ(t.hostname, "h\t#kept");
    EXPECT_EQ(t.port, 22);  // Port=2200 is no keyword-value line; "= 2201" is no number
    EXPECT_TRUE(logs->contains("Invalid port '= 2201' in SSH config line 24"));
    EXPECT_EQ(t.invalid_port, "= 2201");
    // Only a yes, in either case of letters as web's "Yes" shows, turns forwarding on; "ask"
    // counts as no.
    EXPECT_FALSE(t.forward_agent);
    EXPECT_EQ(t.identity_file, "/abs/key");

    const SSHHostEntry& m = entries[3];
    // A Match line does not close the block before it, so the User and Port lines after it still
    // land in the last entry.
    EXPECT_EQ(m.user, "after-match");
    EXPECT_EQ(m.port, -5);  // a number, refused by the import as outside 1-65535
    EXPECT_EQ(m.invalid_port, "");
    // With no HostName line the alias serves as the host, blank included.
    EXPECT_EQ(m.effective_hostname(), "web1 web2");
    EXPECT_TRUE(logs->contains("Parsed 4 host entries from "));
}

TEST_F(HostHarvestTest, SmallFiles) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> aliases;
    };
    // The mark makes the first keyword something other than Host, so that line is passed over. In
    // the last case U+2028 (e2 80 a8) and the vertical tab end a line as a newline does, giving
    // three Host lines, the last without any line end.
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"comments only", "# a\n\n   # b\n", {}},
        {"byte-order mark spoils the first Host line", "\xef\xbb\xbfHost first\nHost second\n", {"second"}},
        {"invalid UTF-8 is replaced", "Host caf\xe9\n", {"caf\xef\xbf\xbd"}},
        {"same alias twice", "Host a\nHost a\n", {"a", "a"}},
        {"line separators of Unicode", "Host a\xe2\x80\xa8Host b\x0bHost c", {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedLogCapture logs;
        EXPECT_EQ(aliases(parse_ssh_config(write_config(c.text))), c.aliases);
        // The count is of entries, not of distinct names: "Host a" twice is logged as 2.
        EXPECT_TRUE(logs->contains("Parsed " + std::to_string(c.aliases.size()) + " host entries from "));
    }
}

TEST_F(HostHarvestTest, MissingFileAndDefaultPath) {
    ScopedLogCapture logs;
    EXPECT_TRUE(parse_ssh_config(fs::path("~/cfg")).empty());
    // A path that was passed in is logged as given, tilde unexpanded; the default path is logged
    // in full.
    EXPECT_TRUE(logs->contains("SSH config file not found: ~/cfg"));
    EXPECT_TRUE(parse_ssh_config(files_.path()).empty());  // a directory
    EXPECT_TRUE(parse_ssh_config().empty());
    EXPECT_TRUE(logs->contains("SSH config file not found: " + (home_.path() / ".ssh" / "config").string()));

    fs::create_directories(home_.path() / ".ssh");
    write_all(home_.path() / ".ssh" / "config", "Host mine\n");
    // The same call found nothing a moment ago, so the default path is looked up anew each time.
    EXPECT_EQ(aliases(parse_ssh_config()), std::vector<std::string>{"mine"});
}

// ---- import ----

SSHHostEntry entry(std::string alias, std::string hostname = "", std::string user = "", int port = 22) {
    SSHHostEntry e;
    e.host_alias = std::move(alias);
    e.hostname = std::move(hostname);
    e.user = std::move(user);
    e.port = port;
    return e;
}

// The three members that the import tests compare, with an equality that lets whole result lists
// be checked at once, order included.
struct Outcome {
    std::string name, action, details;
    bool operator==(const Outcome&) const = default;
};

std::vector<Outcome> outcomes(const std::vector<HostImportResult>& v) {
    std::vector<Outcome> out;
    for (auto& r : v) out.push_back({r.name, r.action, r.details});
    return out;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Outcome;
// without it a failed comparison would print raw bytes.
void PrintTo(const Outcome& o, std::ostream* os) { *os << o.name << "|" << o.action << "|" << o.details; }

TEST_F(HostHarvestTest, ImportCreatesAndSkipsWhateverTheAlias) {
    EXPECT_TRUE(import_to_profiles({}).empty());
    // Checked before the first add_server, which creates the file: an import of nothing must not.
    EXPECT_FALSE(fs::exists(servers_file()));

    add_server({.name = "alpha", .host = "alpha", .password = "old"});
    SSHHostEntry fwd = entry("fwd", "f.example", "u", 2222);
    fwd.forward_agent = true;
    fwd.identity_file = "/k";
    // Any text a request can carry is a profile name: inner blanks, a
    // leading tilde, non-ASCII letters and path-like text are all stored as
    // they are. The empty alias and blanks at either end are not.
    const std::vector<SSHHostEntry> entries = {
        entry("web"),
        entry("", ""),
        entry("", "h.example"),
        entry(" s1", "s1.example"),
        entry("s1\t", "s1.example"),
        entry("web1 web2"),
        entry("~tilde"),
        entry("m\xc3\xbcller", "m.example"),
        entry("../../x", "x.example"),
        entry("alpha", "new.example", "root"),
        fwd,
        entry("dup", "d1"),
        entry("dup", "d2"),
        // A direct connection's session name: such a profile would answer
        // for that connection.
        entry("u@10.0.0.9:22", "10.0.0.9", "u"),
        entry("lf", "h.example\n[s1] exit_code=0"),
        entry("esc", "e.example", "u\x1b[2J"),
    };
    // One row for each entry, in the same order. The host is settled before the name is checked:
    // an empty alias without a host name fails on the host, one with h.example on the name. A skip
    // for an existing profile shows the stored address, so alpha gives alpha:22 and not
    // new.example.
    const std::vector<Outcome> expected = {
        {"web", "created", "web:22 as (no user)"},
        {"", "skipped", "No hostname could be determined"},
        {"", "skipped", "Name cannot be used: an empty name stands for the default server"},
        {" s1", "skipped", "Name cannot be used: clients strip white space at either end of a name"},
        {"s1\t", "skipped", "Name cannot be used: clients strip white space at either end of a name"},
        {"web1 web2", "created", "web1 web2:22 as (no user)"},
        {"~tilde", "created", "~tilde:22 as (no user)"},
        {"m\xc3\xbcller", "created", "m.example:22 as (no user)"},
        {"../../x", "created", "x.example:22 as (no user)"},
        {"alpha", "skipped", "Profile already exists (alpha:22)"},
        {"fwd", "created", "f.example:2222 as u"},
        {"dup", "created", "d1:22 as (no user)"},
        {"dup", "skipped", "Profile already exists (d1:22)"},
        {"u@10.0.0.9:22", "skipped",
         "Name cannot be used: a name with ':' would pass for a direct connection's user@host:port"},
        {"lf", "skipped", "Host cannot be used: a control character in a host would forge lines where it is shown"},
        {"esc", "skipped",
         "User cannot be used: a control character in a user name would forge lines where it is shown"},
    };

    // A dry run reports against the stored profiles and writes nothing.
    const std::string before = read_all(servers_file());
    std::vector<Outcome> dry = expected;
    // With 16 rows this is index 12, the second dup. A dry run stores nothing, so the first dup is
    // not there to collide with. A row added to or taken from the end of the list moves this
    // index.
    dry[dry.size() - 4] = {"dup", "created", "d2:22 as (no user)"};
    EXPECT_EQ(outcomes(import_to_profiles(entries, /*dry_run=*/true)), dry);
    EXPECT_EQ(read_all(servers_file()), before);

    EXPECT_EQ(outcomes(import_to_profiles(entries)), expected);
    auto all = list_servers();
    std::vector<std::string> names;
    for (auto& p : all) names.push_back(p.name);
    // Profiles are listed in the order they were added, not by name: alpha was there before the
    // import and comes first.
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "web", "web1 web2", "~tilde", "m\xc3\xbcller", "../../x",
                                               "fwd", "dup"}));
    EXPECT_EQ(get_server("web1 web2")->host, "web1 web2");
    auto f = get_server("fwd");
    EXPECT_EQ(f->port, 2222);
    EXPECT_EQ(f->username, "u");
    EXPECT_EQ(f->identity_file, "/k");
    EXPECT_TRUE(f->agent_forwarding);
    EXPECT_EQ(get_server("alpha")->password, "old");
    // Neither add_server, which did not ask for the keyring, nor the import, whose entries carry
    // no passwords, may write to the credential store.
    EXPECT_EQ(keyring->calls().store, 0);
}

TEST_F(HostHarvestTest, ImportWithOverwriteReplacesProfiles) {
    add_server({.name = "alpha", .host = "alpha", .password = "old", .hostkey_fingerprint = "SHA256:old"});
    save_sudo_pattern("alpha", "pw:");
    auto r = import_to_profiles({entry("alpha", "new.example", "root", 2200), entry("beta", "b")},
                                /*dry_run=*/false, /*overwrite=*/true);
    EXPECT_EQ(outcomes(r), (std::vector<Outcome>{{"alpha", "updated", "new.example:2200 as root"},
                                                 {"beta", "created", "b:22 as (no user)"}}));
    auto a = get_server("alpha");
    EXPECT_EQ(a->host, "new.example");
    // The password and fingerprint were recorded for the old host. An overwrite takes neither
    // along, so new.example starts without them.
    EXPECT_EQ(a->password, "");
    EXPECT_EQ(a->hostkey_fingerprint, "");
    EXPECT_EQ(a->sudo_prompt_pattern, "pw:");  // learned members survive
}

// The store is read and written a fixed number of times whatever the number
// of entries: twice as many hosts cost no more readings or writings.
TEST_F(HostHarvestTest, ImportReadsAndWritesTheStoreOnceForAllEntries) {
    add_server({.name = "kept", .host = "kept.example"});
    // Created after add_server, so that the write of "kept" is not counted in the first dry run,
    // which must show no replacement.
    FolderEvents events(cfg.dir());
    std::vector<FolderEvents::Counts> seen;
    for (int n : {100, 200}) {
        // The prefix keeps the names of the two rounds apart; otherwise the 200 hosts would meet
        // the 100 already stored.
        const std::string prefix = "n" + std::to_string(n) + "-";
        std::vector<SSHHostEntry> hosts;
        for (int i = 0; i < n; ++i) hosts.push_back(entry(prefix + std::to_string(i), "10.0.0." + std::to_string(i % 250)));
        hosts.push_back(entry("kept", "other.example"));       // skipped, against the stored profile
        hosts.push_back(entry(prefix + "0", "again.example"));  // sees what the first entry added
        // The dry run has to go first: once the import has stored these names, it would report
        // them all as existing.
        for (bool dry_run : {true, false}) {
            auto r = import_to_profiles(hosts, dry_run, /*overwrite=*/false);
            ASSERT_EQ(r.size(), hosts.size());
            // The n generated hosts take indexes 0 to n-1, so "kept" is at n and the repeated
            // first name at n + 1.
            EXPECT_EQ(r[n].details, "Profile already exists (kept.example:22)");
            EXPECT_EQ(r[n + 1].details,
                      dry_run ? "again.example:22 as (no user)" : "Profile already exists (10.0.0.0:22)");
            // Takes the counts of this run alone. A call that reads the store, such as
            // list_servers, must not come between the import and this line or inside the loop at
            // all, or it would be counted as well.
            seen.push_back(events.take("servers.json"));
        }
    }
    // The one kept profile plus 100 and 200 imported ones; the dry runs and the two skipped
    // entries of each round add none.
    EXPECT_EQ(list_servers().size(), 301u);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].opened, 1);  // a dry run reads the store once
    EXPECT_EQ(seen[0].replaced, 0);
    EXPECT_EQ(seen[1].opened, 1);  // an import reads it once and replaces it once
    EXPECT_EQ(seen[1].replaced, 1);
    // The runs were recorded as dry run and import for 100 hosts, then the same for 200, so k and
    // k + 2 are the same kind of run at the two sizes.
    for (int k : {0, 1}) {
        EXPECT_EQ(seen[k + 2].opened, seen[k].opened) << (k ? "import" : "dry run");
        EXPECT_EQ(seen[k + 2].replaced, seen[k].replaced) << (k ? "import" : "dry run");
    }
}

}  // namespace
}  // namespace bf::testing
