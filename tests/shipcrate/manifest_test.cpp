// The deploy manifest: reading what is there, recording an upload into it
// under its lock, and refusing what is no manifest.
#include "core/config.hpp"
#include "shipcrate/shipcrate.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>

using namespace bf;
using namespace bf::shipcrate;
using namespace bf::testing;

namespace {

// "YYYY-MM-DDTHH:MM:SSZ"
bool is_utc_stamp(const std::string& s) {
    // In the pattern a 'd' stands for any digit, and every other character must occur as it is.
    // Only the shape is tested: "9999-99-99T99:99:99Z" would pass.
    const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
    // The lengths are compared first so that the loop can index both strings with the same i. The
    // cast in the loop is needed because isdigit is undefined for negative values, which a plain
    // char can hold.
    if (s.size() != shape.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
    return true;
}

// Each test gets a new folder of its own. It holds the manifests and, under config, the locks, so
// a test can count the lock files without seeing those of another run.
class Manifest : public ::testing::Test {
protected:
    // The recordings' locks live in the user's configuration folder.
    void SetUp() override { set_config_dir_for_tests(dir / "config"); }
    // The folder is a member, so it already exists when SetUp derives the configuration path from
    // it.
    TempDir dir;
    std::string path(const std::string& rel) const { return (dir / rel).string(); }
};

TEST_F(Manifest, ContentThatIsNoManifestReadsAsEmpty) {
    // The cases cover JSON of the wrong type, broken JSON, a complete manifest behind a byte-order
    // mark and an object without "files". All are read as the same empty manifest and none throws.
    const std::string cases[] = {"{}", "[]", "42", "\"x\"", "not json", "{\"files\": {}",
                                 "\xEF\xBB\xBF{\"deployed_at\": null, \"files\": {\"/a\": {}}}",
                                 "{\"deployed_at\": \"x\"}"};
    for (const auto& text : cases) {
        write_all(dir / "m.json", text);
        EXPECT_EQ(_load_manifest(path("m.json")), _empty_manifest()) << text;
    }
    // A missing file and a folder in its place read as empty too, so reading cannot tell "nothing
    // there" from "damaged". Recording has its own, stricter check, tested further down.
    EXPECT_EQ(_load_manifest(path("missing.json")), _empty_manifest());
    EXPECT_EQ(_load_manifest(dir.path().string()), _empty_manifest());
    EXPECT_EQ(json_line(_empty_manifest()), "{\"deployed_at\": null, \"files\": {}}");
}

TEST_F(Manifest, AnyObjectWithFilesIsReturnedAsItIs) {
    // The presence of "files" is what counts when reading, not its type: even an array there is
    // returned unchanged. Recording into such a file fails, as a later test shows.
    write_all(dir / "m.json", "{\"files\": [], \"x\": 1}");
    EXPECT_EQ(json_line(_load_manifest(path("m.json"))), "{\"files\": [], \"x\": 1}");
}

TEST_F(Manifest, FirstRecordingCreatesDirectoriesAndTheFile) {
    const std::string p = path("deploy/sub/manifest.json");
    // Neither deploy nor sub exists yet, so the recording has to make the whole chain of folders
    // before it can write.
    _record_in_manifest(p, "/srv/a.txt", std::string(64, 'a'), "/home/u/a.txt", json(12));
    std::string text = read_all(p);
    json m = json_parse(text);
    ASSERT_TRUE(m.is_object());
    // The names are collected to compare their order, which is part of the file's format; looking
    // the members up one by one would not show it.
    std::vector<std::string> keys;
    for (auto& it : m.items()) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"deployed_at", "files"}));
    EXPECT_TRUE(is_utc_stamp(m["deployed_at"].get<std::string>()));
    const json& e = m["files"]["/srv/a.txt"];
    std::vector<std::string> entry_keys;
    for (auto& it : e.items()) entry_keys.push_back(it.key());
    EXPECT_EQ(entry_keys, (std::vector<std::string>{"checksum", "local_path", "bytes", "uploaded_at"}));
    EXPECT_EQ(e["checksum"], std::string(64, 'a'));
    EXPECT_EQ(e["local_path"], "/home/u/a.txt");
    EXPECT_EQ(e["bytes"], 12);
    EXPECT_TRUE(is_utc_stamp(e["uploaded_at"].get<std::string>()));
    // Two-space indentation, a final newline, nothing left beside it.
    EXPECT_EQ(text.substr(0, 18), "{\n  \"deployed_at\":");
    EXPECT_EQ(text.back(), '\n');
    // The distance between the iterators is the number of entries in the folder. It is 1 for the
    // manifest alone, so a leftover temporary or lock file would make it 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "deploy/sub"), fs::directory_iterator()), 1);
}

