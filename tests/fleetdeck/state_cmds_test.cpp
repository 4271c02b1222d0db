// export-state and import-state: command lines through the real parser,
// handlers in-process on a private configuration directory.
#include "fleetdeck/cmds_test_util.hpp"
#include "fleetdeck/frame.hpp"

#include "core/config.hpp"
#include "core/fileio.hpp"
#include "groups/server_groups.hpp"
#include "servers/servers.hpp"
#include "snapkeeper/snapkeeper.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace bf;
using namespace bf::testing;
using namespace bf::fleetdeck;

namespace {

// Checks what export-state and import-state print and return, and what they leave on disk. Tests
// set up profiles and groups through the library's own calls, damage or plant files where a
// failure is wanted, then send a command line through run(), which parses it and calls the
// matching handler. The handler and the setup calls share the configuration directory in force at
// that moment, so a test that needs a clean slate per case opens its own. Expected texts are
// mostly spelled out whole, so wording, spacing and the order of sections are all fixed here.
const char* const KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEx0cGVuLWNh ops@ca";

// googletest builds a new fixture object for every TEST_F, so no test sees the profiles, groups or
// files of another. Within one test the state carries over from one run() to the next, which some
// tests rely on.
class StateCmds : public ::testing::Test {
protected:
    // argv starts with the subcommand, not a program name, and must not be empty: the first
    // element also picks the handler. at() throws for a name missing from the map, so a misspelt
    // subcommand fails the test instead of calling nothing.
    Outcome run(std::vector<std::string> argv) {
        cli::ParsedArgs parsed = build_parser()->parse_args(argv);
        return run_cmd(SUBCOMMAND_MAP().at(argv.front()), parsed.values());
    }

    // Writes a minimal version 2 state file, always to the same path, so a second call in one test
    // replaces the first file. Without a ca argument the key is present with JSON null rather than
    // left out.
    fs::path write_state(const json& servers, const json& ca = nullptr) {
        json d = json::object();
        d["__format"] = "brackenfold_state";
        d["__version"] = 2;
        d["servers"] = servers;
        d["ca_public_key"] = ca;
        const fs::path p = files_ / "state.json";
        write_all(p, json_pretty(d) + "\n");
        return p;
    }

    // Gives no password, so a test about stored credentials has to fill in AddServerArgs itself.
    void add_profile(const std::string& name) {
        AddServerArgs a;
        a.name = name;
        a.host = "10.0.0.9";
        a.username = "ops";
        add_server(a);
    }

    // Kept apart from files_, so that state files and export targets do not lie among the stores
    // under test.
    ScopedConfigDir cfg_;
    TempDir files_;
};

TEST_F(StateCmds, ExportPrintsTheSummaryAndTheCredentialsNote) {
    add_profile("web1");
    add_group("prod", {"web1"});
    const fs::path out = files_ / "b.json";
    const Outcome o = run({"export-state", "--output", out.string()});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "State exported to: " + out.string() +
                         "\n"
                         "  Servers:  1\n"
                         "  Groups:   1\n"
                         "  Policies: 0\n"
                         "  CA key:   no\n"
                         "\n"
                         "Note: Credentials are NOT included in the export (Rule 3).\n"
                         "After importing, re-enter credentials with: fleetdeck server add --store\n");
}

TEST_F(StateCmds, ExportWithWarningsAndTheDefaultPath) {
    make_dirs(cfg_.dir() / "policies");
    write_all(cfg_.dir() / "policies" / "a.policy.enc", "x");
    const Outcome o = run({"export-state"});
    EXPECT_EQ(o.status, 0);
    // The default file name goes on after "state_backup_" with a part the test does not predict,
    // so only the beginning of the first line is compared.
    const std::string first = o.out.substr(0, o.out.find('\n'));
    const std::string prefix = "State exported to: " + (cfg_.dir() / "state_backup_").string();
    // rfind with position 0 can match only at the start, which makes this a starts-with test; npos
    // means the prefix is not there.
    EXPECT_EQ(first.rfind(prefix, 0), 0u) << first;
    // Fixes the order of the sections: summary, then warnings, then the credentials note, with one
    // blank line between them.
    EXPECT_NE(o.out.find("  CA key:   no\n"
                         "\n"
                         "Warnings:\n"
                         "  - 1 encrypted policy file(s) (*.policy.enc) not exported\n"
                         "\n"
                         "Note: Credentials"),
              std::string::npos)
        << o.out;
}

