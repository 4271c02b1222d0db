// CA deployment: the step logic against a scripted host, and the real
// deployment against the test sshd on a copy of an sshd configuration.
#include "ca/deploy.hpp"
#include "ca/deploy_checks.hpp"
#include "ca/rig_layout.hpp"

#include "ca/ca.hpp"
#include "core/fileio.hpp"
#include "core/log.hpp"
#include "core/pyform.hpp"
#include "core/shellword.hpp"
#include "ca/sshd_scan.hpp"
#include "ssh/ssh_session.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

using namespace bf;
using namespace bf::ca;
using namespace bf::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Drives deploy_to_server through its RemoteHost interface and checks three things against each
// other: the JSON record it returns, the commands it sent and what it undid after a failure.
// ScriptedHost records each command, password and upload and answers from a test's rules before
// its own defaults, so a test changes one answer and follows the consequences. DeploySteps gives
// those tests a minimal CA on disk. DeployLive instead builds a copy of a server's layout, a real
// key pair and an SSH session, in that order, and compares the resulting files. Its sshd comes
// from the global environment registered here.
struct CaSshdEnvironment : SshdEnvironment {
    void SetUp() override {
        ::setenv("BRK_TEST_SSH_USER", "brkca", 0);
        // Called after the variable is set, so that the base set-up can already see it. The 0
        // passed to setenv keeps a user name that is in the environment from outside.
        SshdEnvironment::SetUp();
    }
};
::testing::Environment* const sshd_env = ::testing::AddGlobalTestEnvironment(new CaSshdEnvironment);

// The closing message of a command in the shape a session delivers it. Server text goes in `out`
// or `err`; the deployment prefers `err` as the reason and falls back to `out`, which is where a
// terminal puts everything.
json result(int code, const std::string& out = "", const std::string& err = "") {
    return json{{"type", "result"}, {"stdout", out}, {"stderr", err}, {"exit_code", code}};
}
// A program run as root that printed `out` and then its own status.
json root_result(int status, const std::string& out = "") {
    // The exit code stays 0 and the program's status travels in the text, as "__rc=1" for example.
    // That keeps two failures apart: a program that answered "no" has printed its marker, while a
    // sudo that refused to run it exits with 1 and prints none.
    return result(0, out + "__rc=" + std::to_string(status) + "\r\n");
}
// How a command runs `program` as root with these arguments.
std::string as_root(const std::string& program, const std::string& args) {
    // The word "sh" after the program becomes $0, so the first of `args` is $1 inside it. The
    // program is quoted as one word and never has to contain the path itself.
    return "sudo sh -c " + shell_quote(program) + " sh " + args;
}
// -L is asked as well because -e follows links and is false for a link whose target is missing;
// such a path is still taken. The echo runs whatever the test answered, so the command itself
// succeeds and the answer is in the marker.
const std::string kExists = "test -e \"$1\" -o -L \"$1\"; echo \"__rc=$?\"";
const std::string kKeyPathTest = as_root(kExists, "/etc/ssh/brkfold_ca.pub");
const std::string kBackupTest = as_root(kExists, "/etc/ssh/sshd_config.brkfold.bak");
// The program text comes from the same function the deployment uses, so this constant matches the
// command that is sent even if the scan is changed.
const std::string kScan = as_root(config_scan_program(), "/etc/ssh/sshd_config");
// The scan of a configuration of one file without trust lines.
const std::string kPlainScan = "F /etc/ssh/sshd_config\r\nE\r\n";

// Fits the template given to mktemp: ten characters stand where the ten X are. A path of another
// form is refused as an unexpected temporary directory.
const std::string kTempDir = "/tmp/brkfold_ca.Ab3dE6gH9k";
// Source and target are the reverse of the command that makes the backup. Used as a rule's text it
// therefore matches the restore alone, whereas "sudo cp" matches both.
const std::string kRestore = "sudo cp /etc/ssh/sshd_config.brkfold.bak /etc/ssh/sshd_config";
const std::string kRemoveBackup = "sudo rm -f /etc/ssh/sshd_config.brkfold.bak";

// Written as sshd -T prints its settings, with keywords in lower case, and with the line ends of a
// terminal.
const std::string kOurs = "trustedusercakeys /etc/ssh/brkfold_ca.pub\r\nauthorizedprincipalsfile /etc/ssh/auth_principals/%u\r\n";
const std::string kNone = "trustedusercakeys none\r\nauthorizedprincipalsfile none\r\n";
// A complete key, because its fingerprint appears in an expected message. The short "AAAA" used
// for our own key cannot be fingerprinted.
const std::string kColleague =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEkJ1Ubu8ipAMxN443dCtN0byXn4XEgJQKe1NUVj6TQz colleague";

// Answers each command with the messages of the first rule whose text the
// command contains; anything else succeeds (mktemp naming kTempDir, the
// login being user 1000, whose private folder kTempDir is; sshd -T showing
// our trust in force once the block was written, or from the start when
// `configured`).
class ScriptedHost : public RemoteHost {
public:
    bool configured = false;
    // Order matters, since the first match wins, and the text may match more than one command:
    // "reload" covers both service names that are tried, "reload sshd" just the first.
    std::vector<std::pair<std::string, std::vector<json>>> rules;
    // What the scan of sshd's files shows, and what sshd -T shows for the
    // users its Match blocks name, before and after the trust block.
    std::string scan = kPlainScan;
    std::string others_before, others_after;
    std::vector<json> upload_reply{json{{"type", "transfer_complete"}, {"verified", true}}};
    // Owner and mode as lstat shows them. The mode includes the file type: 040000 for a directory
    // plus 0700 for access by the owner alone.
    std::optional<RemoteAttrs> temp_attrs = RemoteAttrs{1000, 040700};
    std::function<void(const std::string&)> on_command;  // may throw, as a failing session does
    bool upload_throws = false;
    std::vector<std::string> commands;
    // Runs parallel to `commands`: the same index belongs to the same command, with no value where
    // none was passed along.
    std::vector<std::optional<std::string>> passwords;
    std::vector<std::string> upload_targets;
    std::vector<std::string> looked_at;
    int uploads = 0;

    // Records first, then runs the hook, then looks through the rules, and only then uses the
    // defaults. A command whose hook throws is therefore still in the list, and a rule can replace
    // any default answer.
    std::vector<json> execute(const std::string& command, const std::optional<std::string>& pw) override {
        commands.push_back(command);
        passwords.push_back(pw);
        if (on_command) on_command(command);
        for (auto& [needle, reply] : rules)
            if (command.find(needle) != std::string::npos) return reply;
        if (command.rfind("mktemp -d ", 0) == 0) return {result(0, kTempDir + "\r\n")};
        if (command == "id -u") return {result(0, "1000\r\n")};
        // This command writes the trust block, so from here on sshd -T reports our settings. A
        // rule that matches it returns earlier and leaves `configured` as it was, just like a
        // write that failed.
        if (command.rfind("sudo awk ", 0) == 0) configured = true;
        if (command.find("sshd -T") != std::string::npos) return {result(0, configured ? kOurs : kNone)};
        if (command == kScan) return {root_result(0, scan)};
        // Recognises the query about other users by how its program begins. The answer changes
        // with `configured`, which lets a test show different trust before and after the write.
        if (command.rfind("sudo sh -c 'p=$1", 0) == 0) return {root_result(0, configured ? others_after : others_before)};
        // No backup and no principals file from an earlier run; the key
        // path holds our key already unless a rule says otherwise.
        if (command == kBackupTest) return {root_result(1)};
        if (command.rfind("sudo sh -c 'if [ ! -e", 0) == 0) return {root_result(0, "absent\r\n")};
        if (command == kKeyPathTest) return {root_result(0)};
        // The same line that the fixture writes as the CA's public key, so the key path appears to
        // hold our own key and not a foreign one.
        if (command.rfind("sudo cat ", 0) == 0) return {result(0, "ssh-ed25519 AAAA ca\r\n")};
        // Has to come after the more specific tests above. The scan, the backup test and the key
        // path test begin with the same text and would otherwise all get status 0 with no output,
        // which for the backup test means that a backup is already there.
        if (command.rfind("sudo sh -c ", 0) == 0) return {root_result(0)};
        return {result(0)};
    }
    // Counted and recorded before it may throw, so a broken upload still shows up as an attempt.
    std::vector<json> upload(const std::string&, const std::string& remote) override {
        ++uploads;
        upload_targets.push_back(remote);
        if (upload_throws) throw SSHError("CONN_LOST", "SSH connection lost: reset");
        return upload_reply;
    }
    std::optional<RemoteAttrs> lstat(const std::string& path) override {
        looked_at.push_back(path);
        return path == kTempDir ? temp_attrs : std::nullopt;
    }
    // Set: the host makes a certificate login after the reload, with this
    // outcome (no value: it worked).
    std::optional<std::optional<std::string>> login_outcome;
    std::vector<std::string> logins;
    // The two levels of login_outcome mean different things. No outer value: the host cannot make
    // such a login and the step is left out. An outer value without an inner one: the login
    // worked. Both: the inner text is the reason it failed.
    bool can_check_login() const override { return login_outcome.has_value(); }
    std::optional<std::string> check_certificate_login(const std::string& user) override {
        logins.push_back(user);
        // Dereferences the outer level, so can_check_login has to be true before this is called.
        return *login_outcome;
    }
    // Counts commands that contain the text, not occurrences within one command.
    int count(const std::string& needle) const {
        int n = 0;
        for (auto& c : commands)
            if (c.find(needle) != std::string::npos) ++n;
        return n;
    }
    // The last commands: the backup put back, then the backup that this
    // run made (there was none before) removed.
    bool restored_then_removed_backup() const {
        // Looks at the position and not just at presence: the backup may be deleted only after it
        // was copied back. The size test keeps the index from going below zero.
        return commands.size() >= 2 && commands[commands.size() - 2] == kRestore && commands.back() == kRemoveBackup;
    }
    bool ran(const std::string& needle) const {
        for (auto& c : commands)
            if (c.find(needle) != std::string::npos) return true;
        return false;
    }
};

