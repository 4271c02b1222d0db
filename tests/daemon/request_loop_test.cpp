// The daemon's request loop whole, over a private socket: the checks
// before dispatch, each request type on scripted sessions, the pool and the
// session locks, and the deadlines of connections that proved nothing.
#include "daemon/handler.hpp"

#include "core/protocol.hpp"
#include "daemon/fake_session.hpp"
#include "ipc/wiregate.hpp"
#include "support/test_support.hpp"
#include "sync/fake_remote.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <thread>

using namespace bf;
using namespace bf::testing;
using namespace std::chrono_literals;

namespace {

// Stands in for the daemon's secret: SetUp gives it to the context and authed() puts it into
// requests. A test that needs a wrong secret of the same length fills 64 characters with another
// letter.
const std::string SECRET(64, 'a');

// A listener on a private Unix socket serving the daemon's request loop
// over scripted sessions.
class RequestLoop : public ::testing::Test {
protected:
    // Builds the pool, the context and the server in that order, since the context points at the
    // pool and the handler works from the context. Tests go on changing ctx and config after the
    // server has started, and count on the handler seeing those changes.
    void SetUp() override {
        config.max_sessions = 4;
        // The pool calls this on the server's threads when it needs a new session. The prepare
        // hook runs before the session is recorded, so a test that sees a session counted in
        // sessions_made() knows its settings are already applied.
        pool = std::make_unique<SessionPool>(config, [this](const SessionSpec& spec) {
            auto s = std::make_shared<FakeSession>(spec);
            if (prepare) prepare(*s);
            std::lock_guard<std::mutex> g(made_mu);
            made.push_back(s);
            return s;
        });
        ctx.pool = pool.get();
        ctx.log = &get_logger("brackenfold.daemon");
        ctx.config = &config;
        ctx.ipc_secret = SECRET;
        // Reads profiles without a lock, so a test has to fill the map before it sends a request
        // that looks a name up.
        ctx.resolve_server = [this](const std::string& name) -> std::optional<ServerProfile> {
            auto it = profiles.find(name);
            if (it == profiles.end()) return std::nullopt;
            return it->second;
        };
        // Syncs run between two local folders.
        std::filesystem::create_directories(dir / "l");
        std::filesystem::create_directories(dir / "r");
        // The pooled session is ignored, so a sync request works on the local folders made above
        // whatever server it names.
        ctx.sync_target = [](PooledSession&) { return std::make_unique<FakeTarget>(); };
        path = (dir / "d.sock").string();
        server = std::make_unique<IPCServer>(_make_handler(ctx), path);
        server->start();
    }
    // The server is stopped while the pool, the context and the recorded sessions still exist,
    // because its handlers use all three.
    void TearDown() override { server->stop(); }

    Socket client() { return connect_unix(path, Seconds(2.0)); }

