// The scan of the files sshd reads, run by the system's own shell and awk
// on a tree under a private /etc/ssh, beside what the real sshd applies to
// the same users; and what the trust it finds would change.
#include "ca/sshd_scan.hpp"

#include "support/process_fixture.hpp"
#include "support/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace bf;
using namespace bf::ca;
using namespace bf::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

// "<file>:<line> <keyword>=<value> [<match>]" for each line of the scan.
std::vector<std::string> rendered(const ConfigScan& scan) {
    std::vector<std::string> out;
    for (const auto& l : scan.lines) {
        // When the path has no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole name
        // is kept.
        const std::string file = l.file.substr(l.file.rfind('/') + 1);
        out.push_back(file + ":" + std::to_string(l.number) + " " + l.keyword + "=" + l.value +
                      (l.match.empty() ? "" : " [" + l.match + "]"));
    }
    return out;
}

// Runs `command` (with "$1"... as `args`) where /etc/ssh is a private copy
// of `tree`.
RunResult in_private_etc_ssh(const fs::path& tree, const std::string& command, const std::vector<std::string>& args) {
    // The mount namespace keeps the tmpfs over /etc/ssh invisible to the rest of the system;
    // making it needs the right to mount. sh -c takes the first argument after the script as $0,
    // so the tree is "$0" and `args` start at "$1". The && chain means `command` does not run on
    // the system's real /etc/ssh if the mount or the copy fails.
    std::vector<std::string> argv{"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                  "mount -t tmpfs tmpfs /etc/ssh && cp -a \"$0\"/. /etc/ssh/ && " + command,
                                  tree.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

// sshd's trust lines for `user` as sshd -T shows them.
std::string sshd_applies(const fs::path& tree, const std::string& user) {
    // -T prints the effective settings with lower-case keywords, and -C describes the connection
    // against which the Match blocks are evaluated.
    const RunResult r = in_private_etc_ssh(
        tree, "/usr/sbin/sshd -T -f /etc/ssh/sshd_config -C \"user=$1,host=h,addr=127.0.0.1\" | grep -E '^(trustedusercakeys|authorizedprincipalsfile) '",
        {user});
    // Error output is appended so that a failing sshd shows its reason in the comparison instead
    // of an empty string.
    return r.out + r.err;
}

TEST(ConfigScan, FollowsIncludesInSshdsOrderWithTheMatchBlockEachLineStandsIn) {
    TempDir t;
    const fs::path e = t.path();
    fs::create_directories(e / "sshd_config.d");
    fs::create_directories(e / "nested");
    // sshd -T needs a host key it can load, and the tmpfs hides the system's own.
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + (e / "hostkey").string() + "'").c_str()), 0);
    write_all(e / "sshd_config",
              "HostKey /etc/ssh/hostkey\n"
              "Include /etc/ssh/sshd_config.d/*.conf\n"
              "PermitRootLogin no\n"
              "Match Group ops\n"
              "    Include ops.conf\n"
              "Match User carol\n"
              "    TrustedUserCAKeys /etc/ssh/carol_ca.pub\n"
              "    AuthorizedPrincipalsFile /etc/ssh/carol/%u\n");
    // A quoted value, which must come out without its quotes, and an Include that stands inside a
    // Match block.
    write_all(e / "sshd_config.d" / "10-a.conf",
              "Match User brkother\n"
              "  TrustedUserCAKeys \"/etc/ssh/corp_ca.pub\"\n"
              "  Include /etc/ssh/nested/*.conf\n");
    write_all(e / "sshd_config.d" / "20-b.conf",
              "#TrustedUserCAKeys /etc/ssh/commented.pub\nAuthorizedPrincipalsFile=/etc/ssh/x/%u\n");
    // Does not fit the *.conf pattern of the Include, so nothing from it may appear.
    write_all(e / "sshd_config.d" / "30-c.txt", "TrustedUserCAKeys /etc/ssh/not_included.pub\n");
    // A leading tab and an upper-case keyword; the scan reports keywords in lower case.
    write_all(e / "nested" / "n.conf", "\tAUTHORIZEDPRINCIPALSFILE /etc/ssh/corp/%u\n");
    write_all(e / "ops.conf", "TrustedUserCAKeys /etc/ssh/ops_ca.pub\n");

    // The scan program travels as "$1" and is run by an inner shell, whose own $1 is the
    // configuration file to start from.
    const RunResult r = in_private_etc_ssh(e, "sh -c \"$1\" sh /etc/ssh/sshd_config", {config_scan_program()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The end marker and the exit status close the output, so a scan that was cut short would not
    // pass.
    EXPECT_THAT(r.out, ::testing::EndsWith("E\n__rc=0\n"));
    const ConfigScan scan = parse_config_scan(r.out);
    EXPECT_TRUE(scan.problems.empty());
    // A file included inside a Match block stays in it; a Match block in an
    // included file ends with that file.
    EXPECT_THAT(rendered(scan),
                ElementsAre("10-a.conf:1 match=User brkother [Match User brkother]",
                            "10-a.conf:2 trustedusercakeys=/etc/ssh/corp_ca.pub [Match User brkother]",
                            "n.conf:1 authorizedprincipalsfile=/etc/ssh/corp/%u [Match User brkother]",
                            "20-b.conf:2 authorizedprincipalsfile=/etc/ssh/x/%u",
                            "sshd_config:4 match=Group ops [Match Group ops]",
                            "ops.conf:1 trustedusercakeys=/etc/ssh/ops_ca.pub [Match Group ops]",
                            "sshd_config:6 match=User carol [Match User carol]",
                            "sshd_config:7 trustedusercakeys=/etc/ssh/carol_ca.pub [Match User carol]",
                            "sshd_config:8 authorizedprincipalsfile=/etc/ssh/carol/%u [Match User carol]"));
    // This entry comes from n.conf, yet it points to the place where its Match block was opened,
    // in the including file.
    EXPECT_EQ(scan.lines[2].match_where, "/etc/ssh/sshd_config.d/10-a.conf line 1");
    // The real sshd reads the same tree so.
    EXPECT_EQ(sshd_applies(e, "brkother"),
              "trustedusercakeys /etc/ssh/corp_ca.pub\nauthorizedprincipalsfile /etc/ssh/corp/%u\n");
    // dave matches no block, so he gets only the line from 20-b.conf. Had the block of 10-a.conf
    // run on into the next file, that line would not apply to him. For brkother, nested/n.conf is
    // read first, and sshd keeps the first value it meets.
    EXPECT_EQ(sshd_applies(e, "dave"), "trustedusercakeys none\nauthorizedprincipalsfile /etc/ssh/x/%u\n");

    const MatchSubjects who = match_subjects(scan);
    EXPECT_THAT(who.users, ElementsAre("brkother", "carol"));
    EXPECT_THAT(who.groups, ElementsAre("ops"));

    // A file that includes itself ends the scan of that road where sshd
    // would refuse it.
    write_all(e / "sshd_config", "Include /etc/ssh/sshd_config\n");
    const RunResult loop = in_private_etc_ssh(e, "sh -c \"$1\" sh /etc/ssh/sshd_config", {config_scan_program()});
    EXPECT_THAT(parse_config_scan(loop.out).problems, ElementsAre("Include nested too deeply at /etc/ssh/sshd_config"));
}

// sshd keeps the first value it meets for a keyword, so a different value at the top level
// conflicts, even "none". A Match block that sets both keywords is unaffected by ours. One that
// sets only a CA would pick up our principals file, and one that sets only its own principals file
// would pick up our CA, so both conflict.
TEST(ConfigScan, WhatATopLevelTrustOfOursWouldChange) {
    const std::string ca = "/etc/ssh/brkfold_ca.pub", apf = "/etc/ssh/auth_principals/%u";
    struct Row {
        const char* what;
        std::string scan;
        std::optional<std::string> conflict_start;
    };
    // The rows are written in the scan's output format: F names the file, L<number>: carries one
    // of its lines, and E ends the scan.
    const std::string f = "F /etc/ssh/sshd_config\n";
    const Row rows[] = {
        {"nothing", f + "E\n", std::nullopt},
        {"ours at the top", f + "L9:TrustedUserCAKeys " + ca + "\nL10:AuthorizedPrincipalsFile " + apf + "\nE\n", std::nullopt},
        {"none at the top", f + "L9:TrustedUserCAKeys none\nE\n",
         "/etc/ssh/sshd_config line 9 already has \"TrustedUserCAKeys none\""},
        {"another principals file at the top", f + "L3:AuthorizedPrincipalsFile .ssh/principals\nE\n",
         "/etc/ssh/sshd_config line 3 already has"},
        {"a block with both", f + "L1:Match User a\nL2:TrustedUserCAKeys /x\nL3:AuthorizedPrincipalsFile /y/%u\nE\n",
         std::nullopt},
        {"a block with a CA only", f + "L1:Match User a\nL2:TrustedUserCAKeys /x\nE\n",
         "/etc/ssh/sshd_config line 2 has \"TrustedUserCAKeys /x\" under \"Match User a\""},
        {"a block turning the CA off", f + "L1:Match User a\nL2:TrustedUserCAKeys none\nE\n", std::nullopt},
        {"a block with principals only", f + "L1:Match Address 10.0.0.0/8\nL2:AuthorizedPrincipalsFile /y/%u\nE\n",
         "/etc/ssh/sshd_config line 2 has \"AuthorizedPrincipalsFile /y/%u\" under \"Match Address 10.0.0.0/8\""},
        {"a block with our principals only", f + "L1:Match User a\nL2:AuthorizedPrincipalsFile " + apf + "\nE\n",
         std::nullopt},
        // Two blocks for the same users are two blocks: each is judged alone.
        {"CA and principals in two blocks",
         f + "L1:Match User a\nL2:TrustedUserCAKeys /x\nL3:Match User a\nL4:AuthorizedPrincipalsFile /y\nE\n",
         "/etc/ssh/sshd_config line 2 has"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto conflict = trust_conflict(parse_config_scan(row.scan), ca, apf);
        // The presence is compared first, so that an unexpected conflict is printed and the
        // dereference below is reached only when both sides have a value. A mismatch ends the
        // whole test, not just this row.
        ASSERT_EQ(conflict.has_value(), row.conflict_start.has_value()) << conflict.value_or("");
        if (conflict) {
            EXPECT_THAT(*conflict, ::testing::StartsWith(*row.conflict_start));
        }
    }
    // Patterns and negations name no one user.
    const MatchSubjects who = match_subjects(parse_config_scan(
        f + "L1:Match User alice,b*,!root Group wheel\nL2:Match user bob Address 10.0.0.1\nL3:Match All\nE\n"));
    // From "alice,b*,!root" only alice remains. The lower-case "user" is recognised too, while
    // Address and All add no names.
    EXPECT_THAT(who.users, ElementsAre("alice", "bob"));
    EXPECT_THAT(who.groups, ElementsAre("wheel"));
    // Members are the fourth field of each group line. The carriage returns must not stick to the
    // last name, a group without members and a line without colons add nothing, and bob, who is in
    // two groups, is listed once.
    EXPECT_THAT(group_members("wheel:x:10:alice,bob\r\nempty:x:11:\r\nnoise\r\nops:x:12:bob,carol\r\n"),
                ElementsAre("alice", "bob", "carol"));
    // A group id that is no number never reaches the command.
    EXPECT_EQ(primary_members_command("odd:x:1 || 1:a\r\nnoise\r\n"), "");
}

}  // namespace