// A manifest per deployment, each recorded into: the locks folder keeps
// no lock file of any of them.
TEST_F(Manifest, RecordingsLeaveNoLockFilesBehind) {
    // Fifty different manifests mean fifty different locks. If lock files stayed behind, their
    // number would grow with every new manifest path.
    for (int i = 0; i < 50; ++i)
        _record_in_manifest(path("deploy-" + std::to_string(i) + ".json"), "/a", "c", "/l/a", json(1));
    const fs::path locks = dir / "config" / "locks";
    // The locks folder may be missing altogether, which also means that nothing was left.
    // Iterating over a missing folder would throw, hence the test.
    if (fs::exists(locks)) {
        EXPECT_EQ(std::distance(fs::directory_iterator(locks), fs::directory_iterator()), 0);
    }
    // Reading the last manifest back shows that the recordings really took place and the empty
    // folder is not the result of doing nothing.
    EXPECT_EQ(_load_manifest(path("deploy-49.json"))["files"]["/a"]["checksum"], "c");
}

TEST_F(Manifest, RecordingKeepsOrderAndUnknownMembersAndReplacesAnEntryInPlace) {
    // The file has a member that shipcrate does not know, "project", and no "deployed_at". The
    // recording has to keep the first and append the second, which explains the order expected
    // below.
    write_all(dir / "m.json",
              "{\"project\": \"x\", \"files\": {\"/a\": {\"checksum\": \"old\", \"note\": 1},"
              " \"/b\": {\"checksum\": \"b\", \"keep\": true}}}\n");
    ::chmod((dir / "m.json").c_str(), 0640);
    // The entry /a exists and must be replaced without moving, while /c is new and goes to the
    // end, giving /a, /b, /c.
    _record_in_manifest(path("m.json"), "/a", "new", "/l/a", json(3));
    _record_in_manifest(path("m.json"), "/c", "c", "/l/c", json(4));
    json m = json_parse(read_all(dir / "m.json"));
    std::vector<std::string> keys, files;
    for (auto& it : m.items()) keys.push_back(it.key());
    for (auto& it : m["files"].items()) files.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"project", "files", "deployed_at"}));
    EXPECT_EQ(files, (std::vector<std::string>{"/a", "/b", "/c"}));
    EXPECT_EQ(m["files"]["/a"]["checksum"], "new");
    EXPECT_FALSE(m["files"]["/a"].contains("note")) << "a re-recorded entry is replaced whole";
    EXPECT_EQ(m["files"]["/b"]["keep"], true);
    EXPECT_EQ(m["project"], "x");
    // The file was set to 0640 beforehand. Replacing it by a newly created file without carrying
    // the mode over would lose that.
    EXPECT_EQ(file_mode(dir / "m.json"), 0640u) << "the file keeps its mode";
}

TEST_F(Manifest, NonAsciiIsWrittenAsUtf8AndBackslashesEscaped) {
    _record_in_manifest(path("m.json"), "/srv/caf\u00e9.txt", "c", "C:\\Users\\u\\caf\u00e9.txt", json(1));
    std::string text = read_all(dir / "m.json");
    EXPECT_NE(text.find("\"/srv/caf\u00e9.txt\""), std::string::npos) << text;
    EXPECT_NE(text.find("C:\\\\Users\\\\u\\\\caf\u00e9.txt"), std::string::npos) << text;
}

TEST_F(Manifest, FilesThatIsNoObjectFailsAndLeavesTheFile) {
    const std::string original = "{\"files\": []}";
    write_all(dir / "m.json", original);
    // This content passes as a manifest when read, but an entry cannot be put into an array by its
    // path. The recording must throw before it writes, which the unchanged text confirms.
    EXPECT_ANY_THROW(_record_in_manifest(path("m.json"), "/a", "c", "/l", json(1)));
    EXPECT_EQ(read_all(dir / "m.json"), original);
}

TEST_F(Manifest, AFileThatIsNoManifestIsRefusedAndKeptAsItWas) {
    // Whatever stands at the path that is not a manifest (damaged, or some
    // other file named by mistake) would lose its content to a recording.
    const std::string cases[] = {"{broken", "{\"deployed_at\": \"x\", \"files\": {\"/a\": {}}",
                                 "{}", "[]", "42", "",
                                 "\xEF\xBB\xBF{\"deployed_at\": null, \"files\": {\"/a\": {}}}",
                                 "{\"name\": \"some-package\", \"version\": \"1.0.0\"}"};
    // The empty file is among the cases: it is refused, although a missing file is simply created.
    // The marked file holds a complete manifest and is refused all the same.
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        write_all(dir / "m.json", text);
        try {
            _record_in_manifest(path("m.json"), "/new", "c", "/l", json(1));
            // This line is reached only when the recording returns normally. It records the
            // failure and goes on, so the check after the catch still shows what happened to the
            // file.
            ADD_FAILURE() << "recorded into a file that is no manifest";
        } catch (const std::runtime_error& e) {
            // The beginning and the end of the message are searched separately because the reason
            // between them differs from case to case.
            EXPECT_NE(std::string(e.what()).find("Manifest " + path("m.json") + " is "), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("; not recording into it. Repair the file or move it aside."),
                      std::string::npos)
                << e.what();
        }
        // The comparison is byte for byte, so even reformatting the same JSON would count as
        // damage.
        EXPECT_EQ(read_all(dir / "m.json"), text);
    }
}

