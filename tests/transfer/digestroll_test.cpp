/*
 * Follows a folder's manifest through its life: generate_manifest hashes the files, save_manifest
 * writes the result as JSON, load_manifest reads it back, and verify_manifest sorts its entries
 * into matched, mismatched, missing and errors and lists files it lacks as extra. Messages are
 * compared word for word, so rewording one breaks a test. Some tests change the working directory
 * or the open-file limit of the whole process and put it back, so they cannot share a process with
 * tests running at the same time.
 */
#include "transfer/digestroll.hpp"

#include "support/as_other_user.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace bf {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::ScopedLogCapture;
using testing::TempDir;
using testing::write_all;

// Well-known SHA-256 values.
const std::string SHA_EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string SHA_HELLO = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";  // "hello\n"
const std::string SHA_MILLION_A = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// Creates the folders above the file first, so that a test can lay out a tree in any order.
void put(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    write_all(p, data);
}

// Returns the keys in the order the object yields them. Comparing the result with a list therefore
// checks the order too, which here is that of insertion: version comes before generated_at.
std::vector<std::string> keys_of(const json& obj) {
    std::vector<std::string> out;
    for (const auto& [k, v] : obj.items()) out.push_back(k);
    return out;
}

// Limited to one level and to this module's logger, so that a count of warnings is not changed by
// messages from elsewhere.
std::vector<std::string> messages_at(ScopedLogCapture& cap, int level) {
    std::vector<std::string> out;
    for (const auto& r : cap->snapshot())
        if (r.level == level && r.name == "brackenfold.digestroll") out.push_back(r.message);
    return out;
}

// The whole message has to be equal; a part of it is not enough.
bool has_message(ScopedLogCapture& cap, int level, const std::string& msg) {
    for (const auto& m : messages_at(cap, level))
        if (m == msg) return true;
    return false;
}

// YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00
bool is_utc_stamp(const std::string& s) {
    const std::string shape = "dddd-dd-ddTdd:dd:dd";
    // The shape has 19 characters, so a stamp has 25 with the offset alone or 32 with a dot and
    // six digits as well. This has to come before the loop, which indexes the string without
    // looking at its length.
    if (s.size() != shape.size() + 6 && s.size() != shape.size() + 13) return false;
    // In the shape a d stands for any digit and every other character for itself.
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
    std::size_t i = shape.size();
    if (s.size() == shape.size() + 13) {
        if (s[i] != '.') return false;
        for (std::size_t j = i + 1; j < i + 7; ++j)
            if (!std::isdigit(static_cast<unsigned char>(s[j]))) return false;
        // A fraction of zero must be left out altogether, so a stamp ending in .000000+00:00 is
        // refused.
        if (s.substr(i + 1, 6) == "000000") return false;
        i += 7;
    }
    return s.substr(i) == "+00:00";
}

