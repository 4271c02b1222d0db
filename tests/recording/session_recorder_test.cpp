/*
 * Checks that terminal recordings are written, listed and replayed, and that a replay shows
 * nothing until the recording's HMAC has been verified. The fixture redirects the configuration
 * folder and the credential store, then creates the key that the recorder signs with and the
 * replay checks against. Sample recordings use fixed times, and the replay helper collects output,
 * errors and pauses in memory, so nearly all tests compare exact results without waiting. The last
 * tests cover the key itself: where it is kept, and when the key file stands in for the credential
 * store.
 */
#include "recording/session_recorder.hpp"
#include "recording/session_replay.hpp"

#include "servers/credentials.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace bf {
namespace {

using testing::ScopedConfigDir;

// What one replay did: its exit code, both output streams, and the pauses it asked for, in
// seconds.
struct Replayed {
    int code;
    std::string out, err;
    std::vector<double> pauses;
};

Replayed replay(const fs::path& file, const std::string& mode, double speed, std::optional<std::string> key) {
    std::ostringstream out, err;
    Replayed r;
    // The callback notes each pause instead of sleeping. It holds a reference to r, which is fine
    // because do_replay finishes before r is returned.
    ReplayIo io{&out, &err, [&](double s) { r.pauses.push_back(s); }};
    r.code = do_replay(file.string(), mode, speed, key, io);
    r.out = out.str();
    r.err = err.str();
    return r;
}

class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The store is created as unavailable, so nothing in these tests can depend on a keyring.
        old_ = set_credential_backend(std::make_shared<InMemoryCredentialBackend>(false));
        // An empty recording_dir selects the default, the recordings folder inside the
        // configuration folder.
        settings_ = recording_config_from_dict({{"recording_dir", ""}, {"recording_hmac_key_source", "file"}});
        key_ = get_or_create_hmac_key(settings_);
    }
    void TearDown() override { set_credential_backend(old_); }

    fs::path record_sample(const std::string& server = "web1") {
        // The times are passed in and not taken from a clock, so the replayed text and pauses can
        // be compared exactly.
        SessionRecorder rec(settings_, server, key_);
        rec.write_output_at(0.5, "$ ls\r\n");
        rec.write_output_at(1.5, "a.txt  b.txt\r\n");
        rec.write_output_at(2.0, "$ ");
        // Closed before the path is handed out, so callers read a finished recording that can be
        // verified.
        rec.close();
        return rec.path();
    }

    ScopedConfigDir cfg_;
    std::shared_ptr<CredentialBackend> old_;
    RecordingConfig settings_;
    std::string key_;
};

TEST_F(RecorderTest, WrittenRecordingIsListedAndReplaysInEveryMode) {
    const fs::path file = record_sample();
    EXPECT_EQ(file.parent_path(), cfg_.dir() / "recordings");
    EXPECT_EQ(testing::file_mode(file), 0600u);
    EXPECT_EQ(list_recordings(settings_), std::vector<fs::path>{file});

    Replayed text = replay(file, "text", 1.0, key_);
    EXPECT_EQ(text.code, 0);
    // The last chunk, the prompt, has no line end of its own, so text mode adds one; the other two
    // keep the recorded one.
    EXPECT_EQ(text.out, "[   0.500s] $ ls\r\n[   1.500s] a.txt  b.txt\r\n[   2.000s] $ \n");

    Replayed js = replay(file, "json", 1.0, key_);
    EXPECT_EQ(js.code, 0);
    EXPECT_EQ(js.out,
              "{\"t\": 0.5, \"type\": \"output\", \"data\": \"$ ls\\r\\n\"}\n"
              "{\"t\": 1.5, \"type\": \"output\", \"data\": \"a.txt  b.txt\\r\\n\"}\n"
              "{\"t\": 2.0, \"type\": \"output\", \"data\": \"$ \"}\n");

    // Pauses are the recorded gaps divided by the speed.
    Replayed timed = replay(file, "realtime", 2.0, key_);
    EXPECT_EQ(timed.code, 0);
    EXPECT_EQ(timed.out, "$ ls\r\na.txt  b.txt\r\n$ ");
    // The first pause counts from time zero: 0.5 / 2 = 0.25, then (1.5 - 0.5) / 2 = 0.5 and (2.0 -
    // 1.5) / 2 = 0.25. These values are exact in binary, so comparing doubles for equality works.
    EXPECT_EQ(timed.pauses, (std::vector<double>{0.25, 0.5, 0.25}));
    EXPECT_EQ(timed.err, "");
}

