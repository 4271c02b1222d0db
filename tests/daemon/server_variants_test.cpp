// The programs through the daemon against the SSH servers people run:
// OpenSSH in several configurations, dropbear with and without an
// sftp-server, tinysshd, and a stand-in server on asyncssh, also answering
// late. Per server a command, one reading its input, a script, an upload, a
// download, a sync and a verify, each bounded in time; every row says what
// works and, where the server cannot do it, the error the user reads.
#include "core/fileio.hpp"
#include "servers/servers.hpp"
#include "support/process_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>
#include <functional>

using namespace bf;
using namespace bf::testing;
using namespace std::chrono_literals;

namespace {

// The accounts of this program (variants with a login shell of their own
// add a suffix); other test programs reset their own accounts' passwords.
struct VariantsAccount : ::testing::Environment {
    void SetUp() override {
        ::setenv("BRK_TEST_SSH_USER", "brkvariants", 0);
        // The late stand-ins answer a little after the 15 seconds a server
        // has, and well within a request's own time-out of 30.
        ::setenv("BRK_TEST_LATE_SECONDS", "17", 0);
    }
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
    Outcome command, input, script, upload, download, sync, verify;
};

const Outcome WORKS_COMMAND{0, "works-42\n"};
// The command's input ends (nothing is sent to it): it goes on to its own end.
const Outcome WORKS_INPUT{7, "read:1 head:0\n"};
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
// The stand-in's late answers come after the 15 seconds a server has.
const std::string LATE_EXEC =
    "The server did not answer the request to run the command within 15 seconds; the connection was closed. The "
    "command may have started there all the same: look before running it again.";
const std::string LATE_SFTP =
    "The server did not answer the request to start its sftp subsystem within 15 seconds; the connection was closed.";
const std::string LATE_OPEN = "The server did not answer the request for a channel to run the command within 15 seconds";
const std::string LATE_OPEN_SFTP = "The server did not answer the request for a channel for SFTP within 15 seconds";
const std::string LATE_OPEN_SCRIPT = "Error uploading script: " + LATE_OPEN_SFTP + "; the connection was closed.";
const std::string LATE_HELPER =
    "Error uploading script: The server did not answer the request to run a command the transfer needs within 15 "
    "seconds; the connection was closed.";
const std::string LATE_CHECKSUM =
    "The server did not answer the request to run the checksum command within 15 seconds; the connection was closed.";

const ServerRow kRows[] = {
    {"openssh", WORKS_COMMAND, WORKS_INPUT, WORKS_SCRIPT, WORKS_UPLOAD, WORKS_DOWNLOAD, WORKS_SYNC, WORKS_VERIFY},
    // The kept SFTP channel is given back when a command needs the only
    // channel; an upload too large to be read back cannot have the server's
    // checksum beside its open SFTP channel.
    {"openssh-maxsessions1", WORKS_COMMAND, WORKS_INPUT, WORKS_SCRIPT,
     {1, NOT_VERIFIED + "The server refused another channel to run a command the transfer needs ("}, WORKS_DOWNLOAD,
     WORKS_SYNC,
     WORKS_VERIFY},
    {"openssh-maxsessions2", WORKS_COMMAND, WORKS_INPUT, WORKS_SCRIPT, WORKS_UPLOAD, WORKS_DOWNLOAD, WORKS_SYNC,
     WORKS_VERIFY},
    {"openssh-notty", WORKS_COMMAND, WORKS_INPUT, WORKS_SCRIPT, WORKS_UPLOAD, WORKS_DOWNLOAD, WORKS_SYNC, WORKS_VERIFY},
    // Files only: no command runs, so nothing can be checksummed there.
    {"openssh-sftponly",
     {1, "This service allows sftp connections only."},
     {1, "This service allows sftp connections only."},
     {2, "Error uploading script: Upload failed: Cannot open remote /tmp/"},
     {1, NOT_VERIFIED + "the checksum command ended with exit code 1)"},
     {1, NOT_VERIFIED + "the checksum command ended with exit code 1)"},
     WORKS_SYNC,
     {1, "refusing non-sftp session / This service allows sftp connections only.\""}},
    {"openssh-errshell", WORKS_COMMAND, WORKS_INPUT, WORKS_SCRIPT, WORKS_UPLOAD, WORKS_DOWNLOAD, WORKS_SYNC,
     WORKS_VERIFY},
    {"openssh-outshell", WORKS_COMMAND, WORKS_INPUT, {2, "Error uploading script: " + GREETING},
     {2, "Error: " + GREETING}, {2, "Error: " + GREETING}, {2, "Error: Sync failed: " + GREETING}, WORKS_VERIFY},
    // A greeting to commands that looks like a line of the upload's own
    // fact and checksum commands is nothing known to them.
    {"openssh-factshell", WORKS_COMMAND, WORKS_INPUT, WORKS_SCRIPT, WORKS_UPLOAD, WORKS_DOWNLOAD, WORKS_SYNC,
     WORKS_VERIFY},
    // No attribute can be set: an upload's copy is created with its mode;
    // the modification times a sync gives are not kept, said once.
    {"openssh-nosetstat", WORKS_COMMAND, WORKS_INPUT, WORKS_SCRIPT, WORKS_UPLOAD, WORKS_DOWNLOAD,
     {0, "could not be kept"}, WORKS_VERIFY},
    {"dropbear", WORKS_COMMAND, WORKS_INPUT, WORKS_SCRIPT, WORKS_UPLOAD, WORKS_DOWNLOAD, WORKS_SYNC, WORKS_VERIFY},
    {"dropbear-nosftp", WORKS_COMMAND, WORKS_INPUT,
     {2, "Error uploading script: The server's SFTP program failed: sh: 1: /usr/lib/sftp-server: not found"},
     {2, NO_SFTP_SERVER}, {2, NO_SFTP_SERVER},
     {2, "Error: Sync failed: The server's SFTP program failed: sh: 1: /usr/lib/sftp-server: not found"},
     WORKS_VERIFY},
    {"tinysshd", {2, ONE_CHANNEL}, {2, ONE_CHANNEL}, {2, ONE_CHANNEL}, {2, ONE_CHANNEL}, {2, ONE_CHANNEL},
     {2, ONE_CHANNEL}, {2, ONE_CHANNEL}},
    {"asyncssh", WORKS_COMMAND, WORKS_INPUT, WORKS_SCRIPT, WORKS_UPLOAD, WORKS_DOWNLOAD, WORKS_SYNC, WORKS_VERIFY},
    // A terminal without a line discipline: the input ends by the channel's
    // EOF, not by Ctrl-D.
    {"asyncssh-rawpty", WORKS_COMMAND, WORKS_INPUT, WORKS_SCRIPT, WORKS_UPLOAD, WORKS_DOWNLOAD, WORKS_SYNC,
     WORKS_VERIFY},
    // Each late answer ends its request after the 15 seconds, naming it.
    {"asyncssh-lateexec", WORKS_COMMAND, {2, LATE_EXEC}, {2, LATE_HELPER}, {2, LATE_CHECKSUM}, {2, LATE_CHECKSUM},
     WORKS_SYNC, WORKS_VERIFY},
    {"asyncssh-latesubsystem", WORKS_COMMAND, WORKS_INPUT, {2, LATE_SFTP}, {2, LATE_SFTP}, {2, LATE_SFTP},
     {2, LATE_SFTP}, WORKS_VERIFY},
    // A new connection's first command runs in the channel its login
    // opened: a script's helper command too, so its SFTP channel is late.
    {"asyncssh-lateopen", WORKS_COMMAND, {2, LATE_OPEN}, {2, LATE_OPEN_SCRIPT}, {2, LATE_OPEN_SFTP},
     {2, LATE_OPEN_SFTP}, {2, LATE_OPEN_SFTP}, WORKS_VERIFY},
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

// A stored profile for `server`: keys where the server takes them, the
// password elsewhere.
void add_profile(const std::string& name, TestSshd& server) {
    add_server({.name = name,
                .host = server.host(),
                .port = server.port(),
                .username = server.user(),
                .password = server.password(),
                .identity_file = server.get("SSHD_KEY_PLAIN")});
}

// One server of a kind, its profile "v" and a daemon.
class VariantFixture : public ::testing::Test {
protected:
    void start(const char* variant) {
        server_ = std::make_unique<TestSshd>(variant);
        server_->start();
        set_config_dir_for_tests(home_.path() / ".brackenfold");
        add_profile("v", *server_);
        daemon_ = std::make_unique<DaemonProcess>(home_.path());
        daemon_->start();
        // A file already on the server, readable by the account.
        placed_ = std::filesystem::path(server_->data_dir_local()) / "placed.bin";
        write_all(placed_, random_bytes(64 * 1024 + 3));
        ::chmod(placed_.c_str(), 0644);
    }
    void TearDown() override {
        if (daemon_) daemon_->stop(30s);
        if (server_) server_->stop();
    }

    RunResult run(const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), {program_path(program), "--client-id", "variants", "--server", "v"});
        auto env = daemon_->client_env();
        env["TMPDIR"] = work_.path().string();
        return run_process(args, env, 90s);
    }
    // The server's name for a path in the account's folder.
    std::string remote(const std::string& name) const { return server_->data_dir() + "/" + name; }

