#include "daemon/handler.hpp"

#include "core/protocol.hpp"
#include "daemon/fake_session.hpp"
#include "ipc/wiregate.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace bf;
using namespace bf::testing;
using namespace std::chrono_literals;

namespace {

const std::string SECRET(64, 'a');

// A listener on a private Unix socket serving the daemon's request loop
// over scripted sessions.
class LoopFixture : public ::testing::Test {
protected:
    void SetUp() override {
        config.max_sessions = 4;
        pool = std::make_unique<SessionPool>(config, [this](const SessionSpec& spec) {
            auto s = std::make_shared<FakeSession>(spec);
            std::lock_guard<std::mutex> g(made_mu);
            made.push_back(s);
            return s;
        });
        ctx.pool = pool.get();
        ctx.log = &get_logger("brackenfold.daemon");
        ctx.config = &config;
        ctx.ipc_secret = SECRET;
        ctx.resolve_server = [this](const std::string& name) -> std::optional<ServerProfile> {
            auto it = profiles.find(name);
            if (it == profiles.end()) return std::nullopt;
            return it->second;
        };
        ctx.handle_sync = [](Socket& sock, PooledSession&, const json& request, const std::string&,
                             const std::string&, const Logger&) {
            send_message(sock, json{{"type", "sync_complete"}, {"report", request.value("local_dir", "")}});
        };
        path = (dir / "d.sock").string();
        server = std::make_unique<IPCServer>(_make_handler(ctx), path);
        server->start();
    }
    void TearDown() override { server->stop(); }

    Socket client() { return connect_unix(path, 2.0); }

