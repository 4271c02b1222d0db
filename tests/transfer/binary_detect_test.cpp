/*
 * Pins down how is_binary tells binary from text, for paths and for streams. A known extension
 * decides at once; otherwise the first 8192 bytes are searched for a NUL, and content without one
 * counts as text with a warning. Input that cannot be read or repositioned counts as binary, also
 * with a warning. The tests count and compare these warnings through a log capture, which has to
 * exist before the call it observes.
 */
#include "transfer/binary_detect.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <stdexcept>

namespace bf {
namespace {

using testing::ScopedLogCapture;
using testing::TempDir;
using testing::write_all;

// Filters by level and logger name, so that messages from other parts of the program do not upset
// the exact counts the tests expect.
std::vector<std::string> warnings(ScopedLogCapture& cap) {
    std::vector<std::string> out;
    for (auto& r : cap->snapshot())
        if (r.level == LOG_WARNING && r.name == "brackenfold.linefold") out.push_back(r.message);
    return out;
}

// The rules behind the table: only the last path component counts, its last suffix is taken in
// lower case, and a leading dot starts no suffix. So .env gives nothing while prod.env gives .env.
// Some whole names stand in for an extension: Makefile gives .makefile and .gitignore gives
// itself, but README and .bashrc give nothing.
TEST(GetExtension, Table) {
    struct Case {
        const char* name;
        const char* ext;
    } cases[] = {
        {"photo.JPG", ".jpg"},
        {"Archive.TAR.GZ", ".gz"},
        {"Makefile", ".makefile"},
        {"build/Dockerfile", ".dockerfile"},
        {".gitignore", ".gitignore"},
        {"sub/.EditorConfig", ".editorconfig"},
        {".bashrc", ""},
        {".env", ""},
        {"prod.env", ".env"},
        {"Jenkinsfile", ".jenkinsfile"},
        {"README", ""},
        {"C:\\dir\\file.txt", ".txt"},
        {"dir.d/noext", ""},
        {"a/.hidden.Yml", ".yml"},
        {"trailing.", "."},
        {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(_get_extension(c.name), c.ext) << c.name;
}

TEST(ExtensionSets, DisjointLowerCaseDotted) {
    std::set<std::string_view> bin(BINARY_EXTENSIONS.begin(), BINARY_EXTENSIONS.end());
    std::set<std::string_view> txt(TEXT_EXTENSIONS.begin(), TEXT_EXTENSIONS.end());
    // The sets drop duplicates, so these figures count distinct entries. Adding or removing an
    // extension means changing them here as well.
    EXPECT_EQ(bin.size(), 45u);
    EXPECT_EQ(txt.size(), 63u);
    // An extension in both lists would make the answer depend on which list is looked up first.
    for (auto e : bin) EXPECT_EQ(txt.count(e), 0u) << e;
    for (auto* set : {&bin, &txt})
        for (auto e : *set) {
            // Entries need the form _get_extension returns, dotted and lower case; one written as
            // .JPG would not equal the .jpg it gives for photo.JPG.
            EXPECT_EQ(e.front(), '.') << e;
            for (char c : e) EXPECT_FALSE(c >= 'A' && c <= 'Z') << e;
        }
}

// Known extensions decide without touching the file: these paths do not exist.
TEST(IsBinary, KnownExtensionsNeedNoRead) {
    TempDir tmp;
    struct Case {
        const char* name;
        bool binary;
    } cases[] = {
        {"photo.JPG", true}, {"notes.Md", false}, {"a.json", false}, {"lib.so", true},
        {"Makefile", false}, {"build/Dockerfile", false}, {"prod.env", false}, {".gitignore", false},
    };
    for (auto& c : cases) {
        ScopedLogCapture cap;
        EXPECT_EQ(is_binary((tmp / c.name).string()), c.binary) << c.name;
        // A missing file of unknown extension gives a warning, as the next test shows, so silence
        // here means that no read was tried.
        EXPECT_TRUE(warnings(cap).empty()) << c.name;
    }
}

TEST(IsBinary, UnreadablePathIsBinaryWithWarning) {
    TempDir tmp;
    // Two ways to fail: a file that does not exist, and a folder, which exists but has no bytes to
    // read.
    for (std::string p : {(tmp / "a.xyz").string(), tmp.path().string()}) {
        ScopedLogCapture cap;
        EXPECT_TRUE(is_binary(p)) << p;
        auto w = warnings(cap);
        ASSERT_EQ(w.size(), 1u) << p;
        // Searching backwards from position 0 makes this a prefix test; the system's reason
        // follows the last colon and is left open.
        EXPECT_EQ(w[0].rfind("Cannot read file for binary detection: " + p + ": ", 0), 0u) << w[0];
    }
}

TEST(IsBinary, ContentTestTable) {
    TempDir tmp;
    // The window's edge from both sides: 8191 letters put the NUL at index 8191, the last byte
    // looked at, while 8192 letters put it at index 8192, the first one beyond.
    std::string nul8191(8191, 'a');
    nul8191 += '\0';
    std::string nul8192(8192, 'a');
    nul8192 += '\0';
    // In this table a warning goes with each text verdict, as that one is a guess, and a NUL found
    // is silent. Jenkinsfile is here because its extension, though recognised, is in neither list.
    // An empty file counts as text.
    struct Case {
        const char* name;
        std::string content;
        bool binary;
        bool warned;
    } cases[] = {
        {"Jenkinsfile", "pipeline {}\n", false, true},
        {"empty.xyz", "", false, true},
        {".env", "KEY=value\n", false, true},
        {"noext", "plain\n", false, true},
        {"nul_at_0.xyz", std::string("\0abc", 4), true, false},
        {"nul_at_8191.xyz", nul8191, true, false},
        {"nul_at_8192.xyz", nul8192, false, true},
    };
    for (auto& c : cases) {
        auto p = tmp / c.name;
        write_all(p, c.content);
        ScopedLogCapture cap;
        EXPECT_EQ(is_binary(p.string()), c.binary) << c.name;
        auto w = warnings(cap);
        if (c.warned) {
            ASSERT_EQ(w.size(), 1u) << c.name;
            EXPECT_EQ(w[0], "File " + p.string() + " has unknown extension, treating as text for EOL conversion");
        } else {
            EXPECT_TRUE(w.empty()) << c.name;
        }
    }
}

// The second argument replaces the path for the extension lookup and in the warning, while the
// bytes still come from the path. The same file is therefore binary as blob.dat, text as blob.txt,
// and text by content as blob.unknown.
TEST(IsBinary, FilenameReplacesPathForExtension) {
    TempDir tmp;
    auto p = tmp / "blob.dat";
    write_all(p, "text only\n");
    EXPECT_TRUE(is_binary(p.string()));
    EXPECT_FALSE(is_binary(p.string(), "blob.txt"));
    ScopedLogCapture cap;
    EXPECT_FALSE(is_binary(p.string(), "blob.unknown"));
    auto w = warnings(cap);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], "File blob.unknown has unknown extension, treating as text for EOL conversion");
}

// Fails the test if the detection touches it at all.
class UntouchableStream : public ByteStream {
public:
    // A logic_error is not taken for a failed read, so it escapes is_binary and fails the test
    // instead of turning into a binary verdict.
    std::string read(std::size_t) override { throw std::logic_error("read"); }
    std::int64_t tell() override { throw std::logic_error("tell"); }
    void seek(std::int64_t) override { throw std::logic_error("seek"); }
};

TEST(IsBinaryStream, KnownExtensionLeavesStreamAlone) {
    UntouchableStream s;
    EXPECT_TRUE(is_binary(s, "a.png"));
    EXPECT_FALSE(is_binary(s, "a.md"));
}

TEST(IsBinaryStream, ReadsFromCurrentPositionAndRestoresIt) {
    MemoryStream s(std::string("\0header", 7) + "text after the header\n");
    // Steps over the seven header bytes, the first of which is a NUL. The text verdict below shows
    // that nothing before the current position is looked at.
    s.seek(7);
    ScopedLogCapture cap;
    EXPECT_FALSE(is_binary(s));
    EXPECT_EQ(s.tell(), 7);
    auto w = warnings(cap);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], "File with unknown extension, treating as text for EOL conversion");

