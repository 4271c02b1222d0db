// The small pieces of runbolt that need no daemon.
#include "runbolt/runbolt.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

using namespace bf;
using namespace bf::testing;

namespace {

// Joining the pieces gives the text back: terminators stay on their lines, "\r\n" counts as one,
// and a last line without a terminator is kept. U+2027 differs from U+2028 only in its last UTF-8
// byte, so matching a prefix would cut it wrongly.
TEST(RunboltPieces, LinesKeepEveryKindOfTerminator) {
    using V = std::vector<std::string>;
    // Literals are split after \x1c and its like because a hex escape would swallow the digit that
    // follows.
    const std::vector<std::pair<std::string, V>> cases = {
        {"", V{}},
        {"x\ny", V{"x\n", "y"}},
        {"a\r\nb\r\n", V{"a\r\n", "b\r\n"}},
        {"a\rb\n\n", V{"a\r", "b\n", "\n"}},
        {"1\v2\f3\x1c" "4\x1d" "5\x1e" "6", V{"1\v", "2\f", "3\x1c", "4\x1d", "5\x1e", "6"}},
        {"p\u0085q\u2028r\u2029s", V{"p\u0085", "q\u2028", "r\u2029", "s"}},
        // Other multi-byte characters are not terminators.
        {"\u00e9\u2027t", V{"\u00e9\u2027t"}},
    };
    for (const auto& [text, lines] : cases) EXPECT_EQ(_split_lines_keepends(text), lines) << text;
}

TEST(RunboltPieces, ExitStatusNeverTurnsAFailureIntoSuccess) {
    const std::vector<std::pair<json, int>> cases = {
        {nullptr, 0}, {0, 0}, {1, 1}, {42, 42}, {255, 255}, {256, 255}, {512, 255},
        {-1, 255}, {-256, 255}, {json(4294967296ULL), 255}, {1.5, 255}, {"3", 255}, {true, 255},
    };
    for (const auto& [code, status] : cases) EXPECT_EQ(exit_status_of(code), status) << code.dump();
}

TEST(RunboltPieces, LocalScriptCopyIsPrivateAndUnique) {
    TempDir tmp;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    // Made one after the other in the same folder, so only the file names can keep them apart.
    std::string a = _write_local_script("#!/bin/bash\necho 1\n");
    std::string b = _write_local_script("x");
    ::unsetenv("TMPDIR");
    EXPECT_NE(a, b);
    for (const auto& p : {a, b}) {
        fs::path path(p);
        EXPECT_EQ(path.parent_path(), tmp.path());
        EXPECT_EQ(path.filename().string().rfind("brkfold_", 0), 0u);
        EXPECT_EQ(path.extension(), ".sh");
        // Only the owner may read or write the copy, since a script can hold secrets.
        EXPECT_EQ(file_mode(path), 0600u);
    }
    EXPECT_EQ(read_all(a), "#!/bin/bash\necho 1\n");
    EXPECT_EQ(_script_content("a 'b' | c\nd"), "#!/bin/bash\na 'b' | c\nd\n");
    EXPECT_NE(_new_remote_script_path(), _new_remote_script_path());
}

}  // namespace
