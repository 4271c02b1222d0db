// The daemon program end to end: real daemon process, real OpenSSH server.
#include "core/fileio.hpp"
#include "core/protocol.hpp"
#include "ipc/wiregate.hpp"
#include "servers/servers.hpp"
#include "support/process_fixture.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

using namespace bf;
using namespace bf::testing;
using namespace std::chrono_literals;

namespace {

// Runs the registration during static initialisation, before main starts the tests. GoogleTest
// takes ownership of the environment and sets it up ahead of the first test, so sshd() can be used
// from SetUpTestSuite on; the variable itself is never read.
static ::testing::Environment* const sshd_env = ::testing::AddGlobalTestEnvironment(new SshdEnvironment);

// One daemon process and one home directory serve the whole suite, so sessions, profiles and log
// text left by one test are still there for the next. A test that counts or expects something must
// therefore use names of its own, start from the current log size, or look only at its own
// replies.
class DaemonE2E : public ::testing::Test {
protected:
    // The order matters: the configuration directory is switched to the temporary home before
    // add_server writes any profile, and the secret is read only after the daemon has started. A
    // secret that is absent makes value() throw, which fails the suite here rather than in each
    // test.
    static void SetUpTestSuite() {
        home_ = new TempDir();
        set_config_dir_for_tests(home_->path() / ".brackenfold");
        auto& s = sshd();
        // Both profiles lead to the same SSH account and differ only in name. Sessions and their
        // locks are kept by name, so a test can hold "other" without blocking "srv".
        add_server({.name = "srv", .host = s.host(), .port = s.port(), .username = s.user(), .password = s.password()});
        add_server({.name = "other", .host = s.host(), .port = s.port(), .username = s.user(),
                    .password = s.password()});
        daemon_ = new DaemonProcess(home_->path(), {"--log-level", "DEBUG"});
        daemon_->start();
        secret_ = new std::string(read_secret().value());
    }
    static void TearDownTestSuite() {
        // The daemon goes first because it was started with the home directory as its own; the
        // directory goes last.
        delete daemon_;
        delete secret_;
        delete home_;
    }

    static Socket client() { return connect_unix(daemon_->socket_path(), Seconds(2.0)); }
    // Takes the request by value, so a template such as the sync request can be sent several times
    // unchanged. Both members are overwritten: a client id must be passed as the argument, since
    // one set in the request is lost.
    static json with_auth(json req, const std::string& client_id = "agent") {
        req["auth"] = *secret_;
        req["client_id"] = client_id;
        return req;
    }
    // Replies up to the terminal one.
    static std::vector<json> read_replies(Socket& s) {
        // The reply types that end a request. Others, such as "output", are collected and reading
        // goes on. A new closing type has to be added here, or read_replies would go on waiting on
        // a connection that stays open.
        static const std::set<std::string> terminal = {"pong", "status", "connected", "done", "result",
                                                       "transfer_complete", "sync_complete",
                                                       "invalidate_session_ok", "disconnected", "error"};
        std::vector<json> out;
        while (auto m = recv_message(s)) {
            out.push_back(*m);
            if (terminal.count((*m)["type"].get<std::string>())) break;
        }
        // A connection that ended without a reply shows as such, never as an empty list.
        if (out.empty()) out.push_back(json{{"type", "connection closed"}});
        return out;
    }
    // One full exchange. Replies carry no request number that is checked here, so a request has to
    // be read to its terminal reply before the next is sent on the same socket; leftovers would be
    // taken for the next answer.
    static std::vector<json> ask(Socket& s, const json& req) {
        send_message(s, req);
        return read_replies(s);
    }

    // Static because the suite-wide set-up is static, and pointers so that the objects live
    // exactly from SetUpTestSuite to TearDownTestSuite instead of from program start to exit.
    static TempDir* home_;
    static DaemonProcess* daemon_;
    static std::string* secret_;
};

TempDir* DaemonE2E::home_ = nullptr;
DaemonProcess* DaemonE2E::daemon_ = nullptr;
std::string* DaemonE2E::secret_ = nullptr;

}  // namespace