    // No temporary copy of an upload is left in `dir` of the account's folder.
    void expect_no_copy_left(const std::string& dir) {
        for (const auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::path(server_->data_dir_local()) / dir)) {
            const std::string name = e.path().filename().string();
            EXPECT_FALSE(name.size() > 8 && name.compare(name.size() - 8, 8, ".brkpart") == 0) << e.path();
        }
    }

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

class ServerVariants : public VariantFixture, public ::testing::WithParamInterface<ServerRow> {
protected:
    void SetUp() override { start(GetParam().variant); }
};

TEST_P(ServerVariants, EachOperationWorksOrSaysWhyNot) {
    const ServerRow& row = GetParam();

    // A time-out of its own gives a late server that long to answer.
    expect("command", row.command, run("runbolt", {"--timeout", "30", "echo works-$((6*7))"}));
    // No time-out: a command waiting for input it never gets would hang;
    // a late server has the daemon's 15 seconds.
    expect("input", row.input, run("runbolt", {"read x; r=$?; head -c 10; echo \"read:$r head:$?\"; exit 7"}));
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
        expect_no_copy_left(".");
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
        expect_no_copy_left("tree");
    }

    // The manifest names the file placed on the server, whatever the
    // upload did.
    write_all(manifest, json_pretty(json{{"files", {{remote("placed.bin"), {{"checksum", sha256_of(placed_)}}}}}}));
    expect("verify", row.verify, run("shipcrate", {"verify", manifest.string()}));
}

