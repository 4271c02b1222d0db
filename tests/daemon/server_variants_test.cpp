// The programs through the daemon against the SSH servers people run:
// OpenSSH in several configurations, dropbear with and without an
// sftp-server, tinysshd. Per server a command, a script, an upload, a
// download, a sync and a verify, each bounded in time; every row says what
// works and, where the server cannot do it, the error the user reads.
#include "core/fileio.hpp"
#include "servers/servers.hpp"
#include "support/process_fixture.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>

using namespace bf;
using namespace bf::testing;
using namespace std::chrono_literals;

namespace {

// The accounts of this program (variants with a login shell of their own
// add a suffix); other test programs reset their own accounts' passwords.
struct VariantsAccount : ::testing::Environment {
    void SetUp() override { ::setenv("BRK_TEST_SSH_USER", "brkvariants", 0); }
};
::testing::Environment* const account_env = ::testing::AddGlobalTestEnvironment(new VariantsAccount);

// What one operation ends with: its exit status and a text its output
// (standard output and error together) holds.
struct Outcome {
    int status;
    std::string text;
};

struct ServerRow {
    const char* variant;
    Outcome command, script, upload, download, sync, verify;
};

const Outcome WORKS_COMMAND{0, "works-42\n"};
const Outcome WORKS_SCRIPT{3, "script ran\n"};
const Outcome WORKS_UPLOAD{0, "checksum verified"};
const Outcome WORKS_DOWNLOAD{0, "checksum verified"};
const Outcome WORKS_SYNC{0, "Sync complete: 2 added, 0 updated, 0 deleted, 0 unchanged"};
const Outcome WORKS_VERIFY{0, "  PASS  "};

const std::string NO_SFTP_SERVER = "Error: The server's SFTP program failed: sh: 1: /usr/lib/sftp-server: not found";
const std::string GREETING =
    "The server printed text where SFTP should start (the account's login shell or its start-up files write to "
    "standard output, which SFTP needs for itself): \"Welcome to the build host\"";
const std::string ONE_CHANNEL =
    " closed the connection after its first channel: it allows one channel per connection (tinysshd does), and a "
    "session here needs several (a command, a file transfer and its checksum each take one).";
const std::string NOT_VERIFIED = "WARNING: Transfer complete but not verified: the server could not compute the checksum (";

const ServerRow kRows[] = {
    {"openssh", WORKS_COMMAND, WORKS_SCRIPT, WORKS_UPLOAD, WORKS_DOWNLOAD, WORKS_SYNC, WORKS_VERIFY},
    // The kept SFTP channel is given back when a command needs the only
    // channel; an upload too large to be read back cannot have the server's
    // checksum beside its open SFTP channel.
    {"openssh-maxsessions1", WORKS_COMMAND, WORKS_SCRIPT,
     {1, NOT_VERIFIED + "The server refused another channel to run the command ("}, WORKS_DOWNLOAD, WORKS_SYNC,
     WORKS_VERIFY},
    {"openssh-maxsessions2", WORKS_COMMAND, WORKS_SCRIPT, WORKS_UPLOAD, WORKS_DOWNLOAD, WORKS_SYNC, WORKS_VERIFY},
    {"openssh-notty", WORKS_COMMAND, WORKS_SCRIPT, WORKS_UPLOAD, WORKS_DOWNLOAD, WORKS_SYNC, WORKS_VERIFY},
    // Files only: no command runs, so nothing can be checksummed there.
    {"openssh-sftponly",
     {1, "This service allows sftp connections only."},
     {2, "Error uploading script: Upload failed: Cannot open remote /tmp/"},
     {1, NOT_VERIFIED + "the checksum command ended with exit code 1)"},
     {1, NOT_VERIFIED + "the checksum command ended with exit code 1)"},
     WORKS_SYNC,
     {1, "refusing non-sftp session / This service allows sftp connections only.\""}},
    {"openssh-errshell", WORKS_COMMAND, WORKS_SCRIPT, WORKS_UPLOAD, WORKS_DOWNLOAD, WORKS_SYNC, WORKS_VERIFY},
    {"openssh-outshell", WORKS_COMMAND, {2, "Error uploading script: " + GREETING}, {2, "Error: " + GREETING},
     {2, "Error: " + GREETING}, {2, "Error: Sync failed: " + GREETING}, WORKS_VERIFY},
    {"dropbear", WORKS_COMMAND, WORKS_SCRIPT, WORKS_UPLOAD, WORKS_DOWNLOAD, WORKS_SYNC, WORKS_VERIFY},
    {"dropbear-nosftp", WORKS_COMMAND,
     {2, "Error uploading script: The server's SFTP program failed: sh: 1: /usr/lib/sftp-server: not found"},
     {2, NO_SFTP_SERVER}, {2, NO_SFTP_SERVER},
     {2, "Error: Sync failed: The server's SFTP program failed: sh: 1: /usr/lib/sftp-server: not found"},
     WORKS_VERIFY},
    {"tinysshd", {2, ONE_CHANNEL}, {2, ONE_CHANNEL}, {2, ONE_CHANNEL}, {2, ONE_CHANNEL}, {2, ONE_CHANNEL},
     {2, ONE_CHANNEL}},
};

void PrintTo(const ServerRow& row, std::ostream* os) { *os << row.variant; }

std::string random_bytes(std::size_t n) {
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

std::string sha256_of(const std::filesystem::path& p) {
    return run_process({"/usr/bin/sha256sum", p.string()}).out.substr(0, 64);
}

class ServerVariants : public ::testing::TestWithParam<ServerRow> {
protected:
    void SetUp() override {
        server_ = std::make_unique<TestSshd>(GetParam().variant);
        server_->start();
        set_config_dir_for_tests(home_.path() / ".brackenfold");
        // Keys where the server takes them, the password elsewhere.
        add_server({.name = "v",
                    .host = server_->host(),
                    .port = server_->port(),
                    .username = server_->user(),
                    .password = server_->password(),
                    .identity_file = server_->get("SSHD_KEY_PLAIN")});
        daemon_ = std::make_unique<DaemonProcess>(home_.path());
        daemon_->start();
        // A file already on the server, readable by the account.
        placed_ = std::filesystem::path(server_->data_dir_local()) / "placed.bin";
        write_all(placed_, random_bytes(64 * 1024 + 3));
        ::chmod(placed_.c_str(), 0644);
    }
    void TearDown() override {
        if (daemon_) daemon_->stop(30s);
        server_->stop();
    }

    RunResult run(const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), {program_path(program), "--client-id", "variants", "--server", "v"});
        auto env = daemon_->client_env();
        env["TMPDIR"] = work_.path().string();
        return run_process(args, env, 90s);
    }
    // The server's name for a path in the account's folder.
    std::string remote(const std::string& name) const { return server_->data_dir() + "/" + name; }

