#include "core/exclude.hpp"

#include <gtest/gtest.h>

namespace bf {
namespace {

TEST(MatchesExclude, Table) {
    struct Case {
        const char* path;
        std::vector<std::string> excludes;
        bool excluded;
    } cases[] = {
        {"a.txt", {}, false},
        {"a.log", {"*.log"}, true},
        {"sub/deep/a.log", {"*.log"}, true},       // basename of a nested file
        {"build", {"build"}, true},
        {"build/out.o", {"build"}, true},          // below an excluded directory
        {"src/build.c", {"build"}, false},         // whole components only
        {"docs/a/b.md", {"docs/*"}, true},
        {"x/docs/a.md", {"docs/*"}, false},        // a pattern with "/" is anchored at the root
        {"node_modules/x", {"node_modules/"}, true},  // trailing slash ignored
        {"a.txt", {""}, false},                    // empty pattern matches nothing
        {"f1.txt", {"f?.txt"}, true},
        {"fx.txt", {"f[0-9].txt"}, false},
        {".git/config", {"*.tmp", ".git"}, true},  // any pattern of the list
    };
    for (const auto& c : cases)
        EXPECT_EQ(matches_exclude(c.path, c.excludes), c.excluded) << c.path;
}

}  // namespace
}  // namespace bf