// The daemon transfers files of its own folder: an upload of them, a
// download onto one, a sync of the whole folder (a backup). It stays the
// folder's one daemon: another start for the folder, on another socket,
// is refused and leaves the daemon's files alone.
class OwnFolderTransfers : public VariantFixture {
protected:
    void SetUp() override { start("openssh"); }
};

TEST_F(OwnFolderTransfers, LeaveTheDaemonTheFoldersOnlyOne) {
    const auto cfg = daemon_->config_dir();
    const std::string pid_text = read_all(cfg / "daemon.pid");
    const std::string secret = read_all(cfg / "ipc_secret");
    write_all(cfg / "daemon.lock", "");  // where an earlier version kept its lock
    expect("upload", {0, ""}, run("shipcrate", {"upload", (cfg / "daemon.lock").string(), remote("lock.copy")}));
    expect("upload", {0, ""}, run("shipcrate", {"upload", (cfg / "servers.json").string(), remote("servers.copy")}));
    expect("download", {0, ""}, run("shipcrate", {"download", remote("placed.bin"), (cfg / "daemon.lock").string()}));
    EXPECT_EQ(read_all(cfg / "daemon.lock"), read_all(placed_));
    RunResult sync = run("shipcrate", {"sync", cfg.string(), remote("backup")});
    EXPECT_NE(sync.status, 128 + SIGKILL) << sync.err;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(server_->data_dir_local()) / "backup" / "servers.json"))
        << sync.out << sync.err;

    auto env = daemon_->client_env();
    RunResult second = run_process({program_path("daemon"), "--port", std::to_string(free_port()), "--socket-path",
                                    (work_.path() / "other.sock").string()},
                                   env, 60s);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.err.find("already running (PID " + std::to_string(daemon_->pid()) + ")"), std::string::npos)
        << second.err;
    EXPECT_FALSE(std::filesystem::exists(work_.path() / "other.sock"));
    EXPECT_EQ(read_all(cfg / "daemon.pid"), pid_text);
    EXPECT_EQ(read_all(cfg / "ipc_secret"), secret);
    expect("command", {0, "still-here"}, run("runbolt", {"echo still-here"}));
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerVariants, ::testing::ValuesIn(kRows), [](const auto& info) {
    std::string name = info.param.variant;
    for (auto& c : name)
        if (c == '-') c = '_';
    return name;
});

// Servers name any signal that ends a command; each is mapped as a shell
// would (128 + its number here) and named in a line of its own.
class StandInSignals : public VariantFixture {
protected:
    void SetUp() override { start("asyncssh"); }
};