class CwdGuard {
public:
    // The old folder is saved in the initialiser, before the body changes it. Declare the guard
    // after the TempDir it enters: it is then destroyed first, and the process has left the folder
    // when that is removed.
    explicit CwdGuard(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
    ~CwdGuard() { fs::current_path(old_); }

private:
    fs::path old_;
};

// A small tree: nested directories, non-ASCII names, names whose order tells
// bytewise sorting from others, and excluded files and directories.
struct Tree {
    TempDir tmp;
    // Built from tmp, so it has to stay declared after it; members are initialised in the order of
    // declaration.
    fs::path root = tmp / "tree";
    Tree() {
        put(root / "a.txt", "hello\n");
        put(root / "a-b", "dash");
        put(root / "a" / "b", "slash");
        put(root / "Z.txt", "");
        // The length is given because the data starts with a NUL, at which a plain literal would
        // end.
        put(root / "sub" / "deep" / "x.bin", std::string("\0\x01\xff", 3));
        put(root / "caf\xc3\xa9" / "na\xc3\xafve.txt", "accents");
        put(root / "\xe6\x97\xa5\xe6\x9c\xac.txt", "nihon");
        put(root / "debug.log", "excluded by pattern");
        put(root / "sub" / "trace.log", "excluded by pattern");
        put(root / "build" / "out.o", "excluded dir");
        put(root / "build" / "keep.txt", "excluded dir");
    }
    // The first pattern matches files at any depth, such as sub/trace.log; the second names a
    // folder and takes out both files in it.
    std::vector<std::string> excludes{"*.log", "build"};
    // The order is that of the bytes of the whole path: Z before a, then a-b, a.txt and a/b, since
    // the dash, dot and slash are 2D, 2E and 2F. Sorting folder by folder would place a/b
    // differently. Names starting with a non-ASCII character come last, as their UTF-8 lead bytes
    // are above all ASCII.
    std::vector<std::string> expected_keys{
        "Z.txt", "a-b", "a.txt", "a/b", "caf\xc3\xa9/na\xc3\xafve.txt", "sub/deep/x.bin",
        "\xe6\x97\xa5\xe6\x9c\xac.txt"};
};

TEST(DigestrollSha, StreamsWholeFileAndReportsOsErrors) {
    TempDir tmp;
    put(tmp / "empty", "");
    put(tmp / "hello", "hello\n");
    put(tmp / "big", std::string(1000000, 'a'));  // many 64 KiB pieces
    EXPECT_EQ(_sha256_file(tmp / "empty"), SHA_EMPTY);
    EXPECT_EQ(_sha256_file(tmp / "hello"), SHA_HELLO);
    EXPECT_EQ(_sha256_file(tmp / "big"), SHA_MILLION_A);
    // The failure has to arrive as a system_error with the system's own code, so that a caller can
    // tell a missing file from other trouble.
    try {
        _sha256_file(tmp / "nope");
        FAIL() << "no error for a missing file";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
}

TEST(DigestrollGenerate, RecordsTreeSortedWithExcludes) {
    Tree t;
    ScopedLogCapture cap;
    json m = generate_manifest(t.root.string(), t.excludes);

    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"version", "generated_at", "root", "files", "total_files",
                                                     "total_bytes"}));
    EXPECT_EQ(m["version"], "1.0");
    EXPECT_TRUE(is_utc_stamp(m["generated_at"].get<std::string>())) << m["generated_at"];
    // The root is recorded in canonical form, with links and relative parts resolved, whatever
    // form the caller passed.
    EXPECT_EQ(m["root"], fs::canonical(t.root).string());
    EXPECT_EQ(keys_of(m["files"]), t.expected_keys);
    EXPECT_EQ(m["total_files"], 7);
    // Written out file by file in the order Tree creates them, leaving out the excluded ones; the
    // sum is the 30 bytes of the log message below.
    EXPECT_EQ(m["total_bytes"], 6 + 4 + 5 + 0 + 3 + 7 + 5);

    const json& hello = m["files"]["a.txt"];
    EXPECT_EQ(keys_of(hello), (std::vector<std::string>{"checksum", "size", "mtime"}));
    EXPECT_EQ(hello["checksum"], SHA_HELLO);
    EXPECT_EQ(hello["size"], 6);
    struct stat st {};
    ASSERT_EQ(::stat((t.root / "a.txt").c_str(), &st), 0);
    // Seconds and nanoseconds are joined in one double, which cannot hold each nanosecond of a
    // present-day time, so the comparison allows for rounding.
    EXPECT_DOUBLE_EQ(hello["mtime"].get<double>(), st.st_mtim.tv_sec + st.st_mtim.tv_nsec * 1e-9);
    EXPECT_EQ(m["files"]["Z.txt"]["checksum"], SHA_EMPTY);

    // The log shows the first 16 hex digits of the checksum, not all 64.
    EXPECT_TRUE(has_message(cap, LOG_DEBUG, "Checksummed a.txt: 5891b5b522d5df08... (6 bytes)"));
    EXPECT_TRUE(has_message(cap, LOG_INFO,
                            "Generated manifest for " + fs::canonical(t.root).string() + ": 7 files, 30 bytes"));
    EXPECT_TRUE(messages_at(cap, LOG_WARNING).empty());

    // Without excludes the excluded files are recorded too.
    json all = generate_manifest(t.root.string());
    // The seven files from before, the two logs and the two files in build.
    EXPECT_EQ(all["total_files"], 11);
    EXPECT_TRUE(all["files"].contains("build/keep.txt"));
}

