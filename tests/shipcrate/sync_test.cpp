// Sync: the request shipcrate sends and how it shows the daemon's progress
// and report, against a stand-in daemon that sends exactly the replies of
// each case.
#include "core/jsonform.hpp"
#include "shipcrate/shipcrate.hpp"
#include "stand_in_daemon.hpp"

#include <gtest/gtest.h>

using namespace bf;
using namespace bf::shipcrate;
using namespace bf::testing;

namespace {

// Comparing the serialised text pins the order of the members as well as their values. force was
// never set and still appears as false, checksum and no_checksum travel as two separate members,
// and an empty list of excludes is sent as [].
TEST(SyncRequest, MembersInOrderAndExcludesNeverNull) {
    SyncOptions o;
    o.local_dir = "/l";
    o.remote_dir = "r";
    o.direction = "download";
    o.del = true;
    o.dry_run = true;
    o.no_checksum = true;
    json r = sync_request(o, "me", "", "s");
    EXPECT_EQ(json_line(r),
              "{\"type\": \"sync\", \"auth\": \"s\", \"local_dir\": \"/l\", \"remote_dir\": \"r\", "
              "\"direction\": \"download\", \"delete\": true, \"force\": false, \"dry_run\": true, "
              "\"checksum\": false, \"no_checksum\": true, \"excludes\": [], \"client_id\": \"me\", \"server\": \"\"}");
    o.excludes = {"*.log", ".git"};
    json r2 = sync_request(o, "me", "", "s");
    EXPECT_EQ(r2["excludes"], json::array({"*.log", ".git"}));
}


// One scripted conversation: the options added to the command line, the daemon's replies, and what
// the run must then print and return.
struct SyncCase {
    const char* name;
    std::vector<std::string> options;
    std::vector<json> replies;
    // Set only for the case in which the connection ends before a final reply.
    bool hang_up;
    int status;
    std::string out;
    // Compared with the whole of stderr, so it has to include the "Syncing" line.
    std::string err_tail;
};

class SyncReplies : public ::testing::TestWithParam<SyncCase> {};

TEST_P(SyncReplies, OutputAndStatus) {
    const SyncCase& c = GetParam();
    FakeDaemon d([&](const json&) { return Answer{c.replies, c.hang_up}; });
    // The "/./" in the local directory is there to be normalised: the expected messages show
    // "/l/d", while the remote side stays as typed.
    std::vector<std::string> args = {"--client-id", "me", "sync", "/l/./d", "r"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r = run_shipcrate(d, args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err_tail);
}

const json REPORT{{"summary", {{"added", 1}, {"updated", 2}, {"deleted", 0}, {"unchanged", 3}}},
                  {"errors", json::array()}, {"dry_run", false}, {"name", "\u00e9"}};

// The action is padded to ten columns between two pairs of spaces, so "upload" gets six spaces
// after it, a longer name is not cut, and a progress reply without members gives fourteen spaces.
// A warning reply prints nothing, but warnings inside the report do. Missing counts show as 0.
// Errors in the report give status 1, while warnings alone leave it at 0. Without a report the
// whole reply is printed and its own summary supplies the counts. An error reply or a lost
// connection gives 2 and leaves stdout empty.
INSTANTIATE_TEST_SUITE_P(
    Shipcrate, SyncReplies,
    ::testing::Values(
        SyncCase{"success_with_progress",
                 {},
                 {json{{"type", "sync_progress"}, {"action", "upload"}, {"path", "a.txt"}},
                  json{{"type", "warning"}, {"message", "ignored"}},
                  json{{"type", "sync_progress"}, {"action", "rmdir_extra_long"}, {"path", "b"}},
                  json{{"type", "sync_progress"}},
                  json{{"type", "sync_complete"}, {"report", REPORT}}},
                 false, 0,
                 "{\"summary\": {\"added\": 1, \"updated\": 2, \"deleted\": 0, \"unchanged\": 3}, \"errors\": [], "
                 "\"dry_run\": false, \"name\": \"\\u00e9\"}\n",
                 "Syncing /l/d \u2192 r\n  upload      a.txt\n  rmdir_extra_long  b\n              \n"
                 "Sync complete: 1 added, 2 updated, 0 deleted, 3 unchanged\n"},
        SyncCase{"report_with_errors",
                 {"--direction", "download", "--dry-run", "--delete"},
                 {json{{"type", "sync_complete"},
                       {"report", json{{"errors", json::array({json("a: denied"), json{{"path", "b"}}})}}}}},
                 false, 1, "{\"errors\": [\"a: denied\", {\"path\": \"b\"}]}\n",
                 "Syncing /l/d \u2190 r [dry-run] [delete]\n"
                 "Sync complete: 0 added, 0 updated, 0 deleted, 0 unchanged\nErrors (2):\n  a: denied\n"
                 "  {'path': 'b'}\n"},
        SyncCase{"deletions_left_for_force",
                 {"--delete"},
                 {json{{"type", "sync_complete"},
                       {"report", json{{"errors", json::array()},
                                       {"warnings", json::array({"1 entry absent from the source not deleted: "
                                                                 "deleting needs --force"})}}}}},
                 false, 0,
                 "{\"errors\": [], \"warnings\": [\"1 entry absent from the source not deleted: deleting needs "
                 "--force\"]}\n",
                 "Syncing /l/d \u2192 r [delete]\nSync complete: 0 added, 0 updated, 0 deleted, 0 unchanged\n"
                 "Warning: 1 entry absent from the source not deleted: deleting needs --force\n"},
        SyncCase{"complete_without_report",
                 {},
                 {json{{"type", "sync_complete"}, {"summary", {{"added", 4}}}}},
                 false, 0, "{\"type\": \"sync_complete\", \"summary\": {\"added\": 4}}\n",
                 "Syncing /l/d \u2192 r\nSync complete: 4 added, 0 updated, 0 deleted, 0 unchanged\n"},
        SyncCase{"error_reply",
                 {},
                 {json{{"type", "error"}, {"code", "LOCAL_DIR_NOT_FOUND"}, {"message", "no such dir"}}},
                 false, 2, "", "Syncing /l/d \u2192 r\nError: no such dir\n"},
        SyncCase{"connection_lost",
                 {},
                 {json{{"type", "sync_progress"}, {"action", "upload"}, {"path", "a"}}},
                 true, 2, "", "Syncing /l/d \u2192 r\n  upload      a\n\nError: Connection to daemon lost during sync.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs the real program, so it covers the way from the command line to the request, which the
// direct call of sync_request above leaves out. A repeated --exclude adds to the list in the order
// given.
TEST(ShipcrateSync, RequestCarriesFlagsAndExcludes) {
    FakeDaemon d([](const json&) { return Answer{{json{{"type", "sync_complete"}, {"report", REPORT}}}}; });
    RunResult r = run_shipcrate(d, {"--client-id", "me", "sync", "rel", "/r", "--force", "--checksum", "--exclude",
                                "*.log", "--exclude", ".git"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto reqs = d.requests();
    // Stops the test here if the count is wrong, since the lines below index the first request.
    ASSERT_EQ(reqs.size(), 1u);
    // A relative local directory is made absolute against the working directory before it is sent,
    // so the daemon need not share that directory. The remote one goes out as given.
    EXPECT_EQ(reqs[0]["local_dir"], fs::current_path().string() + "/rel");
    EXPECT_EQ(reqs[0]["remote_dir"], "/r");
    EXPECT_EQ(reqs[0]["force"], true);
    EXPECT_EQ(reqs[0]["checksum"], true);
    EXPECT_EQ(reqs[0]["delete"], false);
    EXPECT_EQ(reqs[0]["excludes"], json::array({"*.log", ".git"}));
}

}  // namespace