// Takes the code as JSON so that rows can give values an int cannot hold. 4294967296 is 2^32 and
// would become 0 if it were cut to 32 bits, turning a failure into a success; 0.0 and "0" must not
// pass for an integer 0 either.
json result_with_code(json code) {
    return json{{"type", "result"}, {"stdout", ""}, {"stderr", ""}, {"exit_code", std::move(code)}};
}

class DeploySteps : public ::testing::Test {
protected:
    // Two small files are enough for the CA to count as existing, so these tests need no
    // ssh-keygen.
    void SetUp() override {
        make_dirs(CA_DIR());
        write_all(CA_KEY_FILE(), "k");
        write_all(CA_PUB_FILE(), "ssh-ed25519 AAAA ca\n");
    }
    // Reduces the record to one word per step. A step without a result shows as "-", which is the
    // step at which the run stopped, or every step of a dry run; the length tells how far it got.
    std::vector<std::string> markers(const json& r) {
        std::vector<std::string> out;
        for (auto& s : r["steps"]) out.push_back(s.value("result", "-"));
        return out;
    }
    ScopedConfigDir cfg_;
    ScopedLogCapture logs_;
    ScriptedHost host;
};

// The login holds a quote and a space, the characters that would split or end a word in a shell
// command if it were not quoted. The whole sequence of commands is checked by position, so a step
// added to the deployment shifts the indices used here.
TEST_F(DeploySteps, CompleteRunUsesTheStandardLayoutAndQuotesTheLogin) {
    json r = deploy_to_server(host, "web1", "o'ps user", std::string("pw"));
    EXPECT_EQ(r["status"], "deployed");
    EXPECT_EQ(r["message"], "Certificate auth deployed to web1 for user 'o'ps user'.");
    EXPECT_EQ(r["ca_pub"], "/etc/ssh/brkfold_ca.pub");
    EXPECT_THAT(markers(r), ElementsAre("OK", "OK", "OK", "configured", "OK", "OK", "OK"));
    EXPECT_EQ(r["steps"][1]["description"], "Backup /etc/ssh/sshd_config \u2192 /etc/ssh/sshd_config.brkfold.bak");
    EXPECT_EQ(r["steps"][4]["description"], "Create principals file for user 'o'ps user'");
    ASSERT_EQ(host.commands.size(), 18u);
    EXPECT_EQ(host.commands[0], "sudo -n true");
    // Whether a backup is there decides whether a failure removes it.
    EXPECT_EQ(host.commands[1], kBackupTest);
    EXPECT_EQ(host.commands[2], "sudo cp /etc/ssh/sshd_config /etc/ssh/sshd_config.brkfold.bak");
    // Trust is decided before anything is installed: what sshd applies to
    // the login coming from this session's address (none given here: the
    // loopback stands in), the lines of every file sshd reads, the key path.
    EXPECT_EQ(host.commands[3], "echo \"$SSH_CONNECTION\"");
    // The quote in the name is written by closing the single-quoted word, adding a quote within
    // double quotes and opening the word again. The shell joins the pieces into one argument.
    const std::string effective =
        "sudo sshd -T -C 'user=o'\"'\"'ps user,host=127.0.0.1,addr=127.0.0.1'";
    EXPECT_EQ(host.commands[4], effective);
    EXPECT_EQ(host.commands[5], kScan);
    EXPECT_EQ(host.commands[6], kKeyPathTest);
    EXPECT_EQ(host.commands[7], "sudo cat /etc/ssh/brkfold_ca.pub");
    // Takes out the commands checked above, positions 3 to 7 and position 1. The later range goes
    // first because removing position 1 would shift it. Of 18 commands 12 remain, and mktemp moves
    // from position 8 to 2.
    for (auto* v : {&host.commands}) {
        v->erase(v->begin() + 3, v->begin() + 8);
        v->erase(v->begin() + 1);
    }
    // The same two removals, so that passwords and commands keep matching by index.
    host.passwords.erase(host.passwords.begin() + 3, host.passwords.begin() + 8);
    host.passwords.erase(host.passwords.begin() + 1);
    // The key travels through a directory private to the login (made by
    // mktemp, shown by SFTP as the login's own with no access for others)
    // and is installed by root as root:root 0644; the directory is removed
    // after.
    EXPECT_EQ(host.commands[2], "mktemp -d /tmp/brkfold_ca.XXXXXXXXXX");
    // The password accompanies the commands that need root. mktemp, id and the removal of the
    // folder run as the login and get none.
    EXPECT_EQ(host.passwords[2], std::nullopt);
    EXPECT_EQ(host.commands[3], "id -u");
    EXPECT_EQ(host.passwords[3], std::nullopt);
    EXPECT_EQ(host.looked_at, std::vector<std::string>{kTempDir});
    EXPECT_EQ(host.upload_targets, std::vector<std::string>{kTempDir + "/brkfold_ca.pub"});
    EXPECT_EQ(host.commands[4],
              "sudo install -o root -g root -m 0644 " + kTempDir + "/brkfold_ca.pub /etc/ssh/brkfold_ca.pub");
    EXPECT_EQ(host.passwords[4], std::string("pw"));
    // rmdir removes an empty directory only, so anything unexpected in the folder is left alone.
    EXPECT_EQ(host.commands[5], "rm -f " + kTempDir + "/brkfold_ca.pub && rmdir " + kTempDir);
    EXPECT_EQ(host.passwords[5], std::nullopt);
    // The block goes in front of the first Match line, written from the
    // backup.
    EXPECT_EQ(host.commands[6],
              "sudo awk -v 'b=\\n# Brackenfold Certificate Authentication\\nTrustedUserCAKeys /etc/ssh/brkfold_ca.pub"
              "\\nAuthorizedPrincipalsFile /etc/ssh/auth_principals/%u\\n\\n' "
              "'{ k = $1; sub(/=.*/, \"\", k) } !d && tolower(k) == \"match\" { printf \"%s\", b; d = 1 } { print } END { if "
              "(!d) printf \"%s\", b }' /etc/ssh/sshd_config.brkfold.bak | sudo tee /etc/ssh/sshd_config > /dev/null");
    // The principals file is looked at first: there is none, so it is made.
    const std::string q = "'o'\"'\"'ps user'";
    // Only the start and the end are compared: the program begins by asking whether the file
    // exists, and the quoted path is its last argument.
    EXPECT_THAT(host.commands[7], ::testing::StartsWith("sudo sh -c 'if [ ! -e"));
    EXPECT_THAT(host.commands[7], ::testing::EndsWith(" sh '/etc/ssh/auth_principals/o'\"'\"'ps user'"));
    EXPECT_EQ(host.commands[8], "sudo mkdir -p /etc/ssh/auth_principals && echo " + q +
                                    " | sudo tee /etc/ssh/auth_principals/" + q +
                                    " > /dev/null && sudo chmod 644 /etc/ssh/auth_principals/" + q);
    EXPECT_EQ(host.commands[9], "sudo sshd -t");
    EXPECT_EQ(host.passwords[9], std::string("pw"));
    // The same query as before the write. The first answer shows what would be overridden, this
    // one whether the new block really applies to the login.
    EXPECT_EQ(host.commands[10], effective);
    EXPECT_EQ(host.commands[11], "sudo systemctl reload sshd");
}

