/*
 * Checks how paths that MSYS2 rewrote on the command line are turned back, and when
 * MSYS_NO_PATHCONV gets set. Most tests put variables in place through the fixture, call the
 * function and compare its result and, in several, the captured log. EXEPATH yields the Git prefix
 * and TEMP the temporary directory; the argument repair uses them only while MSYSTEM is non-empty.
 * A root directory below the prefix becomes a plain root path again, and the temporary directory
 * becomes /tmp.
 */
#include "startup/msys.hpp"

#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace {

using bf::testing::getenv_opt;
using bf::testing::ScopedEnv;

// Every variable the repair reads, cleared for the test and restored after.
class Msys : public ::testing::Test {
protected:
    // Started from an MSYS2 shell, the tests would otherwise inherit MSYSTEM and its companions,
    // and the cases that expect no change would fail.
    void SetUp() override {
        for (const char* n : {"MSYSTEM", "MINGW_PREFIX", "MSYS", "MSYS_NO_PATHCONV", "EXEPATH", "TEMP"})
            env.unset(n);
    }
    // Backslashes, as Windows stores such values. They are normalised to forward slashes before
    // matching, which is why the arguments in the tests use those.
    void git_bash() {
        env.set("MSYSTEM", "MINGW64");
        env.set("EXEPATH", "C:\\Program Files\\Git");
        env.set("TEMP", "C:\\Users\\u\\AppData\\Local\\Temp");
    }
    ScopedEnv env;
    bf::testing::ScopedLogCapture logs;
};

TEST_F(Msys, ArgumentsRestoredInAGitBash) {
    git_bash();
    // A match needs the same letter case, forward slashes and whole path components: Gitx and
    // TempX share only leading characters and stay. Below the prefix only certain root directories
    // are restored, so etc, usr, var and tmp change while mingw64 and the bare prefix do not.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"C:/Program Files/Git/etc/nginx/nginx.conf", "/etc/nginx/nginx.conf"},
        {"C:/Program Files/Git/usr/bin/ls", "/usr/bin/ls"},
        {"C:/Program Files/Git/var", "/var"},
        {"C:/Program Files/Git/tmp/x", "/tmp/x"},
        {"C:/Program Files/Git/mingw64/bin", "C:/Program Files/Git/mingw64/bin"},
        {"C:/Program Files/Git/Etc/hosts", "C:/Program Files/Git/Etc/hosts"},
        {"C:/Program Files/Git", "C:/Program Files/Git"},
        {"C:/Program Files/Gitx/etc", "C:/Program Files/Gitx/etc"},
        {"C:/Users/u/AppData/Local/Temp/deploy.tar.gz", "/tmp/deploy.tar.gz"},
        {"C:/Users/u/AppData/Local/Temp", "/tmp"},
        {"C:/Users/u/AppData/Local/TempX", "C:/Users/u/AppData/Local/TempX"},
        {"C:\\Program Files\\Git\\etc\\hosts", "C:\\Program Files\\Git\\etc\\hosts"},
        {"c:/program files/git/etc/hosts", "c:/program files/git/etc/hosts"},
        {"--verbose", "--verbose"},
        {"", ""},
    };
    // As an ordinary argument this would become /usr/bin/runbolt, so it shows that index 0 is
    // skipped.
    std::vector<std::string> args = {"C:/Program Files/Git/usr/bin/runbolt"};
    for (auto& c : cases) args.emplace_back(c.in);
    bf::unmangle_msys_argv(args);
    EXPECT_EQ(args[0], "C:/Program Files/Git/usr/bin/runbolt");  // the program name is never touched
    // Shifted by one because args[0] is the program name.
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(args[i + 1], cases[i].out) << cases[i].in;

    auto recs = logs->snapshot();
    // One record covers the whole call, although several arguments changed.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, bf::LOG_DEBUG);
    EXPECT_EQ(recs[0].message,
              "MSYS2 argv unmangling applied (git_prefix='C:/Program Files/Git', "
              "temp_dir='C:/Users/u/AppData/Local/Temp')");
}

