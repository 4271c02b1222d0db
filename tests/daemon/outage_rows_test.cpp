// Outages the keepalives ride out, at their own figures (every 15 s, three
// unanswered ending a connection: 45 s): the link is down for longer than
// the daemon's usual wait for an answer, while a session is idle, while an
// operation starts, while a transfer is moving at full speed or a command
// prints. The operation completes, and the next command after the link's
// return runs without a disconnect. This program runs in a network
// namespace of its own, where nftables drops stand for the outage.
#include "servers/servers.hpp"
#include "support/daemon_on_server.hpp"
#include "support/link_fixture.hpp"
#include "support/process_fixture.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>

using namespace bf;
using namespace bf::testing;
using namespace std::chrono_literals;

namespace {

::testing::Environment* const own_network =
    ::testing::AddGlobalTestEnvironment(new OwnNetwork("brkoutage"));

// How long the link stays down: more than 15 s, less than the keepalives
// give (45 s). It is the fault itself, not a wait for something to happen.
constexpr auto OUTAGE = 16s;

std::string some_bytes(std::size_t n, unsigned seed = 11) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
}

// Segments to `port` sent again after the kernel's back-off (ss -ti).
int backoff_to(int port) {
    const RunResult r = run_process({"/usr/bin/ss", "-tinH", "state", "established", "dport", "= :" + std::to_string(port)});
    const auto at = r.out.find("backoff:");
    return at == std::string::npos ? 0 : std::atoi(r.out.c_str() + at + 8);
}

struct OutageRow {
    const char* name;
    // The operation, program first; empty for a session left idle.
    std::vector<std::string> (*operation)(const std::filesystem::path& work, const std::string& remote_dir);
    // What it left once it completed (empty: nothing to look at).
    void (*check)(const std::filesystem::path& work, const std::filesystem::path& remote_local);
};

void PrintTo(const OutageRow& row, std::ostream* os) { *os << row.name; }

const std::string UPLOADED = some_bytes(300 * 1000 + 7);

const OutageRow ROWS[] = {
    {"idle", nullptr, nullptr},
    {"command",
     [](const std::filesystem::path&, const std::string&) -> std::vector<std::string> {
         return {"runbolt", "--server", "s0", "--timeout", "90", "echo ran-$((6*7))"};
     },
     nullptr},
    {"upload",
     [](const std::filesystem::path& work, const std::string& remote) -> std::vector<std::string> {
         write_all(work / "up.bin", UPLOADED);
         return {"shipcrate", "--server", "s0", "upload", (work / "up.bin").string(), remote + "/up.bin"};
     },
     [](const std::filesystem::path&, const std::filesystem::path& remote) {
         EXPECT_EQ(read_all(remote / "up.bin"), UPLOADED);
     }},
    {"download",
     [](const std::filesystem::path& work, const std::string& remote) -> std::vector<std::string> {
         return {"shipcrate", "--server", "s0", "download", remote + "/placed.bin", (work / "down.bin").string()};
     },
     [](const std::filesystem::path& work, const std::filesystem::path& remote) {
         EXPECT_EQ(read_all(work / "down.bin"), read_all(remote / "placed.bin"));
     }},
    {"sync",
     [](const std::filesystem::path& work, const std::string& remote) -> std::vector<std::string> {
         std::filesystem::create_directories(work / "tree" / "sub");
         write_all(work / "tree" / "a.txt", "a\n");
         write_all(work / "tree" / "sub" / "b.bin", UPLOADED);
         return {"shipcrate", "--server", "s0", "sync", (work / "tree").string(), remote + "/tree"};
     },
     [](const std::filesystem::path&, const std::filesystem::path& remote) {
         EXPECT_EQ(read_all(remote / "tree" / "a.txt"), "a\n");
         EXPECT_EQ(read_all(remote / "tree" / "sub" / "b.bin"), UPLOADED);
     }},
};

// One OpenSSH server behind profile s0 and a daemon.
class OutageFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!no_own_network().empty()) GTEST_SKIP() << no_own_network();
        d_.start(1);
        const auto placed = std::filesystem::path(d_.server.data_dir_local()) / "placed.bin";
        write_all(placed, some_bytes(200 * 1000 + 3));
        ::chmod(placed.c_str(), 0644);
    }
    void TearDown() override { d_.stop(); }
    RunResult run(std::vector<std::string> args) {
        args.insert(args.begin() + 1, {"--client-id", "outage"});
        args[0] = program_path(args[0]);
        auto env = d_.daemon->client_env();
        env["TMPDIR"] = work_.path().string();
        return run_process(args, env, 150s);
    }
    DaemonOnServer d_;
    TempDir work_;
};