    // Sends one request and reads replies up to its terminal one.
    std::vector<json> ask(Socket& s, json req) {
        // "output" is not among the terminal types, so a streamed exec yields its output messages
        // followed by "done". A new kind of final reply has to be added to the set, or this loop
        // goes on reading after the request has been answered.
        send_message(s, req);
        std::vector<json> replies;
        static const std::set<std::string> terminal = {"pong", "status", "connected", "done", "result",
                                                       "transfer_complete", "sync_complete",
                                                       "invalidate_session_ok", "disconnected", "error"};
        for (;;) {
            auto m = recv_message(s);
            // An empty result means the daemon closed the connection. The replies read so far are
            // returned, possibly none, so a caller that takes back() directly relies on at least
            // one having come.
            if (!m) break;
            replies.push_back(*m);
            if (terminal.count((*m)["type"].get<std::string>())) break;
        }
        return replies;
    }
    json ask1(Socket& s, json req) {
        auto r = ask(s, std::move(req));
        // A connection closed without a reply gives a null json, which compares unequal to every
        // expected reply instead of failing on an empty vector.
        return r.empty() ? json() : r.back();
    }
    bool eventually_logged(const std::string& text) {
        return wait_until([&] { return logs->contains(text); });
    }
    // Waits until `n` requests wait for the server's session lock.
    bool waiting_for_lock(const std::string& server, std::size_t n) {
        // The count has to match exactly, so this suits moments when the lock is held and nobody
        // leaves the line. A server with no entry in the pool counts as not there yet, and the
        // poll goes on.
        return wait_until([&] {
            auto entry = pool->get(server);
            return entry && entry->lock->waiting() == n;
        });
    }
    std::size_t count_logged(const std::string& text) {
        // Counts log records, not occurrences: a record holding the text twice adds one, because
        // the comparison contributes 0 or 1.
        std::size_t n = 0;
        for (auto& r : logs->snapshot()) n += r.message.find(text) != std::string::npos;
        return n;
    }
    // Works on its own copy and overwrites any "auth" already there, so the caller's request stays
    // as it was.
    static json authed(json req) {
        req["auth"] = SECRET;
        return req;
    }
    // Sessions are numbered in the order the pool made them, failed ones included. An index not
    // made yet throws. The shared pointer lets a test inspect a session after the pool has dropped
    // it.
    std::shared_ptr<FakeSession> session(std::size_t i) {
        std::lock_guard<std::mutex> g(made_mu);
        return made.at(i);
    }
    std::size_t sessions_made() {
        std::lock_guard<std::mutex> g(made_mu);
        return made.size();
    }
    // Waits (generously) for a condition that another thread brings about.
    static bool eventually(const std::function<bool()>& cond) {
        // 1000 rounds of 10 ms allow about ten seconds, with one last check after the final sleep.
        // Tests use it for states that another thread reaches, so a slow machine delays a test
        // rather than failing it.
        for (int i = 0; i < 1000; ++i) {
            if (cond()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return cond();
    }

    // Members are destroyed in reverse order, so the server goes before the context, the pool and
    // this folder, which holds its socket file.
    TempDir dir;
    std::string path;
    AppConfig config;
    std::unique_ptr<SessionPool> pool;
    // Guards made, which the server's threads append to while the test thread reads it.
    std::mutex made_mu;
    // A second owner of each session, which keeps counters such as disconnects readable after the
    // pool has removed the entry.
    std::vector<std::shared_ptr<FakeSession>> made;
    std::map<std::string, ServerProfile> profiles;
    // Applied to every session as the pool makes it (before any use).
    std::function<void(FakeSession&)> prepare;
    DaemonContext ctx;
    std::unique_ptr<IPCServer> server;
    ScopedLogCapture logs;
};

// Replies are compared whole, so a reply with an additional field does not match this. The timeout
// error, which also carries a "reason", is therefore written out where it is expected.
json err(const std::string& code, const std::string& message) {
    return json{{"type", "error"}, {"code", code}, {"message", message}};
}

}  // namespace

// Every row goes over the same socket, so each one also shows that the refusals before it left the
// connection usable and sent exactly one reply each.
TEST_F(RequestLoop, ChecksInOrderAndKeepsTheConnection) {
    Socket s = client();
    // The server runs inside the test process, so the PID in the message is this process's own.
    const json auth_failed = err("AUTH_REQUIRED", "IPC authentication failed: the daemon (PID " +
                                                      std::to_string(::getpid()) +
                                                      ") answers but refuses this folder's secret: restart it with: "
                                                      "fleetdeck restart-daemon");
    const json no_client = err("PROTOCOL_ERROR",
                               "Missing required field 'client_id'. Identify yourself with your Agent ID or username "
                               "(e.g. 'my-deploy-agent' or 'pim').");
    struct Case {
        json request;
        json reply;
    };
    // The rows fix the order of the checks. An exec without a secret and without a client_id is
    // told of the secret first, while a ping needs no secret yet still has its fields checked. An
    // unexpected "server_name" is refused in an exec but tolerated in invalidate_session, where
    // the unusable port "abc" simply marks nothing. Type names are case-sensitive, and a name
    // containing an apostrophe is quoted with double quotes.
    const Case cases[] = {
        {json{{"type", "ping"}}, json{{"type", "pong"}}},
        {json{{"type", "status"}}, auth_failed},
        {json{{"type", "status"}, {"auth", "wrong"}}, auth_failed},
        {authed({{"type", "status"}}), json{{"type", "status"}, {"sessions", json::object()}, {"policies", json::object()}}},
        {authed({{"type", "exec"}, {"command", "x"}}), no_client},
        {json{{"type", "exec"}, {"command", "x"}}, auth_failed},  // authentication comes first
        {authed({{"type", "exec"}, {"client_id", "c"}}), err("PROTOCOL_ERROR", "Invalid request format.")},
        {authed({{"type", "exec"}, {"client_id", "c"}, {"command", "x"}, {"server_name", "a"}}),
         err("PROTOCOL_ERROR", "Invalid request format.")},
        {json{{"type", "ping"}, {"extra", 1}}, err("PROTOCOL_ERROR", "Invalid request format.")},
        {authed({{"type", "Ping"}}), err("PROTOCOL_ERROR", "Unknown request type: 'Ping'")},
        {authed({{"type", "it's"}}), err("PROTOCOL_ERROR", "Unknown request type: \"it's\"")},
        {authed({{"client_id", "c"}}), err("PROTOCOL_ERROR", "Unknown request type: ''")},
        {authed({{"type", "exec"}, {"client_id", "c"}, {"command", "x"}}),
         json{{"type", "error"},
              {"code", "PROTOCOL_ERROR"},
              {"message", "Missing 'server' field and no default server configured."}}},
        {authed({{"type", "exec"}, {"client_id", "c"}, {"command", "x"}, {"server", "nope"}}),
         err("CONN_FAILED", "Server profile 'nope' not found and no connection details provided.")},
        {authed({{"type", "invalidate_session"}, {"host", "h"}, {"port", "abc"}, {"server_name", "x"}}),
         json{{"type", "invalidate_session_ok"}, {"marked", json::array()}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ask1(s, c.request), c.reply) << c.request.dump();
    // The reply is the same whether the secret was absent or wrong; only the log tells the two
    // apart, through has_auth.
    EXPECT_TRUE(logs->contains("\"has_auth\": false, \"event\": \"auth_failed\""));
    EXPECT_TRUE(logs->contains("\"has_auth\": true, \"event\": \"auth_failed\""));
    // The client gets a general "Invalid request format."; the field at fault is named in the log
    // alone.
    EXPECT_TRUE(logs->contains("IPC validation error type='exec' field=('command',) msg="));

    // A line that is not a JSON object: refused, the connection goes on.
    s.send_all("[1,2]\nnot json\n");
    // "[1,2]" parses as JSON but is no object, and the second line does not parse at all. Each
    // gets its own PROTOCOL_ERROR.
    EXPECT_EQ(recv_message(s).value()["code"], "PROTOCOL_ERROR");
    EXPECT_EQ(recv_message(s).value()["code"], "PROTOCOL_ERROR");
    // Three requests in one write are answered in order.
    s.send_all("{\"type\":\"ping\"}\n{\"type\":\"status\"}\n{\"type\":\"ping\"}\n");
    EXPECT_EQ(recv_message(s).value()["type"], "pong");
    // The refused request in the middle takes its place in the order and does not stop the ping
    // behind it.
    EXPECT_EQ(recv_message(s).value()["code"], "AUTH_REQUIRED");
    EXPECT_EQ(recv_message(s).value()["type"], "pong");
}

// Follows one session from its connect through each way a command can end, then checks what the
// audit log kept of it. FakeSession picks its behaviour by the command text: "timeout", "boom" and
// "nocode" are scripted outcomes.
TEST_F(RequestLoop, ConnectExecAndAudit) {
    Socket s = client();
    // No profile "web" exists here; the host in the request is enough. Port and username are left
    // out and come back as 22 and the empty string, and the password is not echoed.
    json connected = ask1(s, authed({{"type", "connect"},
                                     {"client_id", "agent"},
                                     {"server", "web"},
                                     {"host", "10.0.0.5"},
                                     {"password", "hunter2"}}));
    EXPECT_EQ(connected, (json{{"type", "connected"},
                               {"server", "web"},
                               {"host", "10.0.0.5"},
                               {"port", 22},
                               {"username", ""},
                               {"server_hostkey", "SHA256:fake"}}));
    EXPECT_EQ(session(0)->params.password, "hunter2");
    // A connect that gives no fingerprint leaves the field unset rather than set to an empty
    // string.
    EXPECT_FALSE(session(0)->params.hostkey_fingerprint.has_value());

    // Connected already: new details are ignored.
    ask1(s, authed({{"type", "connect"}, {"client_id", "agent"}, {"server", "web"}, {"host", "other"}}));
    // Only the number of connects is checked here. What a connect naming a different host is
    // answered is checked in ADirectConnectGetsItsOwnTargetOrNothing.
    EXPECT_EQ(session(0)->connects, 1);

    auto replies = ask(s, authed({{"type", "exec"}, {"client_id", "agent"}, {"server", "web"}, {"command", "ls"}}));
    // With streaming, the default, the output comes as its own message and the exit code in a
    // final "done". With realtime off, as in the next request, a single "result" is the whole
    // answer.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], (json{{"type", "output"}, {"data", "out:ls"}, {"stream", "stdout"}}));
    EXPECT_EQ(replies[1], (json{{"type", "done"}, {"exit_code", 3}}));

    replies = ask(s, authed({{"type", "exec"}, {"client_id", "agent"}, {"server", "web"}, {"command", "ls"},
                             {"realtime", false}}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["type"], "result");

    EXPECT_EQ(ask1(s, authed({{"type", "exec"}, {"client_id", "agent"}, {"server", "web"}, {"command", "timeout"}})),
              (json{{"type", "error"}, {"code", "TIMEOUT"}, {"message", "Command timed out after 1s"}, {"reason", "timeout"}}));
    json internal = ask1(s, authed({{"type", "exec"}, {"client_id", "agent"}, {"server", "web"}, {"command", "boom"}}));
    // The exception's text must stay out of the reply, since it can carry internal details. The
    // client gets a fixed sentence, and the next line finds the real text in the log.
    EXPECT_EQ(internal, err(ERR_INTERNAL_ERROR, "An internal error occurred. Check the daemon log for details."));
    EXPECT_TRUE(logs->contains("err=secret internal detail /etc/x"));
    ask1(s, authed({{"type", "exec"}, {"client_id", "agent"}, {"server", "web"}, {"command", "nocode"}}));

    std::string long_cmd(300, 'x');
    ask(s, authed({{"type", "exec"}, {"client_id", "agent"}, {"server", "web"}, {"command", long_cmd}}));
    // The closing quote right after 200 characters proves the cut: the command has 300, and an
    // uncut one would show another x there. Waiting for this record also ensures that the last
    // command's audit line is in place before the snapshot below.
    EXPECT_TRUE(eventually_logged("\"command\": \"" + std::string(200, 'x') + "\", "));

    std::vector<std::string> audits;
    // Audit lines are picked by logger name, because the password check below is about the audit
    // log only.
    for (auto& r : logs->snapshot())
        if (r.name == "brackenfold.audit") audits.push_back(r.message);
    auto has = [&](const std::string& text) {
        for (auto& a : audits)
            if (a.find(text) != std::string::npos) return true;
        return false;
    };
    // The text is matched up to "duration_ms", whose value differs from run to run. This also
    // fixes the order of the fields before it.
    EXPECT_TRUE(has("{\"client_id\": \"agent\", \"server\": \"web\", \"host\": \"10.0.0.5\", \"port\": 22, \"user\": \"\", "
                    "\"duration_ms\": "));
    EXPECT_TRUE(has("\"command\": \"ls\", \"exit_code\": 3, \"stream\": false"));
    // A command that timed out has no exit code and is logged as null, whereas one that ended
    // without reporting a code is logged as -1.
    EXPECT_TRUE(has("\"command\": \"timeout\", \"exit_code\": null"));
    EXPECT_TRUE(has("\"command\": \"nocode\", \"exit_code\": -1"));
    EXPECT_TRUE(has("\"command\": \"" + std::string(200, 'x') + "\", "));
    for (auto& a : audits) EXPECT_EQ(a.find("hunter2"), std::string::npos);
    // The lock is free after every one of those, failures included.
    ask1(s, json{{"type", "ping"}});  // the previous request has ended when this is answered
    // Reading the status straight after the ping needs no polling, because requests on one
    // connection are handled in turn.
    EXPECT_EQ(pool->all_status()["web"]["session_locked"], false);
}

// A client that meets a held session lock is either refused at once or, with "wait", queued.
// Client A's command is held inside the fake session, so the lock stays taken for as long as the
// test needs.
TEST_F(RequestLoop, BusySessionWaitAndDisconnect) {
    profiles["web"] = ServerProfile{};
    profiles["web"].name = "web";
    profiles["web"].host = "h";
    profiles["web"].sudo_prompt_pattern = "pw:";
    Socket a = client();
    Socket b = client();
    ask1(a, authed({{"type", "connect"}, {"client_id", "A"}, {"server", "web"}}));
    auto fake = session(0);
    // Both settings reach the session in this order and exactly once, with the sudo pattern taken
    // from the profile.
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"set_sudo_pattern:pw:", "set_server_name:web"}));
    fake->block = true;
    // Runs in its own thread because ask() returns only when the command ends, and that needs
    // release_command() from this thread.
    std::thread first([&] { ask(a, authed({{"type", "exec"}, {"client_id", "A"}, {"server", "web"}, {"command", "x"}})); });
    // Without this, B's request could arrive before A's command has taken the lock, and would then
    // run instead of being refused.
    fake->wait_until_running();

    json busy = ask1(b, authed({{"type", "exec"}, {"client_id", "B"}, {"server", "web"}, {"command", "y"}}));
    EXPECT_EQ(busy["code"], "SESSION_BUSY");
    // Searching backwards from position 0 makes this a prefix test; the time that follows "since:
    // " varies.
    EXPECT_EQ(busy["message"].get<std::string>().rfind("Server web is locked by A (since: ", 0), 0u) << busy;
    // Transfers use the same lock as commands, so an upload is refused in the same way.
    EXPECT_EQ(ask1(b, authed({{"type", "upload"}, {"client_id", "B"}, {"server", "web"}, {"local_path", "l"},
                              {"remote_path", "r"}}))["code"],
              "SESSION_BUSY");
    json status = ask1(b, authed({{"type", "status"}}));
    EXPECT_EQ(status["sessions"]["web"]["lock_holder"]["client_id"], "A");

    // With wait, B runs once A is done.
    std::thread waiter([&] {
        auto r = ask(b, authed({{"type", "exec"}, {"client_id", "B"}, {"server", "web"}, {"command", "y"},
                                {"wait", true}, {"wait_timeout", 120}}));
        EXPECT_EQ(r.back()["type"], "done");
    });
    // B has to be in line before the release, or A might finish first and the wait would go
    // untested. A failed check does not return from the test, so both threads are still joined.
    EXPECT_TRUE(waiting_for_lock("web", 1));
    // One release is enough for both commands: B's, which starts afterwards, runs to its end
    // without another.
    fake->release_command();
    first.join();
    waiter.join();

    Socket c = client();
    // C never opened this session. Naming the server is enough to disconnect it, whoever opened
    // it.
    EXPECT_EQ(ask1(c, authed({{"type", "disconnect"}, {"client_id", "C"}, {"server", "web"}})),
              (json{{"type", "disconnected"}, {"server", "web"}}));
    EXPECT_EQ(fake->disconnects, 1);
    EXPECT_TRUE(pool->server_names().empty());
    // Disconnecting a server that has no session gets the same reply as a real disconnect.
    EXPECT_EQ(ask1(c, authed({{"type", "disconnect"}, {"client_id", "C"}, {"server", "ghost"}})),
              (json{{"type", "disconnected"}, {"server", "ghost"}}));
}

TEST_F(RequestLoop, ConnectWaitsForTheSessionLockOnlySoLong) {
    // The connection drops under a long operation, which holds the lock: a
    // connect of another client gives up after its wait, with a reason,
    // instead of hanging until the operation ends.
    ctx.connect_lock_wait = Seconds(0.3);
    Socket a = client();
    Socket b = client();
    ask1(a, authed({{"type", "connect"}, {"client_id", "A"}, {"server", "web"}, {"host", "h"}}));
    auto fake = session(0);
    fake->block = true;
    std::thread first([&] { ask(a, authed({{"type", "exec"}, {"client_id", "A"}, {"server", "web"}, {"command", "a"}})); });
    fake->wait_until_running();
    {
        // The command is still running in the fake on another thread, so the flag is changed under
        // the fake's own mutex.
        std::lock_guard<std::mutex> g(fake->mu);
        fake->connected = false;
    }
    EXPECT_EQ(ask1(b, authed({{"type", "connect"}, {"client_id", "B"}, {"server", "web"}, {"host", "h"}})),
              err("SESSION_BUSY",
                  "Server web is locked by another operation. Connect timed out waiting for the session lock."));
    // The one attempt is A's first connect. B gave up without trying to reconnect a session that
    // was in use.
    EXPECT_EQ(fake->connect_attempts(), 1);
    fake->release_command();
    first.join();
    // Once the operation is over, the connect goes through.
    EXPECT_EQ(ask1(b, authed({{"type", "connect"}, {"client_id", "B"}, {"server", "web"}, {"host", "h"}}))["type"],
              "connected");
}

// Five clients queue for a server that a sixth keeps busy, each joining only when the one before
// is known to be in line, so the expected order is exact and not a matter of thread timing.
TEST_F(RequestLoop, ClientsWaitingForAServerRunInTheOrderTheyCame) {
    Socket a = client();
    ask1(a, authed({{"type", "connect"}, {"client_id", "A"}, {"server", "web"}, {"host", "h"}}));
    auto fake = session(0);
    fake->block = true;
    std::thread first([&] { ask(a, authed({{"type", "exec"}, {"client_id", "A"}, {"server", "web"}, {"command", "a"}})); });
    fake->wait_until_running();
    // Each waiter is in line before the next one asks; a disconnect waits
    // in the same line.
    const std::vector<std::string> names = {"w1", "w2", "w3", "w4", "w5"};
    std::vector<Socket> socks;
    std::vector<std::thread> waiters;
    // All sockets exist before the first thread starts. The threads use elements of this vector by
    // reference, and a later push_back could move them.
    for (std::size_t i = 0; i < names.size(); ++i) socks.push_back(client());
    for (std::size_t i = 0; i < names.size(); ++i) {
        waiters.emplace_back([&, i] {
            json req = {{"type", "exec"}, {"client_id", names[i]}, {"server", "web"}, {"command", names[i]},
                        {"wait", true}, {"wait_timeout", 120}};
            // The fourth waiter, w4, sends a disconnect instead of its exec.
            if (i == 3) req = {{"type", "disconnect"}, {"client_id", names[i]}, {"server", "web"}};
            ask(socks[i], authed(req));
        });
        // With i + 1 clients waiting, this one has taken its place and the next may start. On
        // failure the loop is left rather than the test, so that the threads already started are
        // released and joined.
        if (!waiting_for_lock("web", i + 1)) {
            ADD_FAILURE() << "waiter " << i << " not in line";
            break;
        }
    }
    fake->release_command();
    first.join();
    for (auto& t : waiters) t.join();
    // w1..w3 ran in order; the disconnect came next, so w5 found no session.
    EXPECT_EQ(fake->commands_run(), (std::vector<std::string>{"a", "w1", "w2", "w3"}));
    EXPECT_EQ(fake->disconnects, 1);
}

TEST_F(RequestLoop, DefaultServerInvalidateAndSync) {
    // Set after the server has started; the requests below that name no server depend on the
    // daemon picking this up.
    config.default_server = "db";
    profiles["db"] = ServerProfile{};
    profiles["db"].name = "db";
    profiles["db"].host = "db.example";
    profiles["db"].port = 2222;
    Socket s = client();
    // Names neither a server nor a host, so the connection comes entirely from the default
    // server's profile and is filed as "db".
    ask1(s, authed({{"type", "connect"}, {"client_id", "A"}}));
    EXPECT_EQ(pool->server_names(), (std::vector<std::string>{"db"}));
    auto r = ask(s, authed({{"type", "exec"}, {"client_id", "A"}, {"command", "x"}}));
    EXPECT_EQ(r.back()["type"], "done");

    // Hosts are compared exactly, upper and lower case included, so "DB.example" marks nothing.
    // The next request shows that a port given as text is accepted as well as a number.
    EXPECT_EQ(ask1(s, authed({{"type", "invalidate_session"}, {"host", "DB.example"}, {"port", 2222}}))["marked"],
              json::array());
    EXPECT_EQ(ask1(s, authed({{"type", "invalidate_session"}, {"host", "db.example"}, {"port", "2222"}}))["marked"],
              json::array({"db"}));
    // Numbers beyond the range of ports name no session, whatever their low bits.
    for (const json& port : {json(4294969518LL), json("4294969518"), json(1e308), json(2222.0 + 4294967296.0)})
        EXPECT_EQ(ask1(s, authed({{"type", "invalidate_session"}, {"host", "db.example"}, {"port", port}}))["marked"],
                  json::array())
            << port;
    // One mark, from the one request that matched. The numbers above test against cut-off
    // integers: 4294969518 is 4294967296 + 2222, so keeping only its low 32 bits would give 2222
    // and mark the session a second time.
    EXPECT_EQ(session(0)->stale_marks, 1);
    EXPECT_TRUE(logs->contains("invalidate_session host=db.example port=2222 marked=['db']"));

    const std::string local = (dir / "l").string(), remote = (dir / "r").string();
    const json synced = ask1(s, authed({{"type", "sync"}, {"client_id", "A"}, {"local_dir", local}, {"remote_dir", remote}}));
    EXPECT_EQ(synced["type"], "sync_complete") << synced.dump();
    EXPECT_EQ(synced["report"]["destination"], remote);
    // The log keeps the server as the request gave it, empty here, although the sync ran on the
    // default.
    EXPECT_TRUE(eventually_logged("\"server\": \"\", \"local_dir\": \"" + local + "\", \"remote_dir\": \"" + remote +
                                  "\", \"direction\": \"upload\", \"dry_run\": false"));
}

// Without a default server: a connection given by its details is filed
// under its target, a request naming no server works on the one session
// its client opened, and a disconnect naming none closes exactly the
// sessions its client opened.
TEST_F(RequestLoop, WithoutADefaultEachClientWorksOnAndClosesWhatItOpened) {
    profiles["web"] = ServerProfile{};
    profiles["web"].name = "web";
    profiles["web"].host = "web.example";
    Socket a = client();
    Socket b = client();
    // Builds a connect from an id and whatever details a case needs; update() adds them to the two
    // fixed fields, so a case can give a server, a host or both.
    auto connect = [&](Socket& s, const std::string& id, json details) {
        json req = {{"type", "connect"}, {"client_id", id}};
        req.update(details);
        return ask1(s, authed(req));
    };
    auto exec = [&](Socket& s, const std::string& id) {
        return ask(s, authed({{"type", "exec"}, {"client_id", id}, {"command", "ls"}})).back();
    };
    auto disconnect = [&](Socket& s, const std::string& id) {
        return ask1(s, authed({{"type", "disconnect"}, {"client_id", id}}));
    };
    const json missing = err("PROTOCOL_ERROR", "Missing 'server' field and no default server configured.");

    EXPECT_EQ(exec(a, "A"), missing);  // nothing opened yet
    json connected = connect(a, "A", {{"host", "10.0.0.5"}, {"username", "deploy"}, {"password", "pw"}});
    EXPECT_EQ(connected["type"], "connected") << connected;
    EXPECT_EQ(connected["server"], "");
    EXPECT_EQ(connect(b, "B", {{"server", "web"}})["type"], "connected");
    EXPECT_EQ(pool->server_names(), (std::vector<std::string>{"deploy@10.0.0.5:22", "web"}));
    // B asking for A's target again reuses A's session; A stays its opener.
    EXPECT_EQ(connect(b, "B", {{"host", "10.0.0.5"}, {"username", "deploy"}})["type"], "connected");
    EXPECT_EQ(session(0)->connects, 1);

    EXPECT_EQ(exec(a, "A")["type"], "done");
    EXPECT_EQ(session(0)->commands_run(), (std::vector<std::string>{"ls"}));
    // B counts as the opener of "web" only. If reusing A's session had made B an opener of that
    // too, this exec would be refused as ambiguous.
    EXPECT_EQ(exec(b, "B")["type"], "done");
    EXPECT_EQ(session(1)->commands_run(), (std::vector<std::string>{"ls"}));
    // Two sessions of its own: the client must name one.
    EXPECT_EQ(connect(a, "A", {{"host", "::1"}, {"port", 2222}})["type"], "connected");
    EXPECT_EQ(exec(a, "A"), err("PROTOCOL_ERROR",
                                "Missing 'server' field and no default server configured. Client 'A' has 2 sessions "
                                "open; name one of them: deploy@10.0.0.5:22, [::1]:2222."));

    // The reply lists what was closed, in the order it was opened, because the client named
    // nothing.
    EXPECT_EQ(disconnect(a, "A"),
              (json{{"type", "disconnected"}, {"server", ""}, {"closed", {"deploy@10.0.0.5:22", "[::1]:2222"}}}));
    EXPECT_EQ(pool->server_names(), (std::vector<std::string>{"web"}));
    EXPECT_EQ(session(0)->disconnects, 1);
    EXPECT_EQ(session(1)->disconnects, 0);
    // With nothing left to close, the disconnect still succeeds and reports an empty list.
    EXPECT_EQ(disconnect(a, "A"), (json{{"type", "disconnected"}, {"server", ""}, {"closed", json::array()}}));
    // Each closed session gets a log record of its own under its filed name, not the empty name
    // from the request.
    EXPECT_TRUE(eventually_logged("{\"client_id\": \"A\", \"server\": \"[::1]:2222\", \"event\": \"disconnect\""));
    EXPECT_EQ(disconnect(b, "B"), (json{{"type", "disconnected"}, {"server", ""}, {"closed", {"web"}}}));
    EXPECT_TRUE(pool->server_names().empty());

    // With a default server, a request naming none goes there, and a
    // connection given by its details is still filed under its target.
    config.default_server = "web";
    EXPECT_EQ(connect(a, "A", {{"host", "10.0.0.6"}})["type"], "connected");
    EXPECT_EQ(exec(a, "A")["type"], "done");
    EXPECT_EQ(pool->server_names(), (std::vector<std::string>{"10.0.0.6:22", "web"}));
    EXPECT_EQ(session(3)->params.host, "10.0.0.6");
    EXPECT_EQ(session(4)->params.host, "web.example");
    EXPECT_EQ(session(4)->commands_run(), (std::vector<std::string>{"ls"}));
}

// A connect that gives its own details is never handed a session that
// reaches another host, port or user, and never files them under another
// server's name: with a default server whose session is connected (or
// idle), a direct connect that fails leaves the default as it was, and a
// stored name that reads as a direct connection's target (a profile
// "deploy@10.0.0.5:22" that reaches elsewhere) answers no direct connect.
TEST_F(RequestLoop, ADirectConnectGetsItsOwnTargetOrNothing) {
    config.default_server = "web";
    profiles["web"] = ServerProfile{};
    profiles["web"].name = "web";
    profiles["web"].host = "web.example";
    profiles["web"].username = "ops";
    Socket s = client();
    auto connect = [&](json details) {
        json req = {{"type", "connect"}, {"client_id", "A"}};
        req.update(details);
        return ask1(s, authed(req));
    };
    ASSERT_EQ(connect({{"server", "web"}})["type"], "connected");
    // Affects only sessions made from now on, so the connected "web" stays usable. It is set while
    // no request is under way, because the pool's factory reads the hook without a lock.
    prepare = [](FakeSession& f) { f.fail_connect = f.spec.server_name == "x@127.0.0.1:1"; };  // nothing answers there
    // The request must fail on its own target. Success here would mean the client had been handed
    // the default server's session.
    EXPECT_EQ(connect({{"host", "127.0.0.1"}, {"port", 1}, {"username", "x"}, {"password", "y"}}),
              err("CONN_FAILED", "cannot reach 127.0.0.1"));
    // The failed target leaves no entry behind, and the checks that follow show that "web" still
    // has its host and its single connect.
    EXPECT_EQ(pool->server_names(), (std::vector<std::string>{"web"}));
    EXPECT_EQ(session(0)->params.host, "web.example");
    EXPECT_EQ(session(0)->connects, 1);
    auto r = ask(s, authed({{"type", "exec"}, {"client_id", "A"}, {"server", "web"}, {"command", "on-web"}}));
    EXPECT_EQ(r.back()["type"], "done");
    EXPECT_EQ(session(0)->commands_run(), (std::vector<std::string>{"on-web"}));

    const struct {
        const char* label;
        json details;
    } others[] = {
        {"another host", {{"server", "web"}, {"host", "other.example"}, {"username", "ops"}}},
        {"another port", {{"server", "web"}, {"host", "web.example"}, {"port", 2200}, {"username", "ops"}}},
        {"another user", {{"server", "web"}, {"host", "web.example"}, {"username", "root"}}},
    };
    for (const auto& o : others) {
        const json got = connect(o.details);
        EXPECT_EQ(got["code"], "CONN_FAILED") << o.label << got;
        // Only the common beginning is compared, as the target after "not to " differs from row to
        // row.
        EXPECT_NE(got["message"].get<std::string>().find("Server 'web' is connected to ops@web.example:22, not to "),
                  std::string::npos)
            << o.label << got;
    }
    // The same host and user, with the port left at 22, match the existing session, so it is
    // reused without a second connect.
    EXPECT_EQ(connect({{"server", "web"}, {"host", "web.example"}, {"username", "ops"}})["type"], "connected");
    EXPECT_EQ(session(0)->connects, 1);

    // The session of a name that reads as a target, connected to another.
    ASSERT_EQ(ask1(s, authed({{"type", "connect"}, {"client_id", "A"}, {"server", "deploy@10.0.0.5:22"},
                              {"host", "10.9.9.9"}, {"port", 2222}, {"username", "z"}}))["type"],
              "connected");
    const json taken = connect({{"host", "10.0.0.5"}, {"username", "deploy"}});
    EXPECT_EQ(taken, err("CONN_FAILED", "Server 'deploy@10.0.0.5:22' is connected to z@10.9.9.9:2222, not to "
                                        "deploy@10.0.0.5:22. Disconnect it first to connect it elsewhere."));
}

TEST_F(RequestLoop, FullPoolAndClientGoneMidStream) {
    config.max_sessions = 4;
    Socket s = client();
    // Four connects under different names fill the four places, so the fifth name is refused
    // although its host is the same.
    for (int i = 0; i < 4; ++i)
        ask1(s, authed({{"type", "connect"}, {"client_id", "A"}, {"server", "s" + std::to_string(i)}, {"host", "h"}}));
    EXPECT_EQ(ask1(s, authed({{"type", "connect"}, {"client_id", "A"}, {"server", "s9"}, {"host", "h"}}))["code"],
              "EXEC_FAILED");

    // A client that goes away while its command runs leaves the daemon serving.
    session(0)->block = true;
    {
        // The inner scope closes this socket once the command is known to be running, which leaves
        // the daemon with output and a final reply that nobody will read.
        Socket gone = client();
        send_message(gone, authed({{"type", "exec"}, {"client_id", "G"}, {"server", "s0"}, {"command", "x"}}));
        session(0)->wait_until_running();
    }
    session(0)->release_command();
    // The session lock must come free even though the reply cannot be delivered. Otherwise "s0"
    // would stay busy for every later client.
    EXPECT_TRUE(wait_until([&] { return pool->all_status()["s0"]["session_locked"] == false; }));
    Socket again = client();
    EXPECT_EQ(ask1(again, json{{"type", "ping"}})["type"], "pong");
}

// B queues on the lock of an entry that is then taken out of the pool. Getting the lock is
// therefore not enough: the operation has to find out afterwards whether its session still belongs
// to the pool.
TEST_F(RequestLoop, AnOperationNeverRunsOnASessionRemovedWhileItWaited) {
    Socket a = client();
    Socket b = client();
    ask1(a, authed({{"type", "connect"}, {"client_id", "A"}, {"server", "web"}, {"host", "h"}}));
    auto fake = session(0);
    fake->block = true;
    std::thread first([&] { ask(a, authed({{"type", "exec"}, {"client_id", "A"}, {"server", "web"}, {"command", "x"}})); });
    fake->wait_until_running();
    json waited;
    std::thread second([&] {
        waited = ask1(b, authed({{"type", "exec"}, {"client_id", "B"}, {"server", "web"}, {"command", "y"},
                                 {"wait", true}}));
    });
    // B must already be queued on the old entry's lock before the entry is removed; a request
    // arriving later would find no entry and test something else.
    ASSERT_TRUE(waiting_for_lock("web", 1));
    // Meanwhile the server's entry goes (as a disconnect would remove it).
    ASSERT_TRUE(pool->remove("web"));
    fake->release_command();
    first.join();
    second.join();
    EXPECT_EQ(waited, (json{{"type", "error"}, {"code", "NOT_CONNECTED"}, {"message", "SSH session is not connected."}}));
    EXPECT_EQ(fake->last_command, "x");       // "y" never ran on the removed session
    EXPECT_TRUE(pool->server_names().empty());  // and no fresh entry was made for it
}

// None of these requests sets "wait", so a lock still held after the previous final reply would
// show up at once as SESSION_BUSY.
TEST_F(RequestLoop, TheLockIsFreeWhenTheFinalReplyArrives) {
    // A client that chains operations over fresh connections never meets
    // its own previous operation's lock.
    Socket first = client();
    ask1(first, authed({{"type", "connect"}, {"client_id", "A"}, {"server", "web"}, {"host", "h"}}));
    // Each request uses a new connection, because requests on a single connection are handled one
    // after another and could not overlap. The 50 rounds give a lock released just after the reply
    // many chances to be caught.
    for (int i = 0; i < 50; ++i) {
        Socket a = client();
        EXPECT_EQ(ask1(a, authed({{"type", "exec"}, {"client_id", "A"}, {"server", "web"}, {"command", "x"}}))["type"],
                  "done");
        Socket b = client();
        EXPECT_EQ(ask1(b, authed({{"type", "upload"}, {"client_id", "A"}, {"server", "web"}, {"local_path", "l"},
                                  {"remote_path", "r"}}))["type"],
                  "transfer_complete");
        Socket c = client();
        EXPECT_EQ(ask1(c, authed({{"type", "exec"}, {"client_id", "A"}, {"server", "web"}, {"command", "x"},
                                  {"realtime", false}}))["type"],
                  "result");
        Socket d = client();
        EXPECT_EQ(ask1(d, authed({{"type", "sync"}, {"client_id", "A"}, {"server", "web"},
                                  {"local_dir", (dir / "l").string()}, {"remote_dir", (dir / "r").string()}}))["type"],
                  "sync_complete");
    }
}

// Nine clients ask for a server nobody has connected yet. The first connect is held open until all
// nine requests have been read, then let go: they must share its result rather than each connect
// for itself.
TEST_F(RequestLoop, ConcurrentFirstRequestsMakeOneConnectAndAllSucceed) {
    profiles["web"] = ServerProfile{};
    profiles["web"].name = "web";
    profiles["web"].host = "h";
    prepare = [](FakeSession& s) { s.block_connect = true; };
    // The three kinds have different final replies. Both execs set "wait", since without it a
    // client that meets the lock is told SESSION_BUSY. The client_id is added for each client
    // below.
    const json kinds[] = {
        authed({{"type", "connect"}, {"server", "web"}}),
        authed({{"type", "exec"}, {"server", "web"}, {"command", "x"}, {"wait", true}}),
        authed({{"type", "exec"}, {"server", "web"}, {"command", "y"}, {"wait", true}, {"realtime", false}}),
    };
    constexpr int N = 9;
    // Sized in advance, so each thread writes only its own element and the vector needs no lock;
    // the results are read after the joins.
    std::vector<json> last(N);
    std::vector<std::thread> clients;
    for (int i = 0; i < N; ++i)
        clients.emplace_back([&, i] {
            Socket s = client();
            json req = kinds[i % 3];
            req["client_id"] = "c" + std::to_string(i);
            last[static_cast<std::size_t>(i)] = ask1(s, req);
        });
    // The first connect is under way while every request has been read.
    ASSERT_TRUE(eventually([&] { return sessions_made() == 1; }));
    session(0)->wait_until_connecting();
    // Three connects and six execs make nine "type=" records. Releasing earlier would let late
    // requests find a finished connect, and the race would not be tested.
    ASSERT_TRUE(eventually([&] { return count_logged(": type='connect'") + count_logged(": type='exec'") == N; }));
    session(0)->release_connect();
    for (auto& t : clients) t.join();
    for (int i = 0; i < N; ++i) {
        const std::string want = i % 3 == 0 ? "connected" : i % 3 == 1 ? "done" : "result";
        EXPECT_EQ(last[static_cast<std::size_t>(i)]["type"], want) << i << " " << last[static_cast<std::size_t>(i)];
    }
    EXPECT_EQ(sessions_made(), 1u);
    // Counts attempts, so a second connect would be noticed even if it had failed.
    EXPECT_EQ(session(0)->connect_attempts(), 1);
}

// The connection is marked as lost while A's command still runs, and B then asks to connect. B's
// reconnect has to wait for the command to end.
TEST_F(RequestLoop, AConnectNeverTearsDownASessionThatRunsACommand) {
    Socket a = client();
    ask1(a, authed({{"type", "connect"}, {"client_id", "A"}, {"server", "web"}, {"host", "h"}}));
    auto fake = session(0);
    fake->block = true;
    std::thread first([&] {
        auto r = ask(a, authed({{"type", "exec"}, {"client_id", "A"}, {"server", "web"}, {"command", "x"}}));
        EXPECT_EQ(r.back()["type"], "done") << r.back();
    });
    fake->wait_until_running();
    {
        std::lock_guard<std::mutex> g(fake->mu);
        fake->connected = false;  // the connection drops while the command runs
    }
    json connected;
    std::thread second([&] {
        Socket b = client();
        connected = ask1(b, authed({{"type", "connect"}, {"client_id", "B"}, {"server", "web"}, {"host", "h"}}));
    });
    // B's connect (read by now) waits for the command instead of
    // reconnecting under it.
    ASSERT_TRUE(eventually([&] { return count_logged(": type='connect'") == 2; }));
    fake->release_command();
    first.join();
    second.join();
    EXPECT_EQ(connected["type"], "connected") << connected;
    // The fake counts connects that begin while a command is running; there must be none. The
    // total of two below is A's first connect and B's reconnect after the command.
    EXPECT_EQ(fake->connects_while_running, 0);
    EXPECT_EQ(fake->connects, 2);
    EXPECT_EQ(pool->all_status()["web"]["session_locked"], false);
}

// Covers three outcomes: a server that never connected leaves no entry, clients waiting for a
// failing connect get its error, and a server that was connected before keeps its entry when a
// reconnect fails.
TEST_F(RequestLoop, AFailedFirstConnectKeepsNoPlaceInThePool) {
    config.max_sessions = 2;
    // Sessions whose server name begins with "down" refuse to connect; others, such as "web"
    // below, succeed.
    prepare = [](FakeSession& s) { s.fail_connect = s.spec.server_name.rfind("down", 0) == 0; };
    Socket s = client();
    // More failures than the pool has places: none of them fills it.
    for (int i = 0; i < 5; ++i) {
        // Each round fails in two ways: a name without a profile, and a host that does not answer.
        // Ten failures against two places would fill the pool if even some of them were kept.
        const std::string name = "nope" + std::to_string(i);
        EXPECT_EQ(ask1(s, authed({{"type", "exec"}, {"client_id", "A"}, {"server", name}, {"command", "x"}})),
                  err("CONN_FAILED", "Server profile '" + name + "' not found and no connection details provided."));
        EXPECT_EQ(ask1(s, authed({{"type", "connect"}, {"client_id", "A"}, {"server", "down" + std::to_string(i)},
                                  {"host", "h"}}))["code"],
                  "CONN_FAILED");
    }
    EXPECT_TRUE(pool->server_names().empty());
    EXPECT_EQ(ask1(s, authed({{"type", "connect"}, {"client_id", "A"}, {"server", "web"}, {"host", "h"}}))["type"],
              "connected");

    // Requests that waited for a failing connect share its outcome.
    int made_far = 0;
    prepare = [&made_far](FakeSession& s) {
        s.fail_connect = true;
        s.block_connect = made_far++ == 0;
    };
    // Sessions of failed connects are recorded too, so the index of the first "far" session is
    // taken from the count at this point.
    const std::size_t made_before = sessions_made();
    std::vector<json> replies(3);
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i)
        clients.emplace_back([&, i] {
            Socket c = client();
            replies[static_cast<std::size_t>(i)] =
                ask1(c, authed({{"type", "connect"}, {"client_id", "B"}, {"server", "far"}, {"host", "far.example"}}));
        });
    ASSERT_TRUE(eventually([&] { return sessions_made() == made_before + 1; }));
    auto far = session(made_before);
    far->wait_until_connecting();
    // The records add up over the whole test: five connects to "down" names, one to "web" and
    // three to "far" make nine. Only then is the held connect allowed to fail.
    ASSERT_TRUE(eventually([&] { return count_logged(": type='connect'") == 9; }));
    far->release_connect();
    for (auto& t : clients) t.join();
    for (auto& r : replies) EXPECT_EQ(r, err("CONN_FAILED", "cannot reach far.example"));
    EXPECT_EQ(pool->server_names(), (std::vector<std::string>{"web"}));