// Each row changes the answers to a few commands and states the resulting record. For "backup
// fails" the rule on "sudo cp" answers 1 with "no file", so the message is "Backup failed: no
// file" and the markers are OK for the sudo check and "-" for the backup, where the run ended.
// When "sudo -n" fails, "sudo true" is tried with the password before sudo counts as unavailable.
TEST_F(DeploySteps, OutcomesOfSingleCommands) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::vector<json>>> rules;
        // A transfer_complete message must say that it was verified; false and absent are treated
        // alike. A reply that holds no such message does not stop the run.
        std::vector<json> upload_reply;
        std::string status;
        std::string message;
        std::vector<std::string> markers;
        bool restored = false;  // the backup was put back
        bool configured = false;  // sshd applies our trust already
    };
    // The ordinary answer to an upload, used by the rows that are about something else.
    const std::vector<json> verified{json{{"type", "transfer_complete"}, {"verified", true}}};
    Case cases[] = {
        {"sudo only with a password", {{"sudo -n", {result(1)}}}, verified, "deployed",
         "Certificate auth deployed to web1 for user 'ops'.", {"OK", "OK", "OK", "configured", "OK", "OK", "OK"}},
        {"no sudo at all", {{"sudo -n", {result(1)}}, {"sudo true", {result(1, "", " denied \n")}}}, verified, "error",
         "sudo access required but failed: denied", {"-"}},
        // On a terminal the reason arrives on standard output.
        {"reason on the terminal", {{"sudo -n", {result(1)}}, {"sudo true", {result(1, "sudo: 3 incorrect password attempts\r\n")}}},
         verified, "error", "sudo access required but failed: sudo: 3 incorrect password attempts", {"-"}},
        {"error text wins over output", {{"sudo cp", {result(1, "noise\n", "cp: no space left")}}}, verified, "error",
         "Backup failed: cp: no space left", {"OK", "-"}},
        {"backup fails", {{"sudo cp", {result(1, "", "no file")}}}, verified, "error", "Backup failed: no file",
         {"OK", "-"}},
        {"upload not verified", {}, {json{{"type", "transfer_complete"}, {"verified", false}}}, "error",
         "CA pub upload checksum mismatch", {"OK", "OK", "-"}},
        {"upload without verified", {}, {json{{"type", "transfer_complete"}}}, "error",
         "CA pub upload checksum mismatch", {"OK", "OK", "-"}},
        {"upload without completion", {}, {json{{"type", "transfer_progress"}}}, "deployed",
         "Certificate auth deployed to web1 for user 'ops'.", {"OK", "OK", "OK", "configured", "OK", "OK", "OK"}},
        {"already configured", {}, verified, "deployed", "Certificate auth deployed to web1 for user 'ops'.",
         {"OK", "OK", "OK", "already_configured", "OK", "OK", "OK"}, false, true},
        // Failures once the trust block may be in: the backup goes back.
        {"principals fail with only done", {{"mkdir", {json{{"type", "done"}, {"exit_code", 2}}}}}, verified, "error",
         "Principals setup failed: . Rolled back to backup.", {"OK", "OK", "OK", "configured", "-"}, true},
        {"principals fail, restore fails",
         {{"mkdir", {result(1, "", "mkdir: read-only")}}, {kRestore, {result(1, "", "cp: read-only")}}}, verified,
         "error", "Principals setup failed: mkdir: read-only. Rollback to backup failed: cp: read-only",
         {"OK", "OK", "OK", "configured", "-"}, true},
        {"principals fail when already configured", {{"mkdir", {result(1, "", "no")}}}, verified, "error",
         "Principals setup failed: no", {"OK", "OK", "OK", "already_configured", "-"}, false, true},
        // The server's sentence ends once, not in "..".
        {"reason with its own full stop", {{"mkdir", {result(1, "", "mkdir: Read-only file system.")}}}, verified, "error",
         "Principals setup failed: mkdir: Read-only file system. Rolled back to backup.",
         {"OK", "OK", "OK", "configured", "-"}, true},
        {"trust block not written", {{"sudo awk", {result(1, "", "tee: disk full")}}}, verified, "error",
         "sshd_config update failed: tee: disk full. Rolled back to backup.", {"OK", "OK", "OK", "-"}, true},
        // Another CA's trust or principals file is never overridden: refused
        // before the configuration changes.
        {"another CA in force",
         {{"sshd -T", {result(0, "trustedusercakeys /etc/ssh/other.pub\r\nauthorizedprincipalsfile none\r\n")}}},
         verified, "error",
         "sshd_config update refused: sshd already applies TrustedUserCAKeys /etc/ssh/other.pub for user 'ops'; "
         "certificate logins of that CA would change",
         {"OK", "OK", "-"}},
        {"another principals file in force",
         {{"sshd -T", {result(0, "trustedusercakeys none\r\nauthorizedprincipalsfile .ssh/principals\r\n")}}},
         verified, "error",
         "sshd_config update refused: sshd already applies AuthorizedPrincipalsFile .ssh/principals for user 'ops'; "
         "certificate logins through it would change",
         {"OK", "OK", "-"}},
        {"another CA outside any Match block",
         {{kScan, {root_result(0, "F /etc/ssh/sshd_config\r\nL12:\tTrustedUserCAKeys /etc/ssh/admins.pub\r\nE\r\n")}}},
         verified, "error",
         "sshd_config update refused: /etc/ssh/sshd_config line 12 already has \"TrustedUserCAKeys "
         "/etc/ssh/admins.pub\"; certificate logins configured there would change",
         {"OK", "OK", "-"}},
        {"our own lines elsewhere",
         {{kScan,
           {root_result(0, "F /etc/ssh/sshd_config\r\nL7:TrustedUserCAKeys /etc/ssh/brkfold_ca.pub\r\n"
                           "L8:AuthorizedPrincipalsFile=\"/etc/ssh/auth_principals/%u\"\r\nE\r\n")}}},
         verified, "deployed", "Certificate auth deployed to web1 for user 'ops'.",
         {"OK", "OK", "OK", "configured", "OK", "OK", "OK"}},
        // Settings under which no certificate of this CA could log in stop
        // the run before anything is installed.
        {"public keys turned off",
         {{"sshd -T", {result(0, kNone + "pubkeyauthentication no\r\n")}}}, verified, "error",
         "Deployment refused: sshd applies PubkeyAuthentication no for user 'ops': no certificate can log in",
         {"OK", "OK", "-"}},
        {"CA key type not accepted as signer",
         {{"sshd -T", {result(0, kNone + "pubkeyauthentication yes\r\ncasignaturealgorithms rsa-sha2-512,rsa-sha2-256\r\n")}}},
         verified, "error",
         "Deployment refused: sshd applies CASignatureAlgorithms rsa-sha2-512,rsa-sha2-256 for user 'ops', without "
         "ssh-ed25519: certificates signed by this CA's ssh-ed25519 key would be refused",
         {"OK", "OK", "-"}},
        {"no certificate algorithm accepted",
         {{"sshd -T", {result(0, kNone + "pubkeyacceptedalgorithms ssh-ed25519,rsa-sha2-512\r\n")}}}, verified,
         "error",
         "Deployment refused: sshd applies PubkeyAcceptedAlgorithms ssh-ed25519,rsa-sha2-512 for user 'ops', which "
         "accepts no certificate",
         {"OK", "OK", "-"}},
        // Another CA's key at the key path is never replaced.
        {"another key at the key path",
         {{"sudo cat", {result(0, "ssh-ed25519 AAAA ca\r\n" + kColleague + "\r\n")}}}, verified, "error",
         "CA pub install refused: /etc/ssh/brkfold_ca.pub already holds another key (ssh-ed25519 "
         "SHA256:8LfGQKz3ftTI9lsob1bCMPXLFuV0vI1EJLT1Qq8pSa0); certificates of that CA would stop logging in. "
         "Nothing was changed.",
         {"OK", "OK", "-"}},
        {"key path unreadable", {{kKeyPathTest, {root_result(2, "test: denied\r\n")}}}, verified, "error",
         "CA pub upload failed: cannot look at /etc/ssh/brkfold_ca.pub: test: denied", {"OK", "OK", "-"}},
        // sudo's own exit 1 is no answer of the test: the path is not
        // taken as free (and a key there never removed as this run's).
        {"sudo fails at the key path", {{kKeyPathTest, {result(1, "sudo: a password is required\r\n")}}}, verified,
         "error", "CA pub upload failed: cannot look at /etc/ssh/brkfold_ca.pub: sudo: a password is required",
         {"OK", "OK", "-"}},
        {"sudo fails at the backup's test", {{kBackupTest, {result(1, "sudo: a password is required\r\n")}}}, verified,
         "error", "Backup failed: cannot look at /etc/ssh/sshd_config.brkfold.bak: sudo: a password is required",
         {"OK", "-"}},
        {"reload falls back to ssh", {{"reload sshd", {result(1)}}}, verified, "deployed",
         "Certificate auth deployed to web1 for user 'ops'.", {"OK", "OK", "OK", "configured", "OK", "OK", "OK"}},
        {"reload fails", {{"reload", {result(5, "", "no systemd")}}}, verified, "deployed",
         "Certificate auth deployed to web1 for user 'ops'.",
         {"OK", "OK", "OK", "configured", "OK", "OK", "warning: no systemd"}},
        {"nothing comes back", {{"sudo -n", {}}, {"sudo true", {json{{"type", "output"}}}}}, verified, "error",
         "sudo access required but failed: ", {"-"}},
        {"exit code beyond int", {{"sudo cp", {result_with_code(4294967296LL)}}}, verified, "error",
         "Backup failed: ", {"OK", "-"}},
        {"exit code not an integer", {{"sudo cp", {result_with_code(0.0)}}}, verified, "error", "Backup failed: ",
         {"OK", "-"}},
        {"exit code as text", {{"sudo cp", {result_with_code("0")}}}, verified, "error", "Backup failed: ",
         {"OK", "-"}},
        {"no temporary directory", {{"mktemp", {result(1, "", "mktemp: failed\n")}}}, verified, "error",
         "CA pub upload failed: mktemp: failed", {"OK", "OK", "-"}},
        {"temporary directory elsewhere", {{"mktemp", {result(0, "/etc/ssh\n")}}}, verified, "error",
         "CA pub upload failed: unexpected temporary directory '/etc/ssh'", {"OK", "OK", "-"}},
        {"temporary directory not the last line", {{"mktemp", {result(0, kTempDir + "\n/etc\n")}}}, verified,
         "error", "CA pub upload failed: unexpected temporary directory '/etc'", {"OK", "OK", "-"}},
        // A login shell that greets first: the path is the last line.
        {"banner before the path", {{"mktemp", {result(0, "Welcome to host\r\n\r\n" + kTempDir + "\r\n")}}},
         verified, "deployed", "Certificate auth deployed to web1 for user 'ops'.",
         {"OK", "OK", "OK", "configured", "OK", "OK", "OK"}},
        {"no user id", {{"id -u", {result(1, "", "id: not found")}}}, verified, "error",
         "CA pub upload failed: cannot tell the login's user id: id: not found", {"OK", "OK", "-"}},
        {"install refused", {{"install", {result(1, "", "install: denied")}}}, verified, "error",
         "CA pub install failed: install: denied", {"OK", "OK", "-"}},
    };
    for (auto& c : cases) {
        // A new host for each row, because the recorded commands and the `configured` state must
        // not carry over.
        ScriptedHost h;
        h.rules = c.rules;
        h.configured = c.configured;
        h.upload_reply = c.upload_reply;
        json r = deploy_to_server(h, "web1", "ops");
        EXPECT_EQ(r["status"], c.status) << c.name;
        EXPECT_EQ(r["message"], c.message) << c.name;
        EXPECT_EQ(markers(r), c.markers) << c.name;
        // A refusal is marked as one: the command then ends with a failure.
        EXPECT_EQ(r.value("refused", false), c.message.find(" refused: ") != std::string::npos) << c.name;
        // A restore that failed leaves an unvalidated block: marked so.
        if (c.message.find("Rollback to backup failed") != std::string::npos) {
            EXPECT_EQ(r["rolled_back"], false) << c.name;
        } else {
            // At the steps covered by this table a rollback that worked is told in the message
            // alone. The key with the value true appears for failures of the validation and the
            // login, which have tests of their own further down.
            EXPECT_FALSE(r.contains("rolled_back")) << c.name;
        }
        EXPECT_EQ(h.ran(kRestore), c.restored) << c.name;
        if (c.restored) {
            // After a failed restore the backup is the one good copy of the configuration left, so
            // the restore has to be the last command and no removal may follow it.
            EXPECT_TRUE(c.message.find("Rollback to backup failed") != std::string::npos
                            ? h.commands.back() == kRestore
                            : h.restored_then_removed_backup())
                << c.name;
        }
        if (std::string(c.name).rfind("upload not", 0) == 0) {
            // A key whose checksum was not confirmed must never reach the path that sshd trusts.
            for (auto& cmd : h.commands) EXPECT_THAT(cmd, ::testing::Not(HasSubstr("install"))) << c.name;
        }
        // Whatever became of an upload, its private directory is removed;
        // nothing is uploaded or removed where mktemp made no directory.
        if (c.message.rfind("CA pub upload failed", 0) == 0) {
            EXPECT_EQ(h.uploads, 0) << c.name;
        }
        EXPECT_EQ(h.ran("rmdir " + kTempDir), h.uploads > 0) << c.name;
        for (auto& t : h.upload_targets) EXPECT_EQ(t, kTempDir + "/brkfold_ca.pub") << c.name;
        for (auto& cmd : h.commands) {
            // Finds removals made as the login; those made as root begin with "sudo". None of them
            // may reach outside the private folder.
            if (cmd.rfind("rm ", 0) == 0) {
                EXPECT_THAT(cmd, HasSubstr(kTempDir)) << c.name;
            }
        }
    }
}