class OutageRows : public OutageFixture, public ::testing::WithParamInterface<OutageRow> {};

// The session is connected, the link goes down, and the operation starts
// while it is down: its request waits for the link, which comes back
// before the keepalives would give up.
TEST_P(OutageRows, TheNextCommandAfterTheLinkReturnsWorks) {
    const OutageRow& row = GetParam();
    RunResult up = run({"runbolt", "--server", "s0", "--timeout", "60", "echo up"});
    ASSERT_EQ(up.status, 0) << up.out << up.err;

    const auto began = std::chrono::steady_clock::now();
    Outage outage(d_.server.port());
    std::future<RunResult> op;
    if (row.operation) {
        auto args = row.operation(work_.path(), d_.server.data_dir());
        op = std::async(std::launch::async, [this, args] { return run(args); });
        // Its first bytes are out and held up by the link.
        EXPECT_TRUE(wait_until([&] { return backoff_to(d_.server.port()) >= 2; }, 60s));
    }
    std::this_thread::sleep_until(began + OUTAGE);
    outage.end();

    if (op.valid()) {
        RunResult r = op.get();
        SCOPED_TRACE(r.out + r.err);
        EXPECT_LT(r.status, 128) << "the operation did not end";
        if (r.status == 0) {
            if (row.check) row.check(work_.path(), d_.server.data_dir_local());
        } else {
            EXPECT_NE(r.err.find("SSH connection lost"), std::string::npos);
        }
        // Once the link answers again it is used, not given up.
        EXPECT_EQ(r.status, 0);
    }
    RunResult after = run({"runbolt", "--server", "s0", "--timeout", "60", "echo after-$((6*7))"});
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_NE(after.out.find("after-42"), std::string::npos) << after.out << after.err;
}

// The link goes down under a running command, which prints while it is
// down; once the link is back, the rest of its output comes and it ends
// with its own status, and the next command runs on the session.
TEST_F(OutageFixture, ACommandRunningAcrossTheOutageEndsWithItsOwnStatus) {
    RunResult up = run({"runbolt", "--server", "s0", "--timeout", "60", "echo up"});
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    // In the account's folder, where the server's account can see it.
    const auto go = std::filesystem::path(d_.server.data_dir_local()) / "go";
    const std::string marker = "sleep 0.196" + std::to_string(::getpid());
    auto op = std::async(std::launch::async, [&] {
        return run({"runbolt", "--server", "s0", "--timeout", "90",
                    "echo started; while [ ! -e '" + d_.server.data_dir() + "/go' ]; do " + marker + "; done; echo done-$((6*7)); exit 3"});
    });
    ASSERT_TRUE(wait_until(
        [&] { return std::system(("pgrep -f -- '[s]leep 0.196" + std::to_string(::getpid()) + "' >/dev/null").c_str()) == 0; },
        60s))
        << "the command did not start";
    const auto began = std::chrono::steady_clock::now();
    Outage outage(d_.server.port());
    write_all(go, "");
    std::this_thread::sleep_until(began + OUTAGE);
    outage.end();
    RunResult r = op.get();
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("started\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("done-42\n"), std::string::npos) << r.out << r.err;
    RunResult after = run({"runbolt", "--server", "s0", "--timeout", "60", "echo after-$((6*7))"});
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_NE(after.out.find("after-42"), std::string::npos) << after.out << after.err;
}

// Bytes in the regular files below `dir`, `placed.bin` left out.
std::uintmax_t bytes_below(const std::filesystem::path& dir) {
    std::uintmax_t n = 0;
    std::error_code ec;  // side files come and go meanwhile
    for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) && it->path().filename() != "placed.bin") n += it->file_size(ec);
    return n;
}

// One OpenSSH server across a link delayed 10 ms each way from the daemon
// (or `one_way_ms`): a round trip of bytes at full speed is more than an
// SSH channel's window, so that a transfer moving when the link goes down
// waits for window.
class LinkedFixture : public ::testing::Test {
protected:
    explicit LinkedFixture(int one_way_ms = 10) : link_(one_way_ms, 0) {}
    void SetUp() override {
        if (!no_own_network().empty()) GTEST_SKIP() << no_own_network();
        if (!link_.unusable().empty()) GTEST_SKIP() << link_.unusable();
        d_.start(1, &link_);
    }
    void TearDown() override { d_.stop(); }
    RunResult run(std::vector<std::string> args) {
        args.insert(args.begin() + 1, {"--client-id", "outage"});
        args[0] = program_path(args[0]);
        auto env = d_.daemon->client_env();
        env["TMPDIR"] = work_.path().string();
        return run_process(args, env, 240s);
    }
    DelayedLink link_;
    DaemonOnServer d_;
    TempDir work_;
};