    void expect(const char* what, const Outcome& want, const RunResult& got) {
        SCOPED_TRACE(what);
        const std::string text = got.out + got.err;
        EXPECT_EQ(got.status, want.status) << text;
        EXPECT_NE(text.find(want.text), std::string::npos) << "expected: " << want.text << "\ngot: " << text;
    }

    TempDir home_, work_;
    std::unique_ptr<TestSshd> server_;
    std::unique_ptr<DaemonProcess> daemon_;
    std::filesystem::path placed_;
};

TEST_P(ServerVariants, EachOperationWorksOrSaysWhyNot) {
    const ServerRow& row = GetParam();

    expect("command", row.command, run("runbolt", {"--timeout", "30", "echo works-$((6*7))"}));
    expect("script", row.script, run("runbolt", {"--timeout", "30", "-s", "echo script ran; exit 3"}));

    // Larger than what an upload checks by reading it back: the server's
    // own checksum is asked for.
    const auto local = work_.path() / "up.bin";
    write_all(local, random_bytes(1500 * 1000));
    const auto manifest = work_.path() / "manifest.json";
    RunResult up = run("shipcrate", {"upload", local.string(), remote("up.bin"), "--manifest", manifest.string()});
    expect("upload", row.upload, up);
    if (row.upload.status == 0) {
        EXPECT_EQ(read_all(std::filesystem::path(server_->data_dir_local()) / "up.bin"), read_all(local));
    }

    const auto down = work_.path() / "down.bin";
    RunResult dl = run("shipcrate", {"download", remote("placed.bin"), down.string()});
    expect("download", row.download, dl);
    if (row.download.status == 0) {
        EXPECT_EQ(read_all(down), read_all(placed_));
    }

    const auto tree = work_.path() / "tree";
    std::filesystem::create_directories(tree / "sub");
    write_all(tree / "a.txt", "a\n");
    write_all(tree / "sub" / "b.txt", "b\n");
    RunResult sync = run("shipcrate", {"sync", tree.string(), remote("tree")});
    expect("sync", row.sync, sync);
    if (row.sync.status == 0) {
        EXPECT_EQ(read_all(std::filesystem::path(server_->data_dir_local()) / "tree" / "sub" / "b.txt"), "b\n");
    }

    // The manifest names the file placed on the server, whatever the
    // upload did.
    write_all(manifest, json_pretty(json{{"files", {{remote("placed.bin"), {{"checksum", sha256_of(placed_)}}}}}}));
    expect("verify", row.verify, run("shipcrate", {"verify", manifest.string()}));
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerVariants, ::testing::ValuesIn(kRows), [](const auto& info) {
    std::string name = info.param.variant;
    for (auto& c : name)
        if (c == '-') c = '_';
    return name;
});

}  // namespace