// An empty root stands for the current folder, and a relative one may climb and end in a slash.
// Both are recorded as the same canonical path.
TEST(DigestrollGenerate, EmptyTreeRelativeAndEmptyRoot) {
    TempDir tmp;
    fs::create_directories(tmp / "empty");
    json m = generate_manifest((tmp / "empty").string());
    EXPECT_EQ(m["files"], json::object());
    EXPECT_EQ(m["total_files"], 0);
    EXPECT_EQ(m["total_bytes"], 0);

    put(tmp / "d" / "f.txt", "x");
    // From here on the process is inside d, which is what makes ../d/ lead back to the same
    // folder.
    CwdGuard cwd(tmp / "d");
    json here = generate_manifest("");
    EXPECT_EQ(here["root"], fs::canonical(tmp / "d").string());
    EXPECT_EQ(keys_of(here["files"]), std::vector<std::string>{"f.txt"});
    json rel = generate_manifest("../d/");
    EXPECT_EQ(rel["root"], fs::canonical(tmp / "d").string());
}

TEST(DigestrollGenerate, RootThatIsNoDirectoryFailsWithCallersText) {
    TempDir tmp;
    put(tmp / "file.txt", "x");
    // An absent path, a path that is a file, and a relative path with a needless dot. The last one
    // shows that the message repeats the caller's text and not a tidied form.
    for (const std::string& root : std::vector<std::string>{(tmp / "absent").string(), (tmp / "file.txt").string(), std::string("no/such/./dir")}) {
        ScopedLogCapture cap;
        try {
            generate_manifest(root);
            ADD_FAILURE() << "no error for " << root;
        } catch (const DigestValueError& e) {
            EXPECT_EQ(std::string(e.what()), "Directory does not exist: " + root);
        }
        try {
            // The manifest has no entries, so the error can only come from the check of the root,
            // which both functions share in wording.
            verify_manifest(root, json::object());
            ADD_FAILURE() << "no error for " << root;
        } catch (const DigestValueError& e) {
            EXPECT_EQ(std::string(e.what()), "Directory does not exist: " + root);
        }
        // The exception is the whole report: neither call may log the failure as well.
        EXPECT_TRUE(cap->snapshot().empty());
    }
}

TEST(DigestrollGenerate, LinksSpecialFilesAndUnreadableFiles) {
    TempDir tmp;
    const fs::path root = tmp / "t";
    put(root / "target.txt", "hello\n");
    put(tmp / "outside" / "o.txt", "outside");
    fs::create_symlink("target.txt", root / "link.txt");
    fs::create_symlink(root / "missing", root / "dangling");
    fs::create_directory_symlink(tmp / "outside", root / "dirlink");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    // A file that stats as regular but whose read fails (works as root too).
    fs::create_symlink("/proc/self/mem", root / "ioerr");

    ScopedLogCapture cap;
    json m = generate_manifest(root.string());
    // A link to a file is recorded under its own name with the target's content and size, so the
    // six bytes count twice and make 12. The link to a folder is not entered, and the pipe is left
    // out, as opening one for reading can block until a writer comes.
    EXPECT_EQ(keys_of(m["files"]), (std::vector<std::string>{"link.txt", "target.txt"}));
    EXPECT_EQ(m["files"]["link.txt"]["checksum"], SHA_HELLO);
    EXPECT_EQ(m["files"]["link.txt"]["size"], 6);
    EXPECT_EQ(m["total_bytes"], 12);

    const fs::path croot = fs::canonical(root);
    auto warnings = messages_at(cap, LOG_WARNING);
    // Exactly two, for the dangling link and the failed read: the folder link and the pipe are
    // passed over in silence.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(has_message(cap, LOG_WARNING,
                            "Cannot stat " + (croot / "dangling").string() + ": No such file or directory"));
    EXPECT_TRUE(has_message(cap, LOG_WARNING,
                            "Cannot read " + (croot / "ioerr").string() + " for checksum: Input/output error"));

    // Root reads files whatever their permission bits, so this part has a meaning only for other
    // users.
    if (::geteuid() != 0) {
        put(root / "secret.txt", "no");
        fs::permissions(root / "secret.txt", fs::perms::none);
        ScopedLogCapture cap2;
        json m2 = generate_manifest(root.string());
        EXPECT_FALSE(m2["files"].contains("secret.txt"));
        EXPECT_TRUE(has_message(cap2, LOG_WARNING,
                                "Cannot read " + (croot / "secret.txt").string() + " for checksum: Permission denied"));
    }
}

