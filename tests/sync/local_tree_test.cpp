// The safe local writer: no write through a link, a folder swapped or a path outside.
#include "sync/local_tree.hpp"
#include "sync/sync_manager.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace bf {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The side file a fill writes has no name of its own: a failure to write it
// (a full disk, as a download reports it) names the file it was to become.
TEST(LocalTree, AFailedFillNamesTheFileNotItsDescriptor) {
    TempDir tmp;
    LocalTree t(tmp.path().string());
    const std::string dest = (tmp / "d" / "f").string();
    try {
        t.write_file(
            dest,
            [](const std::string& side) { throw std::runtime_error("Cannot write " + side + ": No space left on device"); },
            1'234'567'890.5, std::nullopt);
        ADD_FAILURE() << "the fill's failure was lost";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot write " + dest + ": No space left on device");
    }
    EXPECT_FALSE(fs::exists(dest));
}

// Both ways of writing a file: through a fill callback, and with the
// content at hand (which keeps the last directory open between files).
TEST(LocalTree, RefusesPathsOutsideAndLinkedParents) {
    for (bool bytes : {false, true}) {
        SCOPED_TRACE(bytes ? "write_bytes" : "write_file");
        TempDir tmp;
        fs::create_directories(tmp / "root");
        fs::create_directories(tmp / "outside");
        fs::create_directory_symlink(tmp / "outside", tmp / "root" / "linked");
        LocalTree t((tmp / "root").string());
        auto write = [&](const fs::path& p, bool fail = false) {
            if (bytes) {
                if (fail) throw std::runtime_error("lost");
                t.write_bytes(p.string(), "data", 1'234'567'890.5, std::nullopt);
            } else {
                t.write_file(
                    p.string(),
                    [fail](const std::string& tmp_path) {
                        if (fail) throw std::runtime_error("lost");
                        testing::write_all(tmp_path, "data");
                    },
                    1'234'567'890.5, std::nullopt);
            }
        };

        EXPECT_THROW(write(tmp / "elsewhere"), UnsafePathError);
        for (const char* rel : {"/../x", "/a/../../x", "/a/b/../../../x", "/a//x", "/./x", "/a/./x", "//x", "/x/"}) {
            SCOPED_TRACE(rel);
            EXPECT_THROW(write((tmp / "root").string() + rel), UnsafePathError);
        }
        EXPECT_FALSE(fs::exists(tmp / "x"));
        EXPECT_THROW(write(tmp / "root" / "linked" / "f"), UnsafePathError);
        EXPECT_THROW(t.make_dirs((tmp / "root" / "linked" / "d").string()), UnsafePathError);
        EXPECT_THROW(t.remove_file((tmp / "root" / "linked" / "f").string()), UnsafePathError);
        EXPECT_TRUE(fs::is_empty(tmp / "outside"));

        // A link at the destination itself is replaced, not written through.
        testing::write_all(tmp / "outside" / "target", "precious");
        fs::create_symlink(tmp / "outside" / "target", tmp / "root" / "f");
        write(tmp / "root" / "f");
        EXPECT_FALSE(fs::is_symlink(tmp / "root" / "f"));
        EXPECT_EQ(testing::read_all(tmp / "root" / "f"), "data");
        EXPECT_EQ(testing::read_all(tmp / "outside" / "target"), "precious");

        // New parents are created, the copy takes the given time; a failed
        // fill leaves no temporary file.
        write(tmp / "root" / "a" / "b" / "c");
        EXPECT_EQ(testing::read_all(tmp / "root" / "a" / "b" / "c"), "data");
        struct stat st{};
        ASSERT_EQ(::stat((tmp / "root" / "a" / "b" / "c").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1'234'567'890);
        EXPECT_EQ(st.st_mtim.tv_nsec, 500'000'000);
        if (!bytes) {
            EXPECT_THROW(write(tmp / "root" / "a" / "d", true), std::runtime_error);
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "root" / "a"), fs::directory_iterator()), 1);

        // The directory of the last file removed and made again: the next
        // file lands in the new one.
        fs::remove(tmp / "root" / "a" / "b" / "c");
        t.remove_dir((tmp / "root" / "a" / "b").string());
        t.make_dirs((tmp / "root" / "a" / "b").string());
        write(tmp / "root" / "a" / "b" / "e");
        EXPECT_EQ(testing::read_all(tmp / "root" / "a" / "b" / "e"), "data");
    }
}

// The folder a run of files goes to is held open between them: a link
// swapped in for it meanwhile is never written through, whether the file
// is new or replaces one.
TEST(LocalTree, AFolderSwappedForALinkMeanwhileIsNotWrittenThrough) {
    TempDir tmp;
    fs::create_directories(tmp / "root" / "a");
    fs::create_directories(tmp / "outside");
    testing::write_all(tmp / "outside" / "x", "precious");
    LocalTree t((tmp / "root").string());
    t.write_bytes((tmp / "root" / "a" / "x").string(), "x", 1'234'567'890.5, std::nullopt);
    fs::rename(tmp / "root" / "a", tmp / "root" / "moved");
    fs::create_directory_symlink(tmp / "outside", tmp / "root" / "a");
    for (const char* name : {"x", "z"}) {  // replacing, new
        SCOPED_TRACE(name);
        t.write_bytes((tmp / "root" / "a" / name).string(), "data", 1'234'567'890.5, std::nullopt);
        EXPECT_EQ(testing::read_all(tmp / "root" / "moved" / name), "data");
    }
    EXPECT_EQ(testing::read_all(tmp / "outside" / "x"), "precious");
    EXPECT_FALSE(fs::exists(tmp / "outside" / "z"));

    // A fresh tree walks the path again and refuses the link.
    LocalTree fresh((tmp / "root").string());
    EXPECT_THROW(fresh.write_bytes((tmp / "root" / "a" / "w").string(), "data", 0, std::nullopt), UnsafePathError);
    EXPECT_FALSE(fs::exists(tmp / "outside" / "w"));
}

// Below a scanned root only what the scan saw is written into or removed:
// the root renamed and a link to another folder put at its name changes
// nothing (the root is held since the scan); a folder or a file that is
// another one now is an error, and nothing is written or removed there.
TEST(LocalTree, BelowAScannedRootOnlyWhatTheScanSawIsWrittenOrRemoved) {
    TempDir tmp;
    const fs::path root = tmp / "root", held = tmp / "root.old", outside = tmp / "outside";
    for (const fs::path& top : {root, outside}) {
        fs::create_directories(top / "a");
        fs::create_directories(top / "b");
        testing::write_all(top / "a" / "f", "f");
        testing::write_all(top / "b" / "g", "g");
        testing::write_all(top / "gone", "gone");
    }
    const ScanResult scan = LocalScan(root.string(), {}).finish();
    ASSERT_TRUE(scan.held_root);
    LocalTree t(std::make_shared<LocalFolders>(scan.held_root, &scan));
    fs::rename(root, held);
    fs::create_directory_symlink(outside, root);
    fs::rename(held / "b", held / "b.old");
    fs::create_directory(held / "b");
    fs::rename(held / "gone", held / "gone.old");
    testing::write_all(held / "gone", "planted");

    t.write_bytes((root / "a" / "new").string(), "data", 0, std::nullopt);
    EXPECT_EQ(testing::read_all(held / "a" / "new"), "data");
    t.remove_file((root / "a" / "f").string());
    EXPECT_FALSE(fs::exists(held / "a" / "f"));
    struct Refused {
        const char* what;
        std::function<void()> act;
    };
    const Refused refused[] = {
        {"a write in a replaced folder", [&] { t.write_bytes((root / "b" / "x").string(), "data", 0, std::nullopt); }},
        {"a removal in a replaced folder", [&] { t.remove_file((root / "b" / "g").string()); }},
        {"a replaced folder's removal", [&] { t.remove_dir((root / "b").string()); }},
        {"a replaced file's removal", [&] { t.remove_file((root / "gone").string()); }},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_THROW(r.act(), UnsafePathError);
    }
    EXPECT_TRUE(fs::is_empty(held / "b"));
    EXPECT_EQ(testing::read_all(held / "b.old" / "g"), "g");
    EXPECT_EQ(testing::read_all(held / "gone"), "planted");
    for (const char* rel : {"a/f", "b/g", "gone"}) EXPECT_TRUE(fs::exists(outside / rel)) << rel;
    EXPECT_FALSE(fs::exists(outside / "a" / "new"));
    EXPECT_FALSE(fs::exists(outside / "b" / "x"));
}

// Files of many folders in turn (as a download's replies come) each land
// in their own folder, a folder removed and made again among them too.
TEST(LocalTree, FilesOfManyFoldersInTurnLandInTheirOwn) {
    TempDir tmp;
    LocalTree t(tmp.path().string());
    const int folders = 11;  // more than it keeps open
    auto file = [&](int round, int f) { return tmp / ("d" + std::to_string(f)) / ("f" + std::to_string(round)); };
    for (int round = 0; round < 3; ++round) {
        if (round == 2) {
            for (const auto& e : fs::directory_iterator(tmp / "d3")) t.remove_file(e.path().string());
            t.remove_dir((tmp / "d3").string());
        }
        for (int f = 0; f < folders; ++f)
            t.write_bytes(file(round, f).string(), std::to_string(round) + "/" + std::to_string(f), 0, 0644, true);
    }
    for (int f = 0; f < folders; ++f) {
        SCOPED_TRACE(f);
        const std::size_t want = f == 3 ? 1 : 3;
        EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp / ("d" + std::to_string(f))),
                                                         fs::directory_iterator())),
                  want);
        for (int round = f == 3 ? 2 : 0; round < 3; ++round)
            EXPECT_EQ(testing::read_all(file(round, f)), std::to_string(round) + "/" + std::to_string(f));
    }
}

// The folders walked last are kept for the next path: one that shares only
// the beginning of a name with them is another folder, and removals
// climbing back up end in the right one.
TEST(LocalTree, FoldersWhoseNamesShareABeginningAreToldApart) {
    TempDir tmp;
    LocalTree t(tmp.path().string());
    const char* files[] = {"a/b/f", "ab/f", "a/bc/f", "a/b/c/f", "a/b/g", "a/f", "abc/d/f", "a/b/c/d/e/f"};
    for (const char* rel : files) t.write_bytes((tmp / rel).string(), rel, 0, std::nullopt);
    for (const char* rel : files) EXPECT_EQ(testing::read_all(tmp / rel), rel);
    for (const char* rel : {"a/b/c/d/e/f", "a/b/c/f", "a/b/g", "ab/f"}) t.remove_file((tmp / rel).string());
    for (const char* rel : {"a/b/c/d/e", "a/b/c/d", "a/b/c", "ab"}) t.remove_dir((tmp / rel).string());
    for (const char* rel : {"a/b/f", "a/bc/f", "a/f", "abc/d/f"}) EXPECT_TRUE(fs::exists(tmp / rel)) << rel;
    for (const char* rel : {"a/b/c", "a/b/g", "ab"}) EXPECT_FALSE(fs::exists(tmp / rel)) << rel;
}

// A new file's bits are the source's masked by the umask, whether the
// folder leaves them to the umask or holds a default ACL that would take
// some away at creation; a read-only source's too.
TEST(LocalTree, ANewFileTakesTheSourceModeMaskedByTheUmaskAlsoUnderADefaultAcl) {
    TempDir tmp;
    fs::create_directories(tmp / "root" / "plain");
    fs::create_directories(tmp / "root" / "acl");
    // A default ACL granting the owner all and anyone else nothing, in the
    // kernel's stored form: user, group and other entries.
    std::string acl;
    auto put = [&acl](std::uint32_t v, std::size_t n) {
        for (std::size_t b = 0; b < n; ++b) acl.push_back(static_cast<char>((v >> (8 * b)) & 0xff));
    };
    put(2, 4);  // version
    for (std::uint32_t tag : {0x01u, 0x04u, 0x20u}) {
        put(tag, 2);
        put(tag == 0x01u ? 07 : 0, 2);
        put(0xffffffffu, 4);
    }
    if (::setxattr((tmp / "root" / "acl").c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "no POSIX ACLs here: " << std::strerror(errno);

    struct Case {
        std::optional<mode_t> source;
        mode_t mode;
    };
    const Case cases[] = {{0666, 0640}, {0755, 0750}, {0400, 0400}, {std::nullopt, 0640}, {0, 0}};
    const mode_t before = ::umask(027);
    {
        LocalTree t((tmp / "root").string());
        for (const char* folder : {"plain", "acl"})
            for (std::size_t i = 0; i < std::size(cases); ++i) {
                SCOPED_TRACE(std::string(folder) + " " + std::to_string(i));
                const fs::path p = tmp / "root" / folder / ("f" + std::to_string(i));
                t.write_bytes(p.string(), "data", 1'234'567'890.5, cases[i].source, true);
                struct stat st{};
                ASSERT_EQ(::lstat(p.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, cases[i].mode);
                EXPECT_EQ(st.st_mtim.tv_sec, 1'234'567'890);
                EXPECT_EQ(testing::read_all(p), "data");
            }
    }
    ::umask(before);
}

}  // namespace
}  // namespace bf