    // A server that was connected once keeps its place when a reconnect fails.
    auto web = std::dynamic_pointer_cast<FakeSession>(pool->get("web").value().session);
    // The pool hands out its general session type; the cast reaches the fake's switches and gives
    // null if the entry held something else.
    ASSERT_TRUE(web);
    {
        std::lock_guard<std::mutex> g(web->mu);
        web->connected = false;
        web->fail_connect = true;
    }
    EXPECT_EQ(ask1(s, authed({{"type", "connect"}, {"client_id", "A"}, {"server", "web"}, {"host", "h"}}))["code"],
              "CONN_FAILED");
    // The entry stays although the session is no longer connected: having been connected once is
    // what separates it from the "down" servers.
    EXPECT_EQ(pool->server_names(), (std::vector<std::string>{"web"}));
}

// A queued request is dropped if its client has gone by the time the lock frees, but a client that
// has merely finished sending still wants its answer.
TEST_F(RequestLoop, AClientThatHungUpWhileQueuedGetsNothingRun) {
    Socket a = client();
    ask1(a, authed({{"type", "connect"}, {"client_id", "A"}, {"server", "web"}, {"host", "h"}}));
    auto fake = session(0);
    struct Case {
        const char* name;
        int how;  // shutdown() of the waiting client before the lock frees
        bool runs;
    };
    // After SHUT_RDWR nobody can read a reply, so the command must not run. After SHUT_WR the
    // client can still receive, as with a script that sends its request and closes its output.
    const Case cases[] = {
        {"hung up", SHUT_RDWR, false},
        {"closed its sending side only", SHUT_WR, true},
    };
    for (const auto& c : cases) {
        {
            // The fake is shared by both rounds, and the first round's release would still be in
            // force, so both flags are set anew before the next command starts.
            std::lock_guard<std::mutex> g(fake->mu);
            fake->block = true;
            fake->released = false;
        }
        std::thread first([&] { ask(a, authed({{"type", "exec"}, {"client_id", "A"}, {"server", "web"}, {"command", "x"}})); });
        fake->wait_until_running();
        Socket b = client();
        // The request is written before the shutdown, so the daemon can still read it in full in
        // both cases.
        send_message(b, authed({{"type", "exec"}, {"client_id", "B"}, {"server", "web"}, {"command", "queued"},
                                {"wait", true}}));
        ::shutdown(b.fd(), c.how);
        fake->release_command();
        first.join();
        if (c.runs) {
            // The first message is enough: output arriving on the half-closed connection shows
            // that the command ran and its replies are still sent.
            auto reply = recv_message(b);
            ASSERT_TRUE(reply.has_value()) << c.name;
            EXPECT_EQ((*reply)["type"], "output") << c.name;
        } else {
            EXPECT_TRUE(eventually_logged("Client B hung up before its exec on web could start; nothing was run."))
                << c.name;
        }
        ask1(a, json{{"type", "ping"}});
        EXPECT_TRUE(eventually([&] { return pool->all_status()["web"]["session_locked"] == false; })) << c.name;
        auto run = fake->commands_run();
        // The fake keeps its list of commands across rounds. The first round must add no "queued"
        // and the second exactly one, so the totals are 0 and then 1.
        EXPECT_EQ(std::count(run.begin(), run.end(), "queued"), c.runs ? 1 : 0) << c.name;
    }
}

// The client closes its connection while its upload is held in the fake. The daemon then fails to
// send the reply, which has to be logged as a departure and not as an internal error.
TEST_F(RequestLoop, AClientGoneMidTransferIsNoInternalError) {
    Socket a = client();
    ask1(a, authed({{"type", "connect"}, {"client_id", "A"}, {"server", "web"}, {"host", "h"}}));
    auto fake = session(0);
    fake->block = true;
    {
        Socket gone = client();
        send_message(gone, authed({{"type", "upload"}, {"client_id", "G"}, {"server", "web"}, {"local_path", "l"},
                                   {"remote_path", "r"}}));
        fake->wait_until_running();
    }
    fake->release_command();
    EXPECT_TRUE(eventually_logged("went away during 'upload'"));
    EXPECT_TRUE(eventually([&] { return pool->all_status()["web"]["session_locked"] == false; }));
    // Checked after the departure has been logged and the lock is free, when the handler has
    // already dealt with the failed reply.
    EXPECT_FALSE(logs->contains("Unexpected error handling"));
    EXPECT_FALSE(logs->contains("IPC error [INTERNAL_ERROR]"));
}

// Until one of its requests authenticates, a connection has a deadline: at
// most first_line_timeout in all, and preauth_idle_timeout between requests.
// Pings and refused requests do not lift it; an authenticated one does.
TEST_F(RequestLoop, AConnectionWithoutAnAuthenticatedRequestIsClosedInTime) {
    // The server is stopped while the limits change and then started again, so that no connection
    // is served under the old ones. The values are short to keep the test quick.
    server->stop();
    ctx.first_line_timeout = Seconds(1.5);
    ctx.preauth_idle_timeout = Seconds(0.3);
    server->start();
    struct Case {
        const char* name;
        // What the client does before it falls silent. "kept" then says whether the daemon should
        // still answer it after the deadlines.
        std::function<void(Socket&)> before_idling;
        bool kept;
    };
    const Case cases[] = {
        {"nothing sent", [](Socket&) {}, false},
        {"a line that never ends", [](Socket& s) { s.send_all("{\"type\": \"pi"); }, false},
        {"a ping", [this](Socket& s) { EXPECT_EQ(ask1(s, json{{"type", "ping"}})["type"], "pong"); }, false},
        {"a refused status",
         [this](Socket& s) { EXPECT_EQ(ask1(s, json{{"type", "status"}, {"auth", "wrong"}})["code"], "AUTH_REQUIRED"); },
         false},
        {"a malformed line",
         [](Socket& s) {
             s.send_all("not json\n");
             EXPECT_EQ(recv_message(s).value()["code"], "PROTOCOL_ERROR");
         },
         false},
        {"pings that never stop idling long, past the first deadline",
         [](Socket& s) {
             // A ping every 100 ms stays within the idle limit of 0.3 s, so only the overall limit
             // of 1.5 s can end this. The loop would run for about 10 s, far past that limit,
             // before it reports a failure.
             for (int i = 0; i < 100; ++i) {
                 try {
                     send_message(s, json{{"type", "ping"}});
                     // The close can show up as an end of stream here or as an error in the send,
                     // depending on when it falls between two pings; both count as the deadline
                     // being kept.
                     if (!recv_message(s)) return;  // closed: the deadline held
                 } catch (const SocketError&) {
                     return;
                 }
                 std::this_thread::sleep_for(100ms);
             }
             ADD_FAILURE() << "still served after 10 s of pings";
         },
         false},
        {"a ping, then an authenticated status",
         [this](Socket& s) {
             EXPECT_EQ(ask1(s, json{{"type", "ping"}})["type"], "pong");
             EXPECT_EQ(ask1(s, authed({{"type", "status"}}))["type"], "status");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Socket s = client();
        // Far longer than the daemon's limits, so that what ends the read is the daemon closing
        // the connection and not the client's own timeout.
        s.set_timeout(Seconds(60));
        c.before_idling(s);
        if (c.kept) {
            // A connection made after this one's last request, which proves
            // nothing, is closed at its first deadline: this one is then
            // past both of its limits.
            Socket later = client();
            later.set_timeout(Seconds(60));
            bool closed = false;
            try {
                // Both an end of stream and a socket error count as closed. A timeout leaves the
                // flag false, since it means the daemon kept the connection open.
                closed = !recv_message(later).has_value();
            } catch (const SocketTimeout&) {
            } catch (const SocketError&) {
                closed = true;
            }
            EXPECT_TRUE(closed);
            // By now this connection has been idle for longer than both limits allow, so an answer
            // shows that the earlier authenticated status lifted them for good.
            EXPECT_EQ(ask1(s, json{{"type", "ping"}})["type"], "pong");
        } else {
            std::optional<json> got;
            try {
                got = recv_message(s);
            } catch (const SocketError&) {
            }
            EXPECT_FALSE(got.has_value());
        }
    }
    EXPECT_TRUE(eventually_logged("no authenticated request in time"));
}

// A line over the small cap for connections that have proved nothing is
// read when it carries the secret, in its first bytes or anywhere else (a
// valid request may name it last); a line without it is refused, and the
// connection goes on. What such lines hold past the cap comes out of one
// budget for all unproven connections: a line that does not fit is refused,
// and the bytes come back when a line ends.
TEST_F(RequestLoop, LongLinesAreReadWhenTheyCarryTheSecret) {
    // Small enough for the test to exhaust. It is put into the context before any connection is
    // made, and held() shows how much of it is in use.
    ctx.preauth_lines = std::make_shared<SharedLineBudget>(200000);
    profiles["web"] = ServerProfile{};
    profiles["web"].name = "web";
    profiles["web"].host = "web.example";
    // The request's line with an "auth" member of `secret` last.
    auto auth_last = [](const json& request, const std::string& secret) {
        // Drops the closing brace and appends the member by hand, because the position of "auth"
        // in the line matters here: {"type":"ping"} becomes {"type":"ping","auth":"..."}. The
        // request must have at least one member, or the comma would be misplaced.
        const std::string line = json_wire(request);
        return line.substr(0, line.size() - 1) + ",\"auth\":\"" + secret + "\"}\n";
    };
    auto exec = [](std::size_t command_bytes) {
        return json{{"type", "exec"}, {"client_id", "c"}, {"server", "web"}, {"command", std::string(command_bytes, 'y')}};
    };
    // The server name is mere filler: a ping is answered without connecting anywhere, so only the
    // length of the line counts.
    auto ping = [](std::size_t name_bytes) { return json{{"type", "ping"}, {"server", std::string(name_bytes, 'x')}}; };
    const json refused = err("PROTOCOL_ERROR", "Invalid request format.");
    const struct {
        const char* label;
        std::string line;
        std::string reply_type;  // of the last reply
    } rows[] = {
        {"an exec with the secret first", json_wire(authed(exec(65536))) + "\n", "done"},
        {"an exec with the secret last", auth_last(exec(65536), SECRET), "done"},
        {"a ping with the secret last", auth_last(ping(150000), SECRET), "pong"},
        {"no secret", json_wire(ping(150000)) + "\n", "error"},
        {"another secret last", auth_last(ping(150000), std::string(64, 'b')), "error"},
        {"more past the cap than the budget holds", auth_last(ping(300000), SECRET), "error"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Socket s = client();
        s.send_all(row.line);
        json last;
        // Skips the output messages of the exec rows and stops at the first other reply, or when
        // the connection closes.
        while (auto m = recv_message(s)) {
            last = *m;
            if (last["type"] != "output") break;
        }
        EXPECT_EQ(last["type"], row.reply_type) << last;
        if (row.reply_type == "error") {
            EXPECT_EQ(last, refused);
        }
        // Whether the line was taken or refused, its bytes must be back in the budget by the time
        // the reply arrives, or later rows would run short.
        EXPECT_EQ(ctx.preauth_lines->held(), 0u);
        EXPECT_EQ(ask1(s, json{{"type", "ping"}})["type"], "pong");
    }
    ASSERT_EQ(sessions_made(), 1u);
    // Only the two exec rows reach the session, and both commands arrive whole, all 65536
    // characters, wherever the secret stood in the line.
    EXPECT_EQ(session(0)->commands_run(), (std::vector<std::string>(2, std::string(65536, 'y'))));

    // One unproven line half-read holds its bytes: another that would need
    // as many is refused until it ends.
    const std::string line = auth_last(ping(180000), SECRET);
    Socket a = client(), b = client();
    // Leaves off the closing brace and the newline. The secret has been sent by then, but the line
    // has not ended, so its bytes stay charged.
    a.send_all(std::string_view(line).substr(0, line.size() - 2));
    // More than 100000 of the 200000 bytes are taken, so less than 100000 remain, while b's
    // identical line needs as much as a's.
    ASSERT_TRUE(wait_until([&] { return ctx.preauth_lines->held() > 100000; }));
    b.send_all(line);
    EXPECT_EQ(recv_message(b).value(), refused);
    a.send_all(std::string_view(line).substr(line.size() - 2));
    EXPECT_EQ(recv_message(a).value()["type"], "pong");
    EXPECT_EQ(ctx.preauth_lines->held(), 0u);
    // The very line that was refused is accepted on the same connection now that a's has ended.
    // Its secret also authenticates b for the long ping that follows.
    b.send_all(line);
    EXPECT_EQ(recv_message(b).value()["type"], "pong");

    // Once authenticated, the connection takes long lines anywhere.
    EXPECT_EQ(ask1(b, json{{"type", "ping"}, {"server", std::string(400000, 'x')}})["type"], "pong");
}

// A name without a profile never holds a place in the pool, not even while
// its look-up runs: with one place left, a real server still gets it.
TEST_F(RequestLoop, UnknownNamesNeverTakeThePoolsLastPlace) {
    config.max_sessions = 2;
    profiles["web"] = ServerProfile{.name = "web", .host = "h1"};
    profiles["db"] = ServerProfile{.name = "db", .host = "h2"};
    // The mutex guards looking and release, through which the test holds the look-ups of the ghost
    // names open and counts them.
    std::mutex mu;
    std::condition_variable cv;
    int looking = 0;
    bool release = false;
    // Keeps the fixture's look-up, which the replacement below passes each name on to.
    auto stored = ctx.resolve_server;
    // Holds references to locals of this test, which works because every ghost thread is joined
    // before they go out of scope.
    ctx.resolve_server = [&](const std::string& name) -> std::optional<ServerProfile> {
        if (name.rfind("ghost", 0) == 0) {
            std::unique_lock<std::mutex> g(mu);
            ++looking;
            cv.notify_all();
            // The wait gives up the mutex, so all six look-ups can be stuck here together instead
            // of one behind another.
            cv.wait(g, [&] { return release; });
        }
        return stored(name);
    };
    Socket s = client();
    ASSERT_EQ(ask1(s, authed({{"type", "connect"}, {"client_id", "A"}, {"server", "web"}}))["type"], "connected");
    constexpr int kGhosts = 6;
    std::vector<json> ghost_replies(kGhosts);
    std::vector<std::thread> ghosts;
    for (int i = 0; i < kGhosts; ++i)
        ghosts.emplace_back([&, i] {
            Socket c = client();
            ghost_replies[static_cast<std::size_t>(i)] =
                ask1(c, authed({{"type", "exec"}, {"client_id", "G"}, {"server", "ghost" + std::to_string(i)},
                                {"command", "x"}}));
        });
    {
        std::unique_lock<std::mutex> g(mu);
        // With all six look-ups under way at once, any place taken for an unknown name would
        // already be taken when "db" asks.
        ASSERT_TRUE(cv.wait_for(g, 30s, [&] { return looking == kGhosts; }));
    }
    // "web" has one of the two places and "db" must get the other. This also shows that a slow
    // look-up of one name does not hold up a request for another.
    EXPECT_EQ(ask1(s, authed({{"type", "connect"}, {"client_id", "A"}, {"server", "db"}}))["type"], "connected");
    {
        std::lock_guard<std::mutex> g(mu);
        release = true;
    }
    cv.notify_all();
    for (auto& t : ghosts) t.join();
    for (int i = 0; i < kGhosts; ++i)
        EXPECT_EQ(ghost_replies[static_cast<std::size_t>(i)],
                  err("CONN_FAILED", "Server profile 'ghost" + std::to_string(i) +
                                         "' not found and no connection details provided."));
    // The pool lists its servers in the order they were added, not alphabetically, and no ghost is
    // among them.
    EXPECT_EQ(pool->server_names(), (std::vector<std::string>{"web", "db"}));
}

// Requests of people without the secret leave nothing in the activity
// table; the owner's requests do.
TEST_F(RequestLoop, OnlyAuthenticatedRequestsRecordActivity) {
    Socket s = client();
    for (int i = 0; i < 50; ++i) {
        // New names each round, so a name found recorded can only come from the request just sent.
        const std::string p = "pinged-" + std::to_string(i), q = "refused-" + std::to_string(i);
        EXPECT_EQ(ask1(s, json{{"type", "ping"}, {"server", p}})["type"], "pong");
        EXPECT_EQ(ask1(s, json{{"type", "status"}, {"server", q}})["code"], "AUTH_REQUIRED");
        // An answered ping is no proof of the secret, so it leaves as little trace as the refused
        // status.
        EXPECT_FALSE(_activity_recorded(p));
        EXPECT_FALSE(_activity_recorded(q));
    }
    // The same kind of request as the refused one, now with the secret: it is the authentication
    // that makes the difference, not the type.
    ask1(s, authed({{"type", "status"}, {"server", "named-by-the-owner"}}));
    EXPECT_TRUE(_activity_recorded("named-by-the-owner"));
}

// A NUL is refused when the request is checked, before any session is looked up, since code that
// treats the text as a C string would see it end early.
TEST_F(RequestLoop, NulInsideATextIsRefused) {
    Socket s = client();
    // The length is given explicitly; without it the string would end at the NUL and hold just
    // "a".
    const std::string nul("a\0b", 3);
    // Each request carries the NUL in a different field, and the last one inside a list, so
    // elements of arrays are shown to be checked as well as plain fields.
    const json requests[] = {
        authed({{"type", "exec"}, {"client_id", "c"}, {"server", "web"}, {"command", "echo " + nul}}),
        authed({{"type", "exec"}, {"client_id", "c"}, {"server", nul}, {"command", "x"}}),
        authed({{"type", "upload"}, {"client_id", "c"}, {"server", "web"}, {"local_path", nul}, {"remote_path", "r"}}),
        authed({{"type", "connect"}, {"client_id", "c"}, {"server", "web"}, {"host", nul}}),
        authed({{"type", "sync"}, {"client_id", "c"}, {"server", "web"}, {"local_dir", "/l"}, {"remote_dir", "/r"},
                {"excludes", {"*.o", nul}}}),
    };
    for (const auto& r : requests) EXPECT_EQ(ask1(s, r), err("PROTOCOL_ERROR", "Invalid request format.")) << r.dump();
    EXPECT_TRUE(pool->server_names().empty());  // nothing reached a session
}