struct MovingRow {
    const char* name;
    // The operation, program first, given the test's folder, the server's
    // folder here and its path there; it writes what it moves first.
    std::vector<std::string> (*operation)(const std::filesystem::path& work, const std::filesystem::path& remote_local,
                                          const std::string& remote);
    // Where its bytes arrive.
    std::filesystem::path (*arrival)(const std::filesystem::path& work, const std::filesystem::path& remote_local);
    // Each file it writes: (destination, its source).
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> (*results)(
        const std::filesystem::path& work, const std::filesystem::path& remote_local);
};

// Sizes: far more than the link holds in flight, so that the outage finds
// the transfer in its middle with more to move than a channel's window.
constexpr std::size_t BIG = 48u << 20;
constexpr int SMALL_FILES = 400;
constexpr int LARGE_FILES = 6;
constexpr std::size_t LARGE = 8u << 20;

const MovingRow MOVING_ROWS[] = {
    {"upload",
     [](const std::filesystem::path& work, const std::filesystem::path&, const std::string& remote) {
         write_all(work / "up.bin", some_bytes(BIG));
         return std::vector<std::string>{"shipcrate", "--server", "s0", "upload", (work / "up.bin").string(),
                                         remote + "/up.bin"};
     },
     [](const std::filesystem::path&, const std::filesystem::path& remote_local) { return remote_local; },
     [](const std::filesystem::path& work, const std::filesystem::path& remote_local) {
         return std::vector<std::pair<std::filesystem::path, std::filesystem::path>>{
             {remote_local / "up.bin", work / "up.bin"}};
     }},
    {"download",
     [](const std::filesystem::path& work, const std::filesystem::path& remote_local, const std::string& remote) {
         write_all(remote_local / "big.bin", some_bytes(BIG));
         ::chmod((remote_local / "big.bin").c_str(), 0644);
         std::filesystem::create_directories(work / "dl");
         return std::vector<std::string>{"shipcrate", "--server", "s0", "download", remote + "/big.bin",
                                         (work / "dl" / "down.bin").string()};
     },
     [](const std::filesystem::path& work, const std::filesystem::path&) { return work / "dl"; },
     [](const std::filesystem::path& work, const std::filesystem::path& remote_local) {
         return std::vector<std::pair<std::filesystem::path, std::filesystem::path>>{
             {work / "dl" / "down.bin", remote_local / "big.bin"}};
     }},
    {"sync",
     [](const std::filesystem::path& work, const std::filesystem::path&, const std::string& remote) {
         for (int i = 0; i < SMALL_FILES; ++i) {
             std::filesystem::create_directories(work / "tree" / ("d" + std::to_string(i % 20)));
             write_all(work / "tree" / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i)),
                       some_bytes(4096 + static_cast<std::size_t>(i), static_cast<unsigned>(i)));
         }
         for (int i = 0; i < LARGE_FILES; ++i)
             write_all(work / "tree" / ("large" + std::to_string(i)), some_bytes(LARGE + static_cast<std::size_t>(i), 1000u + static_cast<unsigned>(i)));
         return std::vector<std::string>{"shipcrate", "--server", "s0", "sync", (work / "tree").string(),
                                         remote + "/tree"};
     },
     [](const std::filesystem::path&, const std::filesystem::path& remote_local) { return remote_local; },
     [](const std::filesystem::path& work, const std::filesystem::path& remote_local) {
         std::vector<std::pair<std::filesystem::path, std::filesystem::path>> out;
         for (const auto& e : std::filesystem::recursive_directory_iterator(work / "tree"))
             if (e.is_regular_file())
                 out.emplace_back(remote_local / "tree" / std::filesystem::relative(e.path(), work / "tree"), e.path());
         return out;
     }},
};

struct MovingCase {
    const MovingRow* row;
    int outage_seconds;
};

void PrintTo(const MovingCase& c, std::ostream* os) { *os << c.row->name << "_" << c.outage_seconds << "s"; }

class MovingRows : public LinkedFixture, public ::testing::WithParamInterface<MovingCase> {};