    // From the start the NUL is in the window, so the position has to be restored after a binary
    // verdict too.
    s.seek(0);
    EXPECT_TRUE(is_binary(s, "x.bin2"));
    EXPECT_EQ(s.tell(), 0);
}

// Hands out one byte per read, as a slow source might.
class TrickleStream : public MemoryStream {
public:
    using MemoryStream::MemoryStream;
    // Hands on at most one byte whatever is asked for, while tell and seek stay those of
    // MemoryStream. A caller that takes a short read for the end would see a single letter.
    std::string read(std::size_t n) override { return MemoryStream::read(n == 0 ? 0 : 1); }
};

TEST(IsBinaryStream, WindowDoesNotDependOnHowTheStreamChunks) {
    std::string at8191(8191, 'a');
    at8191 += '\0';
    std::string at8192(8192, 'a');
    at8192 += '\0';
    TrickleStream a(at8191), b(at8192);
    ScopedLogCapture quiet;
    EXPECT_TRUE(is_binary(a, "f.xyz"));
    EXPECT_EQ(a.tell(), 0);
    EXPECT_FALSE(is_binary(b, "f.xyz"));
    EXPECT_EQ(b.tell(), 0);
}

class ReadOnlyStream : public ByteStream {
public:
    // The bytes hold no NUL, so a binary verdict can only come from the tell and seek left to the
    // base class.
    std::string read(std::size_t) override { return "abc"; }
};

TEST(IsBinaryStream, UnseekableOrIncompleteStreamIsBinary) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::write(fds[1], "text\n", 5);
    FdStream pipe_in(fds[0], true);
    FdStream pipe_out(fds[1], true);
    ReadOnlyStream ro;
    // The list type is spelled out because the two pointers have different types, from which none
    // could be deduced.
    for (ByteStream* s : std::initializer_list<ByteStream*>{&pipe_in, &ro}) {
        ScopedLogCapture cap;
        // Whether the position can be restored has to be found out before the first read, or the
        // pipe's text would be lost to whoever reads it next.
        EXPECT_TRUE(is_binary(*s, "data.xyz"));
        auto w = warnings(cap);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].rfind("Cannot read stream for binary detection: ", 0), 0u) << w[0];
    }
    // The pipe was not consumed by the failed attempt.
    EXPECT_EQ(pipe_in.read(16), "text\n");
}

class BrokenStream : public MemoryStream {
public:
    std::string read(std::size_t) override { throw std::logic_error("not an I/O error"); }
};

// Only failures to read count as a verdict. The unknown extension is needed to get as far as the
// read.
TEST(IsBinaryStream, OtherErrorsPropagate) {
    BrokenStream s;
    EXPECT_THROW(is_binary(s, "x.xyz"), std::logic_error);
}

}  // namespace
}  // namespace bf