TEST_F(Manifest, ADirectoryInTheWayFails) {
    fs::create_directories(dir / "d.json");
    EXPECT_ANY_THROW(_record_in_manifest(path("d.json"), "/a", "c", "/l", json(1)));
    EXPECT_TRUE(fs::is_directory(dir / "d.json"));
}

TEST_F(Manifest, ASymlinkedManifestIsUpdatedAtItsTarget) {
    write_all(dir / "real.json", "{\"files\": {}}");
    // The target is relative and is resolved from the link's own folder, so the link leads to
    // real.json beside it.
    fs::create_symlink("real.json", dir / "link.json");
    _record_in_manifest(path("link.json"), "/a", "c", "/l", json(1));
    // A replacement renamed onto the link's path would turn the link into a regular file and leave
    // real.json as it was. The two checks exclude both.
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
    EXPECT_EQ(json_parse(read_all(dir / "real.json"))["files"]["/a"]["checksum"], "c");
}

TEST_F(Manifest, ConcurrentUploadsLoseNoEntry) {
    constexpr int kEach = 100;
    const std::string p = path("deploy/manifest.json");
    fs::create_directories(dir / "deploy");
    // Both processes read, change and rewrite the same file. The key contains the process's name
    // and the counter, so 200 different entries are due and none may legitimately replace another.
    ASSERT_TRUE(run_in_two_processes([&](const char* who) {
        for (int i = 0; i < kEach; ++i)
            _record_in_manifest(p, std::string("/srv/") + who + "/" + std::to_string(i), "c", "/l", json(1));
    }));
    // If one process read the file before the other had finished writing, its own write would drop
    // the other's entry and the count would fall below 200.
    EXPECT_EQ(json_parse(read_all(p))["files"].size(), 2u * kEach);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "deploy"), fs::directory_iterator()), 1)
        << "no lock file beside the manifest";
}

TEST_F(Manifest, UploadsThroughDifferentSpellingsOfOneManifestLoseNoEntry) {
    // One through a linked folder, the other through the real one and "..":
    // both must take the one lock of the file.
    constexpr int kEach = 100;
    fs::create_directories(dir / "real/sub");
    // The link is relative, so linked leads to the folder real, and linked/manifest.json and
    // real/sub/../manifest.json name the same file.
    fs::create_symlink("real", dir / "linked");
    const std::string via_link = path("linked/manifest.json");
    const std::string via_dots = path("real/sub/../manifest.json");
    ASSERT_TRUE(run_in_two_processes([&](const char* who) {
        // The process called "child" takes the path through the link and the other one the path
        // with "..". A lock derived from the spelling would give them two different locks, and
        // entries would be lost.
        const std::string& p = std::string(who) == "child" ? via_link : via_dots;
        for (int i = 0; i < kEach; ++i)
            _record_in_manifest(p, std::string("/srv/") + who + "/" + std::to_string(i), "c", "/l", json(1));
    }));
    EXPECT_EQ(json_parse(read_all(dir / "real/manifest.json"))["files"].size(), 2u * kEach);
}

TEST_F(Manifest, AFolderLockedByAnyoneDoesNotStallARecording) {
    // Whoever can open the manifest's folder can take a lock on it.
    fs::create_directories(dir / "shared");
    // Opening for reading is enough to take an flock, so a user without write permission could do
    // the same.
    const int folder = ::open((dir / "shared").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    // An flock belongs to the open folder, not to the process. If the recording opened the folder
    // anew and locked it, it would block even though the child inherits this descriptor.
    ASSERT_EQ(::flock(folder, LOCK_EX), 0);
    const pid_t child = ::fork();
    // The child leaves with _exit, so it does not return into the test framework or run the
    // destructors of objects that the parent still uses.
    if (child == 0) {
        _record_in_manifest(path("shared/m.json"), "/a", "c", "/l", json(1));
        ::_exit(0);
    }
    int status = -1;
    // WNOHANG makes waitpid return at once: it gives 0 while the child runs and its process id
    // when it has ended. The parent can therefore stop waiting if the recording stalls.
    const bool done = wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    // A stalled child is killed and reaped before the assertion below, so a failing test leaves no
    // process behind.
    if (!done) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ::close(folder);
    ASSERT_TRUE(done) << "the recording waited for the folder's lock";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(json_parse(read_all(dir / "shared/m.json"))["files"].size(), 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "shared"), fs::directory_iterator()), 1)
        << "no lock file beside the manifest";
}

TEST_F(Manifest, SizeThatIsNoIntegerIsRefusedBeforeWriting) {
    // The size comes as a JSON value from the daemon's reply and has to be an integer. 1.5 is
    // refused before the file is created, so no manifest with a half-checked entry remains.
    EXPECT_THROW(_record_in_manifest(path("m.json"), "/a", "c", "/l", json(1.5)), ReplyError);
    EXPECT_FALSE(fs::exists(dir / "m.json"));
}

}  // namespace