// Run as root over a tree another user owns: a link that user put there to
// a file or folder only root may read is not followed, neither by the
// manifest nor by its verification, whose entries may name it.
TEST(DigestrollGenerate, LinksAnotherUserCanHavePutAreNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a tree to another user";
    TempDir tmp;
    fs::permissions(tmp.path(), fs::perms(0755));
    // The same content as own.txt, so its checksum is right for the entries below. If a link were
    // followed, its entry would end up in matched and not just in another list of failures.
    put(tmp / "private" / "secret", "hello\n");
    fs::permissions(tmp / "private", fs::perms(0700));
    const fs::path root = tmp / "t";
    put(root / "own.txt", "hello\n");
    fs::create_symlink(tmp / "private" / "secret", root / "leak");
    fs::create_directory_symlink(tmp / "private", root / "dir");
    // lchown changes the links themselves; chown would follow them and give root's file and folder
    // away.
    for (const fs::path& p : {root, root / "own.txt", root / "leak", root / "dir"})
        ASSERT_EQ(::lchown(p.c_str(), bf::testing::NOBODY, bf::testing::NOBODY), 0) << p;

    ScopedLogCapture cap;
    json m = generate_manifest(root.string());
    EXPECT_EQ(keys_of(m["files"]), std::vector<std::string>{"own.txt"});
    EXPECT_TRUE(has_message(cap, LOG_WARNING,
                            "Cannot read " + (fs::canonical(root) / "leak").string() +
                                " for checksum: leak is a symbolic link in a folder another user can change"));

    json files = json::object();
    for (const char* key : {"own.txt", "leak", "dir/secret"}) files[key] = {{"checksum", SHA_HELLO}};
    VerifyResult r = verify_manifest(root.string(), {{"files", files}});
    EXPECT_EQ(r.matched, std::vector<std::string>{"own.txt"});
    // Refused entries are errors, not missing ones, since something does exist at their names. The
    // entry dir/secret shows that a link in the middle of a path is refused like one at its end.
    EXPECT_EQ(r.errors, (std::vector<std::string>{"leak", "dir/secret"}));
}

// A tree deeper than the descriptors the process may open, with folders
// beside each level's way down (all named anew at each level, so that the
// listings' orders differ and at most levels one waits its turn while the
// walk goes down): every folder is still walked and verified.
TEST(DigestrollGenerate, ATreeDeeperThanTheOpenFileLimitIsWalkedWhole) {
    TempDir tmp;
    constexpr int kLevels = 300;
    fs::path at = tmp / "t";
    std::vector<std::string> want;
    std::string rel;
    // Each level gets two side folders with a file and one folder leading down, which makes 600
    // files. The names are short enough to keep the deepest path, about 1400 bytes below the root,
    // within the system's 4096, as put works with full paths.
    for (int i = 0; i < kLevels; ++i) {
        for (const std::string& side : {"a" + std::to_string(i), "z" + std::to_string(i)}) {
            put(at / side / "f", "hello\n");
            want.push_back(rel + side + "/f");
        }
        at /= "d" + std::to_string(i);
        rel += "d" + std::to_string(i) + "/";
    }
    // The paths were gathered level by level, while a manifest lists them in byte order.
    std::sort(want.begin(), want.end());

    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    // Far fewer than the 300 levels, so a walk that kept one descriptor open for each level would
    // fail. Only the soft limit is lowered; the hard one stays, so raising it again needs no
    // privilege.
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    json m = generate_manifest((tmp / "t").string());
    VerifyResult r = verify_manifest((tmp / "t").string(), m);
    // Put back before the results are checked, because a failed ASSERT leaves the test at once and
    // would hand the low limit to the tests that follow.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

    ASSERT_EQ(m["files"].size(), want.size());
    EXPECT_EQ(keys_of(m["files"]), want);
    EXPECT_EQ(r.matched.size(), want.size());
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.extra.empty());
}