TEST_F(DaemonE2E, ConnectByProfileAndByDetails) {
    Socket s = client();
    auto r = ask(s, with_auth({{"type", "connect"}, {"server", "srv"}}));
    ASSERT_EQ(r.back()["type"], "connected") << r.back();
    EXPECT_EQ(r.back()["server"], "srv");
    EXPECT_EQ(r.back()["port"], sshd().port()) << r.back();
    EXPECT_NE(r.back()["server_hostkey"].get<std::string>().find("SHA256:"), std::string::npos) << r.back();

    auto& d = sshd();
    // No profile is called "direct", so the connection can come only from the details in the
    // request. The "missing" request further down has neither a profile nor details and must fail.
    r = ask(s, with_auth({{"type", "connect"},
                          {"server", "direct"},
                          {"host", d.host()},
                          {"port", d.port()},
                          {"username", d.user()},
                          {"password", d.password()}}));
    ASSERT_EQ(r.back()["type"], "connected") << r.back();

    r = ask(s, with_auth({{"type", "connect"}, {"server", "missing"}}));
    EXPECT_EQ(r.back(), (json{{"type", "error"},
                              {"code", "CONN_FAILED"},
                              {"message", "Server profile 'missing' not found and no connection details provided."}}));
}

TEST_F(DaemonE2E, ExecStreamsOutputAndPassesTheExitCode) {
    Socket s = client();
    // The command goes on only once its first output has reached us.
    RemoteGate gate;
    // The gate proves streaming: the remote command cannot finish until gate.open(), so a daemon
    // that held output back until the end would never deliver "one" and the read below would not
    // return.
    send_message(s, with_auth({{"type", "exec"},
                               {"server", "srv"},
                               {"command", "echo one; " + gate.wait_cmd() + "; echo two; exit 7"}}));
    auto first = recv_message(s);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["type"], "output") << *first;
    EXPECT_NE((*first)["data"].get<std::string>().find("one"), std::string::npos);
    gate.open();
    // Collects what is left, the output of "two" and the closing message; exit status 7 must come
    // through as it is, not as a mere failure.
    EXPECT_EQ(read_replies(s).back(), (json{{"type", "done"}, {"exit_code", 7}}));

    // Without realtime the whole answer is a single message, with the exit code inside "result"
    // instead of a separate "done".
    auto agg = ask(s, with_auth({{"type", "exec"}, {"server", "srv"}, {"command", "echo hi"}, {"realtime", false}}));
    ASSERT_EQ(agg.size(), 1u);
    EXPECT_EQ(agg[0]["type"], "result");
    EXPECT_EQ(agg[0]["exit_code"], 0);

    // The limit of 1 second is well below the 5 seconds of sleep, so the command cannot end by
    // itself first.
    auto to = ask(s, with_auth({{"type", "exec"}, {"server", "srv"}, {"command", "sleep 5"}, {"timeout", 1}}));
    EXPECT_EQ(to.back()["code"], "TIMEOUT");
    EXPECT_EQ(to.back()["reason"], "timeout");
}

TEST_F(DaemonE2E, BusySessionAndWait) {
    Socket a = client();
    Socket b = client();
    ask(a, with_auth({{"type", "connect"}, {"server", "other"}}, "A"));
    // A holds the session until B has been refused and has asked to wait.
    RemoteGate gate;
    // arrive_cmd reports from inside the running command. Once wait_arrived returns, A surely
    // holds the session, so B's refusal does not depend on timing.
    send_message(a, with_auth({{"type", "exec"}, {"server", "other"}, {"command", gate.arrive_cmd() + "; " + gate.wait_cmd()}},
                              "A"));
    ASSERT_TRUE(gate.wait_arrived());
    auto busy = ask(b, with_auth({{"type", "exec"}, {"server", "other"}, {"command", "true"}}, "B"));
    ASSERT_EQ(busy.back()["code"], "SESSION_BUSY");
    const std::string text = busy.back()["message"];
    // rfind with position 0 tests for a prefix. The time after "since: " changes from run to run,
    // so only the text before it and the closing bracket are compared.
    EXPECT_EQ(text.rfind("Server other is locked by A (since: ", 0), 0u) << text;
    EXPECT_EQ(text.back(), ')');
    // Sent while A still holds the session. Should the daemon read it only after A has finished, B
    // simply finds the session free, so the expected "done" is the same either way.
    send_message(b, with_auth({{"type", "exec"}, {"server", "other"}, {"command", "echo after"}, {"wait", true},
                               {"wait_timeout", 120}},
                              "B"));
    gate.open();
    auto waited = read_replies(b);
    EXPECT_EQ(waited.back()["type"], "done") << waited.back();
    // A's closing message has been waiting unread on its own socket while B was served; replies of
    // the two connections do not mix.
    EXPECT_EQ(read_replies(a).back(), (json{{"type", "done"}, {"exit_code", 0}}));
}

