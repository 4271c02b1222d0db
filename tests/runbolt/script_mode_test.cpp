// The local copy of a script and the remote script's text and name.
#include "runbolt/runbolt.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

using namespace bf;
using namespace bf::testing;

namespace {

TEST(RunboltScriptMode, LocalScriptCopyIsPrivateAndUnique) {
    TempDir tmp;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    std::string a = _write_local_script("#!/bin/bash\necho 1\n");
    std::string b = _write_local_script("x");
    ::unsetenv("TMPDIR");
    EXPECT_NE(a, b);
    for (const auto& p : {a, b}) {
        fs::path path(p);
        EXPECT_EQ(path.parent_path(), tmp.path());
        EXPECT_EQ(path.filename().string().rfind("brkfold_", 0), 0u);
        EXPECT_EQ(path.extension(), ".sh");
        EXPECT_EQ(file_mode(path), 0600u);
    }
    EXPECT_EQ(read_all(a), "#!/bin/bash\necho 1\n");
    EXPECT_EQ(_script_content("a 'b' | c\nd"), "#!/bin/bash\na 'b' | c\nd\n");
    EXPECT_NE(_new_remote_script_path(), _new_remote_script_path());
}

}  // namespace