TEST(DigestrollSave, ExactLayoutWrittenInPlace) {
    TempDir tmp;
    json m = json::object();
    m["version"] = "1.0";
    m["generated_at"] = "2024-01-02T03:04:05+00:00";
    m["root"] = "/srv/\xc3\xa9t\xc3\xa9";
    json files = json::object();
    // The key holds a quote, a backslash and a tab, which JSON has to escape, and the other key is
    // non-ASCII, which must be written as plain UTF-8. The times check that a whole number keeps
    // its .0 and so stays a floating-point value.
    files["a \"q\"\\b\t.txt"] = {{"checksum", SHA_EMPTY}, {"size", 0}, {"mtime", 1700000000.0}};
    files["\xe6\x97\xa5.txt"] = {{"checksum", SHA_HELLO}, {"size", 6}, {"mtime", 1700000000.25}};
    m["files"] = files;
    m["total_files"] = 2;
    m["total_bytes"] = 6;

    const fs::path out = tmp / "out.json";
    write_all(out, std::string(4096, 'x'));  // longer than the manifest: must be truncated
    struct stat before {};
    // Notes the inode, by which the end of the test tells a file written in place from a new one
    // renamed over it.
    ASSERT_EQ(::stat(out.c_str(), &before), 0);

    ScopedLogCapture cap;
    save_manifest(m, out.string());
    const std::string expected =
        "{\n"
        "  \"version\": \"1.0\",\n"
        "  \"generated_at\": \"2024-01-02T03:04:05+00:00\",\n"
        "  \"root\": \"/srv/\xc3\xa9t\xc3\xa9\",\n"
        "  \"files\": {\n"
        "    \"a \\\"q\\\"\\\\b\\t.txt\": {\n"
        "      \"checksum\": \"" + SHA_EMPTY + "\",\n"
        "      \"size\": 0,\n"
        "      \"mtime\": 1700000000.0\n"
        "    },\n"
        "    \"\xe6\x97\xa5.txt\": {\n"
        "      \"checksum\": \"" + SHA_HELLO + "\",\n"
        "      \"size\": 6,\n"
        "      \"mtime\": 1700000000.25\n"
        "    }\n"
        "  },\n"
        "  \"total_files\": 2,\n"
        "  \"total_bytes\": 6\n"
        "}\n";
    EXPECT_EQ(read_all(out), expected);
    struct stat after {};
    ASSERT_EQ(::stat(out.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // same file, no rename
    EXPECT_TRUE(has_message(cap, LOG_INFO, "Manifest saved to " + out.string() + " (2 files)"));

    // Empty containers, and a map without totals.
    json bare = {{"files", json::object()}, {"list", json::array()}};
    save_manifest(bare, out.string());
    // Empty containers stay on one line, without a break between their brackets.
    EXPECT_EQ(read_all(out), "{\n  \"files\": {},\n  \"list\": []\n}\n");
    EXPECT_TRUE(has_message(cap, LOG_INFO, "Manifest saved to " + out.string() + " (0 files)"));
}

TEST(DigestrollSave, CreatesParentsOnlyWhenNamed) {
    TempDir tmp;
    // Taken before anything is saved, so the manifest does not list the files this test writes
    // into the same folder.
    json m = generate_manifest(tmp.path().string());
    save_manifest(m, (tmp / "out" / "deep" / "m.json").string());
    EXPECT_TRUE(fs::is_regular_file(tmp / "out" / "deep" / "m.json"));

    CwdGuard cwd(tmp.path());
    // A bare name has no parent part, so there is no folder to create and the file lands in the
    // current one.
    save_manifest(m, "bare.json");
    EXPECT_TRUE(fs::is_regular_file(tmp / "bare.json"));

    // A parent that is a file is a file-system error for the caller.
    EXPECT_THROW(save_manifest(m, "bare.json/x.json"), std::system_error);
}

TEST(DigestrollGenerate, IntegralMtimeAndRoundTrip) {
    Tree t;
    // Access and modification time on a full second, which a freshly written file would hardly
    // have.
    struct utimbuf times {1700000000, 1700000000};
    ASSERT_EQ(::utime((t.root / "a.txt").c_str(), &times), 0);
    json m = generate_manifest(t.root.string(), t.excludes);
    const fs::path out = t.tmp / "m.json";
    save_manifest(m, out.string());
    // The newline is part of the search: mtime is the last member of an entry, so no comma follows
    // it.
    EXPECT_NE(read_all(out).find("\"mtime\": 1700000000.0\n"), std::string::npos);
    // The other files keep times with fractions, so equality also shows that a double is written
    // with enough digits to read back unchanged.
    EXPECT_EQ(load_manifest(out.string()), m);
}

TEST(DigestrollLoad, RefusesWhatIsNoManifest) {
    TempDir tmp;
    put(tmp / "array.json", "[1, 2]");
    put(tmp / "nofiles.json", "{\"version\": \"1.0\"}");
    put(tmp / "broken.json", "{\"files\": ");
    // A lone FF byte occurs nowhere in UTF-8, so the key is invalid although the JSON around it is
    // well formed.
    put(tmp / "badutf8.json", "{\"files\": {\"\xff\": 1}}");
    // A folder at the manifest's path is reported as not found, just like a name that does not
    // exist.
    fs::create_directories(tmp / "dir.json");

    struct Case {
        std::string name;
        std::string message;  // empty: only the error kind is checked
        bool not_found;
    };
    const std::vector<Case> cases = {
        {"missing.json", "Manifest file not found: ", true},
        {"dir.json", "Manifest file not found: ", true},
        {"array.json", "Invalid manifest format: ", false},
        {"nofiles.json", "Invalid manifest format: ", false},
        {"broken.json", "", false},
        {"badutf8.json", "", false},
    };
    for (const auto& c : cases) {
        const std::string path = (tmp / c.name).string();
        // The two error kinds let a caller tell a manifest that is not there from one that is
        // unusable. An exception of another type would leave the loop and fail the test.
        try {
            load_manifest(path);
            ADD_FAILURE() << "no error for " << c.name;
        } catch (const ManifestNotFoundError& e) {
            EXPECT_TRUE(c.not_found) << c.name;
            EXPECT_EQ(std::string(e.what()), c.message + path);
        } catch (const DigestValueError& e) {
            EXPECT_FALSE(c.not_found) << c.name;
            // For broken JSON or text the wording is left open; where the wording is fixed, the
            // message ends with the path as given.
            if (!c.message.empty()) {
                EXPECT_EQ(std::string(e.what()), c.message + path);
            }
        }
    }
}

// The check at loading is shallow: an object with a member called files is enough. Its value may
// be null, the version is not compared, and unknown members are kept.
TEST(DigestrollLoad, AcceptsAnyObjectWithFiles) {
    TempDir tmp;
    put(tmp / "null.json", "{\"version\": \"2.0\", \"files\": null}");
    put(tmp / "crlf.json", "{\r\n  \"files\": {},\r\n  \"extra\": 1\r\n}\r\n");
    json a = load_manifest((tmp / "null.json").string());
    EXPECT_TRUE(a["files"].is_null());
    EXPECT_EQ(a["version"], "2.0");
    json b = load_manifest((tmp / "crlf.json").string());
    EXPECT_EQ(b["extra"], 1);

    // A manifest with "files": null verifies as one with no entries.
    put(tmp / "root" / "f.txt", "x");
    VerifyResult r = verify_manifest((tmp / "root").string(), a);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.extra, std::vector<std::string>{"f.txt"});
}

TEST(DigestrollVerify, MatchesThenReportsChangedMissingAndExtra) {
    Tree t;
    json m = generate_manifest(t.root.string(), t.excludes);
    {
        ScopedLogCapture cap;
        VerifyResult r = verify_manifest(t.root.string(), m, t.excludes);
        EXPECT_TRUE(r.ok());
        // Matches are listed in the manifest's own order, which is the sorted order of the keys.
        EXPECT_EQ(r.matched, t.expected_keys);
        EXPECT_EQ(r.total_files, 7);
        EXPECT_EQ(r.manifest_files, 7);
        EXPECT_TRUE(has_message(cap, LOG_DEBUG, "OK a.txt \xe2\x80\x94 SHA-256 verified"));
        EXPECT_TRUE(has_message(cap, LOG_INFO, "Verification PASSED: 7/7 files match"));
    }

    // One change of each kind: a.txt gets other content, a/b goes, and sub/new.txt appears. The
    // new file under build falls under the excludes and must not be reported.
    write_all(t.root / "a.txt", "changed\n");
    fs::remove(t.root / "a" / "b");
    put(t.root / "sub" / "new.txt", "new");
    put(t.root / "build" / "ignored.txt", "excluded");

    ScopedLogCapture cap;
    VerifyResult r = verify_manifest(t.root.string(), m, t.excludes);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.mismatched, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(r.missing, std::vector<std::string>{"a/b"});
    EXPECT_EQ(r.extra, std::vector<std::string>{"sub/new.txt"});
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(r.matched.size(), 5u);
    // Seven files before, one removed and one added; the excluded one does not count. The five
    // matches are the seven entries less a.txt and a/b.
    EXPECT_EQ(r.total_files, 7);
    const std::string got = _sha256_file(t.root / "a.txt").substr(0, 16);
    EXPECT_TRUE(has_message(cap, LOG_WARNING,
                            "MISMATCH a.txt \xe2\x80\x94 expected=5891b5b522d5df08... got=" + got + "..."));
    EXPECT_TRUE(has_message(cap, LOG_WARNING, "MISSING a/b \xe2\x80\x94 in manifest but not on disk"));
    EXPECT_TRUE(has_message(cap, LOG_WARNING,
                            "Verification FAILED: 5 matched, 1 mismatched, 1 missing, 1 extra, 0 errors"));

    // The result carries counts under the short names and the paths under the names ending in
    // _files. There is a count but no list for the matches.
    json d = r.to_dict();
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"ok", "matched", "mismatched", "missing", "extra", "errors",
                                                     "total_files_on_disk", "total_files_in_manifest",
                                                     "mismatched_files", "missing_files", "extra_files",
                                                     "error_files"}));
    EXPECT_EQ(d["ok"], false);
    EXPECT_EQ(d["matched"], 5);
    EXPECT_EQ(d["total_files_in_manifest"], 7);
    EXPECT_EQ(d["missing_files"], json::array({"a/b"}));
    EXPECT_EQ(d["extra_files"], json::array({"sub/new.txt"}));
    EXPECT_EQ(d["error_files"], json::array());

    // Extra files alone leave the result good.
    write_all(t.root / "a.txt", "hello\n");
    // Both files have been written again, so their times need not agree with the manifest any
    // more: the verdict rests on checksums. The file sub/new.txt is still there as the extra one.
    put(t.root / "a" / "b", "slash");
    EXPECT_TRUE(verify_manifest(t.root.string(), m, t.excludes).ok());
}