TEST_F(DaemonE2E, UploadDownloadAndSync) {
    TempDir local;
    const std::string remote = sshd().data_dir() + "/e2e";
    Socket s = client();
    std::string payload;
    // Gives a binary pattern: 31 and 251 share no factor, so each value from 0 to 250 turns up in
    // every 251 bytes, NUL, newline and bytes above 127 included. For example i = 1 gives 31 and i
    // = 9 gives 279 % 251 = 28. A transfer that treated the data as text would not compare equal.
    for (int i = 0; i < 200000; ++i) payload += static_cast<char>(i * 31 % 251);
    write_all(local / "blob.bin", payload);
    auto up = ask(s, with_auth({{"type", "upload"}, {"server", "srv"}, {"local_path", (local / "blob.bin").string()},
                                {"remote_path", remote + "-blob.bin"}}));
    ASSERT_EQ(up.back()["type"], "transfer_complete") << up.back();
    EXPECT_EQ(up.back()["verified"], true);
    auto down = ask(s, with_auth({{"type", "download"}, {"server", "srv"}, {"remote_path", remote + "-blob.bin"},
                                  {"local_path", (local / "back.bin").string()}}));
    ASSERT_EQ(down.back()["type"], "transfer_complete") << down.back();
    EXPECT_EQ(read_all(local / "back.bin"), payload);

    std::filesystem::create_directories(local / "tree/sub");
    write_all(local / "tree/a.txt", "a");
    write_all(local / "tree/sub/b.txt", "b");
    json sync = {{"type", "sync"}, {"server", "srv"}, {"local_dir", (local / "tree").string()},
                 {"remote_dir", remote + "-tree"}};
    auto first = ask(s, with_auth(sync));
    ASSERT_EQ(first.back()["type"], "sync_complete") << first.back();
    // The same request over an unchanged tree. The size check below allows the closing message
    // alone, so one progress message for a file sent again would fail it.
    auto second = ask(s, with_auth(sync));
    ASSERT_EQ(second.back()["type"], "sync_complete");
    EXPECT_EQ(second.size(), 1u);  // nothing to do the second time
}

// A client that runs its next command the moment its sync has answered
// (on a new connection, as `shipcrate sync … && runbolt …` does) finds the
// server free, whatever the sync had to clear up.
TEST_F(DaemonE2E, ACommandRightAfterASyncIsNeverRefused) {
    TempDir local;
    for (int d = 0; d < 20; ++d) {
        const fs::path dir = local / "tree" / ("d" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < 100; ++f) write_all(dir / ("f" + std::to_string(f)), std::to_string(f));
    }
    // The process id keeps the remote directory apart from those of other runs, so the first round
    // has all 20 * 100 = 2000 files to send and the later rounds find them in place.
    json sync = {{"type", "sync"}, {"server", "srv"}, {"local_dir", (local / "tree").string()},
                 {"remote_dir", sshd().data_dir() + "/e2e-chain-" + std::to_string(::getpid())}};
    for (int round = 0; round < 6; ++round) {
        Socket a = client();
        auto done = ask(a, with_auth(sync, "chain"));
        ASSERT_EQ(done.back()["type"], "sync_complete") << done.back();
        Socket b = client();
        // Sent without "wait", so a session still held by the sync would answer SESSION_BUSY at
        // once. Using the same client id does not help, as the lock is not re-entrant.
        auto next = ask(b, with_auth({{"type", "exec"}, {"server", "srv"}, {"command", "true"}}, "chain"));
        EXPECT_EQ(next.back(), (json{{"type", "done"}, {"exit_code", 0}})) << "round " << round;
    }
}

