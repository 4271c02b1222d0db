// CA key pair and user certificates with the real ssh-keygen.
#include "ca/ca.hpp"

#include "core/exit.hpp"
#include "core/fileio.hpp"
#include "support/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

using namespace bf;
using namespace bf::ca;
using namespace bf::testing;
using ::testing::HasSubstr;

namespace {

// Runs the CA functions in a configuration directory of their own and compares both the JSON they
// return and the files they leave behind. Signing needs a key pair first, so the tests that expect
// a certificate call ca_init and then cert_sign, whose reply names the key and certificate to read
// back. ssh-keygen is found through PATH; some tests put a scripted one, or none, there to provoke
// failures. PATH and standard input belong to the whole process, so a test that changes them puts
// them back for the tests that follow.
class CaKeys : public ::testing::Test {
protected:
    ScopedConfigDir cfg_;
};

// Has ssh-keygen print the certificate's fields as text, which the callers search for substrings.
// An ssh-keygen must be on PATH, because the lookup's result is dereferenced at once. A non-zero
// exit is recorded as a non-fatal failure with ssh-keygen's error text, and the caller still
// receives whatever was printed.
std::string inspect(const std::string& cert) {
    auto r = run_captured({*_find_ssh_keygen(), "-L", "-f", cert});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// The unit multiplies the number: 1825d is 1825 * 86400 = 157680000 seconds, the same as 43800h,
// and 260w stays just below that with 157248000. Zero parses to 0 and not to "no value", which is
// what lets cert_sign answer '0s' with "must be positive" and 'abc' with "expected a positive
// duration".
TEST(CaValidity, ParsingTable) {
    struct Case {
        const char* text;
        // No value means that the text is not a duration at all.
        std::optional<std::uint64_t> seconds;
    } cases[] = {
        {"24h", 86400}, {"7d", 604800}, {"30d", 2592000}, {"90", 90}, {"2m", 120}, {"5S", 5},
        {" 2h ", 7200}, {"1825d", 157680000}, {"43800h", 157680000}, {"260w", 157248000}, {"0", 0},
        {"00h", 0}, {"", std::nullopt}, {"h", std::nullopt}, {"-1d", std::nullopt}, {"+5h", std::nullopt},
        {"1.5h", std::nullopt}, {"1 h", std::nullopt}, {"5x", std::nullopt}, {"24hours", std::nullopt},
        {"\xc2\xb2h", std::nullopt},  // a superscript digit is not a decimal digit
        // Decimal digits of other scripts count: Arabic-Indic 24, Devanagari 7.
        {"\xd9\xa2\xd9\xa4h", 86400}, {"\xe0\xa5\xad" "d", 604800},
        {"\xc2\xa0" "2h\xe3\x80\x80", 7200},  // no-break and ideographic spaces around
        {"1_000", std::nullopt},             // digits only: no underscores here
    };
    for (const auto& c : cases) EXPECT_EQ(_parse_validity_to_seconds(c.text), c.seconds) << "'" << c.text << "'";
    // Beyond 64 bits the value stays above the maximum instead of wrapping.
    auto huge = _parse_validity_to_seconds("99999999999999999999999999d");
    // Fatal, because the next line dereferences the value.
    ASSERT_TRUE(huge);
    EXPECT_GT(*huge, static_cast<std::uint64_t>(_MAX_VALIDITY_SECONDS));
    // Here the digits alone still fit 64 bits; it is the multiplication by 604800 that goes beyond
    // them. The 26-digit number above is already too large before its unit is applied, so the two
    // inputs cover both places where the value could wrap.
    EXPECT_GT(*_parse_validity_to_seconds("1000000000000000000w"), static_cast<std::uint64_t>(_MAX_VALIDITY_SECONDS));
}

// ca_init is not called, so the last row, the one valid duration, is the one that gets as far as
// the CA check. The others must be turned away before it, or they would report the missing CA. The
// limit lies between the rows: 1826d is 157766400 seconds, one day above the maximum of 157680000.
// Text that contains a single quote is shown in double quotes.
TEST_F(CaKeys, RefusalsComeBeforeTheCaCheckAndQuoteTheText) {
    struct Case {
        const char* validity;
        const char* message;
    } cases[] = {
        {"abc", "Invalid --validity 'abc': expected a positive duration like '24h', '7d', or '30d'."},
        {"it's", "Invalid --validity \"it's\": expected a positive duration like '24h', '7d', or '30d'."},
        {"0s", "Invalid --validity '0s': duration must be positive (got 0)."},
        {"1826d", "Invalid --validity '1826d': maximum is 1825d (5 years)."},
        {"261w", "Invalid --validity '261w': maximum is 1825d (5 years)."},
        {"24h", "CA not initialized. Run: fleetdeck ca init"},
    };
    for (const auto& c : cases) {
        json r = cert_sign("ops", c.validity);
        // Compares the whole object, so an additional key in the reply fails the row as well.
        EXPECT_EQ(r, (json{{"status", "error"}, {"message", c.message}})) << c.validity;
    }
    // Even the row that passed the validity check must not have created the certificate folder.
    EXPECT_FALSE(std::filesystem::exists(CERTS_DIR()));
}

// Follows one CA from nothing to a signed certificate and then to a lookup of its files. The steps
// build on each other, so the status of the first ca_init and of the signing are fatal checks,
// while the details after them are not.
TEST_F(CaKeys, InitCreatesOnceAndSignsInspectableCertificates) {
    EXPECT_FALSE(ca_exists());
    EXPECT_EQ(ca_get_pubkey(), "");
    json r = ca_init();
    ASSERT_EQ(r.value("status", ""), "created") << r.dump();
    EXPECT_EQ(r["ca_key_path"], CA_KEY_FILE().string());
    EXPECT_EQ(r["ca_pub_path"], CA_PUB_FILE().string());
    EXPECT_EQ(r["message"], "CA keypair created successfully.");
    EXPECT_TRUE(ca_exists());
    // The mask leaves just the permission bits. OpenSSH refuses to use a private key that others
    // can read, so a wider mode would break later signing.
    EXPECT_EQ(file_mode(CA_KEY_FILE()) & 0777, 0600u);
    EXPECT_TRUE(std::filesystem::is_directory(CERTS_DIR()));
    const std::string pub = ca_get_pubkey();
    EXPECT_THAT(pub, ::testing::StartsWith("ssh-ed25519 "));
    EXPECT_THAT(pub, ::testing::EndsWith("Brackenfold CA"));

    json again = ca_init();
    EXPECT_EQ(again["status"], "exists");
    EXPECT_EQ(again["message"], "CA already exists. Use --force to regenerate (invalidates all certificates).");
    // A second call without force must not touch the pair: a new key would invalidate the
    // certificates signed with the old one.
    EXPECT_EQ(ca_get_pubkey(), pub);

    // Read before the signing, because the serial is expected to be no smaller than this Unix time
    // in seconds. Read afterwards, the clock could already have moved on to the next second.
    auto before = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    json s = cert_sign("dom\\user", "2H");
    ASSERT_EQ(s.value("status", ""), "signed") << s.dump();
    EXPECT_EQ(s["key_path"], (CERTS_DIR() / "dom_user_key").string());
    EXPECT_EQ(s["cert_path"], (CERTS_DIR() / "dom_user_key-cert.pub").string());
    EXPECT_EQ(s["validity"], "2H");
    EXPECT_EQ(s["message"], "Certificate issued for 'dom\\user' (valid: 2H).");
    const auto serial = s["serial"].get<long long>();
    EXPECT_GE(serial, before);
    EXPECT_EQ(file_mode(s["key_path"].get<std::string>()) & 0777, 0600u);

    std::string info = inspect(s["cert_path"]);
    EXPECT_THAT(info, HasSubstr("Type: ssh-ed25519-cert-v01@openssh.com user certificate"));
    EXPECT_THAT(info, HasSubstr("Key ID: \"brkfold-dom\\user-" + std::to_string(serial) + "\""));
    EXPECT_THAT(info, HasSubstr("Serial: " + std::to_string(serial)));
    EXPECT_THAT(info, HasSubstr("Principals: \n                dom\\user\n"));
    EXPECT_THAT(info, HasSubstr("Valid: from "));

    auto paths = cert_get_path("dom\\user");
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->first, s["key_path"]);
    EXPECT_EQ(paths->second, s["cert_path"]);
    EXPECT_FALSE(cert_get_path("nobody"));
    std::filesystem::remove(paths->second);
    // The private key is still there; without its certificate the pair counts as absent.
    EXPECT_FALSE(cert_get_path("dom\\user"));

    // A form that passes the check but ssh-keygen refuses is a signing failure.
    json bad = cert_sign("ops", " 2h ");
    EXPECT_EQ(bad["status"], "error");
    EXPECT_THAT(bad["message"].get<std::string>(), ::testing::StartsWith("Certificate signing failed: "));
}

// Standard input is /dev/null for the object's lifetime: no terminal.
class NoTerminal {
public:
    // Keeps a duplicate of the current descriptor 0 before it is replaced, since the destructor
    // could not get the original back otherwise.
    NoTerminal() : saved_(::dup(0)) {
        // The close-on-exec flag belongs to this descriptor alone. The copy that dup2 puts at 0
        // does not carry it, so a child process such as ssh-keygen does inherit /dev/null as its
        // input and reads end of file at a prompt instead of waiting.
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(null, 0);
        ::close(null);
    }
    ~NoTerminal() {
        ::dup2(saved_, 0);
        ::close(saved_);
    }

private:
    // Owned by the object: put back at 0 and then closed by the destructor.
    int saved_;
};

// The public key as ssh-keygen derives it from the private key (no comment).
std::string derived_pub() {
    auto r = run_captured({*_find_ssh_keygen(), "-y", "-f", CA_KEY_FILE().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string line = r.out.substr(0, r.out.find('\n'));
    // Cuts at the second space, which drops a comment if ssh-keygen printed one. For "ssh-ed25519
    // AAAA x" the first space is at 11, the search goes on from 12 and finds 16, leaving
    // "ssh-ed25519 AAAA". Without a second space find returns npos and the whole line is kept.
    return line.substr(0, line.find(' ', line.find(' ') + 1));
}

// The same cut as in derived_pub, so that the results of the two can be compared.
std::string without_comment(const std::string& pub) { return pub.substr(0, pub.find(' ', pub.find(' ') + 1)); }

TEST_F(CaKeys, ForceRegeneratesWithoutATerminalAndAPrivateKeyAloneGetsItsPublicHalfBack) {
    NoTerminal no_terminal;
    ASSERT_EQ(ca_init()["status"], "created");
    const std::string first = ca_get_pubkey();

    json forced = ca_init(true);
    EXPECT_EQ(forced["status"], "created") << forced.dump();
    EXPECT_EQ(forced["message"], "CA keypair created successfully.");
    const std::string second = ca_get_pubkey();
    EXPECT_NE(second, first);
    // Catches a regeneration that replaced one file of the pair and left the other from the
    // earlier key.
    EXPECT_EQ(without_comment(second), derived_pub()) << "the two halves belong together";
    EXPECT_EQ(file_mode(CA_KEY_FILE()) & 0777, 0600u);
    // Only the two key files may be in the folder, so a temporary file left by the regeneration
    // fails here.
    for (auto& e : std::filesystem::directory_iterator(CA_DIR()))
        EXPECT_TRUE(e.path() == CA_KEY_FILE() || e.path() == CA_PUB_FILE()) << "left behind: " << e.path();

    // Only the private key: the public half is rebuilt, the key kept (so
    // certificates already signed stay valid).
    const std::string key_bytes = read_all(CA_KEY_FILE());
    std::filesystem::remove(CA_PUB_FILE());
    // With one half missing the CA does not count as existing, so the plain ca_init below goes on
    // to rebuild instead of answering "exists".
    EXPECT_FALSE(ca_exists());
    json rebuilt = ca_init();
    EXPECT_EQ(rebuilt["status"], "created") << rebuilt.dump();
    EXPECT_EQ(rebuilt["message"], "CA public key rebuilt from the existing private key.");
    EXPECT_TRUE(ca_exists());
    EXPECT_EQ(read_all(CA_KEY_FILE()), key_bytes);
    // Compared without the comments, which need not survive a rebuild from the private key.
    EXPECT_EQ(without_comment(ca_get_pubkey()), without_comment(second));

    // A private key that is none: ssh-keygen's own words.
    write_all(CA_KEY_FILE(), "not a key\n");
    // Removed again because existence looks at the files and not at their content: with both in
    // place ca_init would answer "exists" and never read the broken key.
    std::filesystem::remove(CA_PUB_FILE());
    json bad = ca_init();
    EXPECT_EQ(bad["status"], "error");
    EXPECT_THAT(bad["message"].get<std::string>(), ::testing::StartsWith("ssh-keygen failed: "));
    EXPECT_GT(bad["message"].get<std::string>().size(), std::string("ssh-keygen failed: ").size());
    EXPECT_FALSE(std::filesystem::exists(CA_PUB_FILE()));
    // --force replaces it.
    EXPECT_EQ(ca_init(true)["status"], "created");
    EXPECT_EQ(without_comment(ca_get_pubkey()), derived_pub());
}

// Puts a scripted ssh-keygen in front of the real one and forces a regeneration. The rows show
// where the reason is taken from: standard error, else standard output with the blanks at its end
// removed, else the exit status. After each row both files must still hold the bytes of the first
// pair.
TEST_F(CaKeys, AFailedGenerationShowsWhatSshKeygenSaidAndKeepsTheOldPair) {
    ASSERT_EQ(ca_init()["status"], "created");
    const std::string key_bytes = read_all(CA_KEY_FILE()), pub_bytes = read_all(CA_PUB_FILE());
    TempDir bin;
    struct Case {
        const char* script;
        const char* message;
    } cases[] = {
        {"#!/bin/sh\necho 'Saving key failed: No space left on device' >&2\nexit 1\n",
         "ssh-keygen failed: Saving key failed: No space left on device"},
        // Words only on standard output still reach the message.
        {"#!/bin/sh\necho 'Overwrite (y/n)? '\nexit 1\n", "ssh-keygen failed: Overwrite (y/n)?"},
        {"#!/bin/sh\nexit 3\n", "ssh-keygen failed: exit status 3"},
    };
    // Copied into a string, since the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::string old_path = ::getenv("PATH");
    for (const auto& c : cases) {
        write_all(bin / "ssh-keygen", c.script);
        ::chmod((bin / "ssh-keygen").c_str(), 0755);
        ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
        // PATH is put back right after this call and before the checks, so a failed check cannot
        // leave the scripted program in force.
        json r = ca_init(true);
        ::setenv("PATH", old_path.c_str(), 1);
        EXPECT_EQ(r, (json{{"status", "error"}, {"message", c.message}}));
        EXPECT_EQ(read_all(CA_KEY_FILE()), key_bytes);
        EXPECT_EQ(read_all(CA_PUB_FILE()), pub_bytes);
    }
}

// Signs once, then lets further signings for the same login fail in two places: at the signing,
// and with the unknown key type already at the key generation. Key, public key and certificate are
// compared byte for byte after each, because a new key beside the old certificate would make both
// useless.
TEST_F(CaKeys, ARefusedSigningLeavesTheEarlierCertificateInPlace) {
    ASSERT_EQ(ca_init()["status"], "created");
    json first = cert_sign("ops", "24h");
    ASSERT_EQ(first["status"], "signed") << first.dump();
    const std::string key = first["key_path"], cert = first["cert_path"], pub = key + ".pub";
    const std::string key_bytes = read_all(key), pub_bytes = read_all(pub), cert_bytes = read_all(cert);
    struct Case {
        const char* validity;
        const char* key_type;
        const char* message_start;
    } cases[] = {
        // Forms the check accepts and ssh-keygen refuses.
        {" 2h ", "ed25519", "Certificate signing failed: "},
        {"\xd9\xa2h", "ed25519", "Certificate signing failed: "},  // Arabic-Indic 2
        {"24h", "no-such-type", "Key generation failed: "},
    };
    for (const auto& c : cases) {
        json r = cert_sign("ops", c.validity, c.key_type);
        EXPECT_EQ(r["status"], "error") << c.validity;
        const std::string message = r["message"];
        EXPECT_THAT(message, ::testing::StartsWith(c.message_start)) << c.validity;
        EXPECT_GT(message.size(), std::string(c.message_start).size()) << "the reason is shown";
        EXPECT_EQ(read_all(key), key_bytes) << c.validity;
        EXPECT_EQ(read_all(pub), pub_bytes) << c.validity;
        EXPECT_EQ(read_all(cert), cert_bytes) << c.validity;
        std::vector<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(CERTS_DIR())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        // The list is sorted first, as directory order is unspecified. The lock file is expected
        // to remain; any other additional name is a leftover.
        EXPECT_EQ(names, (std::vector<std::string>{"ops_key", "ops_key-cert.pub", "ops_key.lock", "ops_key.pub"}))
            << "nothing left of the refused attempt";
    }
    // A successful signing replaces the whole set.
    json again = cert_sign("ops", "1h");
    ASSERT_EQ(again["status"], "signed");
    EXPECT_NE(read_all(key), key_bytes);
    // Reads the certificate on disk and not the reply, to show that it is the one from the second
    // signing.
    EXPECT_THAT(inspect(cert), HasSubstr("Serial: " + std::to_string(again["serial"].get<long long>())));
}

TEST_F(CaKeys, ExistenceNeedsBothRegularFiles) {
    make_dirs(CA_DIR());
    write_all(CA_KEY_FILE(), "key");
    EXPECT_FALSE(ca_exists());
    // A folder at the public key's path: something is there, but it is not a regular file.
    std::filesystem::create_directories(CA_PUB_FILE());
    EXPECT_FALSE(ca_exists());
    EXPECT_EQ(ca_get_pubkey(), "");
    std::filesystem::remove(CA_PUB_FILE());
    write_all(CA_PUB_FILE(), " \n");
    // Existence does not depend on the content. A file of white space counts, while ca_get_pubkey
    // trims it to an empty string.
    EXPECT_TRUE(ca_exists());
    EXPECT_EQ(ca_get_pubkey(), "");
    write_all(CA_PUB_FILE(), "ssh-ed25519 AAAA x\n");
    EXPECT_EQ(ca_get_pubkey(), "ssh-ed25519 AAAA x");
}

TEST_F(CaKeys, MissingSshKeygenEndsTheProgram) {
    std::string old_path = ::getenv("PATH");
    TempDir empty;
    ::setenv("PATH", empty.path().c_str(), 1);
    EXPECT_FALSE(_find_ssh_keygen());
    ::testing::internal::CaptureStderr();
    // The lambda would return 0 if ca_init came back, so a status of 1 shows that ca_init ended
    // the run itself.
    int status = run_program([] {
        ca_init();
        return 0;
    });
    std::string err = ::testing::internal::GetCapturedStderr();
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "Error: ssh-keygen not found. Install OpenSSH or Git for Windows.\n");
    // The lookup comes before any folder is created.
    EXPECT_FALSE(std::filesystem::exists(CA_DIR()));
}

TEST_F(CaKeys, SshKeygenFoundOnTheSearchPathOnly) {
    TempDir bin;
    std::string old_path = ::getenv("PATH");
    // A folder and a non-executable file named ssh-keygen are skipped.
    TempDir other;
    std::filesystem::create_directories(other.path() / "ssh-keygen");
    write_all(bin.path() / "ssh-keygen", "#!/bin/sh\n");
    ::setenv("PATH", (other.path().string() + ":" + bin.path().string()).c_str(), 1);
    // PATH holds just the two folders of the test, so an ssh-keygen installed on the system cannot
    // be found by accident. After the chmod below, the same file is accepted.
    EXPECT_FALSE(_find_ssh_keygen());
    ::chmod((bin.path() / "ssh-keygen").c_str(), 0755);
    auto found = _find_ssh_keygen();
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(found, (bin.path() / "ssh-keygen").string());
}

}  // namespace