// The operation's bytes are moving at full speed when the link goes down;
// it comes back before the keepalives (at their own figures, 15 s and 3)
// would give up. Three rounds: each ends with status 0 and every file in
// place byte for byte, and the next command runs.
TEST_P(MovingRows, ATransferMovingWhenTheLinkGoesDownEndsWhole) {
    const MovingRow& row = *GetParam().row;
    const auto down_for = std::chrono::seconds(GetParam().outage_seconds);
    const std::filesystem::path remote_local = d_.server.data_dir_local();
    RunResult up = run({"runbolt", "--server", "s0", "--timeout", "60", "echo up"});
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each round in folders of its own, here and on the server.
        const std::string name = "r" + std::to_string(round);
        const std::filesystem::path work = work_.path() / name, there = remote_local / name;
        std::filesystem::create_directories(work);
        std::filesystem::create_directories(there);
        std::filesystem::permissions(there, std::filesystem::perms::all);
        const auto args = row.operation(work, there, d_.server.data_dir() + "/" + name);
        const auto arrival = row.arrival(work, there);
        std::uintmax_t total = 0;
        for (const auto& [dest, source] : row.results(work, there)) total += std::filesystem::file_size(source);
        const auto t0 = std::chrono::steady_clock::now();
        auto op = std::async(std::launch::async, [this, args] { return run(args); });
        ASSERT_TRUE(wait_until([&] { return bytes_below(arrival) >= 2u << 20; }, 120s)) << "the transfer did not begin";
        const auto began = std::chrono::steady_clock::now();
        Outage outage(d_.server.port(), &link_);
        ASSERT_EQ(op.wait_for(0s), std::future_status::timeout) << "the transfer ended before the outage";
        // What was on its way arrives, then nothing more: the rest, more
        // than a channel's window, waits for the link.
        std::this_thread::sleep_until(began + down_for);
        const std::uintmax_t arrived = bytes_below(arrival);
        EXPECT_LT(arrived + (8u << 20), total) << "the outage came too late in the transfer";
        outage.end();
        RunResult r = op.get();
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::cerr << row.name << " " << GetParam().outage_seconds << " s: took " << took << " s, "
                  << std::chrono::duration<double>(began - t0).count() << " s before the outage\n";
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        if (r.status == 0) {
            for (const auto& [dest, source] : row.results(work, there))
                EXPECT_TRUE(read_all(dest) == read_all(source)) << dest;
        }
        RunResult after = run({"runbolt", "--server", "s0", "--timeout", "60", "echo after-$((6*7))"});
        EXPECT_EQ(after.status, 0) << after.out << after.err;
        EXPECT_NE(after.out.find("after-42"), std::string::npos) << after.out << after.err;
    }
}

std::vector<MovingCase> moving_cases() {
    std::vector<MovingCase> out;
    for (const MovingRow& row : MOVING_ROWS)
        for (int seconds : {12, 20, 30}) out.push_back({&row, seconds});
    return out;
}

INSTANTIATE_TEST_SUITE_P(EveryTransfer, MovingRows, ::testing::ValuesIn(moving_cases()),
                         [](const ::testing::TestParamInfo<MovingCase>& info) {
                             return std::string(info.param.row->name) + "_" + std::to_string(info.param.outage_seconds) + "s";
                         });

// The server 100 ms away each way: a round trip of 200 ms.
class PrintingCommand : public LinkedFixture, public ::testing::WithParamInterface<int> {
protected:
    PrintingCommand() : LinkedFixture(100) {}
};

// A command printing a line a second runs through a 30 s outage. After the
// link's return the server's TCP may hold the output in its retransmission
// back-off for longer than the keepalives give an answer, while it
// acknowledges what it is sent: the connection is kept, and every line and
// the command's own status come. Rounds as cases of their own, which run
// side by side.
TEST_P(PrintingCommand, ThroughAThirtySecondOutagePrintsEveryLine) {
    constexpr int LINES = 60;
    RunResult up = run({"runbolt", "--server", "s0", "--timeout", "60", "echo up"});
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    const auto started = std::filesystem::path(d_.server.data_dir_local()) / "printing";
    auto op = std::async(std::launch::async, [&] {
        return run({"runbolt", "--server", "s0", "--timeout", "240",
                    "touch '" + d_.server.data_dir() + "/printing'; for i in $(seq 1 " + std::to_string(LINES) +
                        "); do echo line-$i; sleep 1; done; exit 3"});
    });
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started); }, 60s)) << "the command did not start";
    const auto began = std::chrono::steady_clock::now();
    Outage outage(d_.server.port(), &link_);
    std::this_thread::sleep_until(began + 30s);
    outage.end();
    RunResult r = op.get();
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    std::string missing;
    for (int i = 1; i <= LINES; ++i)
        if (r.out.find("line-" + std::to_string(i) + "\n") == std::string::npos) missing += " " + std::to_string(i);
    EXPECT_EQ(missing, "") << "lines missing; output:\n" << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(FiveRounds, PrintingCommand, ::testing::Range(0, 5));

INSTANTIATE_TEST_SUITE_P(EveryRow, OutageRows, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<OutageRow>& info) { return std::string(info.param.name); });

}  // namespace
