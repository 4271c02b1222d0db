/*
 * Tests the life of the secret that requests are checked against: generating it, writing it to a
 * private file, reading it back, comparing it with a request and deleting it. A write goes through
 * a temporary file next to the final one, and several tests look at both names to see that the
 * first is gone and the second has the right content and mode. The tests that touch files set up a
 * ScopedConfigDir before anything else, since the paths are global functions and not arguments.
 * The last test swaps the platform layer for a fake and has to put it back.
 */
#include "ipc/wiregate.hpp"

#include "core/exit.hpp"
#include "core/fileio.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

using namespace bf;
using namespace bf::testing;

namespace {

// Also true for an empty string, so a caller that expects a certain length has to check it
// separately.
bool is_lower_hex(const std::string& s) {
    return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

// Each hex digit stands for 4 bits, so 256 bits make 64 digits.
TEST(Wiregate, GeneratesDistinct256BitHexSecrets) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto s = generate_secret();
        EXPECT_EQ(s.size(), 64u);
        EXPECT_TRUE(is_lower_hex(s)) << s;
        seen.insert(s);
    }
    // A set keeps equal texts once, so a single repeat among the 50 would leave at most 49.
    EXPECT_EQ(seen.size(), 50u);
}

// With the umask at 022, a file or directory created with usual modes would end up as 0644 or
// 0755. The modes 0600 and 0700 therefore show that the write asks for private ones itself.
TEST(Wiregate, WriteCreatesPrivateFileWithExactBytesAndNoTemporary) {
    ScopedConfigDir cfg;  // the directory does not exist yet
    ::umask(022);
    auto token = generate_secret();
    write_secret(token);
    // Read raw rather than through read_secret, which strips white space and would hide a line
    // break added by the write.
    EXPECT_EQ(read_all(IPC_SECRET_FILE()), token);
    EXPECT_EQ(file_mode(IPC_SECRET_FILE()), 0600u);
    EXPECT_EQ(file_mode(cfg.dir()), 0700u);
    EXPECT_FALSE(std::filesystem::exists(_TMP_SECRET_FILE()));

    // The second write finds a secret in place and must replace it completely, without appending
    // or failing.
    auto second = generate_secret();
    write_secret(second);
    EXPECT_EQ(read_all(IPC_SECRET_FILE()), second);
}

TEST(Wiregate, LeftoverOrPlantedTemporaryFileDoesNotLeakTheSecret) {
    ScopedConfigDir cfg;
    // The leftover is planted before the first write_secret, so the directory that this call would
    // otherwise create has to exist already.
    make_dirs(cfg.dir());
    // A world-readable leftover: replaced, never reused with its mode.
    write_all(_TMP_SECRET_FILE(), "old");
    ::chmod(_TMP_SECRET_FILE().c_str(), 0644);
    write_secret(generate_secret());
    EXPECT_EQ(file_mode(IPC_SECRET_FILE()), 0600u);

    // A symlink planted at the temporary name: its target stays untouched.
    TempDir other;
    auto target = other / "stolen";
    write_all(target, "");
    // Creating a link fails if the name is taken; it is free here because the write above left no
    // temporary file behind.
    std::filesystem::create_symlink(target, _TMP_SECRET_FILE());
    auto token = generate_secret();
    write_secret(token);
    // Had the write followed the link, the secret would now be in the target, readable under
    // whatever mode that file has.
    EXPECT_EQ(read_all(target), "");
    EXPECT_EQ(read_all(IPC_SECRET_FILE()), token);
    EXPECT_EQ(file_mode(IPC_SECRET_FILE()), 0600u);
}

// A missing file gives an empty optional and no log entry, whereas an empty file gives a value
// that happens to be an empty text. Callers can tell the two apart, and read_secret_or_exit ends
// the program only for the first.
TEST(Wiregate, ReadStripsWhiteSpaceAndTellsMissingFromEmpty) {
    ScopedConfigDir cfg;
    ScopedLogCapture logs;
    EXPECT_FALSE(read_secret().has_value());
    EXPECT_TRUE(logs->snapshot().empty());

    make_dirs(cfg.dir());
    const std::string token(64, 'a');
    for (const std::string& content : {token + "\n", token + "\r\n", "  " + token + "  ", token}) {
        write_all(IPC_SECRET_FILE(), content);
        EXPECT_EQ(read_secret().value(), token);
    }
    write_all(IPC_SECRET_FILE(), "");
    EXPECT_EQ(read_secret().value(), "");
    EXPECT_EQ(read_secret_or_exit(), "");

    // The byte 0xff cannot occur in UTF-8, so this content is no text at all. It is reported by an
    // exception and does not read as missing.
    write_all(IPC_SECRET_FILE(), "\xff\xfe");
    EXPECT_THROW(read_secret(), SecretDecodeError);
}

