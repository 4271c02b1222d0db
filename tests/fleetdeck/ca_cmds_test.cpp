// The ca command family in-process: exact output and exit statuses.
#include "fleetdeck/cmds_test_util.hpp"

#include "ca/ca.hpp"
#include "ca/ephemeral_certs.hpp"
#include "servers/servers.hpp"
#include "support/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

using namespace bf;
using namespace bf::testing;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace bf::fleetdeck {
// Declared here with the same parameter list as the definition; a different list would name
// another overload rather than this function.
void cmd_ca(const Args& args, const std::string& daemon_host, int daemon_port);
}

namespace {

// GoogleTest builds a new fixture object for each test, so cfg_ is set up anew each time and no
// test may count on a CA, profile or certificate made by another. Each test creates what it needs,
// in the order its steps use it.
class CmdsCa : public ::testing::Test {
protected:
    // This member shares its name with the namespace ca. Both work side by side because the lookup
    // of a name before "::" ignores functions, so ca::CA_KEY_FILE() still reaches the namespace.
    Outcome ca(json args) { return run_cmd(fleetdeck::cmd_ca, std::move(args)); }
    ScopedConfigDir cfg_;
};

// No CA is made here, so the rows also fix which check comes first. A malformed validity ends sign
// with 2 although there is no CA, while issue-cert reports the absent CA before it looks at the
// ttl "zz". With both cert_id and server_name given, revoke goes by the id. An unknown action ends
// with 0 and prints nothing.
TEST_F(CmdsCa, GroupAndActionErrors) {
    struct Case {
        json args;
        int status;
        std::string err;
    } cases[] = {
        {json{{"ca_action", nullptr}}, 1, "Error: ca subcommand required (init, sign, deploy, status, issue-cert, ephemeral).\n"},
        {json{{"ca_action", "bogus"}}, 0, ""},
        {json{{"ca_action", "ephemeral"}}, 1, "Error: ephemeral subcommand required (list, purge, revoke, status).\n"},
        {json{{"ca_action", "ephemeral"}, {"ephemeral_action", "revoke"}}, 1, "Error: specify --cert-id or --server.\n"},
        {json{{"ca_action", "ephemeral"}, {"ephemeral_action", "revoke"}, {"cert_id", "nope"}, {"server_name", "x"}}, 1,
         "Certificate not found: nope\n"},
        {json{{"ca_action", "issue-cert"}, {"principal", "ops"}, {"ttl", "zz"}}, 1,
         "Error: CA not initialized. Run: fleetdeck ca init\n"},
        {json{{"ca_action", "sign"}, {"principal", "ops"}, {"validity", "5x"}}, 2,
         "Invalid --validity '5x': expected a positive duration like '24h', '7d', or '30d'.\n"},
        {json{{"ca_action", "deploy"}, {"server_name", ""}}, 1, "Error: --server NAME required for ca deploy.\n"},
        {json{{"ca_action", "deploy"}, {"server_name", "ghost"}}, 1, "Error: Server profile 'ghost' not found.\n"},
    };
    // Expectations rather than assertions, so one wrong row doesn't hide the rest; the dumped
    // arguments tell which row it was. Standard output has no column because it must stay empty in
    // all of them.
    for (auto& c : cases) {
        auto o = ca(c.args);
        EXPECT_EQ(o.status, c.status) << c.args.dump();
        EXPECT_EQ(o.err, c.err) << c.args.dump();
        EXPECT_EQ(o.out, "") << c.args.dump();
    }
}

TEST_F(CmdsCa, InitSignAndStatus) {
    auto none = ca(json{{"ca_action", "status"}});
    EXPECT_EQ(none.out, "CA Status:    NOT INITIALIZED\n  Run: fleetdeck ca init\n");

    // Asking for deployment without a server name still ends with 0, and the exact match on the
    // output shows that no deployment step was printed after the key paths.
    auto init = ca(json{{"ca_action", "init"}, {"force", false}, {"deploy", true}, {"server_name", nullptr}});
    EXPECT_EQ(init.status, 0);
    EXPECT_EQ(init.out, "CA keypair created successfully.\n  CA key:    " + ca::CA_KEY_FILE().string() +
                            "\n  CA public: " + ca::CA_PUB_FILE().string() + "\n");
    auto again = ca(json{{"ca_action", "init"}});
    EXPECT_EQ(again.out, "CA already exists. Use --force to regenerate (invalidates all certificates).\n");
    // A key pair that cannot be made is a failure, with ssh-keygen's words.
    const std::string pub_before = ca::ca_get_pubkey();
    // With the public half gone, init can't stop at "already exists" and has to derive it from the
    // private key. The private key's bytes are kept first, because the next step overwrites them
    // with text ssh-keygen can't read.
    std::filesystem::remove(ca::CA_PUB_FILE());
    const std::string key_bytes = read_all(ca::CA_KEY_FILE());
    write_all(ca::CA_KEY_FILE(), "not a key\n");
    auto failed = ca(json{{"ca_action", "init"}});
    EXPECT_EQ(failed.status, 1);
    EXPECT_THAT(failed.out, ::testing::StartsWith("ssh-keygen failed: "));
    // The compared string is the message with an empty reason, so being strictly longer proves
    // that some reason was added, without depending on its wording.
    EXPECT_GT(failed.out.size(), std::string("ssh-keygen failed: \n").size());
    write_all(ca::CA_KEY_FILE(), key_bytes);
    auto rebuilt = ca(json{{"ca_action", "init"}});
    EXPECT_EQ(rebuilt.status, 0);
    EXPECT_THAT(rebuilt.out, ::testing::StartsWith("CA public key rebuilt from the existing private key.\n"));
    // An ed25519 public key line has 12 characters of "ssh-ed25519 " and then 68 of base64 for its
    // 51 bytes. The first 80 characters are therefore the whole key without its trailing comment,
    // which may differ after a rebuild.
    EXPECT_EQ(ca::ca_get_pubkey().substr(0, 80), pub_before.substr(0, 80));

    AddServerArgs a;
    a.name = "web1";
    a.host = "192.0.2.1";
    add_server(a);
    // An empty validity counts as not given, and the 24h expected below is the default.
    auto sign = ca(json{{"ca_action", "sign"}, {"principal", "ops"}, {"validity", ""}, {"server_name", "web1"}});
    ASSERT_EQ(sign.status, 0) << sign.err;
    const std::string key = (ca::CERTS_DIR() / "ops_key").string();
    const std::string cert = (ca::CERTS_DIR() / "ops_key-cert.pub").string();
    // MatchesRegex has to match the entire output, not a part of it. Only the serial is left open,
    // since it differs between runs; literal dots and parentheses are escaped.
    EXPECT_THAT(sign.out, MatchesRegex("Certificate issued for 'ops' \\(valid: 24h\\)\\.\n  Key:       " + key +
                                       "\n  Cert:      " + cert +
                                       "\n  Principal: ops\n  Validity:  24h\n  Serial:    [0-9]+\n"
                                       "  Server profile 'web1' updated to use certificate auth\\.\n"));
    auto status = ca(json{{"ca_action", "status"}});
    const std::string pub = ca::ca_get_pubkey();
    // The line labelled Fingerprint holds the first 60 characters of the public key line. Signing
    // switched web1 to certificate auth but didn't mark it as deployed, hence "CA not deployed".
    EXPECT_EQ(status.out, "CA Status:    INITIALIZED\n  Key:        " + ca::CA_KEY_FILE().string() +
                              "\n  Public:     " + ca::CA_PUB_FILE().string() + "\n  Fingerprint: " +
                              pub.substr(0, 60) + "...\n\nIssued certificates (1):\n  ops: " + cert +
                              "\n\nServers with certificate auth (1):\n  web1: auth=certificate, CA not deployed\n");
}

TEST_F(CmdsCa, EphemeralCertificates) {
    ASSERT_EQ(ca::ca_init()["status"], "created");
    // The same arguments gave the "not initialized" error in the table above; with a CA in place
    // they get as far as the ttl check.
    auto bad = ca(json{{"ca_action", "issue-cert"}, {"principal", "ops"}, {"ttl", "zz"}});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "Error: Invalid TTL: cannot read 'zz' (expected e.g. 30m, 1h, 8h)\n");

