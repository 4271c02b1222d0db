/*
 * Pins the exact command strings built for a remote host, along with the helpers that prepare a
 * checksum operand and read the digest from command output. The flavor picks the syntax: exactly
 * windows gives cmd or PowerShell commands, while the other values tried, even Windows with a
 * capital, give the POSIX form. Whole strings are compared because a path has to reach the remote
 * shell as one literal argument, which depends on every quote.
 */
#include "transfer/hostflavor.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace bf {
namespace {

using Builder = std::string (*)(std::string_view, std::string_view);

// The builders share one signature, so a function pointer per row lets a single loop cover them.
struct Case {
    const char* name;
    Builder build;
    std::string path;
    const char* flavor;
    std::string expected;
};

TEST(RemoteCommands, PosixTable) {
    // A path of harmless characters stays bare; one with a space, $ or quote, or an empty one, is
    // single-quoted. An inner quote closes the string, adds a double-quoted quote and reopens it,
    // so a b'c becomes 'a b'"'"'c'. The -- ends option parsing, which makes -x a file name.
    // to_remote_path adds no quoting and swaps slashes only for windows.
    const Case cases[] = {
        {"mkdir empty", remote_mkdir_cmd, "", "linux", "mkdir -p -- ''"},
        {"mkdir safe chars bare", remote_mkdir_cmd, "/srv/app_1/v2.0/a-b+c,d:e=f@g%h", "linux",
         "mkdir -p -- /srv/app_1/v2.0/a-b+c,d:e=f@g%h"},
        {"mkdir space", remote_mkdir_cmd, "/srv/my app", "linux", "mkdir -p -- '/srv/my app'"},
        {"mkdir dollar", remote_mkdir_cmd, "/srv/$HOME", "unknown", "mkdir -p -- '/srv/$HOME'"},
        {"mkdir star", remote_mkdir_cmd, "/srv/*", "linux", "mkdir -p -- '/srv/*'"},
        {"mkdir non-ascii", remote_mkdir_cmd, "/srv/café", "linux", "mkdir -p -- '/srv/café'"},
        {"mkdir quote", remote_mkdir_cmd, "a b'c", "linux", "mkdir -p -- 'a b'\"'\"'c'"},
        {"mkdir newline", remote_mkdir_cmd, "a\nb", "linux", "mkdir -p -- 'a\nb'"},
        {"mkdir backslash", remote_mkdir_cmd, "a\\b", "linux", "mkdir -p -- 'a\\b'"},
        {"mkdir capital W", remote_mkdir_cmd, "/x", "Windows", "mkdir -p -- /x"},
        {"mkdir other value", remote_mkdir_cmd, "/x", "solaris", "mkdir -p -- /x"},
        {"rmdir", remote_rmdir_cmd, "/srv/old dir", "linux", "rm -rf -- '/srv/old dir'"},
        {"rmdir dash", remote_rmdir_cmd, "-x", "linux", "rm -rf -- -x"},
        {"delete", remote_delete_cmd, "/srv/f.txt", "linux", "rm -f -- /srv/f.txt"},
        {"delete command substitution", remote_delete_cmd, "$(reboot)", "linux", "rm -f -- '$(reboot)'"},
        // From standard input: no name can change what sha256sum prints.
        {"checksum", remote_checksum_cmd, "/srv/f.txt", "linux", "sha256sum < /srv/f.txt | cut -d' ' -f1"},
        {"checksum quoted", remote_checksum_cmd, "it's.txt", "unknown", "sha256sum < 'it'\"'\"'s.txt' | cut -d' ' -f1"},
        {"checksum capital W", remote_checksum_cmd, "a b", "Windows", "sha256sum < 'a b' | cut -d' ' -f1"},
        {"checksum lone dash", remote_checksum_cmd, "-", "linux", "sha256sum < - | cut -d' ' -f1"},
        {"checksum backslash", remote_checksum_cmd, "a\\b", "linux", "sha256sum < 'a\\b' | cut -d' ' -f1"},
        {"to_remote_path linux", to_remote_path, "a/b\\c d", "linux", "a/b\\c d"},
        {"to_remote_path unknown", to_remote_path, "a/b", "unknown", "a/b"},
        {"to_remote_path windows", to_remote_path, "a/b\\c/d e", "windows", "a\\b\\c\\d e"},
        {"to_remote_path windows quote", to_remote_path, "a/\"b\"", "windows", "a\\\"b\""},
    };
    for (auto& c : cases) EXPECT_EQ(c.build(c.path, c.flavor), c.expected) << c.name;
}

TEST(RemoteCommands, WindowsTable) {
    // The cmd commands use backslashes and double quotes, so the & in a & b.txt does not split the
    // line. The checksum runs in PowerShell, which gets the slashes unchanged and the path in
    // single quotes, where a quote is escaped by doubling: it's becomes it''s.
    const Case cases[] = {
        {"mkdir", remote_mkdir_cmd, "C:/srv/my app/x\\y", "windows",
         "if not exist \"C:\\srv\\my app\\x\\y\" mkdir \"C:\\srv\\my app\\x\\y\""},
        {"rmdir", remote_rmdir_cmd, "C:/srv/old", "windows", "rmdir /s /q \"C:\\srv\\old\""},
        {"delete", remote_delete_cmd, "C:/srv/a & b.txt", "windows", "del /f /q \"C:\\srv\\a & b.txt\""},
        {"delete dash", remote_delete_cmd, "-x", "windows", "del /f /q \"-x\""},
        {"checksum keeps slashes", remote_checksum_cmd, "C:/srv/a b.txt", "windows",
         "powershell -NoProfile -Command \"(Get-FileHash -Algorithm SHA256 'C:/srv/a b.txt').Hash.ToLower()\""},
        {"checksum doubles quote", remote_checksum_cmd, "C:/it's/a b'c", "windows",
         "powershell -NoProfile -Command \"(Get-FileHash -Algorithm SHA256 'C:/it''s/a b''c').Hash.ToLower()\""},
        // PowerShell also ends a single-quoted string at typographic quotes.
        {"checksum doubles typographic quote", remote_checksum_cmd, "C:/x\u2019; rm C:/y", "windows",
         "powershell -NoProfile -Command \"(Get-FileHash -Algorithm SHA256 'C:/x\u2019\u2019; rm C:/y')"
         ".Hash.ToLower()\""},
        {"checksum other non-ascii untouched", remote_checksum_cmd, "C:/caf\u00e9\u2014x", "windows",
         "powershell -NoProfile -Command \"(Get-FileHash -Algorithm SHA256 'C:/caf\u00e9\u2014x').Hash.ToLower()\""},
    };
    for (auto& c : cases) EXPECT_EQ(c.build(c.path, c.flavor), c.expected) << c.name;
}

TEST(RemoteCommands, WindowsRefusesPathsThatBreakQuoting) {
    // These builders put the path inside double quotes on Windows, where a double quote would end
    // the string early, so they throw instead of building a command.
    const Builder builders[] = {remote_checksum_cmd, remote_mkdir_cmd, remote_rmdir_cmd, remote_delete_cmd};
    // The explicit length 6 keeps the embedded NUL; without it the string would end at C:/a, an
    // acceptable path.
    for (const std::string& bad : std::vector<std::string>{"C:/a\"b", "\"", "C:/a\nb", "C:/a\rb", std::string("C:/a\0b", 6)})
        for (auto b : builders) {
            EXPECT_THROW(b(bad, "windows"), std::invalid_argument) << ::testing::PrintToString(bad);
            EXPECT_NO_THROW(b(bad, "linux"));
        }
}

TEST(RemoteCommands, ChecksumOutputAndOperand) {
    const std::string sum = "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";
    // The digest is the first blank-separated word. sha256sum puts a backslash before it when the
    // file name had to be escaped, and that mark must go for digests to compare equal.
    const std::pair<const char*, std::string> words[] = {
        {"sha256sum line", sum + "  /srv/a.txt\n"},
        {"openssl -r line", sum + " *stdin\n"},
        {"escaped name", "\\" + sum + "  /srv/a\\\\b\n"},
        {"escaped line break", "\\" + sum + "  /srv/a\\nb\n"},
        {"leading blanks", "\n  " + sum},
    };
    for (auto& [name, out] : words) EXPECT_EQ(checksum_word(out), sum) << name;
    // Only the escape mark before a digest is dropped; any other word stays whole.
    EXPECT_EQ(checksum_word("\\not-a-digest x"), "\\not-a-digest");
    EXPECT_EQ(checksum_word("ABC  /upper"), "ABC");
    EXPECT_EQ(checksum_word(" \n"), "");

    // sha256sum reads standard input for a lone dash, so ./- is needed to name the file. Other
    // names with a leading dash come back unchanged, so this gives no protection from options.
    EXPECT_EQ(checksum_operand("-"), "./-");
    EXPECT_EQ(checksum_operand("-n"), "-n");
    EXPECT_EQ(checksum_operand("/srv/-"), "/srv/-");
}

TEST(RemoteCommands, Symlink) {
    // The builder takes the link first, but ln wants the target first. With -n, an existing link
    // to a directory is itself replaced instead of the new link landing inside that directory. A
    // relative target such as releases/v2 is passed on as given. For windows the result is
    // nullopt, so callers must handle having no command.
    struct SCase {
        const char* link;
        const char* target;
        const char* flavor;
        std::optional<std::string> expected;
    } cases[] = {
        {"/srv/current", "releases/v2", "linux", "ln -sfn -- releases/v2 /srv/current"},
        {"/srv/my link", "../a b'c", "unknown", "ln -sfn -- '../a b'\"'\"'c' '/srv/my link'"},
        {"/srv/passwd", "-t/etc", "linux", "ln -sfn -- -t/etc /srv/passwd"},
        {"/srv/current", "releases/v2", "Windows", "ln -sfn -- releases/v2 /srv/current"},
        {"C:/srv/current", "releases/v2", "windows", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(remote_symlink_cmd(c.link, c.target, c.flavor), c.expected) << c.link;
}

}  // namespace
}  // namespace bf