TEST_F(RecorderTest, RealTimeReplayWithRealPausesHonoursSpeed) {
    // 200 s of recording at 2000x: 0.1 s of real pauses.
    SessionRecorder rec(settings_, "web1", key_);
    rec.write_output_at(100.0, "$ ls\r\n");
    rec.write_output_at(200.0, "done\r\n");
    rec.close();
    std::ostringstream out, err;
    const auto t0 = std::chrono::steady_clock::now();
    // With an empty pause function do_replay sleeps by itself: two gaps of 100 s at 2000x give
    // 0.05 s each.
    EXPECT_EQ(do_replay(rec.path().string(), "realtime", 2000.0, key_, ReplayIo{&out, &err, {}}), 0);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(took, 0.09);   // it really paused
    EXPECT_LT(took, 100.0);  // but far less than the recording lasted
    EXPECT_EQ(out.str(), "$ ls\r\ndone\r\n");
}

TEST_F(RecorderTest, RecordingThatDoesNotVerifyIsRefused) {
    const fs::path file = record_sample();
    const std::string good = testing::read_all(file);

    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> key;
        std::string message;
    };
    std::string tampered = good;
    // The replacement has the same length and keeps the JSON valid, so only the HMAC can give the
    // change away.
    tampered.replace(tampered.find("a.txt"), 5, "x.txt");
    // Cuts exactly where the HMAC line starts, so all recorded output is still there and only the
    // proof is missing.
    const std::string truncated = good.substr(0, good.rfind("{\"hmac\""));
    const std::string incomplete = "Error: Recording integrity check failed: the recording is incomplete (no HMAC line).\n";
    const std::vector<Case> cases = {
        {"changed output", tampered, key_, std::string(REPLAY_TAMPERED_MESSAGE) + "\n"},
        {"other key", good, std::string(32, 'k'), std::string(REPLAY_TAMPERED_MESSAGE) + "\n"},
        {"cut short", truncated, key_, incomplete},
        {"empty file", "", key_, incomplete},
        {"no key", good, std::nullopt, "Error: Cannot verify the recording: its integrity key is not available.\n"},
    };
    for (const auto& c : cases) {
        testing::write_all(file, c.content);
        for (const char* mode : {"text", "json", "realtime"}) {
            Replayed r = replay(file, mode, 1.0, c.key);
            EXPECT_EQ(r.code, REPLAY_INTEGRITY_FAILED) << c.name << " " << mode;
            // Output has to stay empty in each mode: the whole file is verified before the first
            // chunk is shown, not while it is playing.
            EXPECT_EQ(r.out, "") << c.name << " " << mode;
            EXPECT_EQ(r.err, c.message) << c.name << " " << mode;
        }
    }
}

TEST_F(RecorderTest, BadInputsEndWithCodeOne) {
    const fs::path file = record_sample();
    EXPECT_EQ(replay(cfg_.dir() / "missing.sshrec", "text", 1.0, key_).err,
              "Error: Recording not found: " + (cfg_.dir() / "missing.sshrec").string() + "\n");
    // A speed of zero or less would make the division of the gaps meaningless, so it is refused as
    // bad input.
    EXPECT_EQ(replay(file, "realtime", -1.0, key_).code, REPLAY_BAD_INPUT);
    EXPECT_EQ(replay(file, "realtime", -1.0, key_).err, "Error: Playback speed must be a positive number.\n");
    EXPECT_EQ(replay(file, "bogus", 1.0, key_).code, REPLAY_BAD_INPUT);
}