TEST_F(DaemonE2E, InvalidateStatusDisconnectAndAClientThatDies) {
    Socket s = client();
    ask(s, with_auth({{"type", "connect"}, {"server", "srv"}}));
    auto marked = ask(s, with_auth({{"type", "invalidate_session"}, {"host", sshd().host()}, {"port", sshd().port()}}));
    ASSERT_EQ(marked.back()["type"], "invalidate_session_ok");
    // The session is marked by host and port, which other profiles share, so further names may be
    // listed too. The quotes in the search text make it match the whole name "srv" and not a
    // longer one.
    EXPECT_NE(marked.back()["marked"].dump().find("\"srv\""), std::string::npos);

    // A client killed while its command streams leaves the daemon serving.
    pid_t child = ::fork();
    if (child == 0) {
        // The child needs a connection of its own: the inherited socket is shared with the parent,
        // and replies read from it here would be missing there.
        Socket c = connect_unix(daemon_->socket_path(), Seconds(2.0));
        send_message(c, with_auth({{"type", "exec"}, {"server", "srv"}, {"command", "for i in 1 2 3 4 5 6; do echo $i; sleep 0.3; done"}},
                                  "doomed"));
        // One reply shows that the command is streaming, with most of its 6 * 0.3 = 1.8 seconds
        // still to go. The child then leaves through _exit, which runs no destructors or exit
        // handlers, so its copies of the fixture and of the test framework's state are not torn
        // down.
        recv_message(c);
        ::_exit(0);
    }
    int st;
    ::waitpid(child, &st, 0);
    json status;
    // Polls until the daemon has let go of the dead client's session. A session absent from the
    // status would read as null, which is not equal to false, so this also requires that "srv" is
    // still listed.
    EXPECT_TRUE(wait_until([&] {
        status = ask(s, with_auth({{"type", "status"}})).back();
        return status["sessions"]["srv"]["session_locked"] == false;
    })) << status;
    EXPECT_TRUE(status["sessions"]["srv"]["quality"].is_object());

    auto bye = ask(s, with_auth({{"type", "disconnect"}, {"server", "srv"}}));
    EXPECT_EQ(bye.back(), (json{{"type", "disconnected"}, {"server", "srv"}}));
    status = ask(s, with_auth({{"type", "status"}})).back();
    EXPECT_FALSE(status["sessions"].contains("srv"));
}

TEST_F(DaemonE2E, LogHasOrderedAuditRecordsAndNoSecrets) {
    Socket s = client();
    ask(s, with_auth({{"type", "exec"}, {"server", "srv"}, {"command", "true"}}));
    // Sent without with_auth, which would replace the wrong secret with the valid one. The ping
    // below carries no secret at all and still has to be answered.
    send_message(s, json{{"type", "status"}, {"auth", "wrong"}});
    recv_message(s);
    ask(s, json{{"type", "ping"}});
    // The expected text fixes the order of the members and stops before the duration, the first
    // value that varies.
    const std::string exec_record = "INFO      brackenfold.audit  {\"client_id\": \"agent\", \"server\": \"srv\", "
                                    "\"command\": \"true\", \"exit_code\": 0, \"stream\": false, \"duration_ms\": ";
    const std::string auth_record = "\"has_auth\": true, \"event\": \"auth_failed\", \"ts\": \"";
    std::string log;
    EXPECT_TRUE(wait_until([&] {
        log = daemon_->log_text();
        return log.find(exec_record) != std::string::npos && log.find(auth_record) != std::string::npos;
    })) << log;
    // Searches everything logged since the daemon started. It runs at DEBUG level, so the most
    // detailed records are covered as well.
    EXPECT_EQ(log.find(sshd().password()), std::string::npos);
    EXPECT_EQ(log.find(*secret_), std::string::npos);
}