    // No profile called "nope" exists, and issuing succeeds all the same: the server name is only
    // recorded with the certificate, and revoking by server finds it again below.
    auto issued = ca(json{{"ca_action", "issue-cert"}, {"principal", "ops"}, {"ttl", ""}, {"server_name", "nope"}});
    ASSERT_EQ(issued.status, 0) << issued.err;
    // The time left is worked out after issuing, so it reads "1h 0m" within the same second and,
    // for example, "59m 59s" once a second has passed.
    EXPECT_THAT(issued.out, MatchesRegex("Ephemeral certificate issued\\.\n  Principal: ops\n  Server:    nope\n"
                                         "  Serial:    [0-9]+\n  Key:       .*_key\n  Cert:      .*_key-cert\\.pub\n"
                                         "  Valid:     (1h 0m|59m [0-9]+s)\n  TTL:       1h \\(3600s\\)\n"));

    // One percent of the 3600s lifetime is 36 seconds, so an ordinary run still shows 0% elapsed.
    // [^\n]* keeps each open part within its own line.
    auto list = ca(json{{"ca_action", "ephemeral"}, {"ephemeral_action", "list"}});
    EXPECT_THAT(list.out, MatchesRegex("Active ephemeral certificates \\(1\\):\n  eph-[^\n]*\n    Principal: ops, "
                                       "Server: nope\n    Remaining: [^\n]* \\(0% elapsed\\)\n    Key:  [^\n]*\n"
                                       "    Cert: [^\n]*\n"));
    auto st = ca(json{{"ca_action", "ephemeral"}, {"ephemeral_action", "status"}});
    EXPECT_EQ(st.out, "Ephemeral Certificate Status:\n  Cert directory: " +
                          ca::EphemeralCertConfig{}.effective_cert_dir().string() +
                          "\n  Total tracked:  1\n  Active:         1\n  Expired:        0\n  Near expiry:    0\n"
                          "  Auto-renew:     False\n  Renew at:       80%\n  Default TTL:    3600s\n"
                          "  Max TTL:        86400s\n");
    // Purging takes expired certificates only. The one for "nope" must survive it, as the
    // revocation by server further down counts on it.
    auto purge = ca(json{{"ca_action", "ephemeral"}, {"ephemeral_action", "purge"}});
    EXPECT_EQ(purge.out, "No expired certificates to purge.\n");
    // The first line is the one callers match; what a revocation cannot
    // do follows it.
    auto second = ca(json{{"ca_action", "issue-cert"}, {"principal", "ops"}, {"ttl", ""}, {"server_name", "other"}});
    ASSERT_EQ(second.status, 0) << second.err;
    const std::string listed = ca(json{{"ca_action", "ephemeral"}, {"ephemeral_action", "list"}}).out;
    // Finds the entry's server name, then searches backwards for the nearest line that starts an
    // entry, so the id belongs to "other" whatever the order of the list. Adding 3 skips the
    // newline and two spaces: a match at 40 puts the id at 43. The id then runs to the next space
    // or newline.
    const std::size_t at = listed.rfind("\n  eph-", listed.find("Server: other")) + 3;
    const std::string id = listed.substr(at, listed.find_first_of(" \n", at) - at);
    auto by_id = ca(json{{"ca_action", "ephemeral"}, {"ephemeral_action", "revoke"}, {"cert_id", id}});
    EXPECT_EQ(by_id.status, 0) << by_id.err;
    EXPECT_EQ(by_id.out, "Revoked: " + id + "\nOnly the key and certificate here were deleted; a copy of the "
                         "certificate stays valid until it expires.\n");
    // The first revocation dropped the record as well as the files, so repeating it is a failure
    // and not a silent success.
    auto again = ca(json{{"ca_action", "ephemeral"}, {"ephemeral_action", "revoke"}, {"cert_id", id}});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "Certificate not found: " + id + "\n");
    // A count of 1 shows that revoking by id left the other certificate alone. After this none
    // remain, which the empty list confirms.
    auto revoke = ca(json{{"ca_action", "ephemeral"}, {"ephemeral_action", "revoke"}, {"server_name", "nope"}});
    EXPECT_EQ(revoke.out, "Revoked 1 certificate(s) for server 'nope'.\nOnly the keys and certificates here were "
                          "deleted; a copy of any of them stays valid until it expires.\n");
    auto empty = ca(json{{"ca_action", "ephemeral"}, {"ephemeral_action", "list"}});
    EXPECT_EQ(empty.out, "No active ephemeral certificates.\n");
}

