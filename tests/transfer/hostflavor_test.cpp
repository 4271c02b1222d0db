/*
 * Checks how a remote host is sorted into linux, windows or unknown from the output of probe
 * commands, and how that answer is cached. Detection runs its probes through an ExecFn backed by a
 * scripted server, which returns canned results and records the calls, so a test can assert both
 * the answer and which probes ran. The cache outlives a single detection call, so tests that reuse
 * server names must empty it.
 */
#include "transfer/hostflavor.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <vector>

namespace bf {
namespace {

using testing::ScopedLogCapture;

// Scripted server: answers per command; a command without an answer throws.
struct FakeServer {
    std::map<std::string, ExecResult> answers;
    std::vector<std::vector<std::string>> calls;
    // The returned function captures this, so the FakeServer must stay alive and in place while it
    // is used.
    ExecFn fn() {
        return [this](const std::string& cmd, const std::string& server, const std::string& cid) -> ExecResult {
            // Recorded before the lookup, so a probe that ends in an exception still counts.
            calls.push_back({cmd, server, cid});
            auto it = answers.find(cmd);
            if (it == answers.end()) throw std::runtime_error("connection reset");
            return it->second;
        };
    }
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (auto& c : calls) out.push_back(c[0]);
        return out;
    }
};

// Clearing on both sides keeps a cached name such as web1 from answering for another test in the
// same process.
class HostFlavorTest : public ::testing::Test {
protected:
    void SetUp() override { clear_os_cache(); }
    void TearDown() override { clear_os_cache(); }
};

struct Line {
    int level;
    std::string message;
    bool operator==(const Line&) const = default;
};

std::vector<Line> lines(ScopedLogCapture& cap) {
    std::vector<Line> out;
    for (auto& r : cap->snapshot())
        if (r.name == "brackenfold.hostflavor") out.push_back({r.level, r.message});
    return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to share a namespace with Line.
void PrintTo(const Line& l, std::ostream* os) { *os << l.level << ":" << l.message; }

TEST_F(HostFlavorTest, DetectionTable) {
    // Probes run in this order and stop at the first that settles the flavor. A non-zero exit is
    // ignored even with the right word in the output: exit 1 with Linux falls through to ver, then
    // to echo, where an unexpanded %OS% leaves the result unknown. Matching ignores case; the
    // logged text is trimmed but keeps its case.
    const std::string U = "uname -s", V = "ver", E = "echo %OS%";
    struct Case {
        const char* what;
        std::map<std::string, ExecResult> answers;
        const char* flavor;
        std::vector<std::string> commands;
        std::vector<Line> log;
    } cases[] = {
        {"linux", {{U, {0, "Linux\n", ""}}}, "linux", {U}, {{LOG_INFO, "Detected remote OS: linux (uname: Linux)"}}},
        {"darwin", {{U, {0, "  DARWIN \n", "noise"}}}, "linux", {U}, {{LOG_INFO, "Detected remote OS: linux (uname: DARWIN)"}}},
        {"freebsd", {{U, {0, "FreeBSD\n", ""}}}, "linux", {U}, {{LOG_INFO, "Detected remote OS: linux (uname: FreeBSD)"}}},
        {"non-zero exit with the word", {{U, {1, "Linux\n", ""}}, {V, {1, "", ""}}, {E, {0, "%OS%\r\n", ""}}}, "unknown",
         {U, V, E}, {{LOG_WARNING, "Could not detect remote OS for server 'web1', assuming unknown"}}},
        {"ver", {{U, {1, "", "not recognized"}}, {V, {0, "\r\nMicrosoft WINDOWS [Version 10.0.20348]\r\n", ""}}}, "windows",
         {U, V}, {{LOG_INFO, "Detected remote OS: windows (ver: Microsoft WINDOWS [Version 10.0.20348])"}}},
        {"uname without a known word", {{U, {0, "MINGW64_NT-10.0\n", ""}}, {V, {0, "Microsoft Windows\n", ""}}}, "windows",
         {U, V}, {{LOG_INFO, "Detected remote OS: windows (ver: Microsoft Windows)"}}},
        {"echo OS", {{U, {127, "", ""}}, {V, {1, "", ""}}, {E, {0, "Windows_NT\r\n", ""}}}, "windows", {U, V, E},
         {{LOG_INFO, "Detected remote OS: windows (echo %OS%: Windows_NT)"}}},
        {"every probe raises", {}, "unknown", {U, V, E},
         {{LOG_DEBUG, "uname -s failed: connection reset"},
          {LOG_DEBUG, "ver failed: connection reset"},
          {LOG_DEBUG, "echo %OS% failed: connection reset"},
          {LOG_WARNING, "Could not detect remote OS for server 'web1', assuming unknown"}}},
        {"raise then answer", {{V, {0, "Windows", ""}}}, "windows", {U, V},
         {{LOG_DEBUG, "uname -s failed: connection reset"}, {LOG_INFO, "Detected remote OS: windows (ver: Windows)"}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows all ask about web1, so without this the second would get the first one's cached
        // answer and run no probes.
        clear_os_cache();
        FakeServer srv{c.answers, {}};
        ScopedLogCapture cap;
        EXPECT_EQ(detect_hostflavor(srv.fn(), "web1", "agent-1"), c.flavor);
        EXPECT_EQ(srv.commands(), c.commands);
        for (auto& call : srv.calls) {
            EXPECT_EQ(call[1], "web1");
            EXPECT_EQ(call[2], "agent-1");
        }
        EXPECT_EQ(lines(cap), c.log);
    }
}

TEST_F(HostFlavorTest, ResultsAreCachedPerServerUnknownIncluded) {
    ScopedLogCapture quiet;
    FakeServer linux_srv{{{"uname -s", {0, "Linux\n", ""}}}, {}};
    FakeServer dead_srv;
    EXPECT_EQ(detect_hostflavor(linux_srv.fn(), "web1", "a"), "linux");
    EXPECT_EQ(detect_hostflavor(dead_srv.fn(), "db", "a"), "unknown");
    {
        ScopedLogCapture cap;
        // A different client id still hits the entry, as it is not part of the key.
        EXPECT_EQ(detect_hostflavor(linux_srv.fn(), "web1", "other-client"), "linux");
        EXPECT_EQ(detect_hostflavor(dead_srv.fn(), "db", "a"), "unknown");
        EXPECT_TRUE(lines(cap).empty());
    }
    EXPECT_EQ(linux_srv.calls.size(), 1u);
    EXPECT_EQ(dead_srv.calls.size(), 3u);

    // Names are compared as given.
    EXPECT_EQ(detect_hostflavor(linux_srv.fn(), "WEB1", "a"), "linux");
    EXPECT_EQ(linux_srv.calls.size(), 2u);

    invalidate_server("never-seen");
    invalidate_server("web1");
    // Only web1 was dropped, so probing it again moves the count from 2 to 3, while WEB1 is still
    // cached and leaves it there.
    EXPECT_EQ(detect_hostflavor(linux_srv.fn(), "web1", "a"), "linux");
    EXPECT_EQ(linux_srv.calls.size(), 3u);
    EXPECT_EQ(detect_hostflavor(linux_srv.fn(), "WEB1", "a"), "linux");
    EXPECT_EQ(linux_srv.calls.size(), 3u);

    clear_os_cache();
    EXPECT_EQ(detect_hostflavor(linux_srv.fn(), "WEB1", "a"), "linux");
    // The stored unknown is gone too: three more failed probes take the count from 3 to 6.
    EXPECT_EQ(detect_hostflavor(dead_srv.fn(), "db", "a"), "unknown");
    EXPECT_EQ(linux_srv.calls.size(), 4u);
    EXPECT_EQ(dead_srv.calls.size(), 6u);
}

TEST_F(HostFlavorTest, UncachedProbeNeitherReadsNorWritesCache) {
    FakeServer srv{{{"uname -s", {0, "Linux", ""}}}, {}};
    // Had either of these calls stored its result, the cached lookup below would find it and the
    // total would stop short of 3.
    EXPECT_EQ(_detect_hostflavor_uncached(srv.fn(), "s", "a"), "linux");
    EXPECT_EQ(_detect_hostflavor_uncached(srv.fn(), "s", "a"), "linux");
    EXPECT_EQ(detect_hostflavor(srv.fn(), "s", "a"), "linux");
    EXPECT_EQ(srv.calls.size(), 3u);
}

}  // namespace
}  // namespace bf