TEST_F(RecorderTest, ServerNameCannotLeaveTheFolder) {
    const fs::path file = record_sample("../../etc/x y");
    EXPECT_EQ(file.parent_path(), cfg_.dir() / "recordings");
    EXPECT_EQ(file.filename().string().rfind(".._.._etc_x_y_", 0), std::string::npos);
    // Slashes and the space become underscores, and a leading s keeps the name from starting with
    // a dot: "../../etc/x y" turns into "s.._.._etc_x_y", followed by an underscore and the rest
    // of the file name.
    EXPECT_EQ(file.filename().string().rfind("s.._.._etc_x_y_", 0), 0u);
}

TEST_F(RecorderTest, ListingIsByNameAndEmptyWithoutFolder) {
    // A folder that does not exist gives an empty list, not an error, since nothing may have been
    // recorded yet.
    EXPECT_TRUE(list_recordings(recording_config_from_dict({{"recording_dir", (cfg_.dir() / "none").string()}})).empty());
    const fs::path dir = cfg_.dir() / "rec";
    fs::create_directories(dir);
    // Written out of order and with one foreign ending, so both the sorting and the filter have
    // something to do.
    for (const char* n : {"b.sshrec", "a.sshrec", "c.txt", "c.sshrec"}) testing::write_all(dir / n, "");
    auto got = list_recordings(recording_config_from_dict({{"recording_dir", dir.string()}}));
    EXPECT_EQ(got, (std::vector<fs::path>{dir / "a.sshrec", dir / "b.sshrec", dir / "c.sshrec"}));
}

TEST(RecordingKey, FileSourceCreatesPrivateKeyOnceAndKeepsIt) {
    ScopedConfigDir cfg;
    // The store is usable here, so the check further down that it holds no key shows that the file
    // setting was obeyed and not merely fallen back to.
    auto old = set_credential_backend(std::make_shared<InMemoryCredentialBackend>(true));
    const RecordingConfig s = recording_config_from_dict({{"recording_hmac_key_source", "file"}});
    const std::string k1 = get_or_create_hmac_key(s);
    EXPECT_EQ(k1.size(), 32u);
    EXPECT_EQ(get_or_create_hmac_key(s), k1);
    EXPECT_EQ(testing::file_mode(cfg.dir() / RECORDING_KEY_FILE_NAME), 0600u);
    EXPECT_FALSE(retrieve_server_password(RECORDING_KEYRING_KEY));

    testing::write_all(cfg.dir() / RECORDING_KEY_FILE_NAME, "not hex\n");
    // A damaged key file must not be replaced silently: with a new key, recordings made under the
    // old one would no longer verify.
    EXPECT_THROW(get_or_create_hmac_key(s), std::runtime_error);
    set_credential_backend(old);
}

TEST(RecordingKey, KeyringSourceUsesTheStoreAndFallsBackToTheFile) {
    ScopedConfigDir cfg;
    auto store = std::make_shared<InMemoryCredentialBackend>(true);
    auto old = set_credential_backend(store);
    // Without any settings the key source is the keyring.
    const RecordingConfig s = recording_config_from_dict({});
    EXPECT_EQ(s.hmac_key_source, "keyring");
    const std::string k1 = get_or_create_hmac_key(s);
    EXPECT_TRUE(retrieve_server_password(RECORDING_KEYRING_KEY));
    EXPECT_FALSE(fs::exists(cfg.dir() / RECORDING_KEY_FILE_NAME));
    EXPECT_EQ(get_or_create_hmac_key(s), k1);

    // Without a usable store the key file serves, and keeps serving later.
    ScopedConfigDir cfg2;
    // The first key has to leave the store before it is switched off, or it would be found again
    // once the store is back and the last comparison would fail.
    store->remove(RECORDING_KEYRING_KEY);
    store->set_available(false);
    const std::string k2 = get_or_create_hmac_key(s);
    EXPECT_TRUE(fs::exists(cfg2.dir() / RECORDING_KEY_FILE_NAME));
    store->set_available(true);
    // The store works again but is empty. The key file has to win over creating a new key, or
    // recordings signed with k2 could no longer be replayed.
    EXPECT_EQ(get_or_create_hmac_key(s), k2);

    // An unknown source is refused and does not fall back to one of the known ones.
    EXPECT_THROW(get_or_create_hmac_key(recording_config_from_dict({{"recording_hmac_key_source", "vault"}})),
                 std::invalid_argument);
    set_credential_backend(old);
}

}  // namespace
}  // namespace bf