// What sshd applies to the users the configuration's Match blocks name,
// and the trust lines of every file it reads (drop-ins and files included
// inside a Match block too), decide before anything is written; a change
// that shows only after the write rolls back.
TEST_F(DeploySteps, OtherUsersTrustIsDecidedFromEveryFileAndFromWhatSshdApplies) {
    // The scan's output is nested. "F" opens a file, "L13:" gives a line with its number, "E"
    // closes the file opened last, and "U" names one that could not be read. An included file
    // appears between its Include line and the end of the including one, which is why rows with a
    // drop-in end in two "E" lines.
    const std::string main = "F /etc/ssh/sshd_config\r\nL13:Include /etc/ssh/sshd_config.d/*.conf\r\n";
    const std::string dropin = "F /etc/ssh/sshd_config.d/70-other.conf\r\n";
    // An answer to the query about other users: "U", the exit status of sshd -T and the user's
    // name, followed by the settings. This user has a CA but no principals file, so the file named
    // in our block would start to apply to that CA's certificates. That is the reason for
    // refusing.
    const std::string corp_only = "U 0 brkother\r\ntrustedusercakeys /etc/ssh/corp_ca.pub\r\nauthorizedprincipalsfile none\r\n";
    // With both settings of its own, nothing in our block reaches this user, and the deployment
    // may go on.
    const std::string corp_both =
        "U 0 brkother\r\ntrustedusercakeys /etc/ssh/corp_ca.pub\r\nauthorizedprincipalsfile /etc/ssh/corp/%u\r\n";
    const std::string nothing = "U 0 brkother\r\n" + kNone;
    struct Case {
        const char* name;
        // `before` and `after` are what sshd reports for the named users on either side of the
        // write. Where they are the same, just the scan or the first answer can decide; a
        // difference is seen only once the block is in, and then needs a rollback.
        std::string scan, before, after;
        std::string message;  // empty: deployed
        bool rolled_back = false;
    };
    const Case cases[] = {
        {"another CA at the top of a drop-in", main + dropin + "L1:TrustedUserCAKeys /etc/ssh/corp_ca.pub\r\nE\r\nE\r\n", "",
         "",
         "sshd_config update refused: /etc/ssh/sshd_config.d/70-other.conf line 1 already has \"TrustedUserCAKeys "
         "/etc/ssh/corp_ca.pub\"; certificate logins configured there would change"},
        {"another CA for one user in a drop-in",
         main + dropin + "L1:Match User brkother\r\nL2:    TrustedUserCAKeys /etc/ssh/corp_ca.pub\r\nE\r\nE\r\n", corp_only,
         corp_only,
         "sshd_config update refused: /etc/ssh/sshd_config.d/70-other.conf line 2 has \"TrustedUserCAKeys "
         "/etc/ssh/corp_ca.pub\" under \"Match User brkother\" (/etc/ssh/sshd_config.d/70-other.conf line 1) and no "
         "AuthorizedPrincipalsFile: ours would decide which of that CA's certificates log in"},
        {"a principals file for one user without a CA",
         main + dropin + "L1:Match User brkother\r\nL2:AuthorizedPrincipalsFile /etc/ssh/corp/%u\r\nE\r\nE\r\n", "", "",
         "sshd_config update refused: /etc/ssh/sshd_config.d/70-other.conf line 2 has \"AuthorizedPrincipalsFile "
         "/etc/ssh/corp/%u\" under \"Match User brkother\" (/etc/ssh/sshd_config.d/70-other.conf line 1) and no "
         "TrustedUserCAKeys: certificates of this CA would log in through it"},
        {"another CA in a file included inside a Match block",
         "F /etc/ssh/sshd_config\r\nL40:Match Group ops\r\nL41:  Include ops.conf\r\nF /etc/ssh/ops.conf\r\n"
         "L3:TrustedUserCAKeys /etc/ssh/ops_ca.pub\r\nE\r\nE\r\n",
         "", "",
         "sshd_config update refused: /etc/ssh/ops.conf line 3 has \"TrustedUserCAKeys /etc/ssh/ops_ca.pub\" under "
         "\"Match Group ops\" (/etc/ssh/sshd_config line 40) and no AuthorizedPrincipalsFile: ours would decide which of "
         "that CA's certificates log in"},
        {"a user with a CA and principals of its own",
         main + dropin + "L1:Match User brkother\r\nL2:TrustedUserCAKeys /etc/ssh/corp_ca.pub\r\n"
                         "L3:AuthorizedPrincipalsFile /etc/ssh/corp/%u\r\nE\r\nE\r\n",
         corp_both, corp_both, ""},
        {"a CA turned off for one user", main + dropin + "L1:Match User brkother\r\nL2:TrustedUserCAKeys none\r\nE\r\nE\r\n",
         nothing, "U 0 brkother\r\ntrustedusercakeys none\r\nauthorizedprincipalsfile /etc/ssh/auth_principals/%u\r\n",
         ""},
        {"a user who gains our trust", main + dropin + "L1:Match User brkother\r\nL2:X11Forwarding no\r\nE\r\nE\r\n", nothing,
         "U 0 brkother\r\n" + kOurs, ""},
        // The scan misses what sshd applies: sshd's answer decides.
        {"sshd applies another CA the scan did not see", main + "L50:Match User brkother\r\nE\r\n", corp_only, corp_only,
         "sshd_config update refused: sshd applies TrustedUserCAKeys /etc/ssh/corp_ca.pub without an "
         "AuthorizedPrincipalsFile to user 'brkother'; ours would decide which of that CA's certificates log in"},
        {"sshd changes another user's trust after the write", main + "L50:Match User brkother\r\nE\r\n", corp_both,
         "U 0 brkother\r\ntrustedusercakeys /etc/ssh/corp_ca.pub\r\nauthorizedprincipalsfile /etc/ssh/auth_principals/%u\r\n",
         "sshd config check failed: sshd would change certificate trust for user 'brkother': TrustedUserCAKeys "
         "/etc/ssh/corp_ca.pub and AuthorizedPrincipalsFile /etc/ssh/corp/%u before, /etc/ssh/corp_ca.pub and "
         "/etc/ssh/auth_principals/%u now. Rolled back to backup.",
         true},
        {"sshd -T fails for another user", main + "L50:Match User brkother\r\nE\r\n",
         "U 255 brkother\r\nR Bad configuration option: Foo\r\n", "",
         "sshd_config update refused: cannot tell what sshd applies to user 'brkother': Bad configuration option: Foo"},
        {"a file sshd reads cannot be read", main + "U /etc/ssh/sshd_config.d/secret.conf\r\nE\r\n", "", "",
         "sshd_config update refused: cannot tell what sshd reads: cannot read /etc/ssh/sshd_config.d/secret.conf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHost h;
        h.scan = c.scan;
        h.others_before = c.before;
        h.others_after = c.after;
        json r = deploy_to_server(h, "web1", "ops");
        if (c.message.empty()) {
            EXPECT_EQ(r["status"], "deployed") << r.dump();
            continue;
        }
        EXPECT_EQ(r["message"], c.message);
        if (c.rolled_back) {
            EXPECT_EQ(r["rolled_back"], true);
            EXPECT_TRUE(h.restored_then_removed_backup());
        } else {
            // Refused before anything was written: the backup this run
            // made goes too.
            EXPECT_EQ(r["refused"], true);
            // The run ends at its third step, the installation of the key, because trust is
            // decided before anything is put in place. The first two OK are the sudo check and the
            // backup.
            EXPECT_EQ(markers(r), (std::vector<std::string>{"OK", "OK", "-"}));
            EXPECT_FALSE(h.ran("sudo awk"));
            EXPECT_EQ(h.commands.back(), kRemoveBackup);
        }
    }

    // The members of a Match Group are asked about one by one: those the
    // group's line names and those whose primary group it is.
    ScriptedHost g;
    // The query has to turn a group pattern into users. The group's line gives the number 1010 and
    // the members alice and brkother; the second lookup finds carol and alice, whose primary group
    // has that number. Together they are asked as alice, brkother and carol, with alice named
    // once.
    g.scan = main + "L60:Match Group ops,!staff\r\nE\r\n";
    g.rules = {{"getent group", {result(0, "ops:x:1010:alice,brkother\r\n")}},
               {"getent passwd", {result(0, "carol\r\nalice\r\n")}}};
    // The same text on both sides of the write, so no user's trust appears to change and the
    // deployment succeeds.
    g.others_before = g.others_after = "U 0 alice\r\n" + kNone + corp_both + "U 0 carol\r\n" + kNone;
    EXPECT_EQ(deploy_to_server(g, "web1", "ops")["status"], "deployed");
    EXPECT_TRUE(g.ran("getent group ops"));
    EXPECT_TRUE(g.ran("getent passwd | awk -F: '$4 == \"1010\" { print $1 }'"));
    EXPECT_TRUE(g.ran(" alice brkother carol"));
}

// A principals file that is there already keeps its lines: the login's
// name is added where missing, and a failure later cuts it back to what it
// was; a file this run made goes again.
TEST_F(DeploySteps, ThePrincipalsFileKeepsTheLinesItHad) {
    struct Case {
        const char* name;
        // "absent", or the size of the file in bytes and then its lines. The size is what a later
        // undo needs: nine for "ops-team" with its line feed.
        std::string now;          // what the read shows
        std::string wrote;        // part of the write, or "" for none
        std::string undo;         // part of the undo after a failed test, or "" for none
    };
    const Case cases[] = {
        {"none yet", "absent\r\n", "sudo mkdir -p /etc/ssh/auth_principals && echo ops | sudo tee", "sudo rm -f /etc/ssh/auth_principals/ops"},
        {"other lines", "size 9\r\nops-team\r\n", "\"$2\" >> \"$1\"", "dd if=/dev/null"},
        {"the login listed", "size 13\r\nops-team\r\nops\r\n", "", ""},
        {"the login listed with options", "size 32\r\nfrom=\"10.0.0.0/8\" ops\r\n", "", ""},
        {"the name only inside a longer one", "size 10\r\nops-admin\r\n", "\"$2\" >> \"$1\"", "dd if=/dev/null"},
        {"the name in a comment", "size 5\r\n# ops\r\n", "\"$2\" >> \"$1\"", "dd if=/dev/null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs each row twice, because the undo is needed only when a later step fails.
        for (const bool test_fails : {false, true}) {
            ScriptedHost h;
            h.rules = {{"sudo sh -c 'if [ ! -e", {root_result(0, c.now)}}};
            // The search is case-sensitive, so "sshd -t" makes the syntax test fail without
            // touching the answers to "sshd -T".
            if (test_fails) h.rules.push_back({"sshd -t", {result(255, "", "bad")}});
            json r = deploy_to_server(h, "web1", "ops");
            EXPECT_EQ(r["status"], test_fails ? "error" : "deployed");
            // A new file is written with tee, while an existing one is appended to. Either counts
            // as a write; a login that is already listed, also behind options, needs neither.
            const bool wrote_principals = h.ran("| sudo tee /etc/ssh/auth_principals") || h.ran(">> \"$1\"");
            EXPECT_EQ(wrote_principals, !c.wrote.empty());
            if (!c.wrote.empty()) {
                EXPECT_TRUE(h.ran(c.wrote));
            }
            if (c.wrote.rfind("\"$2\"", 0) == 0) {
                EXPECT_TRUE(h.ran(" sh /etc/ssh/auth_principals/ops ops")) << "the file and the name as arguments";
            }
            // The undo mirrors the write: a file made by this run is removed, one that was
            // extended is cut back, and one that was not touched stays as it is.
            EXPECT_EQ(h.ran("dd if=/dev/null") || h.ran("sudo rm -f /etc/ssh/auth_principals/ops"),
                      test_fails && !c.undo.empty());
            if (test_fails && !c.undo.empty()) {
                EXPECT_TRUE(h.ran(c.undo));
            }
            if (test_fails && c.undo == "dd if=/dev/null") {
                // Takes the number out of the first line. In "size 9" the five characters of "size
                // " are skipped and the text up to the carriage return is kept, so the undo must
                // receive 9 as its argument after the path and the name.
                EXPECT_TRUE(h.ran(" sh /etc/ssh/auth_principals/ops " + c.now.substr(5, c.now.find('\r') - 5)))
                    << "cut back to the size it had";
            }
        }
    }
    ScriptedHost unreadable;
    // sudo's own failure carries no status marker. Taken for "absent" it would lead to overwriting
    // a principals file that is there, so the run stops and restores the configuration.
    unreadable.rules = {{"sudo sh -c 'if [ ! -e", {result(1, "sudo: a password is required\r\n")}}};
    EXPECT_EQ(deploy_to_server(unreadable, "web1", "ops")["message"],
              "Principals setup failed: cannot read /etc/ssh/auth_principals/ops: sudo: a password is required. Rolled "
              "back to backup.");
}

// A key file this run created goes again on every way out but success; a
// file that held our key already stays. A certificate login that fails
// after the reload puts everything back and reloads again.
TEST_F(DeploySteps, WhatThisRunInstalledGoesOnEveryWayOutButSuccess) {
    const std::string kRemoveKey = "sudo rm -f /etc/ssh/brkfold_ca.pub";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::vector<json>>> rules;
        // The same two levels as ScriptedHost's login_outcome: no value leaves the login check
        // out, an empty inner value is a login that worked, and a text is the reason it failed.
        std::optional<std::optional<std::string>> login;
        std::string status;
        std::string message;
    };
    const Case cases[] = {
        {"deployed", {}, std::nullopt, "deployed", "Certificate auth deployed to web1 for user 'ops'."},
        {"deployed and logged in", {}, std::optional<std::string>{}, "deployed",
         "Certificate auth deployed to web1 for user 'ops'."},
        {"install fails", {{"install", {result(1, "", "denied")}}}, std::nullopt, "error",
         "CA pub install failed: denied"},
        {"principals fail", {{"mkdir", {result(1, "", "no")}}}, std::nullopt, "error",
         "Principals setup failed: no. Rolled back to backup."},
        {"sshd -t fails", {{"sshd -t", {result(255, "", "bad line\r\nsecond\r\n")}}}, std::nullopt, "error",
         "sshd config validation failed: bad line\nsecond. Rolled back to backup."},
        {"login fails after the reload", {}, std::optional<std::string>("Authentication failed"), "error",
         "Certificate login as 'ops' failed after the reload: Authentication failed. Rolled back to backup."},
    };
    // Every outcome is tried with the key path occupied by our key and with it free, since only
    // the second case makes the key file this run's to remove.
    for (const bool present : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (present ? ", our key there before" : ", no key there before"));
            ScriptedHost h;
            h.rules = c.rules;
            // Status 1 from the test means that nothing is at the key path. Without this rule the
            // host answers 0 and shows our key there.
            if (!present) h.rules.push_back({kKeyPathTest, {root_result(1)}});
            h.login_outcome = c.login;
            json r = deploy_to_server(h, "web1", "ops");
            EXPECT_EQ(r["status"], c.status);
            // Line ends of the server's text become plain line feeds and the last one is dropped,
            // as "bad line" and "second" show.
            EXPECT_EQ(r["message"], c.message);
            // Holds for a failed install too: the file may have been created before the command
            // gave up, so it is removed in that case as well.
            EXPECT_EQ(h.ran(kRemoveKey), !present && c.status == "error");
            if (c.login) {
                EXPECT_EQ(h.logins, std::vector<std::string>{"ops"});
                EXPECT_EQ(r["steps"].back()["step"], "verify_login");
                EXPECT_EQ(r["steps"].back()["description"], "Log in as 'ops' with a certificate of the CA");
            }
            if (c.login && *c.login) {
                EXPECT_EQ(r["rolled_back"], true);
                EXPECT_TRUE(h.ran(kRestore));
                // The server has already loaded the new configuration when the login is tried.
                // Putting the old file back has no effect on the running sshd until it reloads
                // once more.
                EXPECT_EQ(h.count("reload sshd"), 2) << "reloaded again after the rollback";
            }
        }
    }
}