TEST_F(StandInSignals, EverySignalTheServerNamesIsMappedAndShown) {
    const struct {
        const char* name;
        int number;
    } cases[] = {{"XCPU", SIGXCPU}, {"SYS", SIGSYS}, {"TERM", SIGTERM}, {"VTALRM", SIGVTALRM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run("runbolt", {"--timeout", "30", std::string("kill -") + c.name + " $$"});
        EXPECT_EQ(r.status, 128 + c.number) << r.out << r.err;
        EXPECT_NE(r.err.find(std::string("Warning: The command was ended by signal ") + c.name + "; exit code " +
                             std::to_string(128 + c.number) + "."),
                  std::string::npos)
            << r.err;
    }
}

// A fleet in which one server sends no exit status ends with 255, as a run
// on that server alone does, whatever the others sent, and shows each
// server's own code.
TEST(StandInFleet, AServerWithoutExitStatusCountsAsTheFailureItIs) {
    TempDir home, work;
    TestSshd silent("asyncssh-nostatus"), plain("openssh");
    silent.start();
    plain.start();
    set_config_dir_for_tests(home.path() / ".brackenfold");
    for (auto [name, server] : {std::pair{"quiet", &silent}, std::pair{"plain", &plain}}) add_profile(name, *server);
    DaemonProcess daemon(home.path());
    daemon.start();
    auto env = daemon.client_env();
    env["TMPDIR"] = work.path().string();
    const RunResult r = run_process(
        {program_path("runbolt"), "--client-id", "variants", "--servers", "quiet,plain", "--timeout", "30", "exit 3"},
        env, 90s);
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_NE(r.out.find("[quiet] exit_code=-1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[plain] exit_code=3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[quiet] Warning: the server sent no exit status\n"), std::string::npos) << r.err;
    const RunResult alone = run_process(
        {program_path("runbolt"), "--client-id", "variants", "--server", "quiet", "--timeout", "30", "exit 3"}, env,
        90s);
    EXPECT_EQ(alone.status, 255) << alone.out << alone.err;
    EXPECT_NE(alone.err.find("Warning: the server sent no exit status; exiting with 255.\n"), std::string::npos)
        << alone.err;
    EXPECT_NE(r.out.find("[plain] exit_code=3\n"), std::string::npos) << r.out;
    daemon.stop(30s);
    silent.stop();
    plain.stop();
}

// A status beyond an exit code's range is said to be no valid exit status,
// and the run fails with 255; it is no missing status.
TEST(StandInStatus, TheLargestStatusIsNotAMissingOne) {
    TempDir home, work;
    ScopedEnv statuses;
    statuses.set("BRK_TEST_EXIT_STATUSES", "4294967295");
    TestSshd odd("asyncssh-oddstatus");
    odd.start();
    set_config_dir_for_tests(home.path() / ".brackenfold");
    add_profile("odd", odd);
    DaemonProcess daemon(home.path());
    daemon.start();
    auto env = daemon.client_env();
    env["TMPDIR"] = work.path().string();
    const RunResult r = run_process(
        {program_path("runbolt"), "--client-id", "variants", "--server", "odd", "--timeout", "30", "true"}, env, 90s);
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_NE(r.err.find("Warning: remote exit code 4294967295 is not a valid exit status; exiting with 255.\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("no exit status"), std::string::npos) << r.err;
    daemon.stop(30s);
    odd.stop();
}

// A server whose listings never end or hold no names (a stand-in SFTP
// subsystem): a sync of such a folder ends with a clear error and the daemon
// stays small; a sync whose client goes away stops, and the server is free
// for the next client.
class OddSftp : public VariantFixture {
protected:
    void SetUp() override { start("openssh-oddsftp"); }
    std::string standin_log() const {
        return read_all(std::filesystem::path(server_->data_dir_local()) / "standin-sftp.log");
    }
    // The daemon's peak resident memory, in KiB.
    long peak_kib() const {
        const std::string status = read_all("/proc/" + std::to_string(daemon_->pid()) + "/status");
        const auto at = status.find("VmHWM:");
        return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
    }
    // Waits (bounded) until `done` holds; false when it never did.
    static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 90s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
};

TEST_F(OddSftp, EndlessAndEmptyListingsEndWithAClearError) {
    const struct {
        const char* dir;
        const char* direction;
        std::string error;
    } cases[] = {
        {"endless", "download",
         "Error: Sync failed: The listing of /odd/endless holds more than 1000000 entries; it was stopped there."},
        {"endless", "upload",
         "Error: Sync failed: The listing of /odd/endless holds more than 1000000 entries; it was stopped there."},
        {"empty-names", "download",
         "Error: Sync failed: Cannot list source directory '/odd/empty-names': Cannot list /odd/empty-names: the "
         "server sent a listing reply without names"},
    };
    const auto local = work_.path() / "local";
    std::filesystem::create_directories(local);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dir) + " " + c.direction);
        const RunResult r = run("shipcrate", {"sync", "--direction", c.direction, local.string(),
                                              std::string("/odd/") + c.dir});
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.error), std::string::npos) << r.out << r.err;
    }
    // A million names held at most: far from the gigabytes an endless
    // listing would take.
    const long peak = peak_kib();
    if (kMemoryBoundsHold) {
        EXPECT_LT(peak, 256 * 1024);
    }
    std::cout << "daemon peak resident memory: " << peak / 1024 << " MiB\n";
    expect("command after", WORKS_COMMAND, run("runbolt", {"--timeout", "30", "echo works-$((6*7))"}));
}

