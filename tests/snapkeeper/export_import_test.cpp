// export_state and import_state on private configuration directories.
#include "snapkeeper/snapkeeper.hpp"

#include "core/fileio.hpp"
#include "core/pyform.hpp"
#include "groups/server_groups.hpp"
#include "servers/servers.hpp"
#include "support/folder_events.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <malloc.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace bf;
using namespace bf::snapkeeper;
using namespace bf::testing;

namespace {

const char* const KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEx0cGVuLWNh ops@ca";

// Every file under `dir` with its content: "nothing written" means equal
// snapshots.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // The map is sorted by relative path, so two snapshots compare equal whatever order the file
    // system lists the entries in.
    std::map<std::string, std::string> out;
    std::error_code ec;
    // A folder that does not exist gives the same empty map as an empty one. A test can therefore
    // take its "before" picture when the configuration directory has not been created yet.
    if (!fs::exists(dir, ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        // Whatever is not a regular file is marked "<dir>", so a folder that appears or vanishes
        // shows up as a difference even when it is empty.
        out[rel] = e.is_regular_file() ? read_all(e.path()) : std::string("<dir>");
    }
    return out;
}

// One password fills both the login and the sudo field, so a single search for it in an export
// covers both. Left out, the profile has no credentials.
void add_profile(const std::string& name, const std::string& host, const std::string& password = "") {
    AddServerArgs a;
    a.name = name;
    a.host = host;
    a.username = "deploy";
    a.password = password;
    a.sudo_password = password;
    add_server(a);
}

// Builds a document the import accepts, with the members in the order the export writes them.
// Tests pass in the part they care about, or take the result and damage one member, so that a
// refusal can be traced to that member.
json state_doc(json servers = json::object(), json groups = json::object(), json policies = json::object(),
               json ca = nullptr) {
    json d = json::object();
    d["__format"] = "brackenfold_state";
    d["__version"] = 2;
    d["__exported_at"] = "2025-03-01T14:05:09Z";
    d["servers"] = std::move(servers);
    d["groups"] = std::move(groups);
    d["config"] = json::object();
    d["policies"] = std::move(policies);
    d["ca_public_key"] = std::move(ca);
    return d;
}

// Input and output files live in files_, apart from the configuration directory that the functions
// under test work on, so writing an input never shows in a snapshot of cfg().
class StateTest : public ::testing::Test {
protected:
    fs::path write_state(const json& doc) { return write_state_text(json_pretty(doc) + "\n"); }
    fs::path write_state_text(const std::string& text) {
        // The counter gives each input its own name: the first is state1.json, the next
        // state2.json. A second document in the same test does not replace the first.
        const fs::path p = files_ / ("state" + std::to_string(++n_) + ".json");
        write_all(p, text);
        return p;
    }
    fs::path cfg() const { return cfg_->dir(); }
    // Adds the daemon override to whatever options the caller has set. Tests that are not about a
    // running daemon go through this, so the daemon check does not decide their result.
    ImportOptions forced(ImportOptions o = {}) {
        o.force_while_daemon_running = true;
        return o;
    }
    // The growth of this process's peak (kB) while the import refuses
    // `text` with a message that starts with `refusal`; -1 when the kernel
    // cannot reset the peak. The text is dropped before.
    long refusal_growth_kb(std::string text, const std::string& refusal) {
        const fs::path input = write_state_text(text);
        // Assigning an empty string gives the buffer back, where clear() would keep it. The trim
        // after it returns free memory to the system, so up to 16 MiB of test text does not count
        // in the starting figure and hide the growth.
        text = std::string();
        ::malloc_trim(0);
        // From here the peak counts anew. Without the reset, the high-water mark could still be
        // that of an earlier test, or of building the text above.
        if (!reset_peak_memory()) return -1L;
        const long before = status_kb(::getpid(), "VmRSS");
        try {
            import_state(input, forced());
            ADD_FAILURE() << "accepted";
        } catch (const StateValueError& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, refusal.size()), refusal);
        }
        // VmHWM is the highest resident size since the reset and VmRSS was the size just before
        // the import, so the difference is what the import needed at its worst moment, even if it
        // has freed it since.
        return status_kb(::getpid(), "VmHWM") - before;
    }

    TempDir files_;
    int n_ = 0;
    // Held by pointer so that a test can assign a new one and go on as a fresh installation. The
    // new directory is created before the old object is destroyed, so that destructor must leave
    // the new one in force.
    std::unique_ptr<ScopedConfigDir> cfg_ = std::make_unique<ScopedConfigDir>();
};

// ---------------------------------------------------------------------------
// Export

TEST_F(StateTest, EmptyExportHasEveryKeyInOrderAndIsPrivate) {
    // The target already exists with other content and with mode 0644. The export has to replace
    // the content and also narrow the mode to 0600; keeping the mode of the old file would leave
    // the backup readable to others.
    const fs::path out = files_ / "empty.json";
    write_all(out, "old");
    ::chmod(out.c_str(), 0644);
    const StateExportResult r = export_state(out);
    EXPECT_EQ(r.file_path, out.string());
    EXPECT_EQ(r.server_count + r.group_count + r.policy_count, 0u);
    EXPECT_FALSE(r.has_ca);
    EXPECT_TRUE(r.warnings.empty());

    const std::string text = read_all(out);
    ASSERT_EQ(text.back(), '\n');
    const json doc = json::parse(text);
    std::vector<std::string> keys;
    // The keys are collected by iteration rather than looked up, because their order in the file
    // is part of the format.
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"__format", "__version", "__exported_at", "servers", "groups", "config",
                                              "policies", "ca_public_key"}));
    EXPECT_EQ(doc["__format"], "brackenfold_state");
    EXPECT_EQ(doc["__version"], 2);
    // The time varies, so its length is checked: a form such as 2025-03-01T14:05:09Z has 20
    // characters.
    EXPECT_EQ(doc["__exported_at"].get<std::string>().size(), 20u);
    EXPECT_NE(text.find("\"servers\": {},"), std::string::npos);
    EXPECT_TRUE(doc["ca_public_key"].is_null());
    // With nothing configured the export still writes every setting with its default value, not an
    // empty object.
    EXPECT_EQ(doc["config"].dump(),
              R"({"default_server":"","session_inactivity_timeout":1800,"max_sessions":10,)"
              R"("pty":{"width":200,"height":50,"term":"dumb"},"daemon":{"tcp_port":0}})");
    EXPECT_EQ(file_mode(out), 0600u);
    EXPECT_TRUE(fs::exists(cfg() / "state.lock"));
}

