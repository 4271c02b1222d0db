// shipcrate's own start: path forms, what it answers before anything else,
// and the first exchange with a stand-in daemon.
#include "shipcrate/shipcrate.hpp"
#include "stand_in_daemon.hpp"

#include <gtest/gtest.h>

using namespace bf;
using namespace bf::shipcrate;
using namespace bf::testing;

namespace {

// Resolution is textual: ".." removes the name before it whether or not that directory exists, and
// at the root it has no effect. Exactly two leading slashes are kept while three become one,
// because POSIX lets a path starting with "//" have a meaning of its own.
TEST(AbsPath, JoinsAndNormalisesWithoutTheFileSystem) {
    const std::string cwd = fs::current_path().string();
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"/a/./b//c/", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"/..", "/"}, {"/", "/"},
        {"x", cwd + "/x"},        {"./x/../y", cwd + "/y"}, {"//a/b", "//a/b"}, {"///a", "/a"},
    };
    for (const auto& c : cases) EXPECT_EQ(_abspath(c.in), c.out) << c.in;
}


// Help and the exit code list win over unknown options and end with 0, as does a call with options
// but no command. No arguments at all, or --connect placed after the command, end with 2.
TEST(ShipcrateStartup, AnswersBeforeAnythingElse) {
    FakeDaemon d([](const json&) { return Answer{}; });
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_start;
    };
    const Case cases[] = {
        {{"--bogus", "-?"}, 0, "=== Brackenfold shipcrate v"},
        {{"upload", "--help-ai", "--exit-codes"}, 0, "=== Brackenfold shipcrate v"},
        {{"--exit-codes", "--nonsense"}, 0, "EXIT CODES\n"},
        {{"--client-id", "me", "--daemon-host", "example.invalid"}, 0, "usage: shipcrate"},
        {{}, 2, ""},
        {{"--client-id", "me", "upload", "a", "b", "--connect"}, 2, ""},
    };
    for (const auto& c : cases) {
        RunResult r = run_shipcrate(d, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // rfind with position 0 is a prefix test. An empty out_start matches any output, so the
        // two cases with status 2 check nothing on stdout.
        EXPECT_EQ(r.out.rfind(c.out_start, 0), 0u) << r.out;
        EXPECT_EQ(r.err.find("Connecting to daemon at"), std::string::npos);
    }
    // One daemon serves all six runs, so this rules out a connection from each of them.
    EXPECT_EQ(d.connections(), 0);
}

TEST(ShipcrateStartup, UnknownProfileEndsWith1AfterThePing) {
    FakeDaemon d([](const json&) { return Answer{}; });
    RunResult r = run_shipcrate(d, {"--client-id", "me", "--server", "ghost", "verify", "m.json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Server profile 'ghost' not found.\n");
    EXPECT_EQ(d.connections(), 1);
}

TEST(ShipcrateStartup, ErrorReplyToConnectEndsWith2) {
    FakeDaemon d([](const json&) { return Answer{{json{{"type", "error"}, {"message", "bad host"}}}}; });
    RunResult r = run_shipcrate(d, {"--client-id", "me", "--connect", "download", "/a", "b"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(d.requests().at(0)["type"], "connect");
    EXPECT_NE(r.err.find("Error: bad host"), std::string::npos) << r.err;
}

}  // namespace