TEST(DigestrollVerify, EntriesLeavingTheRootAreMissingWithoutAccess) {
    TempDir tmp;
    const fs::path root = tmp / "root";
    put(root / "a" / "in.txt", "hello\n");
    // These two names begin with or contain two dots without being a parent reference, so a check
    // that merely searched for the dots would refuse them wrongly.
    put(root / "a..b", "hello\n");
    put(root / "...", "hello\n");
    put(tmp / "outside.txt", "hello\n");  // would match if it were opened

    const std::string abs_outside = (tmp / "outside.txt").string();
    struct Case {
        // Refused keys are expected in missing, the others in matched.
        std::string key;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"../outside.txt", true},
        {"a/../../outside.txt", true},
        {"a/../a/in.txt", true},  // stays inside, but ".." is refused as such
        {"..", true},
        {abs_outside, true},
        {"//" + abs_outside, true},
        {std::string("a/in.txt\0junk", 13), true},  // the system would see only a/in.txt
        {"a..b", false},
        {"...", false},
        {"./a/in.txt", false},
    };
    json files = json::object();
    // Each entry gets the checksum that every file here really has. A key that was opened in spite
    // of the rule would therefore match, and be seen in the wrong list.
    for (const auto& c : cases) files[c.key] = {{"checksum", SHA_HELLO}};
    json m = {{"files", files}};

    ScopedLogCapture cap;
    VerifyResult r = verify_manifest(root.string(), m);
    std::vector<std::string> refused, allowed;
    // Splitting the table keeps its order, which is also the order of the manifest's keys, so the
    // lists can be compared directly.
    for (const auto& c : cases) (c.refused ? refused : allowed).push_back(c.key);
    EXPECT_EQ(r.missing, refused);
    EXPECT_EQ(r.matched, allowed);
    EXPECT_TRUE(has_message(cap, LOG_WARNING, "MISSING ../outside.txt \xe2\x80\x94 in manifest but not on disk"));
    EXPECT_TRUE(has_message(cap, LOG_WARNING, "MISSING " + abs_outside + " \xe2\x80\x94 in manifest but not on disk"));
    // The file was matched as ./a/in.txt, yet counts as extra: keys are compared with the names
    // found on disk as plain text, without tidying them first.
    EXPECT_EQ(r.extra, std::vector<std::string>{"a/in.txt"});
}