// Besides the password itself, the words "password" and "keyring" must be absent: the export
// leaves those members out rather than writing them empty. The import has to fill them in again.
TEST_F(StateTest, ExportLeavesCredentialsBehindAndKeepsNonAscii) {
    add_profile("web1", "h\u00f6st.example", "s3cret-pw");
    add_group("caf\u00e9", {"web1"});
    const StateExportResult r = export_state(files_ / "s.json");
    const std::string text = read_all(files_ / "s.json");
    EXPECT_EQ(text.find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(text.find("password"), std::string::npos);
    EXPECT_EQ(text.find("keyring"), std::string::npos);
    EXPECT_NE(text.find("h\u00f6st.example"), std::string::npos);
    EXPECT_NE(text.find("\"caf\u00e9\": ["), std::string::npos);
    EXPECT_EQ(json::parse(text)["servers"]["web1"].dump(),
              R"({"name":"web1","host":"höst.example","port":22,"username":"deploy",)"
              R"("hostkey_fingerprint":"","identity_file":"","agent_forwarding":false})");
    EXPECT_EQ(r.server_count, 1u);
    EXPECT_EQ(r.group_count, 1u);
}

TEST_F(StateTest, ExportPoliciesAndCaKeyWithWarningsInOrder) {
    const fs::path pol = cfg() / "policies";
    make_dirs(pol);
    // The escaped one-line form of {"k": "xxx"} is 9 bytes plus the text.
    write_all(pol / "b_exact.json", json{{"k", std::string(MAX_POLICY_CONTENT_BYTES - 9, 'x')}}.dump());
    // One more "x" brings the counted form to the limit plus one. The file itself has exactly the
    // limit in bytes, so a check of the file size would let it through.
    write_all(pol / "c_over.json", json{{"k", std::string(MAX_POLICY_CONTENT_BYTES - 8, 'x')}}.dump());
    // The export takes any JSON that parses, a list too. The import is stricter and accepts
    // objects alone as policy content.
    write_all(pol / "a_list.json", "[1, 2]");
    write_all(pol / "d_broken.json", "{nope");
    write_all(pol / "e_bom.json", "\xEF\xBB\xBF{}");
    write_all(pol / "one.policy.enc", "x");
    write_all(pol / "two.policy.enc", "x");
    write_all(pol / "s.policy.signed", "x");
    write_all(pol / "notes.txt", "x");
    make_dirs(cfg() / "ca" / "ca_key.pub");  // a folder where the key should be: unreadable

    const StateExportResult r = export_state(files_ / "s.json");
    // The order is fixed: policies by file name, then the number of encrypted ones, then the CA
    // key. The .signed file and the text file are passed over without a warning.
    ASSERT_EQ(r.warnings.size(), 5u);
    EXPECT_EQ(r.warnings[0], "Policy c_over.json exceeds size limit, skipped");
    EXPECT_EQ(r.warnings[1].rfind("Could not read policy d_broken.json: ", 0), 0u);
    EXPECT_EQ(r.warnings[2].rfind("Could not read policy e_bom.json: ", 0), 0u);
    EXPECT_EQ(r.warnings[3], "2 encrypted policy file(s) (*.policy.enc) not exported");
    EXPECT_EQ(r.warnings[4].rfind("Could not read CA public key: ", 0), 0u);
    EXPECT_EQ(r.policy_count, 2u);
    const json doc = json::parse(read_all(files_ / "s.json"));
    std::vector<std::string> names;
    for (auto it = doc["policies"].begin(); it != doc["policies"].end(); ++it) names.push_back(it.key());
    EXPECT_EQ(names, (std::vector<std::string>{"a_list.json", "b_exact.json"}));
    EXPECT_EQ(doc["policies"]["a_list.json"], json::array({1, 2}));
}

TEST_F(StateTest, ExportNeitherFollowsLinksNorWaitsOnSpecialFilesNorShowsContent) {
    const fs::path pol = cfg() / "policies";
    make_dirs(pol);
    write_all(files_ / "secret.txt", "s3cr3t-t0ken\n");
    fs::create_symlink(files_ / "secret.txt", pol / "link.json");
    ASSERT_EQ(::mkfifo((pol / "pipe.json").c_str(), 0600), 0);
    // The value lacks its quotes, so parsing fails right at the secret. A parser message often
    // quotes the text it stopped at; the one expected below gives the position and the kind of
    // error alone. Column 14 is the "s" after the brace, the ten characters of the quoted name,
    // the colon and the space.
    write_all(pol / "broken.json", "{\"password\": s3cr3t}");
    write_all(pol / "good.json", "{}");

    StateExportResult r;
    // Opening a FIFO for reading normally blocks until someone writes to it. The helper keeps such
    // a wait from hanging the whole test run.
    EXPECT_TRUE(finishes_without_a_fifo_writer([&] { r = export_state(files_ / "s.json"); }, pol / "pipe.json"));
    ASSERT_EQ(r.warnings.size(), 3u);
    EXPECT_EQ(r.warnings[0],
              "Could not read policy broken.json: parse error at line 1, column 14: syntax error while parsing value "
              "- invalid literal");
    EXPECT_EQ(r.warnings[1], "Could not read policy link.json: is a symbolic link");
    EXPECT_EQ(r.warnings[2], "Could not read policy pipe.json: not a regular file");
    EXPECT_EQ(r.policy_count, 1u);
    // The searched text is part of both secrets, the one behind the link and the one in the broken
    // policy, so one search covers the two ways in.
    EXPECT_EQ(read_all(files_ / "s.json").find("s3cr3t"), std::string::npos);
    // The state lock was let go: a second export goes through.
    EXPECT_TRUE(finishes_without_a_fifo_writer([&] { export_state(files_ / "t.json"); }, pol / "pipe.json"));
}

TEST_F(StateTest, ExportCaKeyIsTrimmedAndBlankMeansNone) {
    make_dirs(cfg() / "ca");
    // A key file of white space alone counts as no key, and the export says so without a warning.
    write_all(cfg() / "ca" / "ca_key.pub", "  \n \t");
    EXPECT_FALSE(export_state(files_ / "a.json").has_ca);
    write_all(cfg() / "ca" / "ca_key.pub", std::string(KEY) + "\n");
    EXPECT_TRUE(export_state(files_ / "b.json").has_ca);
    EXPECT_EQ(json::parse(read_all(files_ / "b.json"))["ca_public_key"], KEY);
}

TEST_F(StateTest, ExportPaths) {
    ScopedLogCapture logs;
    const StateExportResult def = export_state();
    const fs::path chosen(def.file_path);
    EXPECT_EQ(chosen.parent_path(), cfg());
    const std::string name = chosen.filename().string();
    // The name contains the time of the export, so its length and its beginning are compared, not
    // the digits. The log line below has the file name without its folder.
    ASSERT_EQ(name.size(), std::string("state_backup_20250301_140509.json").size());
    EXPECT_EQ(name.rfind("state_backup_", 0), 0u);
    EXPECT_TRUE(fs::exists(chosen));
    EXPECT_TRUE(logs->contains("State exported to " + name + ": 0 servers, 0 groups, 0 policies"));

    // A relative path in a folder that does not exist yet stays relative.
    const fs::path cwd = fs::current_path();
    // The working directory belongs to the whole process, so it is put back right after the call,
    // before any check.
    fs::current_path(files_.path());
    const StateExportResult rel = export_state(fs::path("new") / "dir" / "s.json");
    fs::current_path(cwd);
    EXPECT_EQ(rel.file_path, "new/dir/s.json");
    EXPECT_TRUE(fs::exists(files_ / "new" / "dir" / "s.json"));
}

TEST_F(StateTest, ExportLimitsRefuseBeforeWriting) {
    json store = json::object();
    // The bound is inclusive on purpose: i runs from 0 to MAX_SERVERS, which makes 10001 entries,
    // one more than allowed. The groups below are built the same way.
    for (std::size_t i = 0; i <= MAX_SERVERS; ++i) store["s" + std::to_string(i)] = json{{"host", "h"}};
    _save_all(store);
    json groups = json::object();
    for (std::size_t i = 0; i <= MAX_GROUPS; ++i) groups["g" + std::to_string(i)] = json::array();
    write_all(GROUPS_FILE(), groups.dump());

    const fs::path out = files_ / "s.json";
    // An earlier backup at the target must survive a refused export, so the limits have to be
    // checked before the target is touched.
    write_all(out, "earlier");
    try {
        export_state(out);
        FAIL() << "10001 servers exported";
    } catch (const StateValueError& e) {
        EXPECT_STREQ(e.what(), "Too many servers to export: 10001 (max 10000)");
    }
    EXPECT_EQ(read_all(out), "earlier");

    // One server fewer makes exactly 10000, which is allowed. The export now gets past that check
    // and stops at the 1001 groups, so this also shows that the servers are counted first.
    store.erase("s0");
    _save_all(store);
    try {
        export_state(out);
        FAIL() << "1001 groups exported";
    } catch (const StateValueError& e) {
        EXPECT_STREQ(e.what(), "Too many groups to export: 1001 (max 1000)");
    }
    EXPECT_EQ(read_all(out), "earlier");
}

// ---------------------------------------------------------------------------
// Round trip

TEST_F(StateTest, RoundTripIntoAnEmptyConfigurationDirectory) {
    // Fills all four kinds of store and exports them, then imports into an empty directory and
    // compares every store. Credentials are the one thing that must not survive the trip.
    add_profile("web1", "10.0.0.1", "pw1");
    add_profile("db1", "10.0.0.2");
    add_group("prod", {"web1", "db1"});
    make_dirs(cfg() / "policies");
    // In this raw string the accented letter is a six-character JSON escape. After the trip the
    // file holds the letter itself, so a policy keeps its meaning but not its bytes.
    write_all(cfg() / "policies" / "web.json", R"({"rules": [{"feature": "eol_policy", "value": "\u00e9"}]})");
    make_dirs(cfg() / "ca");
    write_all(cfg() / "ca" / "ca_key.pub", std::string(KEY) + "\n");
    const fs::path out = files_ / "backup.json";
    export_state(out);

    cfg_ = std::make_unique<ScopedConfigDir>();  // a fresh installation
    ImportOptions opt = forced();
    opt.import_ca = true;
    const ImportResult r = import_state(out, opt);
    EXPECT_EQ(r.servers_imported, 2u);
    EXPECT_EQ(r.servers_skipped, 0u);
    EXPECT_EQ(r.groups_imported, 1u);
    EXPECT_EQ(r.policies_imported, 1u);
    EXPECT_TRUE(r.ca_imported);
    ASSERT_EQ(r.warnings.size(), 1u);
    // The fingerprint of an installed key is reported as a warning even when all went well, so
    // that whoever runs the import can compare it.
    EXPECT_EQ(r.warnings[0], "CA public key installed. SHA256[0:16]: " + _sha256_of_text(KEY));

    const json store = _load_all();
    // The record has thirteen members, while the export writes seven including the name, which is
    // the key here. The rest come from defaults: credentials empty, not in the keyring, no
    // certificate.
    EXPECT_EQ(store["web1"].dump(),
              R"({"host":"10.0.0.1","port":22,"username":"deploy","password":"","sudo_password":"",)"
              R"("hostkey_fingerprint":"","identity_file":"","credentials_in_keyring":false,)"
              R"("sudo_prompt_pattern":"","auth_mode":"","cert_key_path":"","cert_deployed":false,)"
              R"("agent_forwarding":false})");
    EXPECT_TRUE(store.contains("db1"));
    EXPECT_EQ(get_group("prod"), (GroupMembers{"web1", "db1"}));
    EXPECT_EQ(read_all(cfg() / "policies" / "web.json"),
              "{\"rules\": [{\"feature\": \"eol_policy\", \"value\": \"\u00e9\"}]}\n");
    EXPECT_EQ(file_mode(cfg() / "policies"), 0700u);
    EXPECT_EQ(file_mode(cfg() / "policies" / "web.json"), 0600u);
    EXPECT_EQ(read_all(cfg() / "ca" / "ca_key.pub"), std::string(KEY) + "\n");
    EXPECT_EQ(file_mode(cfg() / "ca"), 0700u);
    // There was no earlier key in this directory, so there is nothing to back up.
    EXPECT_FALSE(fs::exists(cfg() / "ca" / "ca_key.pub.bak"));

    // The same key again: the previous one is kept as the backup.
    const ImportResult again = import_state(out, [&] {
        ImportOptions o = opt;
        o.overwrite = true;
        return o;
    }());
    // Old and new digest are equal because it is the same key. The import still replaces it and
    // keeps a backup, without comparing the two first.
    EXPECT_EQ(again.warnings.back(), "CA public key replaced. Old SHA256[0:16]: " + _sha256_of_text(KEY) +
                                         "  New SHA256[0:16]: " + _sha256_of_text(KEY));
    EXPECT_EQ(read_all(cfg() / "ca" / "ca_key.pub.bak"), std::string(KEY) + "\n");
}

// An overwrite of this machine's own backup replaces profiles whose
// passwords the file does not hold: they are named before anything is
// written, and only they (the dry run names the same).
TEST_F(StateTest, AnOverwriteNamesThePasswordsItDropsBeforeWriting) {
    // The three profiles differ in what an overwrite costs: "with" loses a password, "without" has
    // none to lose, and "kept" is not in the import file. "new" is in the file alone, so the list
    // must hold exactly one name.
    add_profile("with", "h1", "pw");
    add_profile("without", "h2");
    add_profile("kept", "h3", "pw");
    const fs::path out = files_ / "backup.json";
    export_state(out);
    const fs::path input = write_state(
        state_doc(json{{"with", {{"host", "h1"}}}, {"without", {{"host", "h2"}}}, {"new", {{"host", "h4"}}}}));
    // The dry run has to come first. The real import clears the password of "with", and after that
    // there would be none left to name.
    for (const bool dry_run : {true, false}) {
        SCOPED_TRACE(dry_run ? "dry run" : "import");
        ImportOptions opt = forced();
        opt.overwrite = true;
        opt.dry_run = dry_run;
        // Empty until the callback runs, which tells "never called" apart from "called with no
        // names".
        std::optional<std::vector<std::string>> told;
        opt.before_writing = [&](const std::vector<std::string>& names) {
            told = names;
            // Reads the store at the moment of the call: finding the old password still there is
            // the proof that nothing has been written yet.
            EXPECT_EQ(get_server("with")->password, "pw") << "told after the write";
        };
        import_state(input, opt);
        EXPECT_EQ(told, std::vector<std::string>{"with"});
        EXPECT_EQ(get_server("with")->password, dry_run ? "pw" : "");
        EXPECT_EQ(get_server("kept")->password, "pw");
    }
}

// All accepted groups go in with one reading and one writing of the group
// file, whatever their number.
TEST_F(StateTest, GroupsAreWrittenInOneGoWhateverTheirNumber) {
    std::vector<FolderEvents::Counts> seen;
    for (int n : {20, 40}) {
        cfg_ = std::make_unique<ScopedConfigDir>();
        // g0 is also in the import file, so one of the groups is an overwrite and the others are
        // new. That is why the total afterwards is n and not n + 1.
        add_group("g0", {"old"});
        json groups = json::object();
        for (int g = 0; g < n; ++g) {
            json members = json::array();
            for (int m = 0; m < 50; ++m) members.push_back("s" + std::to_string(g) + "-" + std::to_string(m));
            groups["g" + std::to_string(g)] = members;
        }
        const fs::path input = write_state(state_doc(json::object(), groups));
        // Watching starts after the store and the input are prepared, so what is counted comes
        // from the import.
        FolderEvents events(cfg());
        ImportOptions opt = forced();
        opt.overwrite = true;
        const ImportResult r = import_state(input, opt);
        EXPECT_EQ(r.groups_imported, static_cast<std::size_t>(n));
        seen.push_back(events.take("server_groups.json"));
        const auto all = list_groups();
        ASSERT_EQ(all.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(all.at("g0").front(), "s0-0");
        EXPECT_EQ(all.at("g" + std::to_string(n - 1)).size(), 50u);
    }
    // Writing group by group would give 20 and 40 replacements here. The number of openings is
    // compared between the two sizes, since it must not grow with the number of groups.
    EXPECT_EQ(seen[0].replaced, 1);
    EXPECT_EQ(seen[1].replaced, 1);
    EXPECT_EQ(seen[1].opened, seen[0].opened);
    EXPECT_LE(seen[0].opened, 2);  // the check's reading and the writer's
}

TEST_F(StateTest, ProfileNamesOfAnyTextRoundTrip) {
    // Names the OpenSSH import and a hand-edited store can give: every one
    // comes back under its own name, and none becomes a path. (Names no
    // request can carry, such as the empty one, are refused on the way in.)
    const std::vector<std::string> names = {"m\u00fcller", "web1 web2", "~tilde", "../../x", "a/b"};
    // The host is derived from the name, so a profile that came back under another's name would be
    // noticed, not just a wrong number of profiles.
    for (const auto& n : names) add_profile(n, "h-" + n);
    const fs::path out = files_ / "backup.json";
    const StateExportResult e = export_state(out);
    EXPECT_EQ(e.server_count, names.size());

    cfg_ = std::make_unique<ScopedConfigDir>();
    const fs::path home = cfg().parent_path();
    const ImportResult r = import_state(out, forced());
    EXPECT_EQ(r.servers_imported, names.size());
    EXPECT_EQ(r.warnings, std::vector<std::string>{});
    std::vector<std::string> got;
    for (const auto& p : list_servers()) got.push_back(p.name);
    // The list is compared in order: the profiles keep the sequence in which they were added,
    // through the file and back.
    EXPECT_EQ(got, names);
    for (const auto& n : names) EXPECT_EQ(get_server(n)->host, "h-" + n) << n;
    std::map<std::string, std::string> outside = snapshot(home);
    // Drops what belongs to the configuration directory and keeps the rest. erase returns the next
    // iterator, so the loop goes on without using the erased one. A file made from "../../x" would
    // remain and be shown.
    for (auto it = outside.begin(); it != outside.end();)
        it = it->first.rfind(".brackenfold", 0) == 0 ? outside.erase(it) : std::next(it);
    EXPECT_EQ(outside, (std::map<std::string, std::string>{})) << "written outside the configuration directory";
}

TEST_F(StateTest, BytesThatAreNotUtf8RoundTrip) {
    // Names and paths are bytes: the stores, and so the export, write a byte
    // that is not UTF-8 as the escape \udcXX; the import reads it back as
    // that byte, in every field and in a member cut to its first 512
    // characters.
    AddServerArgs a;
    a.name = "web\xff";
    a.host = "h\xfe";
    a.username = "u\xfd";
    a.identity_file = "/keys/id\xfc";
    a.hostkey_fingerprint = "SHA256:f\xf9";
    add_server(a);
    // 602 characters: "m", the stray byte and 600 times "x". The cut leaves 512, that is "m", the
    // byte and 510 "x". The byte has to count as one character; counted as its six-character
    // escape, five more "x" would be lost.
    const std::string long_member = "m\xfa" + std::string(600, 'x');
    add_group("g\xfb", {"m\xfa", long_member});
    const fs::path out = files_ / "backup.json";
    export_state(out);
    const std::string text = read_all(out);
    // The byte 0xfe stands in the file as a plain ASCII escape, which is why the whole file can be
    // valid UTF-8 although the name is not.
    EXPECT_NE(text.find(R"("h\udcfe")"), std::string::npos);
    EXPECT_TRUE(is_valid_utf8(text));

    cfg_ = std::make_unique<ScopedConfigDir>();
    const ImportResult r = import_state(out, forced());
    EXPECT_EQ(r.warnings, std::vector<std::string>{});
    EXPECT_EQ(r.servers_imported, 1u);
    const std::optional<ServerProfile> p = get_server("web\xff");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->host, a.host);
    EXPECT_EQ(p->username, a.username);
    EXPECT_EQ(p->identity_file, a.identity_file);
    EXPECT_EQ(p->hostkey_fingerprint, a.hostkey_fingerprint);
    EXPECT_EQ(get_group("g\xfb"), (GroupMembers{"m\xfa", long_member.substr(0, 512)}));
}

// ---------------------------------------------------------------------------
// Whole-file refusals: the message, and nothing written.

TEST_F(StateTest, WholeFileRefusals) {
    struct Case {
        std::string what;
        // Called when the turn of its case comes, just before the snapshot. It returns the path to
        // import and may first create something there, such as a FIFO.
        std::function<fs::path()> make;
        std::string message;  // exact, or a prefix when it ends with "…"
    };
    json too_many = state_doc();
    // The entries are numbers instead of records and the format is wrong too. The message about
    // the count must win over both faults of structure.
    for (std::size_t i = 0; i <= MAX_SERVERS; ++i) too_many["servers"]["s" + std::to_string(i)] = 1;
    too_many["__format"] = 5;  // the count is checked before the structure
    json servers_list = state_doc();
    servers_list["servers"] = json::array();
    json no_format = state_doc();
    no_format.erase("__format");
    json no_version = state_doc();
    no_version.erase("__version");
    json v3 = state_doc();
    v3["__version"] = 3;
    json v1 = state_doc();
    v1["__version"] = 1;
    json extra = state_doc();
    extra["passwords"] = json::object();
    json deep = state_doc();
    json d = 1;
    // Sixteen lists around a number would fit the limit by themselves. Placed at config.x they lie
    // below the document and the config object, which brings the depth to 18.
    for (int i = 0; i < 16; ++i) d = json::array({d});
    deep["config"]["x"] = d;

    // Positions in the messages can be counted in the input: the byte 0xff comes after the seven
    // characters {"a": " and so is at offset 7, and the "x" is the fourteenth character of the
    // second line. A version that is absent is reported as 0.
    const std::vector<Case> cases = {
        {"missing file", [&] { return files_ / "nope.json"; },
         "Cannot access state file: No such file or directory: '" + (files_ / "nope.json").string() + "'"},
        {"too large",
         [&] {
             const fs::path p = files_ / "big.json";
             write_all(p, "");
             // Sets the length without writing 16 MiB. The one byte past the limit is enough,
             // since the refusal rests on the size.
             fs::resize_file(p, MAX_STATE_FILE_BYTES + 1);
             return p;
         },
         "State file too large: 16777217 bytes (max 16777216)"},
        {"a directory", [&] { return files_.path(); }, "Cannot read state file: Is a directory…"},
        // Refused without waiting for a writer or reading without end.
        {"a FIFO",
         [&] {
             // An ASSERT cannot be used here because it returns without a value, and this lambda
             // has to return a path.
             const fs::path p = files_ / "fifo.json";
             if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
             return p;
         },
         "Cannot read state file: not a regular file: '" + (files_ / "fifo.json").string() + "'"},
        {"a device", [&] { return fs::path("/dev/zero"); }, "Cannot read state file: not a regular file: '/dev/zero'"},
        {"not UTF-8", [&] { return write_state_text("{\"a\": \"\xff\"}"); }, "invalid UTF-8 byte 0xff at offset 7"},
        {"byte-order mark", [&] { return write_state_text("\xEF\xBB\xBF{}"); }, "Cannot read state file: …"},
        {"syntax error", [&] { return write_state_text("{\n  \"servers\": x}"); },
         "Cannot read state file: parse error at line 2, column 14…"},
        {"too deep", [&] { return write_state(deep); }, "State file JSON nesting exceeds maximum depth (16)"},
        {"too many servers", [&] { return write_state(too_many); },
         "Too many servers in state file: 10001 (max 10000)"},
        {"a list", [&] { return write_state_text("[]"); }, "State file has invalid structure: …"},
        {"servers as list", [&] { return write_state(servers_list); },
         "State file has invalid structure: Input should be a valid dictionary"},
        {"undeclared key", [&] { return write_state(extra); },
         "State file has invalid structure: Extra inputs are not permitted"},
        {"format missing", [&] { return write_state(no_format); }, "Not a valid Brackenfold state backup file"},
        {"version missing", [&] { return write_state(no_version); },
         "State file version 0 is not supported. Re-export with the current version of fleetdeck to produce a "
         "v2-format file."},
        {"version 1", [&] { return write_state(v1); }, "State file version 1 is not supported…"},
        {"version 3", [&] { return write_state(v3); }, "State file version 3 is newer than supported (2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path input = c.make();
        const auto before = snapshot(cfg());
        try {
            import_state(input, forced());
            ADD_FAILURE() << "accepted";
        } catch (const StateValueError& e) {
            const std::string msg = e.what();
            const std::string ellipsis = "\u2026";
            // The ellipsis takes three bytes in UTF-8, so its length comes from the string and not
            // from a count of characters. What stands before it must be the start of the message;
            // otherwise the whole message must match.
            if (c.message.size() >= ellipsis.size() &&
                c.message.compare(c.message.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0)
                EXPECT_EQ(msg.rfind(c.message.substr(0, c.message.size() - ellipsis.size()), 0), 0u) << msg;
            else
                EXPECT_EQ(msg, c.message);
        }
        EXPECT_EQ(snapshot(cfg()), before);
    }
}

TEST_F(StateTest, NestingPastTheLimitIsRefusedBeforeAnythingIsBuilt) {
    // A file of nested brackets (with a NaN, which the import reads through
    // a second parse) is refused at the first level past the limit: the
    // import's peak grows with the file, by no more than a small multiple
    // of it, at the largest file it reads too.
    if (!kMemoryBoundsHold) GTEST_SKIP() << "memory bounds do not hold under the sanitizers";
    auto growth_kb = [&](std::size_t size, bool nan) {
        std::string text = "{\"config\": {\"x\": ";
        text += nan ? "NaN, \"y\": " : "";
        // Brackets fill the text up to exactly the wanted size, so the file at the largest size is
        // still accepted as a file and is refused for its depth, not for its length. The brackets
        // are never closed: the refusal comes before the end matters.
        text.append(size - text.size(), '[');
        return refusal_growth_kb(std::move(text), "State file JSON nesting exceeds maximum depth (16)");
    };
    for (bool nan : {false, true}) {
        SCOPED_TRACE(nan ? "with a NaN" : "brackets only");
        const long small = growth_kb(std::size_t{1} << 20, nan);
        // The small file shows the fixed cost and the large one adds what depends on size, so both
        // the total and the slope can be bounded.
        const long large = growth_kb(MAX_STATE_FILE_BYTES, nan);
        if (small < 0) GTEST_SKIP() << "the kernel does not reset the peak";
        // 16 MiB of text read, checked and dropped: about 16,384 kB (the
        // refusal used to come after 650 MB).
        const long file_kb = static_cast<long>(MAX_STATE_FILE_BYTES / 1024);
        // In numbers: the 16 MiB file may raise the peak by 3 x 16,384 = 49,152 kB, and the step
        // from 1 MiB to 16 MiB by 3 x 15,360 = 46,080 kB.
        EXPECT_LE(large, 3 * file_kb) << "small file: " << small << " kB";
        EXPECT_LE(large - small, 3 * (file_kb - 1024)) << "small file: " << small << " kB";
    }
}

TEST_F(StateTest, WideShapesAreRefusedBeforeAnythingIsBuilt) {
    // Within the depth limit, millions of empty containers or numbers would
    // each take dozens of bytes for their two or three (a NaN makes the
    // import copy the text and parse it again); such a file is refused from
    // its text alone, so the peak is the text read.
    if (!kMemoryBoundsHold) GTEST_SKIP() << "memory bounds do not hold under the sanitizers";
    // A text is head, then unit repeated, then tail. The tail has the last value without a comma,
    // so the result is valid JSON: "[", "[]," twice and "[]]" give [[],[],[]].
    struct Shape {
        const char* name;
        std::string head, unit, tail;
    };
    const std::string header = R"({"__format": "brackenfold_state", "__version": 2, )";
    // With a correct header the document gets past a check of format and version, so the last
    // shape shows that the refusal does not depend on a bad header.
    const Shape shapes[] = {
        {"empty arrays", "[", "[],", "[]]"},
        {"empty objects", "[", "{},", "{}]"},
        {"numbers for the servers", R"({"servers": [)", "0,", "0]}"},
        {"numbers and a NaN", R"({"servers": [NaN, )", "0,", "0]}"},
        {"empty objects in the configuration", header + R"("config": {"x": [)", "{},", "{}]}}"},
    };
    auto growth_kb = [&](const Shape& shape, std::size_t size) {
        std::string text = shape.head;
        // Room for the whole text at once, so that growing it does not leave larger and larger
        // freed buffers behind before the measurement.
        text.reserve(size);
        while (text.size() + shape.unit.size() + shape.tail.size() <= size) text += shape.unit;
        text += shape.tail;
        // The message is compared up to the colon, because what follows depends on the shape and
        // the size.
        return refusal_growth_kb(std::move(text), "State file JSON holds too many values for its size: ");
    };
    const long file_kb = static_cast<long>(MAX_STATE_FILE_BYTES / 1024);
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const long small = growth_kb(shape, std::size_t{1} << 20);
        const long large = growth_kb(shape, MAX_STATE_FILE_BYTES);
        if (small < 0) GTEST_SKIP() << "the kernel does not reset the peak";
        // The text read, checked and dropped (the shapes took 300 MB to
        // 1 GB at 16 MiB before).
        EXPECT_LE(large, 3 * file_kb) << "small file: " << small << " kB";
        EXPECT_LE(large - small, 3 * (file_kb - 1024)) << "small file: " << small << " kB";
    }
}

// The densest files the export writes, each kind of store on its own (a
// mixed file would average a dense part away), above the size where the
// import starts to count: read back, none refused for its size.
TEST_F(StateTest, ExportedStoresOfTheDensestKindsAreReadBack) {
    struct Kind {
        const char* name;
        std::function<void()> fill;
        std::size_t servers, groups, policies;
    };
    // Each case fills one store and leaves the others empty, so two of the three counts are 0. The
    // 10,000 servers are also the highest number the export accepts.
    const Kind kinds[] = {
        {"10,000 servers of one-character fields",
         [] {
             json store = json::object();
             for (int i = 0; i < 10000; ++i)
                 store[std::to_string(i)] = json{{"host", "h"}, {"port", 22}, {"username", ""}};
             _save_all(store);
         },
         10000, 0, 0},
        {"groups of many short names",
         [] {
             std::vector<std::pair<std::string, GroupMembers>> groups;
             for (int g = 0; g < 20; ++g) {
                 GroupMembers members;
                 for (int m = 0; m < 5000; ++m) members.push_back(std::to_string(m));
                 groups.emplace_back(std::to_string(g), std::move(members));
             }
             add_groups(groups);
         },
         0, 20, 0},
        {"policies of empty objects",
         [this] {
             // The path is taken when the case runs, not when the table is built, because cfg_ is
             // replaced before each case.
             make_dirs(cfg() / "policies");
             for (int p = 0; p < 20; ++p) {
                 json content = json::object();
                 for (int k = 0; k < 5000; ++k) content[std::to_string(k)] = json::object();
                 content["list"] = json::array();
                 for (int k = 0; k < 1000; ++k) content["list"].push_back(json::object());
                 write_all(cfg() / "policies" / ("p" + std::to_string(p) + ".json"), json_wire(content));
             }
         },
         0, 0, 20},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        cfg_ = std::make_unique<ScopedConfigDir>();
        kind.fill();
        const fs::path out = files_ / "dense.json";
        const StateExportResult e = export_state(out);
        ASSERT_EQ(e.warnings, std::vector<std::string>{});
        // Guards the test itself: below this size the import would not count values at all, and
        // the case would pass without testing anything.
        ASSERT_GT(fs::file_size(out) * MAX_STATE_MEMORY_FACTOR, STATE_MEMORY_FLOOR);

        cfg_ = std::make_unique<ScopedConfigDir>();
        ImportOptions opt = forced();
        // A dry run is enough, since a refusal for size would come while the file is read and
        // checked, before any write.
        opt.dry_run = true;
        ImportResult r;
        ASSERT_NO_THROW(r = import_state(out, opt));
        EXPECT_EQ(r.servers_imported, kind.servers);
        EXPECT_EQ(r.groups_imported, kind.groups);
        EXPECT_EQ(r.policies_imported, kind.policies);
        EXPECT_EQ(r.warnings, std::vector<std::string>{});
    }
}

TEST_F(StateTest, RunningDaemonRefusesFirstUnlessForced) {
    make_dirs(cfg());
    // The PID file names the test process, which is certain to be running, so it looks like a live
    // daemon without one being started.
    write_all(PID_FILE(), std::to_string(::getpid()));  // this process: alive
    const fs::path input = write_state(state_doc(json{{"web1", {{"host", "h"}}}}));
    const std::string msg =
        "Stop the daemon before importing state: fleetdeck stop-daemon. Use --force-while-daemon-running to override "
        "(not recommended).";
    // The file that does not exist gets the same message as the good one. The daemon check
    // therefore comes before the state file is looked at.
    for (const fs::path& p : {input, files_ / "missing.json"}) {
        try {
            import_state(p);
            ADD_FAILURE() << "imported while the daemon runs";
        } catch (const StateValueError& e) {
            EXPECT_EQ(e.what(), msg);
        }
    }
    EXPECT_FALSE(fs::exists(SERVERS_FILE()));
    EXPECT_EQ(import_state(input, forced()).servers_imported, 1u);
    EXPECT_TRUE(get_server("web1"));
}

// ---------------------------------------------------------------------------
// Item checks

TEST_F(StateTest, ItemChecksSkipWithWarnings) {
    // Each store gets something that an entry of the import file collides with. The link in the
    // policy folder points outside it, so writing to link.json by name would follow it to a system
    // file.
    add_profile("old", "1.1.1.1");
    add_group("oldgroup", {"old"});
    make_dirs(cfg() / "policies");
    write_all(cfg() / "policies" / "exists.json", "{}");
    ::symlink("/etc/passwd", (cfg() / "policies" / "link.json").c_str());

    json servers = json::object();
    servers["old"] = {{"host", "2.2.2.2"}};
    servers["badport"] = {{"host", "h"}, {"port", 0}};
    servers["five"] = 5;
    // This name would add a line of its own to the list of warnings and send a control sequence to
    // the terminal. The warning has to show the line break and the escape character written out.
    servers["forged\n  - Server 'x' imported\x1b[2J"] = {{"port", "x"}};
    // The "name" member decides, not the key: this entry is stored as "../../etc" and "evil" never
    // appears. "alias" below turns into "old" in the same way and so meets the existing profile.
    servers["evil"] = {{"name", "../../etc"}, {"host", "h"}};
    servers["alias"] = {{"name", "old"}, {"host", "h"}};
    servers["good"] = {{"host", "h"}, {"port", 2222}, {"agent_forwarding", true}};
    json groups = json::object();
    groups["oldgroup"] = json::array({"x"});
    groups["flat"] = "web1";
    groups["fine"] = json::array({"good", 7});
    json policies = json::object();
    policies["../x.json"] = json::object();
    policies["x.txt"] = json::object();
    policies[".hidden.json"] = json::object();
    policies["link.json"] = json::object();
    policies["exists.json"] = json::object();
    policies["list.json"] = json::array();
    // The text alone has as many bytes as the limit, so the braces, the key and the quotes around
    // it push the content over.
    policies["big.json"] = json{{"k", std::string(MAX_POLICY_CONTENT_BYTES, 'x')}};
    policies["ok.json"] = json{{"b", 1}, {"a", "\u00e9"}};
    const fs::path input = write_state(state_doc(servers, groups, policies, "  ssh-dss AAAA  "));

    ImportOptions opt = forced();
    opt.import_ca = true;
    const ImportResult r = import_state(input, opt);
    const std::vector<std::string> expected = {
        "Server 'old' already exists (use --overwrite to replace)",
        "Server 'badport' skipped: invalid data \u2014 Input should be greater than or equal to 1",
        "Server 'forged\\n  - Server 'x' imported\\x1b[2J' skipped: invalid data \u2014 Input should be a valid "
        "integer",
        "Server 'old' already exists (use --overwrite to replace)",
        "Group 'oldgroup' already exists (use --overwrite to replace)",
        "Group 'flat' skipped: invalid data \u2014 group members must be a list",
        "Policy filename rejected (unsafe): '../x.json'",
        "Policy filename rejected (unsafe): 'x.txt'",
        "Policy filename rejected (hidden file): '.hidden.json'",
        "Policy filename escapes policy directory: 'link.json'",
        "Policy 'exists.json' already exists (use --overwrite to replace)",
        "Policy 'list.json' skipped: content must be a JSON object",
        "Policy 'big.json' skipped: content exceeds size limit",
        "CA public key has invalid format \u2014 skipped (expected: ssh-rsa/ssh-ed25519/ssh-ecdsa <base64> "
        "[comment])",
    };
    // The list is compared whole because its order is fixed: servers, groups, policies, then the
    // CA key, each in the order of the file.
    EXPECT_EQ(r.warnings, expected);
    // A bare number as a record is accepted with every field at its default, hence the empty host
    // of "five". Three imported and four skipped (old, badport, forged, alias) make the seven
    // entries.
    EXPECT_EQ(r.servers_imported, 3u);  // five, evil (a name, not a path), good
    EXPECT_EQ(r.servers_skipped, 4u);
    EXPECT_EQ(r.groups_imported, 1u);
    EXPECT_EQ(r.policies_imported, 1u);
    EXPECT_FALSE(r.ca_imported);

    EXPECT_EQ(get_server("old")->host, "1.1.1.1");
    EXPECT_EQ(get_server("five")->host, "");
    EXPECT_EQ(get_server("../../etc")->host, "h");
    EXPECT_EQ(get_server("good")->port, 2222);
    EXPECT_TRUE(get_server("good")->agent_forwarding);
    EXPECT_EQ(get_group("fine"), (GroupMembers{"good", "7"}));
    EXPECT_EQ(get_group("oldgroup"), (GroupMembers{"old"}));
    // The members stay in the order of the file, "b" before "a", and the letter is written as it
    // is.
    EXPECT_EQ(read_all(cfg() / "policies" / "ok.json"), "{\"b\": 1, \"a\": \"\u00e9\"}\n");
    EXPECT_EQ(read_all(cfg() / "policies" / "exists.json"), "{}");
    // This is where "../x.json" would have ended up, one level above the policy folder.
    EXPECT_FALSE(fs::exists(cfg() / "x.json"));
}

TEST_F(StateTest, GroupMembersWrittenAsHugeWholeNumbersKeepEveryDigit) {
    // The values sit on both sides of the 64-bit limits: 18446744073709551615 is the largest
    // unsigned one and -9223372036854775808 the smallest signed one. The neighbours just past them
    // would lose digits if read as floating point. The name "a/b~c" holds the two characters that
    // a JSON pointer has to escape.
    const fs::path input = write_state_text(
        R"({"__format": "brackenfold_state", "__version": 2, "servers": {},)"
        R"( "groups": {"big": [123456789012345678901234567890, -98765432109876543210987, 18446744073709551615,)"
        R"( 18446744073709551616, -9223372036854775808, -9223372036854775809, 1.5e30, 7, "web"],)"
        R"( "a/b~c": [100000000000000000000000]},)"
        R"( "policies": {"num.json": {"v": 123456789012345678901234567890}}})");
    const ImportResult r = import_state(input, forced());
    EXPECT_EQ(r.groups_imported, 2u);
    // Members are names, so the numbers become text. Whole numbers keep their digits, while 1.5e30
    // comes out as 1.5e+30.
    EXPECT_EQ(get_group("big"),
              (GroupMembers{"123456789012345678901234567890", "-98765432109876543210987", "18446744073709551615",
                            "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "1.5e+30", "7",
                            "web"}));
    EXPECT_EQ(get_group("a/b~c"), (GroupMembers{"100000000000000000000000"}));
    // In a policy such a number stays a number, with every digit.
    EXPECT_EQ(read_all(cfg() / "policies" / "num.json"), "{\"v\": 123456789012345678901234567890}\n");
}

TEST_F(StateTest, PolicyNumbersBeyond64BitsKeepTheirDigitsThroughExportAndImport) {
    const fs::path pol = cfg() / "policies";
    make_dirs(pol);
    write_all(pol / "big.json", R"({"n": [123456789012345678901234567890, -98765432109876543210987, 7, 1.5]})");
    export_state(files_ / "s.json");
    const std::string exported = read_all(files_ / "s.json");
    EXPECT_NE(exported.find("123456789012345678901234567890"), std::string::npos) << exported;
    EXPECT_NE(exported.find("-98765432109876543210987"), std::string::npos) << exported;

    // Without this the import would skip the policy as already existing, and the comparison below
    // would read the file the test itself wrote.
    fs::remove(pol / "big.json");
    const ImportResult r = import_state(files_ / "s.json", forced());
    EXPECT_EQ(r.policies_imported, 1u);
    EXPECT_EQ(read_all(pol / "big.json"), "{\"n\": [123456789012345678901234567890, -98765432109876543210987, 7, 1.5]}\n");
}

TEST_F(StateTest, NonFiniteNumbersReachThePolicyCheck) {
    const fs::path input = write_state_text(
        R"({"__format": "brackenfold_state", "__version": 2, "servers": {}, "groups": {"g": [NaN, -Infinity]},)"
        R"( "policies": {"nan.json": {"v": NaN}, "inf.json": {"v": [Infinity]}, "ok.json": {"v": 1.5}}})");
    // The same values meet two rules. A policy with one is skipped, also when it is inside a list;
    // a group takes them as member names, "nan" and "-inf".
    const ImportResult r = import_state(input, forced());
    ASSERT_EQ(r.warnings.size(), 2u);
    EXPECT_EQ(r.warnings[0].rfind("Policy 'nan.json' skipped: invalid content \u2014 ", 0), 0u);
    EXPECT_EQ(r.warnings[1].rfind("Policy 'inf.json' skipped: invalid content \u2014 ", 0), 0u);
    EXPECT_EQ(r.policies_imported, 1u);
    EXPECT_EQ(get_group("g"), (GroupMembers{"nan", "-inf"}));
    // "-NaN" is no literal.
    EXPECT_THROW(import_state(write_state_text(R"({"__format": "brackenfold_state", "__version": 2,
        "config": {"x": -NaN}})"), forced()), StateValueError);
}

TEST_F(StateTest, WarningCapAndCaNotice) {
    json servers = json::object();
    for (int i = 0; i < 150; ++i) servers["s" + std::to_string(i)] = {{"host", "h"}};
    // The same 150 servers are in the store and in the file, so each one is skipped with a warning
    // of its own.
    _save_all(servers);
    const ImportResult r =
        import_state(write_state(state_doc(servers, json::object(), json::object(), KEY)), forced());
    EXPECT_EQ(r.servers_imported, 0u);
    EXPECT_EQ(r.servers_skipped, 150u);
    // A hundred of the 150 warnings are kept, and the CA notice comes on top of them. It is the
    // last one and must not be lost to the cap; the skipped count above still says 150.
    ASSERT_EQ(r.warnings.size(), 101u);
    EXPECT_EQ(r.warnings.back(),
              "State file contains a CA public key; use --import-ca to install it (overwrites current CA)");
    EXPECT_FALSE(r.ca_imported);
}

TEST_F(StateTest, CaKeyChecks) {
    struct Case {
        std::string what;
        json key;
        bool import_ca;
        bool accepted;
        std::vector<std::string> warnings;
    };
    const std::string invalid =
        "CA public key has invalid format \u2014 skipped (expected: ssh-rsa/ssh-ed25519/ssh-ecdsa <base64> [comment])";
    // Blank keys have three outcomes: white space is invalid when the key is asked for, brings the
    // usual notice when it is not, and an empty string passes without a word. Space around a key
    // is trimmed, but a line break, tab or control character inside it is refused.
    const std::vector<Case> cases = {
        {"padded key", "\n\n  " + std::string(KEY) + "  \n", true, true, {}},
        {"white space only", "   ", true, false, {invalid}},
        {"white space only, not asked", "   ", false, false,
         {"State file contains a CA public key; use --import-ca to install it (overwrites current CA)"}},
        {"empty", "", true, false, {}},
        {"oversized", "ssh-rsa " + std::string(MAX_CA_PUB_KEY_BYTES, 'A'), true, false,
         {"CA public key exceeds size limit \u2014 skipped"}},
        // One key line only: a second key must not reach the file sshd reads.
        {"second key after a line break", std::string(KEY) + "\nssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE90aGVy c", true,
         false, {invalid}},
        {"second key after a carriage return", std::string(KEY) + "\rssh-ed25519 AAAAB c", true, false, {invalid}},
        {"tab between the parts", "ssh-ed25519\tAAAAC3NzaC1lZDI1NTE5AAAAIEx0cGVuLWNh c", true, false, {invalid}},
        {"next line (C1) in the comment", std::string(KEY) + "\xc2\x85" "x", true, false, {invalid}},
        {"delete in the comment", std::string(KEY) + "\x7f", true, false, {invalid}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImportOptions opt = forced();
        opt.import_ca = c.import_ca;
        // Dry runs leave no key behind, so no case depends on the one before. An accepted key
        // gives no warning here, whereas a real import reports its fingerprint.
        opt.dry_run = true;
        const ImportResult r = import_state(write_state(state_doc(json::object(), json::object(), json::object(), c.key)), opt);
        EXPECT_EQ(r.ca_imported, c.accepted);
        EXPECT_EQ(r.warnings, c.warnings);
    }
}

// ---------------------------------------------------------------------------
// Writing

TEST_F(StateTest, OverwriteClearsCredentialsAndKeepsLearnedMembers) {
    add_profile("web1", "old-host", "pw");
    // These two calls store what the program has learned about the server. A state file does not
    // carry it, so after an overwrite it can come from the old record alone.
    ASSERT_TRUE(update_server_cert_info("web1", "certificate", "/k/web1", true));
    ASSERT_TRUE(save_sudo_pattern("web1", "Passwort:"));
    const fs::path input = write_state(state_doc(json{{"web1", {{"host", "new-host"}, {"username", "ops"}}}}));
    ImportOptions opt = forced();
    opt.overwrite = true;
    EXPECT_EQ(import_state(input, opt).servers_imported, 1u);
    const json rec = _load_all()["web1"];
    EXPECT_EQ(rec["host"], "new-host");
    // The password belonged to the old host. Keeping it would send it to new-host at the next
    // login.
    EXPECT_EQ(rec["password"], "");
    EXPECT_EQ(rec["sudo_password"], "");
    EXPECT_EQ(rec["credentials_in_keyring"], false);
    EXPECT_EQ(rec["sudo_prompt_pattern"], "Passwort:");
    EXPECT_EQ(rec["auth_mode"], "certificate");
    EXPECT_EQ(rec["cert_key_path"], "/k/web1");
    EXPECT_EQ(rec["cert_deployed"], true);
}

TEST_F(StateTest, DuplicateNamesInTheFileKeepTheLaterEntry) {
    json servers = json::object();
    servers["a"] = {{"name", "web1"}, {"host", "first"}};
    servers["b"] = {{"name", "web1"}, {"host", "second"}};
    const ImportResult r = import_state(write_state(state_doc(servers)), forced());
    // Both entries count as imported although they end up as one record. Without overwrite, the
    // second is not treated as already existing: that check looks at the store as it was, not at
    // the file's own entries.
    EXPECT_EQ(r.servers_imported, 2u);
    const json store = _load_all();
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(store["web1"]["host"], "second");
}

TEST_F(StateTest, MergedServerCapRefusesBeforeAnyWrite) {
    json store = json::object();
    // This makes 9999 profiles. Either new server alone would still fit; the two together give
    // 10001.
    for (std::size_t i = 0; i < MAX_SERVERS - 1; ++i) store["s" + std::to_string(i)] = json{{"host", "h"}};
    _save_all(store);
    const json servers = json{{"new1", {{"host", "h"}}}, {"new2", {{"host", "h"}}}};
    const fs::path input = write_state(state_doc(servers, json{{"g", {"new1"}}}, json{{"p.json", json::object()}}));

    ImportOptions dry = forced();
    dry.dry_run = true;
    // The dry run reports both servers and does not object: the merged total is checked in the
    // real import, where the stored profiles are read for writing.
    EXPECT_EQ(import_state(input, dry).servers_imported, 2u);

    const auto before = snapshot(cfg());
    try {
        import_state(input, forced());
        FAIL() << "merged past the cap";
    } catch (const StateValueError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Import would exceed server cap: merged total 10001 > MAX_SERVERS (10000). Pre-existing local "
                  "profiles combined with the import file push the total over the limit. Remove unused local "
                  "profiles or reduce the import set.");
    }
    auto after = snapshot(cfg());
    // Taking a lock creates its file, and that is allowed even when the import is refused.
    // Everything else must be as before, the group and the policy from the same file included.
    after.erase("state.lock");
    after.erase("servers.json.lock");
    EXPECT_EQ(after, before);
}

TEST_F(StateTest, DryRunWritesNothingAtAll) {
    const fs::path input = write_state(state_doc(json{{"web1", {{"host", "h"}}}}, json{{"g", {"web1"}}},
                                                 json{{"p.json", json::object()}}, KEY));
    ImportOptions opt = forced();
    opt.dry_run = true;
    opt.import_ca = true;
    const ImportResult r = import_state(input, opt);
    EXPECT_EQ(r.servers_imported, 1u);
    EXPECT_EQ(r.groups_imported, 1u);
    EXPECT_EQ(r.policies_imported, 1u);
    EXPECT_TRUE(r.ca_imported);
    // The key would be installed, yet there is no fingerprint notice, since nothing was.
    EXPECT_TRUE(r.warnings.empty());
    // Not even the directory is there, so a dry run does not take the state lock, whose file would
    // be inside it.
    EXPECT_FALSE(fs::exists(cfg()));
}

TEST_F(StateTest, NothingAcceptedLeavesTheStoresUnread) {
    make_dirs(cfg());
    // Reading this store would fail. The import succeeds because with no accepted entries it does
    // not open it, and it leaves the damaged text as it found it.
    write_all(SERVERS_FILE(), "{ damaged");  // would refuse any write
    const ImportResult r = import_state(write_state(state_doc()), forced());
    EXPECT_EQ(r.servers_imported, 0u);
    EXPECT_EQ(read_all(SERVERS_FILE()), "{ damaged");
    EXPECT_FALSE(fs::exists(cfg() / "policies"));
}

TEST_F(StateTest, BusyStateLockTimesOutImportAndExport) {
    make_dirs(cfg());
    const fs::path input = write_state(state_doc(json{{"web1", {{"host", "h"}}}}));
    const int fd = ::open((cfg() / "state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // A flock belongs to the opened file, not to the process, so the import's own opening of
    // state.lock is kept out although it runs in this same process.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(import_state(input, forced()), StateLockTimeout);
    // The import has to keep trying for about this long instead of giving up at the first refusal.
    // The export waits in its turn, so the test takes several seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
    EXPECT_FALSE(fs::exists(SERVERS_FILE()));
    EXPECT_THROW(export_state(files_ / "out.json"), StateLockTimeout);
    EXPECT_FALSE(fs::exists(files_ / "out.json"));

    ::close(fd);
    // Closing the descriptor released the lock. The same import now goes through, so the timeout
    // before left nothing behind that blocks it.
    EXPECT_EQ(import_state(input, forced()).servers_imported, 1u);
}

}  // namespace
