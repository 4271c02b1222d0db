// The batched remote hashing commands, run by this machine's own shell on
// names a server may hold, and the reading of their output.
#include "sync/remote_digests.hpp"
#include "sync/sync_manager.hpp"
#include "support/process_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace bf {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Names that a shell or a checksum tool could take for something else.
const std::vector<std::string> AWKWARD = {"plain.txt",   "with space", "it's",     "-n",        "-",
                                          "back\\slash", "line\nbreak", "$(touch x)", "*",        "sub/deep.txt",
                                          "star *.txt",  "tab\there",   "cr\rhere",  "quote\"d"};

TEST(RemoteDigests, CommandsHashEveryNameAsTheLocalFilesAre) {
    TempDir tmp;
    const fs::path root = tmp / "root dir";
    fs::create_directories(root / "sub");
    std::vector<std::string> names = AWKWARD;
    names.push_back("\\\n\\\r\n");  // each character escaped
    for (std::size_t i = 0; i < names.size(); ++i) testing::write_all(root / names[i], "content " + std::to_string(i));
    names.push_back("missing");
    // Small commands: the names spread over several of them.
    const std::size_t frame = digest_batches(root.string(), {"x"})[0].command.size();
    const std::vector<RelPath> paths(names.begin(), names.end());
    auto batches = digest_batches(root.string(), paths, frame + 40);
    ASSERT_GE(batches.size(), 3u);
    std::vector<std::optional<std::string>> got(names.size());
    std::size_t next = 0;
    for (const auto& b : batches) {
        EXPECT_EQ(b.first, next);
        next += b.count;
        testing::RunResult r = testing::run_process({"/bin/sh", "-c", b.command});
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err;
        EXPECT_LE(r.out.size(), b.output_most);  // what the tool prints is within the batch's bound
        const std::vector<std::string> slice(names.begin() + static_cast<std::ptrdiff_t>(b.first),
                                             names.begin() + static_cast<std::ptrdiff_t>(b.first + b.count));
        auto sums = parse_digest_lines(r.out, slice);
        for (std::size_t k = 0; k < b.count; ++k) got[b.first + k] = sums[k];
    }
    EXPECT_EQ(next, names.size());
    EXPECT_EQ(got, local_sha256_many(root.string(), paths));
    EXPECT_FALSE(got.back());
    EXPECT_FALSE(fs::exists(root / "x"));  // nothing in a name ran

    // A root the shell cannot enter says so by its status.
    auto none = digest_batches((tmp / "absent").string(), {"a"});
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(testing::run_process({"/bin/sh", "-c", none[0].command}).status, DIGEST_NO_ROOT);
}

TEST(RemoteDigests, OutputLinesAreMatchedByName) {
    const std::string a(64, 'a'), b(64, 'B'), c(64, 'c');
    struct Case {
        const char* name;
        std::string output;
        std::vector<std::string> names;
        std::vector<std::optional<std::string>> want;
    } cases[] = {
        {"text and binary marks", a + "  x\n" + c + " *y\n", {"y", "x"}, {c, a}},
        {"upper-case digest", b + "  x\n", {"x"}, {std::string(64, 'b')}},
        {"a lone dash as its operand", a + "  ./-\n", {"-"}, {a}},
        {"escaped names", "\\" + a + "  back\\\\slash\n\\" + c + "  line\\nbreak\n", {"line\nbreak", "back\\slash"},
         {c, a}},
        {"a file left out", a + "  x\n", {"x", "gone"}, {a, std::nullopt}},
        {"no line break at the end", a + "  x", {"x"}, {a}},
        {"noise and short digests", "sha256sum: y: Permission denied\n" + a.substr(1) + "  y\n", {"y"}, {std::nullopt}},
        {"a name that is a prefix of another", a + "  x y\n", {"x"}, {std::nullopt}},
    };
    for (const auto& t : cases) EXPECT_EQ(parse_digest_lines(t.output, t.names), t.want) << t.name;
}

}  // namespace
}  // namespace bf