// Every path below `dir`, relative to it.
std::set<std::string> tree(const fs::path& dir) {
    std::set<std::string> out;
    // The iterator throws if the directory doesn't exist, so a wrong path fails the test instead
    // of giving an empty set that would pass any check made on each entry.
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
    return out;
}

TEST_F(CmdsCa, ProfileNameStaysANameInCertificateWork) {
    // A profile name is any text; certificate work names its files after
    // the principal and the certificate id, never after the profile.
    ASSERT_EQ(ca::ca_init()["status"], "created");
    // Joined to a directory as a file name, this would climb two levels and land outside it.
    const std::string hostile = "../../x";
    AddServerArgs a;
    a.name = hostile;
    a.host = "192.0.2.1";
    add_server(a);
    // The walk starts one level above the configuration directory, so that a file dropped beside
    // it is seen too.
    const fs::path home = cfg_.dir().parent_path();
    auto sign = ca(json{{"ca_action", "sign"}, {"principal", "ops"}, {"server_name", hostile}});
    ASSERT_EQ(sign.status, 0) << sign.err;
    EXPECT_THAT(sign.out, HasSubstr("  Server profile '../../x' updated to use certificate auth.\n"));
    auto issued = ca(json{{"ca_action", "issue-cert"}, {"principal", "ops"}, {"server_name", hostile}});
    ASSERT_EQ(issued.status, 0) << issued.err;
    EXPECT_THAT(issued.out, HasSubstr("  Server:    ../../x\n"));
    EXPECT_EQ(get_server(hostile)->auth_mode, "certificate");
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test: each path has to begin with the configuration directory's name.
    for (const auto& path : tree(home)) EXPECT_EQ(path.rfind(".brackenfold", 0), 0u) << path;
    auto revoke = ca(json{{"ca_action", "ephemeral"}, {"ephemeral_action", "revoke"}, {"server_name", hostile}});
    EXPECT_EQ(revoke.out, "Revoked 1 certificate(s) for server '../../x'.\nOnly the keys and certificates here were "
                          "deleted; a copy of any of them stays valid until it expires.\n");
}

}  // namespace