// Which sshd -T settings let a certificate of a CA key of each type log in.
TEST(CertificateLoginSettings, EachSettingAndKeyType) {
    struct Row {
        const char* what;
        std::string sshd_t;
        std::string ca_type;
        // The beginning of the expected reason, which some rows cut short.
        std::optional<std::string> blocker_start;  // none: a certificate can log in
    };
    const Row rows[] = {
        {"older sshd showing none of them", "port 22\n", "ssh-ed25519", std::nullopt},
        {"defaults", "PubkeyAuthentication yes\ncasignaturealgorithms ssh-ed25519,rsa-sha2-512\r\n"
                     "pubkeyacceptedalgorithms ssh-ed25519-cert-v01@openssh.com,ssh-ed25519\n",
         "ssh-ed25519", std::nullopt},
        {"RSA CA signs with SHA-512", "casignaturealgorithms rsa-sha2-512\n", "ssh-rsa", std::nullopt},
        {"RSA CA without SHA-512", "casignaturealgorithms ssh-rsa,rsa-sha2-256\n", "ssh-rsa",
         "sshd applies CASignatureAlgorithms ssh-rsa,rsa-sha2-256 for user 'ops', without rsa-sha2-512"},
        {"ECDSA CA", "casignaturealgorithms ecdsa-sha2-nistp256\n", "ecdsa-sha2-nistp384",
         "sshd applies CASignatureAlgorithms ecdsa-sha2-nistp256 for user 'ops', without ecdsa-sha2-nistp384"},
        {"public keys off", "pubkeyauthentication no\n", "ssh-ed25519", "sshd applies PubkeyAuthentication no"},
        {"no certificate algorithm", "pubkeyacceptedalgorithms ssh-ed25519\n", "ssh-ed25519",
         "sshd applies PubkeyAcceptedAlgorithms ssh-ed25519 for user 'ops', which accepts no certificate"},
        {"the suffix alone is no algorithm", "pubkeyacceptedalgorithms -cert-v01@openssh.com\n", "ssh-ed25519",
         "sshd applies PubkeyAcceptedAlgorithms"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The input mixes upper and lower case keywords and both kinds of line ends; the parser
        // has to accept them all, as the text may have come through a terminal.
        const auto blocker = certificate_login_blocker(parse_login_settings(row.sshd_t), row.ca_type, "ops");
        ASSERT_EQ(blocker.has_value(), row.blocker_start.has_value()) << blocker.value_or("");
        if (blocker) {
            EXPECT_THAT(*blocker, ::testing::StartsWith(*row.blocker_start));
        }
    }
    EXPECT_EQ(key_fingerprint(public_key_lines(kColleague + "\n# note\n\n").at(0)),
              "ssh-ed25519 SHA256:8LfGQKz3ftTI9lsob1bCMPXLFuV0vI1EJLT1Qq8pSa0");
    // Data that holds no whole key gives a fixed text instead of a fingerprint, so a message can
    // still be formed.
    EXPECT_EQ(key_fingerprint({"ssh-ed25519", "AAAA"}), "an unreadable key");
}

TEST_F(DeploySteps, FailedTestRestoresTheBackupAndSaysWhetherThatWorked) {
    host.rules.insert(host.rules.begin(), {"sshd -t", {result(255, "", "line 3: Bad option\n")}});
    json r = deploy_to_server(host, "web1", "ops");
    EXPECT_EQ(r["message"], "sshd config validation failed: line 3: Bad option. Rolled back to backup.");
    EXPECT_EQ(r["rolled_back"], true);
    // A complete run has seven steps. The missing one is the reload, which must not happen with a
    // configuration that sshd rejects.
    EXPECT_EQ(r["steps"].size(), 6u);
    EXPECT_TRUE(host.restored_then_removed_backup());
    EXPECT_TRUE(logs_->contains("sshd -t failed: line 3: Bad option \u2014 rolling back"));

    // The restore itself fails: the rejected configuration stayed, and the
    // record says so.
    ScriptedHost h;
    // The reasons arrive on standard output here and on standard error above; both must end up in
    // the message in the same way.
    h.rules = {{"sshd -t", {result(255, "line 3: Bad option\r\n")}},
               {kRestore, {result(1, "cp: cannot create regular file: Read-only file system\r\n")}}};
    json failed = deploy_to_server(h, "web1", "ops");
    EXPECT_EQ(failed["message"],
              "sshd config validation failed: line 3: Bad option. Rollback to backup failed: cp: cannot create regular "
              "file: Read-only file system");
    EXPECT_EQ(failed["rolled_back"], false);
}

TEST_F(DeploySteps, ValidButNotInForceForTheLoginIsRolledBack) {
    // sshd accepts the configuration, yet applies no trust of ours to the
    // login (a Match block or an Include decides otherwise).
    host.rules.push_back({"sshd -T", {result(0, kNone)}});
    // The four fields are the client's address and port, then the server's address and port. The
    // query checked below uses the first as host and addr, the third as laddr and the fourth as
    // lport; the client's port 50022 plays no part.
    host.rules.push_back({"SSH_CONNECTION", {result(0, "10.0.0.5 50022 10.0.0.1 22\r\n")}});
    json r = deploy_to_server(host, "web1", "ops");
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"],
              "sshd would not trust the CA for user 'ops': it applies TrustedUserCAKeys none and "
              "AuthorizedPrincipalsFile none. Rolled back to backup.");
    EXPECT_EQ(r["rolled_back"], true);
    EXPECT_EQ(r["steps"].back()["step"], "validate_sshd");
    EXPECT_TRUE(host.restored_then_removed_backup());
    // Asked for a connection of the login from where this session comes
    // and where it arrived (Match LocalPort and LocalAddress need both).
    EXPECT_TRUE(host.ran("sudo sshd -T -C user=ops,host=10.0.0.5,addr=10.0.0.5,laddr=10.0.0.1,lport=22"));
    // A configuration that does not trust the CA for the login must not be loaded.
    EXPECT_FALSE(host.ran("systemctl"));

    // An sshd that cannot say what it applies is not taken on trust.
    ScriptedHost h;
    // sshd -T fails before the write as well, but that alone does not stop the run. The query
    // after the write decides, and without an answer the change is taken back.
    h.rules = {{"sshd -T", {result(1, "", "sshd: illegal option -- T")}}};
    json unknown = deploy_to_server(h, "web1", "ops");
    EXPECT_EQ(unknown["message"],
              "sshd config check failed: cannot tell what sshd applies: sshd: illegal option -- T. Rolled back to "
              "backup.");
    EXPECT_EQ(unknown["rolled_back"], true);
    EXPECT_TRUE(h.restored_then_removed_backup());
}