TEST_F(OddSftp, ASyncWhoseClientGoesStopsAndFreesTheServer) {
    auto env = daemon_->client_env();
    env["TMPDIR"] = work_.path().string();
    const auto local = work_.path() / "local";
    std::filesystem::create_directories(local);
    // A listing that goes on, slowly, far past the time of this test.
    const pid_t client = start_process({program_path("shipcrate"), "--client-id", "gone", "--server", "v", "sync",
                                        "--direction", "download", local.string(), "/odd/endless-slow"},
                                       env, work_.path() / "client.log");
    ASSERT_TRUE(eventually([&] { return standin_log().find("endless-slow listing") != std::string::npos; }))
        << standin_log();
    ::kill(client, SIGKILL);
    stop_process(client, 30s);
    // The daemon drops the listing's channel, and the lock is free.
    EXPECT_TRUE(eventually([&] { return standin_log().find("closed") != std::string::npos; })) << standin_log();
    RunResult after;
    EXPECT_TRUE(eventually([&] {
        after = run("runbolt", {"--timeout", "30", "echo works-$((6*7))"});
        return after.status == 0;
    })) << after.out << after.err;
    EXPECT_NE(after.out.find(WORKS_COMMAND.text), std::string::npos) << after.out;
}

// A server that ends the connection (DISCONNECT) while a command runs: the
// connection is lost, with the server's reason, exit 2 alone and counted as
// 2 in a fleet; the next command connects again.
TEST(StandInDisconnect, AConnectionEndedMidCommandIsALostConnection) {
    TempDir home, work;
    TestSshd going("asyncssh-disconnect"), plain("openssh");
    going.start();
    plain.start();
    set_config_dir_for_tests(home.path() / ".brackenfold");
    for (auto [name, server] : {std::pair{"going", &going}, std::pair{"plain", &plain}}) add_profile(name, *server);
    DaemonProcess daemon(home.path());
    daemon.start();
    auto env = daemon.client_env();
    env["TMPDIR"] = work.path().string();
    auto runbolt = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {program_path("runbolt"), "--client-id", "variants"});
        return run_process(args, env, 90s);
    };
    const std::string lost = "SSH connection lost: the server ended the connection: the server is going down";
    const std::string command = "echo BF-GOING-DOWN; sleep 3; exit 1";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const RunResult alone = runbolt({"--server", "going", "--timeout", "30", command});
        EXPECT_EQ(alone.status, 2) << alone.out << alone.err;
        EXPECT_NE(alone.err.find("Error: " + lost), std::string::npos) << alone.err;
        EXPECT_EQ(alone.err.find("exit status"), std::string::npos) << alone.err;

        const RunResult fleet = runbolt({"--servers", "going,plain", "--timeout", "30", command});
        EXPECT_EQ(fleet.status, 2) << fleet.out << fleet.err;
        EXPECT_NE(fleet.err.find("[going] " + lost), std::string::npos) << fleet.err;
        EXPECT_NE(fleet.out.find("[plain] exit_code=1\n"), std::string::npos) << fleet.out;

        const RunResult again = runbolt({"--server", "going", "--timeout", "30", "echo back-$((40+2))"});
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_NE(again.out.find("back-42"), std::string::npos) << again.out << again.err;
    }
    daemon.stop(30s);
    going.stop();
    plain.stop();
}

}  // namespace