    // Sends one request and reads replies up to its terminal one.
    std::vector<json> ask(Socket& s, json req) {
        send_message(s, req);
        std::vector<json> replies;
        static const std::set<std::string> terminal = {"pong", "status", "connected", "done", "result",
                                                       "transfer_complete", "sync_complete",
                                                       "invalidate_session_ok", "disconnected", "error"};
        for (;;) {
            auto m = recv_message(s);
            if (!m) break;
            replies.push_back(*m);
            if (terminal.count((*m)["type"].get<std::string>())) break;
        }
        return replies;
    }
    json ask1(Socket& s, json req) {
        auto r = ask(s, std::move(req));
        return r.empty() ? json() : r.back();
    }
    bool eventually_logged(const std::string& text) {
        for (int i = 0; i < 100; ++i) {
            if (logs->contains(text)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    static json authed(json req) {
        req["auth"] = SECRET;
        return req;
    }
    std::shared_ptr<FakeSession> session(std::size_t i) {
        std::lock_guard<std::mutex> g(made_mu);
        return made.at(i);
    }

    TempDir dir;
    std::string path;
    AppConfig config;
    std::unique_ptr<SessionPool> pool;
    std::mutex made_mu;
    std::vector<std::shared_ptr<FakeSession>> made;
    std::map<std::string, ServerProfile> profiles;
    DaemonContext ctx;
    std::unique_ptr<IPCServer> server;
    ScopedLogCapture logs;
};

json err(const std::string& code, const std::string& message) {
    return json{{"type", "error"}, {"code", code}, {"message", message}};
}

}  // namespace

TEST_F(LoopFixture, ChecksInOrderAndKeepsTheConnection) {
    Socket s = client();
    const json auth_failed = err("AUTH_REQUIRED",
                                 "IPC authentication failed. Ensure you are using a compatible Brackenfold version. "
                                 "The daemon requires an 'auth' field in every request.");
    const json no_client = err("PROTOCOL_ERROR",
                               "Missing required field 'client_id'. Identify yourself with your Agent ID or username "
                               "(e.g. 'my-deploy-agent' or 'pim').");
    struct Case {
        json request;
        json reply;
    };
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
    EXPECT_TRUE(logs->contains("\"has_auth\": false, \"event\": \"auth_failed\""));
    EXPECT_TRUE(logs->contains("\"has_auth\": true, \"event\": \"auth_failed\""));
    EXPECT_TRUE(logs->contains("IPC validation error type='exec' field=('command',) msg="));

    // A line that is not a JSON object: refused, the connection goes on.
    s.send_all("[1,2]\nnot json\n");
    EXPECT_EQ(recv_message(s).value()["code"], "PROTOCOL_ERROR");
    EXPECT_EQ(recv_message(s).value()["code"], "PROTOCOL_ERROR");
    // Three requests in one write are answered in order.
    s.send_all("{\"type\":\"ping\"}\n{\"type\":\"status\"}\n{\"type\":\"ping\"}\n");
    EXPECT_EQ(recv_message(s).value()["type"], "pong");
    EXPECT_EQ(recv_message(s).value()["code"], "AUTH_REQUIRED");
    EXPECT_EQ(recv_message(s).value()["type"], "pong");
}

TEST_F(LoopFixture, ConnectExecAndAudit) {
    Socket s = client();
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
    EXPECT_FALSE(session(0)->params.hostkey_fingerprint.has_value());

    // Connected already: new details are ignored.
    ask1(s, authed({{"type", "connect"}, {"client_id", "agent"}, {"server", "web"}, {"host", "other"}}));
    EXPECT_EQ(session(0)->connects, 1);

    auto replies = ask(s, authed({{"type", "exec"}, {"client_id", "agent"}, {"server", "web"}, {"command", "ls"}}));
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
    EXPECT_EQ(internal, err(ERR_INTERNAL_ERROR, "An internal error occurred. Check the daemon log for details."));
    EXPECT_TRUE(logs->contains("err=secret internal detail /etc/x"));
    ask1(s, authed({{"type", "exec"}, {"client_id", "agent"}, {"server", "web"}, {"command", "nocode"}}));

    std::string long_cmd(300, 'x');
    ask(s, authed({{"type", "exec"}, {"client_id", "agent"}, {"server", "web"}, {"command", long_cmd}}));
    EXPECT_TRUE(eventually_logged("\"command\": \"" + std::string(200, 'x') + "\", "));

    std::vector<std::string> audits;
    for (auto& r : logs->snapshot())
        if (r.name == "brackenfold.audit") audits.push_back(r.message);
    auto has = [&](const std::string& text) {
        for (auto& a : audits)
            if (a.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has("{\"client_id\": \"agent\", \"server\": \"web\", \"host\": \"10.0.0.5\", \"port\": 22, \"user\": \"\", "
                    "\"duration_ms\": "));
    EXPECT_TRUE(has("\"command\": \"ls\", \"exit_code\": 3, \"stream\": false"));
    EXPECT_TRUE(has("\"command\": \"timeout\", \"exit_code\": null"));
    EXPECT_TRUE(has("\"command\": \"nocode\", \"exit_code\": -1"));
    EXPECT_TRUE(has("\"command\": \"" + std::string(200, 'x') + "\", "));
    for (auto& a : audits) EXPECT_EQ(a.find("hunter2"), std::string::npos);
    // The lock is free after every one of those, failures included.
    ask1(s, json{{"type", "ping"}});  // the previous request has ended when this is answered
    EXPECT_EQ(pool->all_status()["web"]["session_locked"], false);
}

TEST_F(LoopFixture, BusySessionWaitAndDisconnect) {
    profiles["web"] = ServerProfile{};
    profiles["web"].name = "web";
    profiles["web"].host = "h";
    profiles["web"].sudo_prompt_pattern = "pw:";
    Socket a = client();
    Socket b = client();
    ask1(a, authed({{"type", "connect"}, {"client_id", "A"}, {"server", "web"}}));
    auto fake = session(0);
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"set_sudo_pattern:pw:", "set_server_name:web"}));
    fake->block = true;
    std::thread first([&] { ask(a, authed({{"type", "exec"}, {"client_id", "A"}, {"server", "web"}, {"command", "x"}})); });
    fake->wait_until_running();

    json busy = ask1(b, authed({{"type", "exec"}, {"client_id", "B"}, {"server", "web"}, {"command", "y"}}));
    EXPECT_EQ(busy["code"], "SESSION_BUSY");
    EXPECT_EQ(busy["message"].get<std::string>().rfind("Server web is locked by A (since: ", 0), 0u) << busy;
    EXPECT_EQ(ask1(b, authed({{"type", "upload"}, {"client_id", "B"}, {"server", "web"}, {"local_path", "l"},
                              {"remote_path", "r"}}))["code"],
              "SESSION_BUSY");
    json status = ask1(b, authed({{"type", "status"}}));
    EXPECT_EQ(status["sessions"]["web"]["lock_holder"]["client_id"], "A");

    // With wait, B runs once A is done.
    std::thread waiter([&] {
        auto r = ask(b, authed({{"type", "exec"}, {"client_id", "B"}, {"server", "web"}, {"command", "y"},
                                {"wait", true}, {"wait_timeout", 5}}));
        EXPECT_EQ(r.back()["type"], "done");
    });
    std::this_thread::sleep_for(200ms);
    fake->release_command();
    first.join();
    waiter.join();

