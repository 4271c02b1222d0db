// The daemon-backed remote command function against a scripted daemon: the
// request it sends and the triple it makes of each reply shape.
#include "remoteops/remote_exec.hpp"

#include "core/config.hpp"
#include "core/exit.hpp"
#include "core/protocol.hpp"
#include "support/fake_daemon.hpp"

#include <gtest/gtest.h>

using namespace bf;
using namespace bf::testing;

namespace {

using Answer = FakeDaemon::Answer;

// Makes one output chunk. Without a stream the member is left out entirely, not sent as null, so
// the reader's default can be tested.
json out(const std::string& data, const char* stream = nullptr) {
    json m{{"type", "output"}, {"data", data}};
    if (stream) m["stream"] = stream;
    return m;
}

// One scripted reply and the exit code, stdout and stderr expected from it.
struct ReplyCase {
    const char* name;
    Answer answer;
    ExecResult expected;
};

// Plays each reply from a fresh daemon and compares the whole triple, so a wrong stream shows up
// as well as a wrong code.
TEST(RemoteExec, TurnsEachReplyShapeIntoATriple) {
    const std::string busy = "Server web is locked by other (since: 2024-01-01T00:00:00Z)";
    // Chunks a, c and d join to "acd": a missing or unknown stream counts as stdout. A missing
    // exit code means 0, but one that is present and not an integer that fits gives -1. For
    // example, 4294967296 is 2^32 and would become 0, a false success, if cut to 32 bits. An error
    // or a hang-up discards the chunks already received and returns 1 with the reason as stderr.
    const std::vector<ReplyCase> cases = {
        {"result with both streams",
         {{json{{"type", "result"}, {"stdout", "out\n"}, {"stderr", "err\n"}, {"exit_code", 3}}}},
         {3, "out\n", "err\n"}},
        {"result without members",
         {{json{{"type", "result"}}}},
         {0, "", ""}},
        {"chunks then done without exit code",
         {{out("a", "stdout"), out("b", "stderr"), out("c"), out("d", "other"), out("e", "stderr"),
           json{{"type", "done"}}}},
         {0, "acd", "be"}},
        {"remote failure code passed through",
         {{out("x\n"), json{{"type", "done"}, {"exit_code", 127}}}},
         {127, "x\n", ""}},
        {"other types skipped",
         {{json{{"type", "warning"}, {"message", "w"}}, json{{"type", "reconnected"}}, json{{"type", "Result"}},
           json{{"type", "result"}, {"stdout", "ok"}, {"exit_code", 0}}}},
         {0, "ok", ""}},
        {"error after chunks drops them",
         {{out("partial"), out("e", "stderr"),
           json{{"type", "error"}, {"code", "SESSION_BUSY"}, {"message", busy}}}},
         {1, "", busy}},
        {"error without message",
         {{json{{"type", "error"}, {"code", "TIMEOUT"}, {"reason", "timeout"}}}},
         {1, "", "IPC error"}},
        {"exit code beyond int is no success",
         {{json{{"type", "result"}, {"stdout", "o"}, {"exit_code", 4294967296LL}}}},
         {-1, "o", ""}},
        {"exit code beyond 64 bits is no success",
         {{json{{"type", "done"}, {"exit_code", json::parse("123456789012345678901234567890")}}}},
         {-1, "", ""}},
        {"fractional exit code is no success",
         {{json{{"type", "result"}, {"exit_code", 0.0}}}},
         {-1, "", ""}},
        {"exit code as text is no success",
         {{json{{"type", "result"}, {"exit_code", "0"}}}},
         {-1, "", ""}},
        {"null exit code is no success",
         {{json{{"type", "done"}, {"exit_code", nullptr}}}},
         {-1, "", ""}},
        {"negative exit code passed through",
         {{json{{"type", "result"}, {"exit_code", -2}}}},
         {-2, "", ""}},
        {"hang-up before the end is no success",
         {{out("half")}, true},
         {1, "", "Connection to the daemon closed before the command finished."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDaemon d([&](const json&) { return c.answer; });
        // Points the client at this daemon's directory, where it looks for the socket; it must be
        // done before the call.
        set_config_dir_for_tests(d.dir());
        ExecFn fn = _make_exec_fn(FAKE_SECRET);
        EXPECT_EQ(fn("cmd", "web", "agent"), c.expected);
    }
}

// The command's quotes must travel unchanged, as the remote shell is the one to read them.
TEST(RemoteExec, SendsOneExactRequestPerCallOnItsOwnConnection) {
    FakeDaemon d([](const json&) {
        return Answer{{json{{"type", "result"}, {"stdout", ""}, {"stderr", ""}, {"exit_code", 0}}}};
    });
    set_config_dir_for_tests(d.dir());
    ExecFn fn = _make_exec_fn("the-secret");
    fn("docker ps -- 'a b'", "web", "agent-1");
    fn("uname -s", "", "");
    auto reqs = d.requests();
    // Both requests are needed before they can be read by index.
    ASSERT_EQ(reqs.size(), 2u);
    // Comparing the full text also catches added or missing members; sudo_password is sent as an
    // explicit null.
    EXPECT_EQ(json_wire(reqs[0]),
              R"({"type":"exec","auth":"the-secret","command":"docker ps -- 'a b'","client_id":"agent-1",)"
              R"("server":"web","realtime":false,"timeout":60,"sudo_password":null})");
    // Empty server and client id are sent as they are: the daemon decides.
    EXPECT_EQ(reqs[1]["server"], "");
    EXPECT_EQ(reqs[1]["client_id"], "");
    // Two calls made two connections, so no connection is kept between calls.
    EXPECT_EQ(d.connections(), 2);
}

// Output the daemon had to cut short comes back with its first part only:
// the holder is told, by the warning's code, and other warnings change
// nothing.
TEST(RemoteExec, TellsItsHolderWhenTheOutputWasCutShort) {
    const json cut{{"type", "warning"}, {"code", WARN_OUTPUT_TRUNCATED}, {"message", "cut at 16 MiB"}};
    const json other{{"type", "warning"}, {"message", "The server gives no terminal"}};
    // The exit code is 0 even when output was cut, so the triple looks like full success and the
    // callback has to carry the news.
    const json result{{"type", "result"}, {"stdout", "first part"}, {"stderr", ""}, {"exit_code", 0}};
    struct Case {
        const char* name;
        Answer answer;
        std::vector<std::string> told;
    } cases[] = {
        {"cut", {{cut, result}}, {"cut at 16 MiB"}},
        {"other warning", {{other, result}}, {}},
        {"none", {{result}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDaemon d([&](const json&) { return c.answer; });
        set_config_dir_for_tests(d.dir());
        // Declared inside the loop so that each case starts empty, and before the function that
        // holds a reference to it.
        std::vector<std::string> told;
        ExecFn fn = _make_exec_fn(FAKE_SECRET, [&told](const std::string& m) { told.push_back(m); });
        EXPECT_EQ(fn("cmd", "web", "agent"), (ExecResult{0, "first part", ""}));
        EXPECT_EQ(told, c.told);
    }
}

// The config directory is never created, so there is no socket to connect to.
TEST(RemoteExec, UnreachableDaemonEndsTheProgramWithStatus3) {
    TempDir home;
    set_config_dir_for_tests(home.path() / ".brackenfold");
    ExecFn fn = _make_exec_fn("s");
    ::testing::internal::CaptureStderr();
    // The failed call must leave the lambda early: if it came back, the status would be 0.
    // run_program turns that exit into the status and the message.
    int status = run_program([&] {
        fn("true", "web", "me");
        return 0;
    });
    // Ends the capture before the checks, so their own messages are not swallowed.
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 3);
    EXPECT_EQ(err, "Error: Cannot connect to daemon at socket " + (home.path() / ".brackenfold" / "daemon.sock").string() +
                       ".\nStart it first with: fleetdeck start-daemon\n");
}

}  // namespace
