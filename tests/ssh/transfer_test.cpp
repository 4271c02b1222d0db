#include "ssh_test_util.hpp"
#include "transfer/eol_policy.hpp"
#include "transfer/hostflavor.hpp"

#include <gmock/gmock.h>
#include <openssl/evp.h>

#include <filesystem>
#include <random>

namespace bf::testing {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

std::string sha256_hex(const std::string& data) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    std::string out;
    char b[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(b, sizeof b, "%02x", md[i]);
        out += b;
    }
    return out;
}

class TransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        session = connected_session();
        remote_dir = sshd().data_dir() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(remote_dir);
        std::string chown = "chown " + sshd().user() + " '" + remote_dir + "'";
        ASSERT_EQ(std::system(chown.c_str()), 0);
    }
    void TearDown() override { fs::remove_all(remote_dir); }

    // A file on the server side, owned by the test account.
    void write_remote(const std::string& path, const std::string& data) {
        write_all(path, data);
        std::string chown = "chown " + sshd().user() + " '" + path + "'";
        ASSERT_EQ(std::system(chown.c_str()), 0);
    }

    static void expect_complete(const std::vector<json>& msgs, const std::string& data) {
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(msgs.back(),
                  json({{"type", "transfer_complete"}, {"verified", true}, {"checksum", sha256_hex(data)}, {"bytes", data.size()}}));
        for (auto& m : msgs) EXPECT_NE(m["type"], "warning") << m.dump();
        auto* p = find_type(msgs, "transfer_progress");
        if (!data.empty()) {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ((*p)["total_bytes"], data.size());
        }
    }

    std::unique_ptr<SSHSession> session;
    TempDir local;
    std::string remote_dir;
};

TEST_F(TransferTest, RoundTripsAreByteIdentical) {
    // Sizes around the request size and its multiples, and an empty file.
    const size_t sizes[] = {0, 1, 32 * 1024, 32 * 1024 * 16, 1500 * 1000 + 7};
    unsigned seed = 1;
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        std::string data = random_bytes(n, seed++);
        auto src = local / ("src" + std::to_string(n));
        auto back = local / ("back" + std::to_string(n));
        std::string remote = remote_dir + "/f" + std::to_string(n);
        write_all(src, data);
        auto up = session->upload(src.string(), remote);
        expect_complete(up, data);
        EXPECT_EQ(read_all(remote), data);
        auto down = session->download(remote, back.string());
        expect_complete(down, data);
        EXPECT_EQ(read_all(back), data);
        EXPECT_FALSE(fs::exists(back.string() + ".part"));
        if (n) {
            // The last progress report before completion says 100%.
            EXPECT_EQ(down[down.size() - 2]["type"], "transfer_progress");
            EXPECT_EQ(down[down.size() - 2]["percent"], 100.0);
        }
    }
}

TEST_F(TransferTest, UploadResumesFromTheRemoteLength) {
    std::string data = random_bytes(2 * 1000 * 1000, 42);
    auto src = local / "src";
    write_all(src, data);
    std::string remote = remote_dir + "/big";
    const size_t have = 700 * 1000;
    write_remote(remote, data.substr(0, have));

    auto msgs = session->upload(src.string(), remote, /*resume=*/true);
    expect_complete(msgs, data);
    EXPECT_EQ(read_all(remote), data);
    // The first progress report already counts the part that was there.
    auto* p = find_type(msgs, "transfer_progress");
    ASSERT_NE(p, nullptr);
    EXPECT_GT((*p)["bytes_transferred"].get<std::uint64_t>(), have);

    // Without resume the remote file is rewritten from the start.
    write_remote(remote, std::string(have, 'x'));
    expect_complete(session->upload(src.string(), remote), data);
    EXPECT_EQ(read_all(remote), data);
}