TEST_F(StateCmds, ExportFailureEndsWithTheMessageOnly) {
    make_dirs(cfg_.dir());
    // A regular file used as a parent directory makes the write fail whatever rights the test runs
    // with, which a read-only directory would not do for root.
    const fs::path blocker = files_ / "file";
    write_all(blocker, "x");
    const Outcome o = run({"export-state", "--output", (blocker / "b.json").string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("Error: ", 0), 0u) << o.err;
}

TEST_F(StateCmds, ExportRefusesAStoreThatCannotBeReadInsteadOfDroppingIt) {
    const std::string tail = "; not exporting a backup without it. Repair the file or move it aside.\n";
    for (const auto& c : damaged_stores()) {
        // Hides nothing of the fixture but its directory: each damaged store gets a fresh one, so
        // the damage of one round is not there when the next adds its profile.
        ScopedConfigDir cfg;
        make_dirs(cfg.dir());
        add_profile("web1");
        add_group("prod", {"web1"});
        const fs::path store = c.servers ? SERVERS_FILE() : GROUPS_FILE();
        // Comes after both stores were written properly, so just one of them is damaged and the
        // refusal can be traced to it.
        write_all(store, c.content);
        const fs::path out = files_ / (std::string(c.name) + ".json");
        const Outcome o = run({"export-state", "--output", out.string()});
        EXPECT_EQ(o.status, 1) << c.name;
        EXPECT_EQ(o.out, "") << c.name;
        EXPECT_EQ(o.err, "Error: " + c.store_text(store.string()) + c.expected + tail) << c.name;
        // A refusal leaves no partial backup behind, and the damaged store keeps its exact bytes
        // for a repair by hand.
        EXPECT_FALSE(fs::exists(out)) << c.name;
        EXPECT_EQ(read_all(store), c.content) << c.name;
    }
}

TEST_F(StateCmds, ImportSummaries) {
    struct Case {
        std::string what;
        std::vector<std::string> extra;
        std::string out;
    };
    // Computed from KEY rather than written out, so changing KEY needs no change to the expected
    // text.
    const std::string ca_fp = snapkeeper::_sha256_of_text(KEY);
    // The order matters, as all cases share one configuration. The two dry runs must leave web1
    // absent, the third case really imports it (1 imported, 1 skipped), and the fourth then finds
    // both names taken (0 imported, 2 skipped) and so prints no note.
    const std::vector<Case> cases = {
        {"dry run never shows the credentials note",
         {"--dry-run", "--import-ca"},
         "DRY RUN \u2014 would import:\n"
         "  Servers:  1 imported, 1 skipped\n"
         "  Groups:   0\n"
         "  Policies: 0\n"
         "  CA key:   yes\n"
         "\n"
         "Warnings:\n"
         "  - Server 'old' already exists (use --overwrite to replace)\n"},
        {"CA key left out without --import-ca",
         {"--dry-run"},
         "DRY RUN \u2014 would import:\n"
         "  Servers:  1 imported, 1 skipped\n"
         "  Groups:   0\n"
         "  Policies: 0\n"
         "  CA key:   no\n"
         "\n"
         "Warnings:\n"
         "  - Server 'old' already exists (use --overwrite to replace)\n"
         "  - State file contains a CA public key; use --import-ca to install it (overwrites current CA)\n"},
        {"real import with the note after the warnings",
         {"--import-ca"},
         "Imported:\n"
         "  Servers:  1 imported, 1 skipped\n"
         "  Groups:   0\n"
         "  Policies: 0\n"
         "  CA key:   yes\n"
         "\n"
         "Warnings:\n"
         "  - Server 'old' already exists (use --overwrite to replace)\n"
         "  - CA public key installed. SHA256[0:16]: " +
             ca_fp +
             "\n"
             "\n"
             "Note: Credentials were NOT imported. Re-enter them with:\n"
             "  fleetdeck server add --name NAME -P PASSWORD --store\n"},
        {"nothing new imported: no note",
         {},
         "Imported:\n"
         "  Servers:  0 imported, 2 skipped\n"
         "  Groups:   0\n"
         "  Policies: 0\n"
         "  CA key:   no\n"
         "\n"
         "Warnings:\n"
         "  - Server 'old' already exists (use --overwrite to replace)\n"
         "  - Server 'web1' already exists (use --overwrite to replace)\n"
         "  - State file contains a CA public key; use --import-ca to install it (overwrites current CA)\n"},
    };
    // Exists before the first case, which gives the one skipped server in the first three
    // summaries.
    add_profile("old");
    const fs::path input = write_state(json{{"old", {{"host", "h"}}}, {"web1", {{"host", "h"}}}}, KEY);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {"import-state", input.string(), "--force-while-daemon-running"};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        const Outcome o = run(argv);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, "");
    }
}

