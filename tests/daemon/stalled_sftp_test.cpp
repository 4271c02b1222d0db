// A server whose SFTP program stops answering in the middle of a sync, on a
// connection that still carries everything else: the sync ends once the
// daemon's wait for a reply runs out, its report names exactly the files
// that are not in place, the connection is closed, and the next command
// connects afresh and runs.
#include "servers/servers.hpp"
#include "support/process_fixture.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>

using namespace bf;
using namespace bf::testing;
using namespace std::chrono_literals;

namespace {

constexpr int FILES = 600;

std::string content_of(int i) { return "file " + std::to_string(i) + "\n" + std::string(i % 97, 'x'); }
std::string name_of(int i) { return "f" + std::to_string(1000 + i) + ".txt"; }

// The server's connections from this host (the daemon's) that are up: each
// its local address.
std::set<std::string> established_to(int port) {
    const RunResult r = run_process({"/usr/bin/ss", "-tnH", "state", "established", "dport", "= :" + std::to_string(port)});
    std::set<std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string recv_q, send_q, local;
        if (fields >> recv_q >> send_q >> local) out.insert(local);
    }
    return out;
}

struct StallRow {
    const char* name;
    bool upload;
};

void PrintTo(const StallRow& row, std::ostream* os) { *os << row.name; }

class StalledSftp : public ::testing::TestWithParam<StallRow> {
protected:
    void SetUp() override {
        // Each SFTP channel (a sync spreads over several) answers this
        // many requests, a part of the files' chains, then none.
        ::setenv("BRK_TEST_STALL_AFTER", "600", 1);
        server_.start();
        ::unsetenv("BRK_TEST_STALL_AFTER");
        set_config_dir_for_tests(home_.path() / ".brackenfold");
        add_server({.name = "s0",
                    .host = server_.host(),
                    .port = server_.port(),
                    .username = server_.user(),
                    .password = server_.password(),
                    .identity_file = server_.get("SSHD_KEY_PLAIN")});
        // This daemon alone waits 5 s for a reply instead of two minutes.
        ::setenv("BRACKENFOLD_SFTP_ANSWER_LIMIT", "5", 1);
        daemon_ = std::make_unique<DaemonProcess>(home_.path());
        daemon_->start();
        ::unsetenv("BRACKENFOLD_SFTP_ANSWER_LIMIT");
    }
    void TearDown() override {
        if (daemon_) daemon_->stop(30s);
        server_.stop();
    }
    RunResult run(std::vector<std::string> args) {
        args.insert(args.begin() + 1, {"--client-id", "stalled"});
        args[0] = program_path(args[0]);
        return run_process(args, daemon_->client_env(), 120s);
    }
    TempDir home_, work_;
    TestSshd server_{"openssh-stallsftp"};
    std::unique_ptr<DaemonProcess> daemon_;
};

TEST_P(StalledSftp, TheReportNamesWhatIsNotInPlaceAndTheNextCommandReconnects) {
    const bool upload = GetParam().upload;
    const std::filesystem::path remote_local = std::filesystem::path(server_.data_dir_local()) / "tree";
    const std::filesystem::path local = work_.path() / "tree";
    const std::filesystem::path source = upload ? local : remote_local;
    const std::filesystem::path dest = upload ? remote_local : local;
    std::filesystem::create_directories(source);
    ::chmod(source.c_str(), 0755);
    for (int i = 0; i < FILES; ++i) {
        write_all(source / name_of(i), content_of(i));
        ::chmod((source / name_of(i)).c_str(), 0644);
    }
    if (!upload) std::filesystem::create_directories(local);

    // The session is up before the sync.
    RunResult up = run({"runbolt", "--server", "s0", "--timeout", "60", "echo up"});
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    const std::set<std::string> before = established_to(server_.port());
    ASSERT_EQ(before.size(), 1u);

    RunResult sync = run({"shipcrate", "--server", "s0", "sync", "--direction", upload ? "upload" : "download",
                          local.string(), server_.data_dir() + "/tree"});
    SCOPED_TRACE(sync.out + sync.err);
    EXPECT_EQ(sync.status, 1);
    EXPECT_NE(read_all(std::filesystem::path(server_.data_dir_local()) / "standin-sftp.log").find("stalled"),
              std::string::npos);

    // The report is the line of standard output that is a JSON object.
    const auto at = sync.out.find("\n{");
    ASSERT_NE(at, std::string::npos);
    const json report = json::parse(sync.out.substr(at + 1, sync.out.find('\n', at + 1) - at - 1), nullptr, false);
    ASSERT_TRUE(report.is_object());
    ASSERT_FALSE(report.contains("errors_not_listed"));
    const std::string why =
        "The server stopped answering SFTP requests (nothing for 5 seconds); the connection was closed.";
    std::set<std::string> reported, maybe;
    std::size_t saying_why = 0;
    for (const auto& e : report.at("errors")) {
        const std::string text = e.get<std::string>();
        const auto space = text.find(' ');
        const auto colon = text.find(": ");
        ASSERT_TRUE(space != std::string::npos && colon != std::string::npos) << text;
        reported.insert(text.substr(space + 1, colon - space - 1));
        // A file whose rename went unanswered, when the server answers no
        // look on the new connection either, may be in place or not.
        if (text.find("so it may be in place") != std::string::npos) maybe.insert(text.substr(space + 1, colon - space - 1));
        saying_why += text.find(why) != std::string::npos;
    }
    EXPECT_EQ(saying_why, reported.size());
    std::set<std::string> missing;
    for (int i = 0; i < FILES; ++i) {
        const auto p = dest / name_of(i);
        if (!std::filesystem::exists(p) || read_all(p) != content_of(i)) missing.insert(name_of(i));
    }
    // Cut half-way: some placed, some not, and the report says which.
    EXPECT_GT(missing.size(), 0u);
    EXPECT_LT(missing.size(), static_cast<std::size_t>(FILES));
    std::set<std::string> not_in_place;
    for (const auto& name : reported)
        if (!maybe.count(name) || missing.count(name)) not_in_place.insert(name);
    EXPECT_EQ(not_in_place, missing);

    // The connection went with the transfer (a new one may have been made
    // to look at the destinations), and the next command runs.
    EXPECT_TRUE(wait_until([&] { return !established_to(server_.port()).count(*before.begin()); }, 60s));
    RunResult after = run({"runbolt", "--server", "s0", "--timeout", "60", "echo after-$((6*7))"});
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_NE(after.out.find("after-42"), std::string::npos) << after.out << after.err;
}

const StallRow ROWS[] = {{"upload", true}, {"download", false}};

INSTANTIATE_TEST_SUITE_P(Directions, StalledSftp, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<StallRow>& info) { return std::string(info.param.name); });

}  // namespace