TEST_F(Msys, PrefixAndTempNormalisation) {
    struct Case {
        const char* exepath;
        std::optional<std::string> prefix;
    } prefixes[] = {
        {"C:\\Program Files\\Git", "C:/Program Files/Git"},
        {"C:\\Program Files\\Git\\bin", "C:/Program Files/Git"},
        {"C:\\Tools\\msys64\\bin\\", "C:/Tools/msys64"},
        {"C:\\Tools\\bin\\bin", "C:/Tools/bin"},  // "/bin" goes once
        {"C:\\", std::nullopt},                   // fewer than 4 characters
        {"\\\\\\\\", std::nullopt},                // normalises to nothing
        {"/bin", std::nullopt},
        {"", std::nullopt},
    };
    for (auto& c : prefixes) {
        env.set("EXEPATH", c.exepath);
        EXPECT_EQ(bf::msys_git_prefix(), c.prefix) << c.exepath;
    }
    env.unset("EXEPATH");
    EXPECT_EQ(bf::msys_git_prefix(), std::nullopt);

    env.set("TEMP", "C:\\Users\\u\\AppData\\Local\\Temp\\");
    EXPECT_EQ(bf::msys_temp_dir(), "C:/Users/u/AppData/Local/Temp");
    env.set("TEMP", "C:\\bin");
    EXPECT_EQ(bf::msys_temp_dir(), "C:/bin");  // no "/bin" rule for the temporary directory
    env.set("TEMP", "");
    EXPECT_EQ(bf::msys_temp_dir(), std::nullopt);
}

TEST_F(Msys, NothingHappensOutsideMsysOrWithoutPrefixAndTemp) {
    std::vector<std::string> orig = {"prog", "C:/Program Files/Git/etc/hosts", "C:/Users/u/AppData/Local/Temp/x"};

    env.set("EXEPATH", "C:\\Program Files\\Git");
    env.set("TEMP", "C:\\Users\\u\\AppData\\Local\\Temp");
    // The same vector goes through all three calls, which works because each must leave it equal
    // to orig.
    auto args = orig;
    bf::unmangle_msys_argv(args);  // MSYSTEM unset
    EXPECT_EQ(args, orig);
    env.set("MSYSTEM", "");
    bf::unmangle_msys_argv(args);  // set but empty
    EXPECT_EQ(args, orig);

    env.set("MSYSTEM", "MINGW64");
    // MSYSTEM is now set, but this value is too short to give a prefix and TEMP is gone, so there
    // is nothing to match against and nothing to log.
    env.set("EXEPATH", "C:\\");
    env.unset("TEMP");
    bf::unmangle_msys_argv(args);
    EXPECT_EQ(args, orig);
    EXPECT_TRUE(logs->snapshot().empty());
}

TEST_F(Msys, TempAtADriveRootTakesEverythingOnThatDrive) {
    env.set("MSYSTEM", "MINGW64");
    // Normalises to "C:", since the temporary directory has no minimum length. C:/data/x then
    // keeps "/data/x" behind /tmp, and the bare "C:" becomes /tmp itself.
    env.set("TEMP", "C:\\");
    std::vector<std::string> args = {"prog", "C:/data/x", "D:/data/x", "C:"};
    bf::unmangle_msys_argv(args);
    EXPECT_EQ(args, (std::vector<std::string>{"prog", "/tmp/data/x", "D:/data/x", "/tmp"}));
    ASSERT_EQ(logs->snapshot().size(), 1u);
    // SetUp cleared EXEPATH, so the prefix is logged as None.
    EXPECT_EQ(logs->snapshot()[0].message, "MSYS2 argv unmangling applied (git_prefix=None, temp_dir='C:')");
}