TEST(Wiregate, UnreadableSecretIsWarnedAndReadsAsMissing) {
    ScopedConfigDir cfg;
    ScopedLogCapture logs;
    // Reading a directory as a file fails even for root, which a file with its permissions taken
    // away would not ensure. The call also creates the configuration directory above it.
    std::filesystem::create_directories(IPC_SECRET_FILE());  // a directory in its place
    EXPECT_FALSE(read_secret().has_value());
    EXPECT_TRUE(logs->contains("Could not read IPC secret from " + IPC_SECRET_FILE().string() + ": "));
}

TEST(Wiregate, ReadOrExitEndsWithStatus3AndNamesTheFile) {
    ScopedConfigDir cfg;
    ::testing::internal::CaptureStderr();
    // No secret was written, so the read must end the program before the return: a status of 0
    // would mean that it came back.
    int status = run_program([] {
        read_secret_or_exit();
        return 0;
    });
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 3);
    EXPECT_EQ(err, "Error: Cannot read IPC authentication secret from " + IPC_SECRET_FILE().string() +
                       ". Is the daemon running?\n");
}

TEST(Wiregate, ValidateSecretAcceptsOnlyTheExactText) {
    const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // Position 10 holds an 'a', so this text differs in one digit and the next one only in the
    // case of that digit.
    std::string changed = secret;
    changed[10] = 'f';
    std::string upper = secret;
    upper[10] = 'A';
    // 62 digits and one two-byte character add up to 64 bytes, the length of the real secret, so a
    // length check alone does not turn it down.
    std::string non_ascii = secret.substr(0, 62) + "\xc3\xa9";
    struct Case {
        json request;
        bool ok;
    };
    // The rows with no auth, null, a number or a list must give false and not throw, as a request
    // from outside can hold any of them.
    const Case cases[] = {
        {json{{"auth", secret}}, true},
        {json::object(), false},
        {json{{"auth", nullptr}}, false},
        {json{{"auth", 42}}, false},
        {json{{"auth", json::array({secret})}}, false},
        {json{{"auth", ""}}, false},
        {json{{"auth", changed}}, false},
        {json{{"auth", upper}}, false},
        {json{{"auth", secret.substr(1)}}, false},
        {json{{"auth", secret + "0"}}, false},
        {json{{"auth", non_ascii}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_secret(c.request, secret), c.ok) << c.request.dump();
}

// A long request line, or its first bytes, proves the secret only through a
// top-level "auth" member holding it; the line may be cut anywhere after.
TEST(Wiregate, LineHeadHoldsSecretOnlyAsTopLevelAuth) {
    const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string q = "\"" + secret + "\"";
    struct Case {
        const char* name;
        std::string head;
        bool ok;
    };
    const Case cases[] = {
        {"auth second, cut in the next value", "{\"type\":\"exec\",\"auth\":" + q + ",\"command\":\"echo aaa", true},
        {"auth after nested values", "{\"x\":{\"auth\":1},\"y\":[1,{\"a\":2}],\"auth\":" + q + ",\"z", true},
        {"cut inside the secret", "{\"auth\":\"" + secret.substr(0, 40), false},
        {"auth only nested", "{\"x\":{\"auth\":" + q + "},\"y\":\"", false},
        {"auth only in an array", "{\"x\":[" + q + "],\"auth\"", false},
        {"the secret as a value of another key", "{\"command\":" + q + ",\"d\":\"", false},
        {"the secret inside a text", "{\"command\":\"\\\"auth\\\":" + q.substr(1) + ",\"d\":\"", false},
        {"auth not text", "{\"auth\":[" + q + "]", false},
        {"a wrong secret", "{\"auth\":\"" + secret.substr(1) + "0\",\"d\":\"", false},
        {"not an object", "[\"auth\"," + q + ",", false},
        {"garbage", "auth " + secret, false},
        {"a whole line, auth last", "{\"type\":\"exec\",\"command\":\"{[\\\"\",\"auth\":" + q + "}", true},
        {"the name written with an escape", "{\"\\u0061uth\":" + q + ",\"d\":\"", true},
        {"the secret written with an escape", "{\"auth\":\"\\u0030" + secret.substr(1) + "\"}", true},
        {"a whole line without it", "{\"type\":\"ping\",\"server\":\"x\"}", false},
    };
    for (const auto& c : cases) EXPECT_EQ(line_head_holds_secret(c.head, secret), c.ok) << c.name;
}

TEST(Wiregate, DeleteIsQuietAndRepeatable) {
    ScopedConfigDir cfg;
    ScopedLogCapture logs;
    // Nothing has been written yet, so both calls find no file; they must not throw, and the
    // message is logged all the same.
    delete_secret();
    delete_secret();
    EXPECT_TRUE(logs->contains("IPC secret file deleted: "));
    write_secret(generate_secret());
    // Plays the part of a write that was interrupted: deleting must remove the temporary file too,
    // as it may hold a secret.
    write_all(_TMP_SECRET_FILE(), "x");
    delete_secret();
    EXPECT_FALSE(std::filesystem::exists(IPC_SECRET_FILE()));
    EXPECT_FALSE(std::filesystem::exists(_TMP_SECRET_FILE()));
}

namespace {

// Stands in for a Windows host: records the icacls runs and fails the ones
// it is told to.
class FakeWindows : public SecretFilePlatform {
public:
    bool is_windows() const override { return true; }
    std::string username() const override { return user; }
    // Stores the command before looking it up, so runs are numbered from 1: a key of 1 in fail
    // makes the first run end with status 1 and the given output. Clearing runs starts the
    // numbering again.
    RunResult run(const std::vector<std::string>& argv) override {
        runs.push_back(argv);
        auto it = fail.find(runs.size());
        if (it != fail.end()) return {1, it->second};
        return {0, ""};
    }
    std::string user = "alice";
    std::map<std::size_t, std::string> fail;
    std::vector<std::vector<std::string>> runs;
};

}  // namespace

TEST(Wiregate, WindowsAclRunsIcaclsWithoutAShellAndWarnsOnFailure) {
    ScopedConfigDir cfg;
    ScopedLogCapture logs;
    auto fake = std::make_shared<FakeWindows>();
    set_secret_file_platform(fake);
    write_secret(generate_secret());
    ASSERT_EQ(fake->runs.size(), 5u);
    const std::string tmp = _TMP_SECRET_FILE().string();
    // The rights are set on the temporary path, before the secret appears under its final name.
    // Inherited entries go first, then those of S-1-1-0, the SID of Everyone, which is the same in
    // every language of Windows; the user's read right is granted last.
    EXPECT_EQ(fake->runs[0], (std::vector<std::string>{"icacls", tmp, "/inheritance:r"}));
    EXPECT_EQ(fake->runs[1], (std::vector<std::string>{"icacls", tmp, "/remove:r", "*S-1-1-0"}));
    EXPECT_EQ(fake->runs[4], (std::vector<std::string>{"icacls", tmp, "/grant:r", "alice:(R)"}));
    EXPECT_TRUE(std::filesystem::exists(IPC_SECRET_FILE()));

    // The first run fails: no further run, a warning, the secret still published.
    fake->runs.clear();
    // The padding and line break around the output must be gone from the warning, which is
    // expected to end in plain "access denied".
    fake->fail = {{1, "  access denied \r\n"}};
    write_secret(generate_secret());
    EXPECT_EQ(fake->runs.size(), 1u);
    EXPECT_TRUE(logs->contains("IPC secret ACL could not be set on Windows — file may be readable by other users on "
                               "this system: icacls failed to set ACL on " + tmp + ": access denied"));

    // No user name: no run at all.
    fake->runs.clear();
    fake->fail.clear();
    // Without a name there is nobody to grant the file to, so the removals must not run either.
    fake->user = "";
    write_secret(generate_secret());
    EXPECT_TRUE(fake->runs.empty());
    EXPECT_TRUE(logs->contains("Cannot determine current USERNAME for Windows ACL on IPC secret file"));
    EXPECT_TRUE(std::filesystem::exists(IPC_SECRET_FILE()));
    // The fake is installed for the whole process, so it has to be taken out again before other
    // tests write a secret.
    set_secret_file_platform(nullptr);
}