TEST_F(DeploySteps, TheUploadFolderIsUsedOnlyWhenItIsThePrivateFolderOfTheLogin) {
    struct Case {
        const char* name;
        // The login is user 1000. The leading digits of the mode are the file type: 040000 a
        // directory, 0120000 a link, 0100000 a regular file. Each row breaks one condition, such
        // as 0750, which gives the group access to a folder that is otherwise right.
        std::optional<RemoteAttrs> attrs;
    } cases[] = {
        {"another user's", RemoteAttrs{0, 040700}},
        {"open to others", RemoteAttrs{1000, 040777}},
        {"open to the group", RemoteAttrs{1000, 040750}},
        {"a link", RemoteAttrs{1000, 0120700}},
        {"a file", RemoteAttrs{1000, 0100600}},
        {"not there", std::nullopt},
    };
    for (const auto& c : cases) {
        ScriptedHost h;
        h.temp_attrs = c.attrs;
        json r = deploy_to_server(h, "web1", "ops");
        EXPECT_EQ(r["message"], "CA pub upload failed: '" + kTempDir + "' is not a private folder of the login")
            << c.name;
        // The folder is judged before the key is sent: in one that others can write to, the key
        // could be exchanged between upload and installation.
        EXPECT_EQ(h.uploads, 0) << c.name;
        // Not the login's: nothing is removed from it either.
        EXPECT_FALSE(h.ran("rm -f " + kTempDir)) << c.name;
        EXPECT_FALSE(h.ran("rmdir")) << c.name;
    }
}