TEST_F(DaemonE2E, ACommandWhoseClientHungUpIsStopped) {
    // A command of its own that would hold the session for an hour.
    const std::string command = "sleep 3" + std::to_string(::getpid()) + ".7";
    // With -f and -x pgrep compares the full command line exactly, so the shell that runs pgrep,
    // whose own line merely contains the text, does not match. The search is local because the SSH
    // server runs on this machine; the process id in the command keeps other sleeps out.
    const std::string running = "pgrep -x -f '" + command + "' >/dev/null 2>&1";
    {
        Socket gone = client();
        send_message(gone, with_auth({{"type", "exec"}, {"server", "srv"}, {"command", command}}, "gone"));
        ASSERT_TRUE(wait_until([&] { return std::system(running.c_str()) == 0; })) << "the command never started";
    }  // hangs up without waiting for the end
    Socket s = client();
    // The sleep lasts far longer than the 120 seconds allowed for waiting, so "done" can come only
    // if the daemon gave up the abandoned command.
    auto r = ask(s, with_auth({{"type", "exec"}, {"server", "srv"}, {"command", "echo free"}, {"wait", true},
                              {"wait_timeout", 120}}));
    EXPECT_EQ(r.back()["type"], "done") << r.back();
    EXPECT_TRUE(wait_until([&] { return std::system(running.c_str()) != 0; })) << "remote command still running";
}

TEST_F(DaemonE2E, ALineNestedTooDeepIsRefusedAndTheDaemonServesOn) {
    struct Case {
        const char* name;
        json request;  // "deep" marks the member that gets the nesting
    };
    // The first request carries no secret, so the refusal must come before authentication. The
    // second passes "deep" as the client id argument, because with_auth would overwrite one in the
    // request.
    const Case cases[] = {
        {"type, before authentication", json{{"type", "deep"}}},
        {"client id, after a valid secret", with_auth({{"type", "exec"}, {"server", "srv"}, {"command", "true"}},
                                                     "deep")},
    };
    // The brackets balance, so the line is valid JSON and only its depth can be the reason for the
    // refusal.
    const std::string nesting = std::string(30000, '[') + std::string(30000, ']');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string line = json_wire(c.request);
        // Replaces the six characters of "deep", quotes included, with the bare array. Working on
        // the text avoids building and writing out a value 30000 levels deep in the test itself.
        line.replace(line.find("\"deep\""), 6, nesting);
        ASSERT_GT(line.size(), 60000u);
        Socket s = client();
        s.send_all(line + "\n");
        EXPECT_EQ(read_replies(s).back(), (json{{"type", "error"},
                                                {"code", "PROTOCOL_ERROR"},
                                                {"message", "Invalid request format."}}));
        // The refusal must leave this connection usable, and the ping on a fresh one shows that
        // the process as a whole survived.
        EXPECT_EQ(ask(s, json{{"type", "ping"}}).back(), (json{{"type", "pong"}}));
        Socket fresh = client();
        EXPECT_EQ(ask(fresh, json{{"type", "ping"}}).back(), (json{{"type", "pong"}}));
    }
}

namespace {

using bf::testing::count_of;

}  // namespace

