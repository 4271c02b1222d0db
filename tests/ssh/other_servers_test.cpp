// The session against servers that behave otherwise than the shared test
// server: one that dropped the connection, one whose SFTP never answers, one
// without terminals, one allowing a single channel per connection. Each
// server here is the test's own (scripts/test-sshd.sh variants).
#include "ssh_test_util.hpp"
#include "support/scoped_env.hpp"

#include <gmock/gmock.h>
#include <signal.h>

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace bf::testing {
namespace {

using ::testing::HasSubstr;

std::unique_ptr<SSHSession> session_on(const TestSshd& server, Seconds connect_timeout = Seconds(15)) {
    auto s = std::make_unique<SSHSession>();
    s->set_host_key_store(std::make_shared<MemoryHostKeyStore>());
    auto p = password_params(server);
    p.connect_timeout = connect_timeout;
    s->connect(p);
    return s;
}

// Every process below `root` (its connections, for a server).
std::set<pid_t> descendants(pid_t root) {
    std::map<pid_t, pid_t> parent;
    std::error_code ec;  // processes come and go while /proc is read
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto& e = *it;
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid;
        if (rest >> state >> ppid) parent[std::stoi(name)] = ppid;
    }
    std::set<pid_t> out;
    for (bool grew = true; grew;) {
        grew = false;
        for (auto [pid, pp] : parent)
            if ((pp == root || out.count(pp)) && out.insert(pid).second) grew = true;
    }
    return out;
}

bool ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TestSshd& plain_server() {
    static TestSshd server("openssh");
    server.start();
    return server;
}

struct RequestKind {
    const char* name;
    // Runs the request on a session whose connection the server dropped.
    std::function<void(SSHSession&, const std::string& dir)> run;
};

class DroppedConnection : public ::testing::TestWithParam<RequestKind> {};

// The server ends the connection (its processes are killed); the session
// learns it only from the socket. Every kind of request notices before it
// starts and connects again.
TEST_P(DroppedConnection, TheRequestConnectsAgainAndRuns) {
    TestSshd& server = plain_server();
    auto s = session_on(server);
    const std::set<pid_t> connection = descendants(server.pid());
    for (pid_t p : connection) ::kill(p, SIGKILL);
    // Gone once every process that held the connection has ended (a zombie
    // has closed its files).
    for (int i = 0; i < 1000 && !std::all_of(connection.begin(), connection.end(), ended); ++i) ::usleep(10000);
    GetParam().run(*s, server.data_dir());
    EXPECT_TRUE(s->is_connected());
    EXPECT_EQ(s->get_status()["quality"]["reconnect_count"], 1);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DroppedConnection,
    ::testing::Values(
        RequestKind{"command",
                    [](SSHSession& s, const std::string&) {
                        auto msgs = s.execute("echo back", ExecOptions{.realtime = false});
                        ASSERT_NE(find_type(msgs, "reconnected"), nullptr);
                        EXPECT_EQ((*find_type(msgs, "result"))["stdout"], "back\n");
                    }},
        RequestKind{"upload",
                    [](SSHSession& s, const std::string& dir) {
                        TempDir work;
                        write_all(work / "f", "content");
                        auto msgs = s.upload((work / "f").string(), dir + "/dropped-upload");
                        ASSERT_NE(find_type(msgs, "reconnected"), nullptr);
                        EXPECT_EQ((*find_type(msgs, "transfer_complete"))["verified"], true);
                    }},
        RequestKind{"download",
                    [](SSHSession& s, const std::string& dir) {
                        TempDir work;
                        write_all(std::filesystem::path(dir) / "dropped-download", "remote");
                        auto msgs = s.download(dir + "/dropped-download", (work / "f").string());
                        ASSERT_NE(find_type(msgs, "reconnected"), nullptr);
                        EXPECT_EQ(read_all(work / "f"), "remote");
                    }},
        RequestKind{"sftp",
                    [](SSHSession& s, const std::string& dir) {
                        auto client = s.open_sftp();
                        client->mkdir(dir + "/dropped-sftp");
                        client->rmdir(dir + "/dropped-sftp");
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// An SFTP server that never answers: the start fails within the time the
// server has to answer (the connect time-out), saying so, and the session
// connects again for the next request.
TEST(SilentSftp, TheStartFailsInBoundedTimeAndTheSessionRecovers) {
    TestSshd server("openssh-silentsftp");
    server.start();
    auto s = session_on(server, /*connect_timeout=*/Seconds(2));
    try {
        s->open_sftp();
        FAIL() << "SFTP cannot start on this server";
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code, "SFTP_FAILED");
        EXPECT_EQ(e.message, "The server did not answer the start of SFTP within 2 seconds; the connection was closed.");
    }
    auto msgs = s->execute("echo again", ExecOptions{.realtime = false});
    EXPECT_EQ((*find_type(msgs, "result"))["stdout"], "again\n");
}

// A server without terminals (PermitTTY no) runs commands without one; only
// where sudo is to be given a password is that worth a word.
TEST(NoTerminal, CommandsRunWithoutOneAndSudoIsWarned) {
    TestSshd server("openssh-notty");
    server.start();
    auto s = session_on(server);
    for (bool realtime : {false, true}) {
        auto msgs = s->execute("echo hi; tty -s || echo no-tty", ExecOptions{.realtime = realtime});
        EXPECT_EQ(find_type(msgs, "warning"), nullptr);
        const std::string out = realtime ? joined_output(msgs) : (*find_type(msgs, "result"))["stdout"].get<std::string>();
        EXPECT_EQ(out, "hi\nno-tty\n");
    }
    auto msgs = s->execute("sudo -n true", ExecOptions{.realtime = false, .sudo_password = "secret"});
    ASSERT_NE(find_type(msgs, "warning"), nullptr);
    EXPECT_THAT((*find_type(msgs, "warning"))["message"].get<std::string>(), HasSubstr("sudo cannot ask for the password"));
}

// A server that sends a second exit status, or the largest one a status
// can be: the first one holds and the second is said; the largest is passed
// on as the number it is, not as a missing status.
TEST(OddExitStatus, TheFirstHoldsAndAnyNumberIsPassedOn) {
    struct Case {
        const char* statuses;
        std::int64_t code;
        bool warned;
    };
    for (const Case& c : {Case{"3,0", 3, true}, Case{"4294967295", 4294967295, false}}) {
        SCOPED_TRACE(c.statuses);
        ScopedEnv env;
        env.set("BRK_TEST_EXIT_STATUSES", c.statuses);
        TestSshd server("asyncssh-oddstatus");
        server.start();
        auto s = session_on(server);
        for (bool realtime : {false, true}) {
            auto msgs = s->execute("echo hi", ExecOptions{.realtime = realtime, .timeout = Seconds(60)});
            EXPECT_EQ(msgs.back()["exit_code"].get<std::int64_t>(), c.code);
            const json* w = find_type(msgs, "warning");
            ASSERT_EQ(w != nullptr, c.warned);
            if (w) {
                EXPECT_THAT((*w)["message"].get<std::string>(), HasSubstr("the first holds"));
            }
        }
        server.stop();
    }
}

// A server that ends the connection after its first channel can run
// nothing over a session: connect says so instead of reporting success.
TEST(OneChannelPerConnection, ConnectIsRefusedNamingTheLimit) {
    TestSshd server("tinysshd");
    server.start();
    SSHSession s;
    s.set_host_key_store(std::make_shared<MemoryHostKeyStore>());
    auto p = password_params(server);
    p.password.clear();
    p.identity_file = server.get("SSHD_KEY_PLAIN");
    try {
        s.connect(p);
        FAIL() << "connect must not report success";
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code, "CHANNEL_REFUSED");
        EXPECT_THAT(e.message, HasSubstr("closed the connection after its first channel: it allows one channel per connection"));
    }
    EXPECT_FALSE(s.is_connected());
    EXPECT_EQ(s.get_status()["connected"], false);
}

// A server allowing two channels at a time: big batches get one further
// channel beside the session's (the next is refused), which the session
// keeps for the next client. An upload holding the session's channel then
// needs another for the server's checksum: the idle one gives way.
TEST(TwoChannels, AKeptFurtherChannelGivesWayToAChecksum) {
    TestSshd server("openssh-maxsessions2");
    server.start();
    auto s = session_on(server);
    const std::string dir = server.data_dir() + "/lanes";
    std::vector<std::string> dirs;
    for (int i = 0; i < 40; ++i) dirs.push_back(dir + "/d" + std::to_string(i));
    for (int round = 0; round < 2; ++round) {
        auto sftp = s->open_sftp();
        if (round == 0) {
            sftp->mkdir(dir);
            EXPECT_EQ(sftp->mkdirs(dirs), std::vector<std::optional<std::string>>(dirs.size()));
        }
        for (const auto& listed : sftp->listdirs(dirs)) EXPECT_FALSE(listed.error) << *listed.error;
        sftp->close();
    }
    // Larger than what an upload checks by reading it back.
    TempDir work;
    write_all(work / "big", std::string(1500 * 1000, 'b'));
    auto msgs = s->upload((work / "big").string(), dir + "/big");
    ASSERT_NE(find_type(msgs, "transfer_complete"), nullptr);
    EXPECT_EQ((*find_type(msgs, "transfer_complete"))["verified"], true);
}

// A server that ends the connection (SSH_MSG_DISCONNECT) while a command
// runs: the command fails as a lost connection naming the server's reason,
// never as a command without exit status, and the next one connects again.
TEST(DisconnectMidCommand, IsALostConnectionAndTheNextCommandConnectsAgain) {
    static TestSshd server("asyncssh-disconnect");
    server.start();
    auto s = session_on(server);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        for (bool realtime : {true, false}) {
            try {
                auto msgs = s->execute("echo BF-GOING-DOWN; sleep 3; exit 1", ExecOptions{.realtime = realtime, .timeout = Seconds(30)});
                ADD_FAILURE() << "the command ended as if the connection stood: " << json(msgs).dump();
            } catch (const SSHError& e) {
                EXPECT_EQ(e.code, "CONN_LOST") << e.message;
                EXPECT_EQ(e.message, "SSH connection lost: the server ended the connection: the server is going down");
            }
            auto msgs = s->execute("echo back", ExecOptions{.realtime = false});
            EXPECT_NE(find_type(msgs, "reconnected"), nullptr) << json(msgs).dump();
            ASSERT_NE(find_type(msgs, "result"), nullptr);
            EXPECT_EQ((*find_type(msgs, "result"))["stdout"], "back\n");
        }
    }
}

// The same server ending the connection while files go to it (an SFTP
// write carries the text): the transfer fails as a lost connection naming
// the server's reason, for one file larger than a channel's window and for a
// batch of small files alike, and the next transfer connects again.
TEST(DisconnectMidUpload, IsALostConnectionNamingTheServersReason) {
    static TestSshd server("asyncssh-disconnect");
    server.start();
    auto s = session_on(server);
    TempDir work;
    const std::string marker = "BF-GOING-DOWN";
    std::string big(4 << 20, 'x');
    big.replace(3 << 20, marker.size(), marker);
    write_all(work / "big", big);
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "small" + std::to_string(i);
        write_all(work / name, i == 20 ? marker : name);
        files.emplace_back((work / name).string(), server.data_dir() + "/" + name);
    }
    struct Row {
        const char* name;
        // What failed: each error the transfer gave.
        std::function<std::vector<std::string>()> run;
    };
    const Row rows[] = {
        {"one file",
         [&] {
             s->upload((work / "big").string(), server.data_dir() + "/big");
             return std::vector<std::string>{};
         }},
        {"a batch",
         [&] {
             std::vector<std::string> out;
             for (const auto& e : s->open_sftp()->put_files(files))
                 if (e) out.push_back(*e);
             return out;
         }},
    };
    // Or, when the server closed with requests it had not read yet, which
    // its kernel answers with a reset that may take the server's last
    // words with it: that it closed or reset the connection. Each names
    // the cause, where the channel's closing does not.
    const std::set<std::string> named = {
        "SSH connection lost: the server ended the connection: the server is going down",
        "SSH connection lost: the server closed the connection", "SSH connection lost: the connection was reset"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> errors;
        try {
            errors = row.run();
        } catch (const SSHError& e) {
            errors.push_back(e.message);
        }
        ASSERT_FALSE(errors.empty()) << "the transfer went through";
        for (const auto& e : errors) {
            // A batch's file whose rename went out unanswered, where the
            // look after the cut could not be made, says so after the cause.
            const std::string cause = e.substr(0, e.find(" (its rename was sent, so it may be in place"));
            EXPECT_EQ(named.count(cause), 1u) << e;
        }
        write_all(work / "after", "after");
        auto msgs = s->upload((work / "after").string(), server.data_dir() + "/after");
        EXPECT_NE(find_type(msgs, "transfer_complete"), nullptr) << json(msgs).dump();
    }
}

}  // namespace
}  // namespace bf::testing