TEST_F(TransferTest, DownloadResumesFromThePartialFile) {
    std::string data = random_bytes(1200 * 1000, 7);
    std::string remote = remote_dir + "/big";
    write_all(remote, data);
    auto dest = local / "dest";
    const size_t have = 500 * 1000;
    write_all(dest.string() + ".part", data.substr(0, have));

    auto msgs = session->download(remote, dest.string(), /*resume=*/true);
    expect_complete(msgs, data);
    EXPECT_EQ(read_all(dest), data);
    auto* p = find_type(msgs, "transfer_progress");
    ASSERT_NE(p, nullptr);
    EXPECT_GT((*p)["bytes_transferred"].get<std::uint64_t>(), have);

    // A stale partial file is ignored without resume.
    write_all(dest.string() + ".part", std::string(have, 'x'));
    expect_complete(session->download(remote, dest.string()), data);
    EXPECT_EQ(read_all(dest), data);
}

TEST_F(TransferTest, MissingFilesAreReported) {
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* code;
    };
    const Case cases[] = {
        {"upload of a missing local file", [&] { session->upload((local / "nope").string(), remote_dir + "/x"); }, "FILE_NOT_FOUND"},
        {"download of a missing remote file", [&] { session->download(remote_dir + "/nope", (local / "x").string()); }, "FILE_NOT_FOUND"},
        {"upload into a missing remote directory",
         [&] {
             write_all(local / "s", "data");
             session->upload((local / "s").string(), remote_dir + "/no/such/dir/x");
         },
         "TRANSFER_FAILED"},
    };
    for (const auto& c : cases) {
        try {
            c.run();
            ADD_FAILURE() << c.name << " did not fail";
        } catch (const SSHError& e) {
            EXPECT_EQ(e.code, c.code) << c.name;
        }
    }
    EXPECT_FALSE(fs::exists(local / "x"));
    // The session is still usable.
    write_all(local / "ok", "fine");
    expect_complete(session->upload((local / "ok").string(), remote_dir + "/ok"), "fine");
}

TEST_F(TransferTest, TextBetweenSameLineEndingsIsNotConverted) {
    // This machine and the server both end lines with LF: whatever the
    // option, a text file with CR LF arrives as it is.
    const std::string text = "line one\r\nline two\r\nlast";
    write_all(local / "notes.txt", text);
    for (const char* eol : {"auto", "on", "off"}) {
        SCOPED_TRACE(eol);
        std::string remote = remote_dir + "/notes-" + eol + ".txt";
        expect_complete(session->upload((local / "notes.txt").string(), remote, false, eol), text);
        EXPECT_EQ(read_all(remote), text);
        auto back = local / (std::string("back-") + eol + ".txt");
        expect_complete(session->download(remote, back.string(), false, eol), text);
        EXPECT_EQ(read_all(back), text);
    }
}

TEST_F(TransferTest, SftpOperationsForSync) {
    auto sftp = session->open_sftp();
    const std::string base = remote_dir + "/tree";
    sftp->mkdir(base);
    EXPECT_THROW(sftp->mkdir(base), SftpIOError);  // exists
    sftp->mkdir(base + "/sub");
    std::string data = random_bytes(300 * 1000, 3);
    write_all(local / "a.bin", data);
    sftp->put((local / "a.bin").string(), base + "/a.bin");
    EXPECT_EQ(read_all(base + "/a.bin"), data);
    fs::create_symlink("a.bin", base + "/link");

    auto entries = sftp->listdir(base);
    std::map<std::string, SftpEntry> by_name;
    for (auto& e : entries) by_name[e.name] = e;
    ASSERT_EQ(by_name.size(), 3u);
    EXPECT_TRUE(by_name["sub"].is_dir());
    EXPECT_FALSE(by_name["a.bin"].is_dir());
    EXPECT_EQ(by_name["a.bin"].size, data.size());
    EXPECT_GT(by_name["a.bin"].mtime, 1e9);
    EXPECT_TRUE(by_name["link"].is_symlink());
    EXPECT_EQ(sftp->readlink(base + "/link"), "a.bin");
    EXPECT_EQ(sftp->readlink(base + "/a.bin"), std::nullopt);

    sftp->get(base + "/a.bin", (local / "copy").string());
    EXPECT_EQ(read_all(local / "copy"), data);

    EXPECT_THROW(sftp->listdir(base + "/missing"), SftpIOError);
    EXPECT_THROW(sftp->rmdir(base), SftpIOError);  // not empty
    sftp->remove(base + "/a.bin");
    sftp->remove(base + "/link");
    sftp->rmdir(base + "/sub");
    EXPECT_TRUE(sftp->listdir(base).empty());
    sftp->rmdir(base);
    EXPECT_FALSE(fs::exists(base));

    // The channel shares the connection with commands.
    EXPECT_EQ(session->execute("echo mixed", ExecOptions{.realtime = false}).back()["stdout"], "mixed\n");
    sftp->close();
    session->disconnect();
    EXPECT_THROW(session->open_sftp(), SSHError);
}