TEST_F(Msys, PrefixRuleWinsOverTempRule) {
    // Prefix and temp overlap: a root directory below the prefix is restored
    // as a root path, anything else there falls through to the temp rule.
    EXPECT_EQ(bf::unmangle_arg("C:/Git/etc/x", "C:/Git", "C:"), "/etc/x");
    // "other" is not one of the root directories, so the temp rule applies: "C:" is replaced by
    // /tmp and "/Git/other" stays.
    EXPECT_EQ(bf::unmangle_arg("C:/Git/other", "C:/Git", "C:"), "/tmp/Git/other");
    EXPECT_EQ(bf::unmangle_arg("C:/Git/etc/x", std::nullopt, std::nullopt), "C:/Git/etc/x");
    // Empty strings count as absent. An empty temporary directory would otherwise match in front
    // of the path and give /tmp/etc/x.
    EXPECT_EQ(bf::unmangle_arg("/etc/x", std::string(), std::string()), "/etc/x");
}

TEST_F(Msys, PathConversionMarker) {
    // A non-empty MSYSTEM, MINGW_PREFIX or MSYS is enough as a sign. An empty marker is treated as
    // missing and set to 1, but one that holds a value, even 0, is kept and nothing is logged.
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> vars;
        std::optional<std::string> result;
        bool logged;
    } cases[] = {
        {"no sign of MSYS2", {}, std::nullopt, false},
        {"MSYSTEM", {{"MSYSTEM", "MINGW64"}}, "1", true},
        {"MINGW_PREFIX", {{"MINGW_PREFIX", "/mingw64"}}, "1", true},
        {"MSYS with an empty marker", {{"MSYS", "winsymlinks"}, {"MSYS_NO_PATHCONV", ""}}, "1", true},
        {"marker already 0", {{"MSYSTEM", "MINGW64"}, {"MSYS_NO_PATHCONV", "0"}}, "0", false},
        {"empty signs only", {{"MSYSTEM", ""}, {"MSYS", ""}}, std::nullopt, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // fix_msys2_env changes the real environment, so a marker set by one case would make the
        // next one look already handled.
        for (const char* n : {"MSYSTEM", "MINGW_PREFIX", "MSYS", "MSYS_NO_PATHCONV"}) env.unset(n);
        for (auto& [k, v] : c.vars) env.set(k, v);
        // Drops the records of earlier cases, so the count below belongs to this one.
        logs->records.clear();
        bf::fix_msys2_env();
        auto got = getenv_opt("MSYS_NO_PATHCONV");
        if (c.result) {
            EXPECT_EQ(got, c.result);
        } else {
            EXPECT_TRUE(!got || got->empty());
        }
        auto recs = logs->snapshot();
        ASSERT_EQ(recs.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_EQ(recs[0].message, "MSYS2 detected \xE2\x80\x94 set MSYS_NO_PATHCONV=1");
        }
    }
}

TEST_F(Msys, InitCliRepairsArgumentsThenSetsTheMarker) {
    git_bash();
    // Arrays, because argv holds pointers to writable char and string literals are const.
    char a0[] = "fleetdeck", a1[] = "C:/Program Files/Git/etc/hosts", a2[] = "plain";
    char* argv[] = {a0, a1, a2, nullptr};
    auto args = bf::init_cli(3, argv);
    EXPECT_EQ(args, (std::vector<std::string>{"fleetdeck", "/etc/hosts", "plain"}));
    EXPECT_EQ(getenv_opt("MSYS_NO_PATHCONV"), "1");

    // A marker already present does not stop the repair.
    std::vector<std::string> again = {"runbolt", "C:/Users/u/AppData/Local/Temp/a"};
    // This overload repairs the vector in place. TEMP is still set from git_bash, and the marker
    // is 1 from the first call.
    bf::init_cli(again);
    EXPECT_EQ(again[1], "/tmp/a");
}

}  // namespace