// The overwrite says first which stored passwords go with the profiles it
// replaces.
TEST_F(StateCmds, ImportOverwriteNamesTheStoredPasswordsItDrops) {
    AddServerArgs a;
    a.name = "web1";
    a.host = "10.0.0.9";
    a.username = "ops";
    a.password = "pw";
    add_server(a);
    const fs::path input = write_state(json{{"web1", {{"host", "h"}}}});
    // The dry run has to come first: the real import replaces web1 and drops its password, after
    // which there would be none left to name.
    for (const bool dry_run : {true, false}) {
        SCOPED_TRACE(dry_run ? "dry run" : "import");
        std::vector<std::string> argv = {"import-state", input.string(), "--force-while-daemon-running",
                                         "--overwrite"};
        if (dry_run) argv.push_back("--dry-run");
        const Outcome o = run(argv);
        EXPECT_EQ(o.status, 0) << o.err;
        const std::string first = std::string(dry_run ? "Would drop" : "Dropping") +
                                  " the stored passwords of these profiles, which the import replaces (a state file "
                                  "holds no credentials):\n  - web1\n\n";
        EXPECT_EQ(o.out.substr(0, first.size()), first);
        // The summary heading must follow directly after the notice, so the user reads about the
        // loss before the result.
        EXPECT_EQ(o.out.substr(first.size()).rfind(dry_run ? "DRY RUN" : "Imported:", 0), 0u) << o.out;
    }
}

// A store that cannot be read reads as empty: checked first, it stops the
// import, dry run or not, before any store is written.
TEST_F(StateCmds, ImportRefusesAStoreThatCannotBeReadBeforeWritingAny) {
    const std::string tail = "; not importing into it. Repair the file or move it aside.\n";
    // Built by hand because write_state() has no place for groups; with both a server and a group
    // to import, either store could be written by mistake.
    json doc = json::object();
    doc["__format"] = "brackenfold_state";
    doc["__version"] = 2;
    doc["servers"] = json{{"new1", {{"host", "h"}}}};
    doc["groups"] = json{{"newgroup", {"new1"}}};
    const fs::path input = files_ / "state.json";
    write_all(input, json_pretty(doc) + "\n");
    for (const auto& c : damaged_stores()) {
        for (const bool dry_run : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (dry_run ? ", dry run" : ", real import"));
            ScopedConfigDir cfg;
            make_dirs(cfg.dir());
            add_profile("web1");
            add_group("prod", {"web1"});
            const fs::path store = c.servers ? SERVERS_FILE() : GROUPS_FILE();
            // The healthy store of the pair. When the servers file is damaged this is the groups
            // file, and the other way round.
            const fs::path other = c.servers ? GROUPS_FILE() : SERVERS_FILE();
            write_all(store, c.content);
            // Read after the setup and just before the command, so any difference later comes from
            // the import.
            const std::string other_before = read_all(other);
            std::vector<std::string> argv = {"import-state", input.string(), "--force-while-daemon-running"};
            if (dry_run) argv.push_back("--dry-run");
            const Outcome o = run(argv);
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err, "Error: " + c.store_text(store.string()) + c.expected + tail);
            EXPECT_EQ(read_all(store), c.content);
            EXPECT_EQ(read_all(other), other_before) << "the other store is not written either";
        }
    }
}

TEST_F(StateCmds, RefusedImportWritesOnlyTheErrorLine) {
    make_dirs(cfg_.dir());
    // The test's own process id belongs to a process that is surely alive, so the import takes the
    // daemon to be running without one being started.
    write_all(PID_FILE(), std::to_string(::getpid()));
    const fs::path input = write_state(json{{"web1", {{"host", "h"}}}});
    const Outcome refused = run({"import-state", input.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "Error: Stop the daemon before importing state: fleetdeck stop-daemon. Use "
              "--force-while-daemon-running to override (not recommended).\n");
    // The refusal must come before any profile is stored, not only change the exit status.
    EXPECT_FALSE(get_server("web1"));

    // Valid JSON, but an array where an object is needed, so it reaches the structure check
    // instead of failing as unreadable JSON. The PID file is still there, hence the force option
    // on the next command.
    write_all(input, "[]");
    const Outcome invalid = run({"import-state", input.string(), "--force-while-daemon-running"});
    EXPECT_EQ(invalid.status, 1);
    EXPECT_EQ(invalid.out, "");
    EXPECT_EQ(invalid.err.rfind("Error: State file has invalid structure: ", 0), 0u) << invalid.err;
}

}  // namespace