TEST_F(DaemonE2E, RacingFirstRequestsShareOneConnect) {
    auto& d = sshd();
    struct Case {
        const char* name;
        json request;
        std::string reply;
    };
    // The exec case needs "wait", since ten commands share one session lock and would otherwise be
    // refused as busy.
    const Case cases[] = {
        {"exec", json{{"type", "exec"}, {"command", "echo ok"}, {"wait", true}}, "done"},
        {"connect", json{{"type", "connect"}}, "connected"},
    };
    for (const auto& c : cases) {
        const std::string profile = std::string("race-") + c.name;
        // A new profile for each case, so no session exists yet and all ten clients arrive while
        // the first connect is still to be made.
        add_server({.name = profile, .host = d.host(), .port = d.port(), .username = d.user(), .password = d.password()});
        // The log is shared by the whole suite, so only the text added from here on is counted.
        const std::size_t log_from = daemon_->log_text().size();
        constexpr int N = 10;
        // Sized in advance: each thread writes only its own element and the vector never grows, so
        // no mutex is needed. The results are read after all threads have been joined.
        std::vector<json> last(N);
        std::vector<std::thread> clients;
        for (int i = 0; i < N; ++i)
            clients.emplace_back([&, i] {
                Socket s = client();
                json req = c.request;
                req["server"] = profile;
                last[static_cast<std::size_t>(i)] = ask(s, with_auth(req, "racer" + std::to_string(i))).back();
            });
        for (auto& t : clients) t.join();
        for (const auto& r : last) EXPECT_EQ(r["type"], c.reply) << c.name << " " << r;
        const std::string log = daemon_->log_text().substr(log_from);
        EXPECT_EQ(count_of(log, "brackenfold.ssh  Connected to "), 1u) << c.name << "\n" << log;
        EXPECT_EQ(log.find("SSH session was disconnected."), std::string::npos) << c.name;
    }
}

