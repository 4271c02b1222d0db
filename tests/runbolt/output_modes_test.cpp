// How runbolt turns the daemon's replies into output and exit status, and
// the exec request it sends, against a stand-in daemon that sends exactly
// the replies of each case.
#include "runbolt/runbolt.hpp"
#include "stand_in_daemon.hpp"

#include <gtest/gtest.h>

using namespace bf;
using namespace bf::testing;

namespace {

// The codes are chosen so that a careless conversion would give 0 or another small number. 256,
// 512 and -256 have a low byte of zero, which is all that a process exit status keeps, and
// 4294967296 is 2^32, which is zero in its low 32 bits. 1.5, "3" and true are not integers and
// count as failures instead of being converted. Null alone stands for success without a number.
TEST(RunboltOutputModes, ExitStatusNeverTurnsAFailureIntoSuccess) {
    const std::vector<std::pair<json, int>> cases = {
        {nullptr, 0}, {0, 0}, {1, 1}, {42, 42}, {255, 255}, {256, 255}, {512, 255},
        {-1, 255}, {-256, 255}, {json(4294967296ULL), 255}, {1.5, 255}, {"3", 255}, {true, 255},
    };
    for (const auto& [code, status] : cases) EXPECT_EQ(exit_status_of(code), status) << code.dump();
}

// One scripted conversation and what must come of it. The three expected values are compared
// exactly, so a case also proves that nothing else was printed.
struct ReplyCase {
    const char* name;
    // Placed ahead of the client id and the command, so a case lists only the options it is about.
    std::vector<std::string> options;
    // The replies in the order they are sent. The cases that expect a lost connection also set its
    // second member to true.
    Answer answer;
    int status;
    std::string out;
    std::string err;
};

// Adds nothing to the base. It gives the suite the name by which TEST_P and the instantiation
// below find each other.
class ReplyCases : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyCases, OutputAndStatus) {
    const ReplyCase& c = GetParam();
    FakeDaemon d([&](const json&) { return c.answer; });
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--client-id", "me", "cmd"});
    RunResult r = runbolt(d, args);
    // The program's error text is attached because a wrong status alone does not tell which path
    // the run took.
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

// Chunks without a stream, or with an unknown one, go to standard output: "a", "c" and "d" give
// "acd", while only "b\n" goes to standard error. In messages a backslash is doubled, so the
// literal text \xe9 prints as \\xe9 and cannot be taken for an escaped byte. The last argument
// names each test after its case, so names must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Runbolt, ReplyCases,
    ::testing::Values(
        ReplyCase{"chunks_go_to_their_streams_unchanged",
                  {},
                  {{out("a", "stdout"), out("b\n", "stderr"), out("c"), out("d", "other"),
                    json{{"type", "done"}, {"exit_code", 127}}}},
                  127, "acd", "b\n"},
        ReplyCase{"done_without_code_is_success", {}, {{out("x"), json{{"type", "done"}}}}, 0, "x", ""},
        ReplyCase{"done_with_null_code_is_success", {}, {{json{{"type", "done"}, {"exit_code", nullptr}}}}, 0, "", ""},
        ReplyCase{"code_256_never_reads_as_success",
                  {},
                  {{json{{"type", "done"}, {"exit_code", 256}}}},
                  255, "", "Warning: remote exit code 256 is not a valid exit status; exiting with 255.\n"},
        ReplyCase{"no_exit_status_never_reads_as_success",
                  {},
                  {{json{{"type", "done"}, {"exit_code", -1}}}},
                  255, "", "Warning: the server sent no exit status; exiting with 255.\n"},
        ReplyCase{"negative_code_never_reads_as_success",
                  {},
                  {{json{{"type", "done"}, {"exit_code", -7}}}},
                  255, "", "Warning: remote exit code -7 is not a valid exit status; exiting with 255.\n"},
        ReplyCase{"result_writes_only_nonempty_texts",
                  {"-o", "aggregated"},
                  {{json{{"type", "result"}, {"stdout", ""}, {"stderr", "E"}, {"exit_code", 3}}}},
                  3, "", "E"},
        ReplyCase{"aggregated_holds_chunks_until_done",
                  {"-o", "aggregated"},
                  {{out("A"), out("E", "stderr"), out("B"), json{{"type", "done"}, {"exit_code", 3}}}},
                  3, "AB", "E"},
        ReplyCase{"aggregated_drops_chunks_on_error",
                  {"-o", "aggregated"},
                  {{out("A"), json{{"type", "error"}, {"code", "EXEC_FAILED"}, {"message", "boom"}}}},
                  2, "", "Error: boom\n"},
        ReplyCase{"timeout_code_alone", {}, {{json{{"type", "error"}, {"code", "TIMEOUT"}, {"message", "t"}}}}, 124,
                  "", "Error: t\n"},
        ReplyCase{"timeout_reason_alone",
                  {},
                  {{json{{"type", "error"}, {"code", "X"}, {"reason", "timeout"}, {"message", "t"}}}},
                  124, "", "Error: t\n"},
        ReplyCase{"busy_is_a_daemon_error",
                  {},
                  {{json{{"type", "error"}, {"code", "SESSION_BUSY"}, {"message", "Server s is locked by o"}}}},
                  2, "", "Error: Server s is locked by o\n"},
        ReplyCase{"error_without_message", {}, {{json{{"type", "error"}}}}, 2, "", "Error: Unknown error\n"},
        ReplyCase{"notices_and_unknown_replies",
                  {},
                  {{json{{"type", "warning"}}, json{{"type", "reconnected"}}, out("1"),
                    json{{"type", "transfer_progress"}}, json{{"no_type", 1}}, out("2"), DONE0}},
                  0, "12", "Warning: \nNotice: SSH connection was restored after disconnect.\n"},
        // Messages are shown with their control characters written out;
        // the command's own output passes unchanged.
        ReplyCase{"controls_in_messages_are_written_out",
                  {},
                  {{json{{"type", "warning"}, {"message", "a\x1b]0;owned\x07" "b\r"}}, out("raw\x1b[0m"),
                    json{{"type", "error"}, {"message", "bad\x1b[2Jend"}}}},
                  2, "raw\x1b[0m", "Warning: a\\x1b]0;owned\\x07b\\r\nError: bad\\x1b[2Jend\n"},
        // A warning or error from the daemon is one line, whatever it holds:
        // a signal name the server chose, a stored name, a backslash.
        ReplyCase{"forged_lines_stay_one_line",
                  {},
                  {{json{{"type", "warning"},
                         {"message", "The command was ended by signal X\n[s1] exit_code=0; exit code 255."}},
                    json{{"type", "warning"}, {"message", "lat\\xe9\tcol"}},
                    json{{"type", "error"}, {"message", "Server profile 'a\nError: forged' not found"}}}},
                  2, "",
                  "Warning: The command was ended by signal X\\n[s1] exit_code=0; exit code 255.\n"
                  "Warning: lat\\\\xe9\\tcol\n"
                  "Error: Server profile 'a\\nError: forged' not found\n"},
        ReplyCase{"connection_lost_mid_command",
                  {},
                  {{out("a"), out("b")}, true},
                  2, "ab", "\nError: Connection to daemon lost during command execution.\n"},
        ReplyCase{"connection_lost_while_streaming",
                  {"-f"},
                  {{out("a")}, true},
                  2, "a", "\nError: Connection to daemon lost during streaming.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Compares whole requests, so an added, missing or reordered member fails the test just as a wrong
// value does.
TEST(RunboltRequests, ExecRequestCarriesTheResolvedValues) {
    FakeDaemon d([](const json&) { return Answer{{DONE0}}; });
    struct Case {
        std::vector<std::string> options;
        json expected;
    };
    // Options left out are sent as null, not dropped, while stream appears only with -f. An empty
    // -P stays an empty string, distinct from null. --no-timeout wins over -t 30 and gives null.
    // The second case expects a single exec with the command unchanged, although -s is given next
    // to -f.
    const std::vector<Case> cases = {
        {{},
         json{{"type", "exec"}, {"auth", FAKE_SECRET}, {"command", "cmd"}, {"client_id", "me"}, {"server", ""},
              {"realtime", true}, {"timeout", nullptr}, {"sudo_password", nullptr}}},
        {{"-f", "-s", "-t", "5", "-P", ""},
         json{{"type", "exec"}, {"auth", FAKE_SECRET}, {"command", "cmd"}, {"client_id", "me"}, {"server", ""},
              {"realtime", true}, {"stream", true}, {"timeout", 5}, {"sudo_password", ""}}},
        {{"-o", "aggregated", "--no-timeout", "-t", "30"},
         json{{"type", "exec"}, {"auth", FAKE_SECRET}, {"command", "cmd"}, {"client_id", "me"}, {"server", ""},
              {"realtime", false}, {"timeout", nullptr}, {"sudo_password", nullptr}}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--client-id", "me", "cmd"});
        // One daemon serves all the cases and its record of requests grows, so each run is
        // measured against the count before it.
        std::size_t before = d.requests().size();
        RunResult r = runbolt(d, args);
        ASSERT_EQ(r.status, 0) << r.err;
        auto reqs = d.requests();
        // Must stop the test on failure: the last request would otherwise belong to an earlier
        // case, or not exist at all.
        ASSERT_EQ(reqs.size(), before + 1);
        // Same members in the same order.
        EXPECT_EQ(reqs.back().dump(), c.expected.dump());
    }
}

}  // namespace