TEST_F(DeploySteps, ASessionThatFailsMidwayStillCleansUpAndRollsBack) {
    // The upload breaks off: the private folder is removed, the failure
    // passes on.
    ScriptedHost h;
    h.upload_throws = true;
    EXPECT_THROW(deploy_to_server(h, "web1", "ops"), SSHError);
    // Two clean-ups are expected in this order: the private folder, then the backup. The
    // configuration was not yet changed, so nothing is restored in between.
    EXPECT_EQ(h.commands.end()[-2], "rm -f " + kTempDir + "/brkfold_ca.pub && rmdir " + kTempDir);
    EXPECT_EQ(h.commands.back(), kRemoveBackup);

    // A command after the trust block was appended fails in the session
    // (a time-out): the backup is put back before the failure passes on.
    ScriptedHost late;
    // Matches the lower-case option only, so both the earlier "sshd -T" query and the write of the
    // block go through, and the failure strikes when there is something to roll back.
    late.on_command = [](const std::string& cmd) {
        if (cmd.find("sshd -t") != std::string::npos) throw SSHError("TIMEOUT", "Command timed out after 30 seconds.");
    };
    EXPECT_THROW(deploy_to_server(late, "web1", "ops"), SSHError);
    EXPECT_TRUE(late.restored_then_removed_backup());
    EXPECT_TRUE(logs_->contains("rolled back to backup"));
}

TEST_F(DeploySteps, DryRunAndMissingCaTouchNothing) {
    json dry = deploy_to_server(host, "web1", "ops", std::nullopt, true);
    EXPECT_EQ(dry["status"], "dry_run");
    EXPECT_EQ(dry["message"], "Dry run \u2014 no changes made. Review steps above.");
    // All seven steps are listed, none with a result, because none was carried out.
    EXPECT_THAT(markers(dry), ElementsAre("-", "-", "-", "-", "-", "-", "-"));
    std::filesystem::remove(CA_PUB_FILE());
    // A missing CA is reported for a dry run too, instead of a plan that could not be carried out.
    for (bool d : {false, true})
        EXPECT_EQ(deploy_to_server(host, "web1", "ops", std::nullopt, d),
                  (json{{"status", "error"}, {"message", "CA not initialized. Run: fleetdeck ca init"}}));
    // The same host served every call above, so one check at the end covers the dry run and both
    // refusals.
    EXPECT_TRUE(host.commands.empty());
    EXPECT_EQ(host.uploads, 0);
}