TEST(DigestrollVerify, EntriesPassedOverAndOddEntries) {
    TempDir tmp;
    const fs::path root = tmp / "root";
    put(root / "nosum.txt", "a");
    put(root / "emptysum.txt", "b");
    put(root / "skip.log", "c");
    put(root / "upper.txt", "hello\n");
    put(root / "notobject.txt", "d");
    put(root / "numbersum.txt", "e");
    fs::create_directories(root / "adir");
    fs::create_symlink("/proc/self/mem", root / "ioerr");

    // The right checksum in capitals, to show that the comparison heeds case: upper.txt ends up as
    // a mismatch although its content is correct.
    std::string upper = SHA_HELLO;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    json files = json::object();
    // Entries without a usable checksum (absent, empty, a number, or no object at all) and
    // excluded ones are passed over: they appear in none of the result's lists, though their files
    // exist.
    files["nosum.txt"] = {{"size", 1}};
    files["emptysum.txt"] = {{"checksum", ""}};
    files["skip.log"] = {{"checksum", "0000"}};
    files["upper.txt"] = {{"checksum", upper}};
    files["notobject.txt"] = "not an object";
    files["numbersum.txt"] = {{"checksum", 12}};
    files["adir"] = {{"checksum", SHA_EMPTY}};
    files["ioerr"] = {{"checksum", SHA_EMPTY}};
    json m = {{"files", files}};

    ScopedLogCapture cap;
    VerifyResult r = verify_manifest(root.string(), m, {"*.log"});
    // All the entries count here, including those passed over.
    EXPECT_EQ(r.manifest_files, 8);
    EXPECT_TRUE(r.matched.empty());
    EXPECT_EQ(r.mismatched, std::vector<std::string>{"upper.txt"});
    // A folder where the manifest expects a file is treated as if the file were absent.
    EXPECT_EQ(r.missing, std::vector<std::string>{"adir"});
    EXPECT_EQ(r.errors, std::vector<std::string>{"ioerr"});
    EXPECT_TRUE(r.extra.empty());  // every key counts, passed over or not
    // The folder is not counted, but ioerr is: a file counts when it is found, whether or not it
    // can be read.
    EXPECT_EQ(r.total_files, 6);  // skip.log excluded
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(has_message(cap, LOG_WARNING, "ERROR ioerr \xe2\x80\x94 cannot read: Input/output error"));
    EXPECT_TRUE(has_message(cap, LOG_WARNING, "MISMATCH upper.txt \xe2\x80\x94 expected=5891B5B522D5DF08... got=5891b5b522d5df08..."));

    // Passed-over entries alone: passes with fewer matches than entries.
    json only = {{"files", {{"nosum.txt", {{"size", 1}}}, {"skip.log", {{"checksum", "0"}}}}}};
    ScopedLogCapture cap2;
    // Passing means that nothing went wrong, not that everything was checked, which is why the
    // message can say 0 of 2.
    EXPECT_TRUE(verify_manifest(root.string(), only, {"*.log"}).ok());
    EXPECT_TRUE(has_message(cap2, LOG_INFO, "Verification PASSED: 0/2 files match"));
}