    Socket c = client();
    EXPECT_EQ(ask1(c, authed({{"type", "disconnect"}, {"client_id", "C"}, {"server", "web"}})),
              (json{{"type", "disconnected"}, {"server", "web"}}));
    EXPECT_EQ(fake->disconnects, 1);
    EXPECT_TRUE(pool->server_names().empty());
    EXPECT_EQ(ask1(c, authed({{"type", "disconnect"}, {"client_id", "C"}, {"server", "ghost"}})),
              (json{{"type", "disconnected"}, {"server", "ghost"}}));
}

TEST_F(LoopFixture, DefaultServerInvalidateAndSync) {
    config.default_server = "db";
    Socket s = client();
    ask1(s, authed({{"type", "connect"}, {"client_id", "A"}, {"host", "db.example"}, {"port", 2222}}));
    EXPECT_EQ(pool->server_names(), (std::vector<std::string>{"db"}));
    auto r = ask(s, authed({{"type", "exec"}, {"client_id", "A"}, {"command", "x"}}));
    EXPECT_EQ(r.back()["type"], "done");

    EXPECT_EQ(ask1(s, authed({{"type", "invalidate_session"}, {"host", "DB.example"}, {"port", 2222}}))["marked"],
              json::array());
    EXPECT_EQ(ask1(s, authed({{"type", "invalidate_session"}, {"host", "db.example"}, {"port", "2222"}}))["marked"],
              json::array({"db"}));
    EXPECT_EQ(session(0)->stale_marks, 1);
    EXPECT_TRUE(logs->contains("invalidate_session host=db.example port=2222 marked=['db']"));

    EXPECT_EQ(ask1(s, authed({{"type", "sync"}, {"client_id", "A"}, {"local_dir", "/l"}, {"remote_dir", "/r"}})),
              (json{{"type", "sync_complete"}, {"report", "/l"}}));
    EXPECT_TRUE(eventually_logged("\"server\": \"\", \"local_dir\": \"/l\", \"remote_dir\": \"/r\", \"direction\": "
                               "\"upload\", \"dry_run\": false"));
}

TEST_F(LoopFixture, FullPoolAndClientGoneMidStream) {
    config.max_sessions = 4;
    Socket s = client();
    for (int i = 0; i < 4; ++i)
        ask1(s, authed({{"type", "connect"}, {"client_id", "A"}, {"server", "s" + std::to_string(i)}, {"host", "h"}}));
    EXPECT_EQ(ask1(s, authed({{"type", "connect"}, {"client_id", "A"}, {"server", "s9"}, {"host", "h"}}))["code"],
              "EXEC_FAILED");

    // A client that goes away while its command runs leaves the daemon serving.
    session(0)->block = true;
    {
        Socket gone = client();
        send_message(gone, authed({{"type", "exec"}, {"client_id", "G"}, {"server", "s0"}, {"command", "x"}}));
        session(0)->wait_until_running();
    }
    session(0)->release_command();
    for (int i = 0; i < 100 && pool->all_status()["s0"]["session_locked"] == true; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pool->all_status()["s0"]["session_locked"], false);
    Socket again = client();
    EXPECT_EQ(ask1(again, json{{"type", "ping"}})["type"], "pong");
}

TEST_F(LoopFixture, AnOperationNeverRunsOnASessionRemovedWhileItWaited) {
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
    std::this_thread::sleep_for(200ms);
    // Meanwhile the server's entry goes (as a disconnect would remove it).
    ASSERT_TRUE(pool->remove("web"));
    fake->release_command();
    first.join();
    second.join();
    EXPECT_EQ(waited, (json{{"type", "error"}, {"code", "NOT_CONNECTED"}, {"message", "SSH session is not connected."}}));
    EXPECT_EQ(fake->last_command, "x");       // "y" never ran on the removed session
    EXPECT_TRUE(pool->server_names().empty());  // and no fresh entry was made for it
}

TEST_F(LoopFixture, TheLockIsFreeWhenTheFinalReplyArrives) {
    // A client that chains operations over fresh connections never meets
    // its own previous operation's lock.
    Socket first = client();
    ask1(first, authed({{"type", "connect"}, {"client_id", "A"}, {"server", "web"}, {"host", "h"}}));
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
    }
}