TEST_F(DeploySteps, LoginNamesThatLeaveThePrincipalsFolderAreRefusedBeforeTheServerIsTouched) {
    // The login becomes a file name below /etc/ssh/auth_principals. "../root" would thus name
    // /etc/ssh/root, while "." and the empty name stand for the folder itself.
    for (const char* name : {"../root", "a/b", "..", ".", ""}) {
        ScriptedHost h;
        json r = deploy_to_server(h, "web1", name);
        EXPECT_EQ(r["status"], "error") << name;
        EXPECT_EQ(r["message"], "Principals setup failed: invalid login name " + quote_text(name)) << name;
        // Refused before the list of steps is even made, unlike a failure during the run.
        EXPECT_FALSE(r.contains("steps")) << name;
        EXPECT_TRUE(h.commands.empty()) << name;
        EXPECT_EQ(h.uploads, 0) << name;
    }
}

// ---- against the real test sshd ----

class DeployLive : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = sshd();
        // Looked up on this machine because the test works on both sides: the deployment edits the
        // files through the SSH login, and the tests read the same files directly.
        struct passwd* pw = ::getpwnam(s.user().c_str());
        // A fatal failure here skips the test body, but TearDown still runs.
        ASSERT_NE(pw, nullptr);
        // These tests model a server with password-free sudo; the password
        // paths are covered by the scripted host above. The stand-in runs
        // commands as the login, whose `install` stand-in records what it
        // was asked and installs without the ownership.
        sudo_.emplace();
        // Everything the deployment edits lives here, owned by the login.
        const DeployRig rig = make_deploy_rig(
            work_.path().string(),
            "#!/bin/sh\necho \"$@\" >> '" + (work_.path() / "etc" / "systemctl.log").string() + "'\n");
        dir_ = rig.dir;
        original_ = rig.original;
        // A shared temporary folder like /tmp: anyone may create files.
        tmp_ = work_.path() / "tmp";
        // The mode is set separately, since the one given at creation is subject to the umask.
        // 01777 adds the sticky bit, under which users cannot remove each other's files.
        std::filesystem::create_directory(tmp_);
        ::chmod(tmp_.c_str(), 01777);
        login_uid_ = pw->pw_uid;

        layout_ = rig_layout(rig, tmp_.string());

        // A real pair is needed, as the public key is uploaded and compared with the installed
        // file.
        ASSERT_EQ(ca_init()["status"], "created");
        session_.set_host_key_store(std::make_shared<MemoryHostKeyStore>());
        ConnectParams p;
        p.host = s.host();
        p.port = s.port();
        p.username = s.user();
        p.password = s.password();
        session_.connect(p);
    }
    void TearDown() override {
        session_.disconnect();
    }

    // The layout replaces the standard paths under /etc/ssh and /tmp, which keeps the machine's
    // own sshd configuration out of the test.
    json deploy(bool dry_run = false) {
        return deploy_to_server(session_, "live", sshd().user(), sshd().password(), dry_run, layout_);
    }

    ScopedConfigDir cfg_;
    TempDir work_;
    std::filesystem::path dir_, tmp_;
    uid_t login_uid_ = 0;
    // The configuration before the deployment; a rollback must lead back to exactly this text.
    std::string original_;
    RemoteLayout layout_;
    SSHSession session_;
    // Optional because it is put in place during SetUp and not when the fixture is constructed. As
    // the last member it is destroyed first, while the session and the folders still exist.
    std::optional<PasswordlessSudo> sudo_;
};

TEST_F(DeployLive, DeploysTrustOnceAndReloads) {
    json dry = deploy(true);
    EXPECT_EQ(dry["status"], "dry_run");
    EXPECT_EQ(read_all(dir_ / "sshd_config"), original_);

    json r = deploy();
    ASSERT_EQ(r["status"], "deployed") << r.dump(2);
    const std::string block = "\n# Brackenfold Certificate Authentication\nTrustedUserCAKeys " + layout_.ca_pub +
                              "\nAuthorizedPrincipalsFile " + layout_.principals_dir + "/%u\n\n";
    // The block stands at the very end, where the awk program prints it if it met no Match line.
    // Had there been one, the block would come before it, since settings after a Match line apply
    // to that match only.
    EXPECT_EQ(read_all(dir_ / "sshd_config"), original_ + block);
    EXPECT_EQ(read_all(dir_ / "sshd_config.brkfold.bak"), original_);
    EXPECT_EQ(read_all(layout_.ca_pub), read_all(CA_PUB_FILE()));
    EXPECT_EQ(file_mode(layout_.ca_pub) & 0777, 0644u);
    // The folder's name is random, so a pattern is used: ten letters or digits in place of the X
    // of the template. Matching the whole log also shows that install ran exactly once.
    EXPECT_THAT(read_all(dir_ / "install.log"),
                ::testing::MatchesRegex("-o root -g root -m 0644 " + tmp_.string() +
                                        "/brkfold_ca\\.[A-Za-z0-9]{10}/brkfold_ca\\.pub " + layout_.ca_pub + "\n"));
    EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "the private upload directory is removed";
    EXPECT_EQ(read_all(dir_ / "auth_principals" / sshd().user()), sshd().user() + "\n");
    EXPECT_EQ(r["steps"][6]["result"], "OK");
    // One line means one reload; the second service name was not needed.
    EXPECT_EQ(read_all(dir_ / "systemctl.log"), "reload sshd\n");

    json again = deploy();
    EXPECT_EQ(again["status"], "deployed");
    EXPECT_EQ(again["steps"][3]["result"], "already_configured");
    // The second run finds its trust in force and must not add the block again.
    EXPECT_EQ(read_all(dir_ / "sshd_config"), original_ + block);
}

TEST_F(DeployLive, FilesPlantedByAnotherUserAreNeverUsed) {
    // Another local user pre-creates every name the key could be uploaded
    // under by a predictable scheme, writable by all, hoping to own the key.
    const uid_t other = 65534;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::vector<std::filesystem::path> planted;
    // Covers each second from five before to 120 after the present, 126 names, so that a
    // deployment that takes a while would still meet one of them.
    for (auto t = now - 5; t <= now + 120; ++t) planted.push_back(tmp_ / ("brkfold_ca_" + std::to_string(t) + ".pub"));
    planted.push_back(tmp_ / "brkfold_ca.pub");
    for (const auto& p : planted) {
        write_all(p, "");
        // Giving a file to another user needs root privileges, so the test process has to have
        // them.
        ASSERT_EQ(::chown(p.c_str(), other, other), 0);
        ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
    }

    json r = deploy();
    ASSERT_EQ(r["status"], "deployed") << r.dump(2);
    for (const auto& p : planted) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        // Still empty and still owned by the other user: the deployment neither wrote to the file
        // nor replaced it.
        EXPECT_EQ(st.st_size, 0) << p;
        EXPECT_EQ(st.st_uid, other) << p;
    }
    struct stat st {};
    ASSERT_EQ(::stat(layout_.ca_pub.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, login_uid_) << "installed by the (stand-in) root, not the planter";
    // The mask 07777 also covers the set-user-ID, set-group-ID and sticky bits, none of which may
    // be set on the key.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(read_all(layout_.ca_pub), read_all(CA_PUB_FILE()));
    EXPECT_THAT(read_all(dir_ / "install.log"), ::testing::StartsWith("-o root -g root -m 0644 "));
    std::vector<std::filesystem::path> left;
    for (auto& e : std::filesystem::directory_iterator(tmp_)) left.push_back(e.path());
    EXPECT_EQ(left.size(), planted.size()) << "only the planted files remain";
}

TEST_F(DeployLive, InvalidConfigurationIsRolledBack) {
    // A directive that sshd does not know makes its syntax test fail whatever the deployment adds.
    // The text is added to original_ as well, because the rollback has to restore the file in this
    // state and not repair it.
    original_ += "NoSuchDirective yes\n";
    write_all(dir_ / "sshd_config", original_);
    json r = deploy();
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["rolled_back"], true);
    // The middle of the message is sshd's own wording, so only the end is compared.
    EXPECT_THAT(r["message"].get<std::string>(), ::testing::EndsWith(". Rolled back to backup."));
    EXPECT_EQ(r["steps"].back()["step"], "validate_sshd");
    EXPECT_EQ(read_all(dir_ / "sshd_config"), original_);
    EXPECT_FALSE(std::filesystem::exists(layout_.ca_pub)) << "the key this run installed goes with the rest";
    // The log is created by the first systemctl call, so its absence shows that no reload was
    // attempted.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "systemctl.log"));
}

}  // namespace