TEST(DigestrollVerify, NoFilesMemberMakesEverythingExtra) {
    TempDir tmp;
    put(tmp / "r" / "b.txt", "b");
    put(tmp / "r" / "A" / "a.txt", "a");
    ScopedLogCapture cap;
    // load_manifest would refuse such an object, but a caller may hand one over directly. It then
    // counts as a manifest with no entries.
    VerifyResult r = verify_manifest((tmp / "r").string(), json::object());
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.manifest_files, 0);
    EXPECT_EQ(r.total_files, 2);
    EXPECT_EQ(r.extra, (std::vector<std::string>{"A/a.txt", "b.txt"}));
    EXPECT_TRUE(has_message(cap, LOG_INFO, "Verification PASSED: 0/0 files match"));
}

TEST(DigestrollVerify, UnreadableFileIsAnError) {
    // Permissions do not stop root: as root the check runs as an
    // unprivileged account, which reaches the folder but not the file.
    TempDir tmp;
    put(tmp / "r" / "s.txt", "x");
    // With execute permission alone the other account can pass through the folders to a name it
    // knows, but not list them. The file itself has no permissions at all, so opening it is what
    // fails.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(tmp / "r", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(tmp / "r" / "s.txt", fs::perms::none);
    // The checksum is never compared, as the content cannot be read, so its value does not matter
    // here.
    json m = {{"files", {{"s.txt", {{"checksum", SHA_EMPTY}}}}}};
    // The capture and the result live inside the callback, and one bool comes out of it: the path
    // must be listed as an error and the log must give the system's reason.
    EXPECT_TRUE(bf::testing::as_unprivileged([&] {
        ScopedLogCapture cap;
        VerifyResult r = verify_manifest((tmp / "r").string(), m);
        return r.errors == std::vector<std::string>{"s.txt"} &&
               has_message(cap, LOG_WARNING, "ERROR s.txt \xe2\x80\x94 cannot read: Permission denied");
    }));
}

}  // namespace
}  // namespace bf