TEST_F(TransferTest, SessionStaysUsableAfterACommandTimedOut) {
    EXPECT_THROW(session->execute("sleep 5", ExecOptions{true, 1.0, std::nullopt}), SSHError);
    std::string data = random_bytes(70000, 9);
    auto src = local / "after-timeout";
    write_all(src, data);
    auto up = session->upload(src.string(), remote_dir + "/after-timeout");
    expect_complete(up, data);
}

// A server this process takes for Windows (its answer cached under its
// name), so that text files really change line endings on the way.
class WindowsFlavourTransferTest : public TransferTest {
protected:
    void SetUp() override {
        TransferTest::SetUp();
        detect_hostflavor(
            [](const std::string& cmd, const std::string&, const std::string&) -> ExecResult {
                if (cmd == "ver") return {0, "Microsoft Windows [Version 10.0.19045]", ""};
                return {1, "", ""};
            },
            "winbox", "");
        session->set_server_name("winbox");
    }
    void TearDown() override {
        set_default_eol_policy_source(nullptr);
        invalidate_server("winbox");
        TransferTest::TearDown();
    }
};

// Answers every line-ending policy query with one verdict.
class FixedVerdict : public PolicyRuleSource {
public:
    explicit FixedVerdict(std::string v) : verdict(std::move(v)) {}
    std::optional<PolicyRule> find_feature_rule(const std::string&, const std::string&, const json&,
                                                const std::string&) override {
        PolicyRule r;
        r.pattern = "";
        r._compiled_pattern = CompiledPattern::compile("");
        r.params = json{{"force_eol", verdict}};
        return r;
    }
    std::string verdict;
};

TEST_F(WindowsFlavourTransferTest, TextIsConvertedBothWaysAndRoundTripsUnchanged) {
    const std::string text = "line one\nline two\n\nlast\n";
    write_all(local / "notes.txt", text);
    auto up = session->upload((local / "notes.txt").string(), remote_dir + "/notes.txt");
    ASSERT_EQ(up.back()["type"], "transfer_complete");
    EXPECT_EQ(read_all(remote_dir + "/notes.txt"), "line one\r\nline two\r\n\r\nlast\r\n");
    auto down = session->download(remote_dir + "/notes.txt", (local / "back.txt").string());
    ASSERT_EQ(down.back()["type"], "transfer_complete");
    EXPECT_EQ(read_all(local / "back.txt"), text);

    // "off" keeps the bytes; binary content is never touched.
    session->upload((local / "notes.txt").string(), remote_dir + "/raw.txt", false, "off");
    EXPECT_EQ(read_all(remote_dir + "/raw.txt"), text);
    std::string binary = std::string("a\nb\0c\n", 6);
    write_all(local / "blob.bin", binary);
    session->upload((local / "blob.bin").string(), remote_dir + "/blob.bin");
    EXPECT_EQ(read_all(remote_dir + "/blob.bin"), binary);
}

TEST_F(WindowsFlavourTransferTest, PolicyVerdictOverridesTheOption) {
    const std::string text = "a\nb\n";
    write_all(local / "t.txt", text);
    FixedVerdict enabled("enabled");
    set_default_eol_policy_source(&enabled);
    session->upload((local / "t.txt").string(), remote_dir + "/forced.txt", false, "off");
    EXPECT_EQ(read_all(remote_dir + "/forced.txt"), "a\r\nb\r\n");
    FixedVerdict disabled("disabled");
    set_default_eol_policy_source(&disabled);
    session->upload((local / "t.txt").string(), remote_dir + "/kept.txt", false, "on");
    EXPECT_EQ(read_all(remote_dir + "/kept.txt"), text);
}

}  // namespace
}  // namespace bf::testing
