/*
 * Runs the recording command and checks its exit status and the text it prints, for listing and
 * for replay. The fixture gives each test a configuration folder and an in-memory credential
 * backend, and puts the previous backend back afterwards. Replay tests first write a short
 * recording through the real recorder, then hand its path to the command, either untouched,
 * altered, or with another key source configured. Status 1 stands for a usage error or a missing
 * file, 2 for a recording that cannot be verified.
 */
#include "cmds_test_util.hpp"

#include "recording/session_recorder.hpp"
#include "servers/credentials.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>

namespace bf::fleetdeck {
// Declared by hand, so the namespace and parameter types must match the definition or the test
// program does not link.
void cmd_recording(const Args& args, const std::string& daemon_host, int daemon_port);
}

namespace bf {
namespace {

using testing::run_cmd;

class RecordingCmdTest : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = set_credential_backend(std::make_shared<InMemoryCredentialBackend>(true));
        fs::create_directories(cfg_.dir());
    }
    void TearDown() override { set_credential_backend(old_); }

    // The recorder is closed before its path is handed out, so replay reads a finished file.
    // Explicit event times keep the expected output exact.
    fs::path sample() {
        const RecordingConfig s = recording_config_from_dict({});
        SessionRecorder rec(s, "web1", get_or_create_hmac_key(s));
        rec.write_output_at(0.25, "hello\n");
        rec.write_output_at(0.5, "bye\n");
        rec.close();
        return rec.path();
    }

    testing::ScopedConfigDir cfg_;
    std::shared_ptr<CredentialBackend> old_;
};

TEST_F(RecordingCmdTest, WithoutActionIsAnError) {
    auto o = run_cmd(fleetdeck::cmd_recording, json::object());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: recording subcommand required (list, replay).\n");
    // An action that is given but unknown ends with status 0, unlike a missing one.
    EXPECT_EQ(run_cmd(fleetdeck::cmd_recording, {{"recording_action", "other"}}).status, 0);
}

TEST_F(RecordingCmdTest, ListShowsFolderOrRecordingsInOrder) {
    auto empty = run_cmd(fleetdeck::cmd_recording, {{"recording_action", "list"}});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "No recordings found in " + (cfg_.dir() / "recordings").string() + "\n");

    const fs::path dir = cfg_.dir() / "mine";
    fs::create_directories(dir);
    AppConfig c;
    c.recording_dir = dir.string();
    save_config(c);
    std::tm tm{};
    // Years count from 1900 and months from 0, so 125 and 2 give March 2025. With tm_isdst at -1,
    // mktime works out daylight saving for the local zone itself.
    tm.tm_year = 125, tm.tm_mon = 2, tm.tm_mday = 1, tm.tm_hour = 14, tm.tm_min = 2, tm.tm_sec = 9, tm.tm_isdst = -1;
    const std::time_t when = std::mktime(&tm);
    // Sizes are shown in units of 1024 bytes with one decimal: 2560 gives 2.5, 1000 gives 0.98 and
    // so 1.0, and an empty file is still listed.
    const std::vector<std::pair<std::string, std::size_t>> files = {{"a.sshrec", 2560}, {"b.sshrec", 1000}, {"c.sshrec", 0}};
    for (const auto& [name, size] : files) {
        testing::write_all(dir / name, std::string(size, 'x'));
        // All files get the same time, so the expected order cannot come from their ages.
        utimbuf t{when, when};
        ::utime((dir / name).c_str(), &t);
    }
    auto o = run_cmd(fleetdeck::cmd_recording, {{"recording_action", "list"}});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out,
              "Recordings (3):\n"
              "  a.sshrec  (2.5 KB, 2025-03-01 14:02:09)\n"
              "  b.sshrec  (1.0 KB, 2025-03-01 14:02:09)\n"
              "  c.sshrec  (0.0 KB, 2025-03-01 14:02:09)\n");
}

TEST_F(RecordingCmdTest, ReplayModesAndExitCodes) {
    const fs::path file = sample();
    auto args = [&](json extra) {
        json a = {{"recording_action", "replay"}, {"file", file.string()}, {"speed", 1.0}, {"text_only", false},
                  {"json_mode", false}};
        // Keys in extra replace the defaults above, so each call states just what differs.
        a.update(extra);
        return a;
    };
    // With both modes set, text wins over JSON.
    auto text = run_cmd(fleetdeck::cmd_recording, args({{"text_only", true}, {"json_mode", true}}));
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out, "[   0.250s] hello\n[   0.500s] bye\n");

    auto js = run_cmd(fleetdeck::cmd_recording, args({{"json_mode", true}}));
    EXPECT_EQ(js.status, 0);
    EXPECT_EQ(js.out, "{\"t\": 0.25, \"type\": \"output\", \"data\": \"hello\\n\"}\n"
                      "{\"t\": 0.5, \"type\": \"output\", \"data\": \"bye\\n\"}\n");

    // Speed 0 plays at 1.0 (half a second), not instantly or forever.
    const auto t0 = std::chrono::steady_clock::now();
    auto rt = run_cmd(fleetdeck::cmd_recording, args({{"speed", 0.0}}));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(rt.status, 0);
    EXPECT_EQ(rt.out, "hello\nbye\n");
    // The last event lies at 0.5 s; the bound leaves a little slack.
    EXPECT_GE(took, 0.45);

    std::string content = testing::read_all(file);
    // The replacement has the same length, so the file keeps its layout and just the HMAC no
    // longer fits.
    content.replace(content.find("bye"), 3, "BYE");
    testing::write_all(file, content);
    auto bad = run_cmd(fleetdeck::cmd_recording, args({{"text_only", true}}));
    EXPECT_EQ(bad.status, 2);
    // Empty output shows that the check comes before the first event is printed.
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "Error: Recording integrity check failed: HMAC mismatch (the file was modified).\n");

    auto missing = run_cmd(fleetdeck::cmd_recording, args({{"file", "nope.sshrec"}}));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error: Recording not found: nope.sshrec\n");
}

TEST_F(RecordingCmdTest, KeyThatCannotBeHadStillReplaysAndIsRefused) {
    const fs::path file = sample();
    AppConfig c;
    // The key source changes after the recording was written. The file itself is intact, so the
    // refusal comes from the key alone.
    c.recording_hmac_key_source = "vault";
    save_config(c);
    auto o = run_cmd(fleetdeck::cmd_recording,
                     {{"recording_action", "replay"}, {"file", file.string()}, {"text_only", true}});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "Error: Cannot verify the recording: its integrity key is not available.\n");
}

}  // namespace
}  // namespace bf