TEST_F(DaemonE2E, AClientThatGaveUpWaitingGetsNothingRun) {
    const std::string marker = sshd().data_dir() + "/ghost-" + std::to_string(::getpid());
    // A file left by an earlier run with the same process id would look as if B's command had run.
    std::filesystem::remove(marker);
    Socket a = client();
    ask(a, with_auth({{"type", "connect"}, {"server", "other"}}, "A"));
    send_message(a, with_auth({{"type", "exec"}, {"server", "other"}, {"command", "sleep 2"}}, "A"));
    Socket s = client();
    // Waits until A's command really holds the session, for otherwise B's request could get in
    // first and run. Status requests are answered while the session is locked.
    for (int i = 0; i < 500; ++i) {
        if (ask(s, with_auth({{"type", "status"}})).back()["sessions"]["other"]["session_locked"] == true) break;
        std::this_thread::sleep_for(20ms);
    }
    {
        // Queued behind A, then gone (as a client that timed out and retries).
        Socket queued = client();
        send_message(queued, with_auth({{"type", "exec"}, {"server", "other"}, {"command", "touch " + marker},
                                        {"wait", true}},
                                       "B"));
    }
    while (auto m = recv_message(a))
        if ((*m)["type"] == "done") break;
    // Waits for the daemon's decision about B before looking for the marker. Checked earlier, the
    // marker could be absent merely because B's turn had not come yet.
    bool logged = false;
    for (int i = 0; i < 500 && !logged; ++i) {
        logged = daemon_->log_text().find("Client B hung up before its exec on other could start; nothing was run.") !=
                 std::string::npos;
        if (!logged) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(logged);
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The server is free for the next client.
    auto r = ask(s, with_auth({{"type", "exec"}, {"server", "other"}, {"command", "true"}}, "C"));
    EXPECT_EQ(r.back()["type"], "done") << r.back();
}

TEST_F(DaemonE2E, RequestValuesCannotForgeLogRecords) {
    const std::string forged = "2031-01-01T00:00:00  INFO      brackenfold.audit  {\"client_id\": \"admin\"}";
    Socket s = client();
    // Both the server name and the client id contain a line break followed by a complete imitation
    // record; the id also ends in a terminal control sequence.
    auto r = ask(s, with_auth({{"type", "exec"}, {"server", "nowhere\n" + forged}, {"command", "true"}},
                              "agent\n" + forged + "\x1b[2J"));
    EXPECT_EQ(r.back()["code"], "CONN_FAILED");
    std::string log;
    for (int i = 0; i < 100; ++i) {
        log = daemon_->log_text();
        if (log.find("[CONN_FAILED] Server profile 'nowhere") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    // Every value stays inside its own record, escaped.
    EXPECT_NE(log.find("[agent\\n" + forged + "\\x1b[2J]: [CONN_FAILED] Server profile 'nowhere\\n" + forged +
                       "' not found"),
              std::string::npos)
        << log;
    // Goes through every line: an unescaped line break anywhere would put the imitation record at
    // the start of a line, where its 2031 date shows it.
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) EXPECT_NE(line.rfind("2031-01-01", 0), 0u) << line;
}

TEST_F(DaemonE2E, FailedFirstConnectsLeaveThePoolFree) {
    Socket s = client();
    // Twice the pool's size of servers that do not exist.
    for (int i = 0; i < 20; ++i) {
        const std::string name = "ghost" + std::to_string(i);
        auto r = ask(s, with_auth({{"type", "exec"}, {"server", name}, {"command", "true"}}));
        // Checked for each name because a failed connect that kept its place would fill the pool,
        // and later names would then get the message about the maximum number of sessions instead
        // of this one.
        EXPECT_EQ(r.back(), (json{{"type", "error"},
                                  {"code", "CONN_FAILED"},
                                  {"message", "Server profile '" + name + "' not found and no connection details provided."}}));
    }
    auto& d = sshd();
    add_server({.name = "late", .host = d.host(), .port = d.port(), .username = d.user(), .password = d.password()});
    auto r = ask(s, with_auth({{"type", "connect"}, {"server", "late"}}));
    EXPECT_EQ(r.back()["type"], "connected") << r.back();
    json sessions = ask(s, with_auth({{"type", "status"}})).back()["sessions"];
    // Sessions of earlier tests may be listed, so the check is only that no failed name stayed
    // behind.
    for (auto& [name, st] : sessions.items()) EXPECT_NE(name.rfind("ghost", 0), 0u) << name;
}

TEST_F(DaemonE2E, HugeTimeOutsMeanNoLimit) {
    Socket s = client();
    // These values do not survive a plain conversion to 64-bit nanoseconds: 10000000000 seconds is
    // 1e19 ns, above the limit of about 9.22e18. A wrapped or negative limit would show as a
    // time-out instead of "done". The last request puts the wait for the session to the same test.
    const json requests[] = {
        json{{"type", "exec"}, {"server", "srv"}, {"command", "echo ok"}, {"timeout", 1e308}},
        json{{"type", "exec"}, {"server", "srv"}, {"command", "echo ok"}, {"timeout", 10000000000LL}},
        json{{"type", "exec"}, {"server", "srv"}, {"command", "echo ok"}, {"stream", true}, {"timeout", 1e308}},
        json{{"type", "exec"}, {"server", "srv"}, {"command", "echo ok"}, {"wait", true}, {"wait_timeout", 1e10}},
    };
    for (const auto& req : requests) {
        auto r = ask(s, with_auth(req));
        EXPECT_EQ(r.back(), (json{{"type", "done"}, {"exit_code", 0}})) << req.dump();
        EXPECT_NE(r.front().dump().find("ok"), std::string::npos) << req.dump();
    }
}

TEST_F(DaemonE2E, NulInACommandOrPathIsRefused) {
    Socket s = client();
    // The length is given because the constructor would otherwise stop at the NUL and yield just
    // "a".
    const std::string nul("a\0b", 3);
    const json requests[] = {
        json{{"type", "exec"}, {"server", "srv"}, {"command", "echo " + nul}},
        json{{"type", "upload"}, {"server", "srv"}, {"local_path", "/etc/hostname"}, {"remote_path", "/tmp/" + nul}},
        json{{"type", "download"}, {"server", "srv"}, {"remote_path", "/etc/" + nul}, {"local_path", "/tmp/x"}},
        json{{"type", "connect"}, {"server", "srv" + nul}},
    };
    // All requests use one connection, so each refusal must also leave it open; a closed one would
    // show up as "connection closed" in place of the error.
    for (const auto& req : requests)
        EXPECT_EQ(ask(s, with_auth(req)).back(),
                  (json{{"type", "error"}, {"code", "PROTOCOL_ERROR"}, {"message", "Invalid request format."}}))
            << req.dump();
}
