// The session commands against a scripted daemon: the requests they send and
// how they turn each kind of reply into output and exit status.
#include "fleetdeck/cmds_test_util.hpp"

#include "core/fileio.hpp"
#include "ipc/wiregate.hpp"
#include "servers/credentials.hpp"
#include "servers/servers.hpp"
#include "servers/trustbook.hpp"
#include "support/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using namespace bf;
using namespace bf::testing;
using namespace bf::fleetdeck;
using ::testing::HasSubstr;

namespace {

// Expected text when a disconnect closed nothing. It ends with a newline and starts as a full
// sentence, so disconnect prints it alone and done puts "Session ended. " in front of it on the
// same line.
std::string nothing_closed(const std::string& client_id) {
    return "No SSH connection was closed: no --server given and no session opened by client '" + client_id +
           "' is open.\n";
}

// Gives each test its own configuration folder holding a readable secret, "s3cret", so the session
// commands get as far as the socket. Nothing listens there until a test creates a FakeDaemon. A
// test that wants the secret missing has to remove the file itself.
class CmdReplies : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(CONFIG_DIR());
        write_all(IPC_SECRET_FILE(), "s3cret");
    }
    // Returns member names in iteration order, not sorted. Callers compare the result with type,
    // auth, client_id, server, which is not alphabetical, so the check also relies on json keeping
    // insertion order.
    static std::vector<std::string> keys(const json& j) {
        std::vector<std::string> k;
        for (auto& [name, v] : j.items()) k.push_back(name);
        return k;
    }
    // As a member it is constructed before SetUp runs and destroyed after the test body, so the
    // paths the fixture and the tests ask for are resolved while it is in place.
    ScopedConfigDir cfg_;
};

// ------------------------------------------------------------------ status

TEST_F(CmdReplies, StatusPrintsSessionsAndQuality) {
    // One status reply and the exact text it must produce. The comparison is on whole strings, so
    // the padding after labels, blank lines and line order count as well.
    struct Case {
        const char* name;
        json reply;
        std::string expected;
    };
    // An absent member prints "?", while a username that is present but null prints "None". Null
    // figures and a reconnect count of 0 drop their line, and a disconnected session prints
    // neither host nor user even when the reply has them. Uptime drops the fraction: 3725.9 is
    // 3600 + 2*60 + 5, so "1h 2m 5s", and 90061 is 25*3600 + 60 + 1, so "25h 1m 1s". Below an hour
    // the hours are left out, as in "0m 59s".
    const std::vector<Case> cases = {
        {"empty pool", json{{"type", "status"}, {"sessions", json::object()}},
         "Daemon:     RUNNING\nConnection: DISCONNECTED\n"},
        {"single-connection form",
         json{{"type", "status"}, {"connected", true}, {"host", "h"}, {"port", 22}, {"username", "u"}},
         "Daemon:     RUNNING\nConnection: CONNECTED\nHost:       h:22\nUser:       u\nServer key: ?\nSince:      ?\n"},
        {"full quality, fractions kept",
         json::parse(R"({"type":"status","sessions":{"web":{"connected":true,"host":"h","port":2222,
            "username":"u","server_hostkey":"SHA256:k","connected_at":"2024-01-01T00:00:00Z",
            "quality":{"uptime_seconds":3725.9,"reconnect_count":1,"avg_rtt_ms":12.5,"last_rtt_ms":3,
            "jitter_ms":1.0}, "session_locked":false,"lock_holder":null}}})"),
         "Daemon:     RUNNING\n\n  [web]\n  Connection: CONNECTED\n  Host:       h:2222\n  User:       u\n"
         "  Server key: SHA256:k\n  Since:      2024-01-01T00:00:00Z\n  Uptime:     1h 2m 5s\n"
         "  Reconnects: 1\n  Avg RTT:    12.5 ms\n  Last RTT:   3 ms\n  Jitter:     1.0 ms\n"},
        {"missing members, null figures, two sessions in reply order",
         json::parse(R"({"type":"status","sessions":{"zz":{"connected":true,"port":22,"username":null,
            "quality":{"uptime_seconds":59,"reconnect_count":0,"avg_rtt_ms":2,"last_rtt_ms":null}},
            "aa":{"connected":false,"host":"x"}}})"),
         "Daemon:     RUNNING\n\n  [zz]\n  Connection: CONNECTED\n  Host:       ?:22\n  User:       None\n"
         "  Server key: ?\n  Since:      ?\n  Uptime:     0m 59s\n  Avg RTT:    2 ms\n\n  [aa]\n"
         "  Connection: DISCONNECTED\n"},
        {"hours not folded into days, empty quality prints nothing",
         json::parse(R"({"type":"status","sessions":{"a":{"connected":true,"quality":{"uptime_seconds":90061}},
            "b":{"connected":true,"quality":{}}}})"),
         "Daemon:     RUNNING\n\n  [a]\n  Connection: CONNECTED\n  Host:       ?:?\n  User:       ?\n"
         "  Server key: ?\n  Since:      ?\n  Uptime:     25h 1m 1s\n\n  [b]\n  Connection: CONNECTED\n"
         "  Host:       ?:?\n  User:       ?\n  Server key: ?\n  Since:      ?\n"},
        {"refused status request: the secret is named",
         json{{"type", "error"}, {"code", "AUTH_REQUIRED"}, {"message", "no"}},
         "Daemon:     RUNNING\n  The daemon answers but refuses this folder's secret (" + IPC_SECRET_FILE().string() +
             "): restart it with: fleetdeck restart-daemon\n"},
        {"another refusal", json{{"type", "error"}, {"code", "PROTOCOL_ERROR"}, {"message", "no"}},
         "Daemon:     RUNNING\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The status command sends a ping first and asks for the status after the pong, so
        // pong_then covers the first exchange and the lambda the second. The lambda holds c by
        // reference, which is fine because the daemon is destroyed at the end of each pass.
        FakeDaemon d(pong_then([&](const json&) { return std::vector<json>{c.reply}; }));
        auto o = run_cmd(cmd_status);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, c.expected);
        EXPECT_EQ(o.err, "");
    }
}

// Whatever state the daemon is in, status exits with 0 and the answer is the text on standard
// output. A script that needs an exit status to tell the states apart has to use ping.
TEST_F(CmdReplies, StatusReportsDaemonStateOnStandardOutput) {
    {
        auto o = run_cmd(cmd_status);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, "Daemon:     NOT RUNNING\n");
    }
    {
        // Something listens, but it answers the ping with an error instead of a pong. That counts
        // as not responding, which is different from the case above where no connection could be
        // made.
        FakeDaemon d([](const json&) { return std::vector<json>{json{{"type", "error"}}}; });
        auto o = run_cmd(cmd_status);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, "Daemon:     NOT RESPONDING\n");
    }
    {
        // Pong, then the connection closes before the status reply.
        FakeDaemon d(pong_then([](const json&) { return std::vector<json>{}; }));
        auto o = run_cmd(cmd_status);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, "Daemon:     NOT RESPONDING\n");
    }
    {
        // Without a secret the request still goes out, with an empty "auth".
        std::filesystem::remove(IPC_SECRET_FILE());
        // This error has no code, so the hint about a refused secret is not printed. The pong
        // alone is enough for RUNNING.
        FakeDaemon d(pong_then([](const json&) { return std::vector<json>{json{{"type", "error"}}}; }));
        auto o = run_cmd(cmd_status);
        EXPECT_EQ(o.out, "Daemon:     RUNNING\n");
        // Two requests are expected: the ping at index 0 and the status at index 1. The size check
        // is an ASSERT because the next line indexes the vector.
        auto reqs = d.requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[1], (json{{"type", "status"}, {"auth", ""}}));
    }
}

// Exit status 3 means no connection could be made, 2 means a connection was made but no pong came
// back, and 0 means a pong. The text for 3 also differs from the text for 2.
TEST_F(CmdReplies, PingExitStatusTellsOutcomes) {
    {
        auto o = run_cmd(cmd_ping);
        EXPECT_EQ(o.status, 3);
        EXPECT_EQ(o.out, "No response from daemon (cannot connect).\n");
    }
    struct Case {
        std::vector<json> reply;
        int status;
        std::string out;
    };
    // The last two rows differ: json::object() is one reply without a type, while the empty list
    // is no reply at all. Both end as status 2 with the same text.
    const std::vector<Case> cases = {
        {{json{{"type", "pong"}}}, 0, "Daemon is alive.\n"},
        {{json{{"type", "error"}, {"code", "X"}, {"message", "m"}}}, 2, "No response from daemon.\n"},
        {{json::object()}, 2, "No response from daemon.\n"},
        {{}, 2, "No response from daemon.\n"},
    };
    for (const auto& c : cases) {
        FakeDaemon d([&](const json&) { return c.reply; });
        auto o = run_cmd(cmd_ping);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, c.out);
        // Exactly one request per run shows that a bad or absent answer is not retried. The ping
        // carries no auth member, so it works without the secret.
        ASSERT_EQ(d.requests().size(), 1u);
        EXPECT_EQ(d.requests()[0], (json{{"type", "ping"}}));
    }
}

// ------------------------------------------------------- disconnect and done

TEST_F(CmdReplies, DisconnectAndDoneTurnRepliesIntoStatus) {
    struct Case {
        std::vector<json> reply;
        int status;
        std::string err;
    };
    // Both commands must treat every row alike. An error without a message becomes "Unknown
    // error", and a reply without a type is reported as type 'None'. Each failure exits with 1,
    // and an empty reply list stands for a connection closed without an answer.
    const std::vector<Case> cases = {
        {{json{{"type", "disconnected"}, {"server", "web"}}}, 0, ""},
        {{json{{"type", "error"}, {"code", "SESSION_BUSY"}, {"message", "busy"}}}, 1, "Error: busy\n"},
        {{json{{"type", "error"}}}, 1, "Error: Unknown error\n"},
        {{json{{"type", "pong"}}}, 1, "Error: Unexpected response type 'pong'.\n"},
        {{json{{"server", "web"}}}, 1, "Error: Unexpected response type 'None'.\n"},
        {{}, 1, "Error: No response from daemon.\n"},
    };
    // Each reply is played to both commands, with a new daemon each time so that the request count
    // starts from zero.
    for (const auto& c : cases) {
        for (bool done : {false, true}) {
            SCOPED_TRACE(std::string(done ? "done " : "disconnect ") + c.err);
            FakeDaemon d([&](const json&) { return c.reply; });
            // Null is how an omitted --server reaches the handler, and it must go out as an empty
            // string, as checked below. Wrapping both branches in json gives the conditional
            // expression a single type.
            json args = {{"client_id", "agent"}, {"server_name", done ? json(nullptr) : json("web")}};
            // With false, done sends its disconnect and leaves the daemon running. The stop is
            // covered by a separate test.
            if (done) args["stop_daemon"] = false;
            auto o = run_cmd(done ? CommandHandler(cmd_done) : CommandHandler(cmd_disconnect), args);
            EXPECT_EQ(o.status, c.status);
            EXPECT_EQ(o.err, c.err);
            // done names no server here, and the reply names nothing closed:
            // it says so.
            std::string ok_line = done ? "Session ended. " + nothing_closed("agent") : "Disconnected.\n";
            // On failure standard output stays empty, so "Session ended." cannot appear next to an
            // error.
            EXPECT_EQ(o.out, c.status == 0 ? ok_line : "");
            ASSERT_EQ(d.requests().size(), 1u);
            json sent = d.requests()[0];
            // The full member list is compared, so an extra member fails the test too. In
            // particular, stop_daemon is a local choice and is not sent to the daemon.
            EXPECT_EQ(keys(sent), (std::vector<std::string>{"type", "auth", "client_id", "server"}));
            EXPECT_EQ(sent["auth"], "s3cret");
            EXPECT_EQ(sent["server"], done ? "" : "web");
        }
    }
}

// Without --server the request names none, whatever the default server,
// and the daemon closes the sessions the client opened: the commands say
// which, or that nothing was closed.
TEST_F(CmdReplies, DisconnectAndDoneWithoutAServerSayWhatTheDaemonClosed) {
    // The saved default makes a fallback visible: a command that used it would send "web1" as the
    // server, where the last check in the loop wants an empty string.
    AppConfig c = load_config();
    c.default_server = "web1";
    save_config(c);
    struct Case {
        json closed;  // the reply's "closed" member; null: none
        std::string disconnect_line, done_line;
    };
    // The rows cover one name, several names and none. Names are joined with a comma and a space
    // in reply order, and done also switches from "connection" to "connections" when there is more
    // than one.
    const std::vector<Case> cases = {
        {json::array({"web1"}), "Disconnected: web1.\n", "Session ended. SSH connection closed: web1.\n"},
        {json::array({"deploy@10.0.0.5:22", "db"}), "Disconnected: deploy@10.0.0.5:22, db.\n",
         "Session ended. SSH connections closed: deploy@10.0.0.5:22, db.\n"},
        {json::array(), nothing_closed("agent"), "Session ended. " + nothing_closed("agent")},
        // A daemon that names nothing closed nothing.
        {nullptr, nothing_closed("agent"), "Session ended. " + nothing_closed("agent")},
    };
    for (const auto& k : cases) {
        for (bool done : {false, true}) {
            SCOPED_TRACE(std::string(done ? "done " : "disconnect ") + k.closed.dump());
            FakeDaemon d([&](const json&) {
                json reply = {{"type", "disconnected"}, {"server", ""}};
                // A null case leaves the member out of the reply altogether instead of sending it
                // as null, so the command is tested against an absent "closed".
                if (!k.closed.is_null()) reply["closed"] = k.closed;
                return std::vector<json>{reply};
            });
            json args = {{"client_id", "agent"}, {"server_name", nullptr}};
            if (done) args["stop_daemon"] = false;
            auto o = run_cmd(done ? CommandHandler(cmd_done) : CommandHandler(cmd_disconnect), args);
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(o.out, done ? k.done_line : k.disconnect_line);
            ASSERT_EQ(d.requests().size(), 1u);
            EXPECT_EQ(d.requests()[0]["server"], "");
        }
    }
}

// Fixes the order inside done: disconnect, then the closing line, then the stop. A failing stop
// therefore comes after a closing line already printed and still decides the exit status, while a
// failing disconnect ends the command before either.
TEST_F(CmdReplies, DoneStopsDaemonOnlyAfterDisconnect) {
    {
        // The stop fails (no PID file): closing line, the stop's error, its status.
        FakeDaemon d([](const json&) { return std::vector<json>{json{{"type", "disconnected"}}}; });
        auto o = run_cmd(cmd_done, {{"client_id", "a"}, {"server_name", nullptr}, {"stop_daemon", true}});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "Session ended. " + nothing_closed("a"));
        EXPECT_EQ(o.err, "Error: Could not find daemon PID. Is the daemon running?\n");
    }
    {
        // A failed disconnect never reaches the stop.
        FakeDaemon d([](const json&) { return std::vector<json>{json{{"type", "error"}, {"message", "no"}}}; });
        auto o = run_cmd(cmd_done, {{"client_id", "a"}, {"server_name", nullptr}, {"stop_daemon", true}});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        // The exact match is what proves the stop was skipped. There is no PID file here either,
        // so a stop attempt would have added its own error about the PID.
        EXPECT_EQ(o.err, "Error: no\n");
    }
}

// The secret is read before the socket is tried. Both failures exit with 3, so only the message
// tells the user whether the secret or the daemon is missing.
TEST_F(CmdReplies, SessionCommandsNeedSecretThenDaemon) {
    // Daemon gone: the secret file is the first thing missing (status 3).
    std::filesystem::remove(IPC_SECRET_FILE());
    // All three handlers get the same arguments, although connect would normally need a host and a
    // user as well. That is enough here because the missing secret ends the command first.
    for (auto h : {CommandHandler(cmd_connect), CommandHandler(cmd_disconnect), CommandHandler(cmd_done)}) {
        auto o = run_cmd(h, {{"client_id", "a"}, {"server_name", nullptr}, {"stop_daemon", true}});
        EXPECT_EQ(o.status, 3);
        EXPECT_THAT(o.err, HasSubstr("Error: Cannot read IPC authentication secret from "));
        EXPECT_EQ(o.out, "");
    }
    // Secret left behind by a crash, nobody listening.
    write_all(IPC_SECRET_FILE(), "s3cret");
    auto o = run_cmd(cmd_done, {{"client_id", "a"}, {"server_name", nullptr}, {"stop_daemon", true}});
    EXPECT_EQ(o.status, 3);
    EXPECT_THAT(o.err, HasSubstr("Error: Cannot connect to daemon at socket "));
    EXPECT_THAT(o.err, HasSubstr("Start it first with: fleetdeck start-daemon"));
}

// ------------------------------------------------------------------ connect

json connect_args(json extra = json::object()) {
    // The complete argument set for a connect with no options given: null marks an option left
    // out, while the password defaults to an empty string and the port to 22. Members of extra
    // overwrite these, so a test names just what it changes.
    json a = {{"client_id", "agent"}, {"host", nullptr},     {"port", 22},          {"user", nullptr},
              {"password", ""},       {"identity_file", nullptr}, {"hostkey", nullptr}, {"sudo_password", nullptr},
              {"save", false},        {"store", false},      {"server_name", nullptr}, {"agent_forwarding", false}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
}

TEST_F(CmdReplies, DirectConnectSendsRequestAndPrintsReply) {
    struct Case {
        const char* name;
        json extra;
        json reply;
        json expected_request;  // without type/auth/client_id/server
        int status;
        std::string out, err;
    };
    // Host, port and server key come from the reply when present, but the user shown is the one
    // from the command line: the first row prints "me" although the reply says "other". In the
    // second row the null host counts as present and prints "None", while the absent port falls
    // back to 2022. The sudo password is sent only when it is not empty; the other options go out
    // even as null.
    const std::vector<Case> cases = {
        {"reply values win, user from the command line",
         {{"host", "h1"}, {"user", "me"}, {"password", "pw"}, {"sudo_password", "sp"}, {"agent_forwarding", true}},
         json{{"type", "connected"}, {"host", "h9"}, {"port", 2200}, {"username", "other"}, {"server_hostkey", "K"}},
         json{{"host", "h1"}, {"port", 22}, {"username", "me"}, {"password", "pw"}, {"hostkey_fingerprint", nullptr},
              {"identity_file", nullptr}, {"sudo_password", "sp"}},
         0, "Connected to h9:2200 as me. Server key: K\n", ""},
        {"missing members fall back, null prints None, empty sudo not sent",
         {{"host", "h1"}, {"port", 2022}, {"user", "me"}, {"sudo_password", ""}, {"hostkey", "SHA256:x"},
          {"identity_file", "/k"}},
         json{{"type", "connected"}, {"host", nullptr}},
         json{{"host", "h1"}, {"port", 2022}, {"username", "me"}, {"password", ""},
              {"hostkey_fingerprint", "SHA256:x"}, {"identity_file", "/k"}},
         0, "Connected to None:2022 as me. Server key: unknown\n", ""},
        {"no host: nulls go out, the daemon's error comes back", json::object(),
         json{{"type", "error"}, {"code", "PROTOCOL_ERROR"}, {"message", "Invalid request format."}},
         json{{"host", nullptr}, {"port", 22}, {"username", nullptr}, {"password", ""},
              {"hostkey_fingerprint", nullptr}, {"identity_file", nullptr}},
         1, "", "Error: Invalid request format.\n"},
        {"unexpected type", {{"host", "h"}, {"user", "u"}}, json{{"type", "pong"}},
         json{{"host", "h"}, {"port", 22}, {"username", "u"}, {"password", ""}, {"hostkey_fingerprint", nullptr},
              {"identity_file", nullptr}},
         1, "", "Error: Unexpected response type 'pong'.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDaemon d([&](const json&) { return std::vector<json>{c.reply}; });
        // An empty --server takes the direct path.
        json extra = c.extra;
        extra["server_name"] = "";
        auto o = run_cmd(cmd_connect, connect_args(extra));
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
        ASSERT_EQ(d.requests().size(), 1u);
        // The members common to every connect come first and the row's own are appended after
        // them. The two together must be in wire order, since the comparison is on the dumped
        // text.
        json expected = {{"type", "connect"}, {"auth", "s3cret"}, {"client_id", "agent"}, {"server", ""}};
        for (auto& [k, v] : c.expected_request.items()) expected[k] = v;
        EXPECT_EQ(d.requests()[0].dump(), expected.dump());  // member order too
    }
    // Here server_name stays null rather than empty, and the direct path is taken as well. A
    // connection closed without a reply is an error with status 1.
    FakeDaemon d([](const json&) { return std::vector<json>{}; });
    auto o = run_cmd(cmd_connect, connect_args({{"host", "h"}, {"user", "u"}}));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: No response from daemon.\n");
}

TEST_F(CmdReplies, ConnectStoreAndSaveKeepTheRightFields) {
    // An in-memory keyring replaces the current backend so the test can inspect what was stored
    // and make it fail. The previous one is kept and put back at the end, because the backend is
    // shared beyond this test.
    auto keyring = std::make_shared<InMemoryCredentialBackend>();
    auto old = set_credential_backend(keyring);
    FakeDaemon d([](const json&) { return std::vector<json>{json{{"type", "connected"}}}; });

    // Every field that a save might keep or clear starts with a recognisable old value, so the
    // checks after the command can tell a field left alone from one overwritten.
    AppConfig pre;
    pre.connection.password = "old-pw";
    pre.connection.sudo_password = "old-sudo";
    pre.connection.identity_file = "/old/key";
    pre.connection.hostkey_fingerprint = "old-fp";
    save_config(pre);

    // --store with an empty -P passes no password; --save then leaves the
    // saved passwords and the identity file alone and clears the fingerprint.
    auto o = run_cmd(cmd_connect, connect_args({{"host", "h"}, {"port", 2201}, {"user", "u"}, {"sudo_password", "sp"},
                                                {"store", true}, {"save", true}}));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out,
              "Connected to h:2201 as u. Server key: unknown\nCredentials stored in OS keyring.\n"
              "Config saved to ~/.brackenfold/config.json\n");
    // Credentials of a direct connection are filed under "direct:host:port:user", so the same host
    // with another port or user is a separate entry.
    EXPECT_EQ(keyring->sudo_password("direct:h:2201:u"), "sp");
    EXPECT_EQ(keyring->password("direct:h:2201:u"), std::nullopt);  // no -P: no password stored
    // The saved settings' passwords went to the store too, not into the file.
    EXPECT_EQ(read_all(CONFIG_FILE()).find("old-pw"), std::string::npos);
    // Loading puts the passwords back into the settings from the keyring, so "old-pw" is found
    // here although the file does not contain it.
    AppConfig c = load_config();
    EXPECT_EQ(c.connection.host, "h");
    EXPECT_EQ(c.connection.port, 2201);
    EXPECT_EQ(c.connection.username, "u");
    EXPECT_EQ(c.connection.password, "old-pw");
    EXPECT_EQ(c.connection.sudo_password, "old-sudo");
    EXPECT_EQ(c.connection.identity_file, "/old/key");
    EXPECT_EQ(c.connection.hostkey_fingerprint, "");
    EXPECT_EQ(file_mode(CONFIG_FILE()), 0600u);
    // Secrets never appear in what the command prints.
    EXPECT_EQ(o.out.find("sp\n"), std::string::npos);

    // Without --store the passwords are saved, into the store that keeps
    // the saved ones: one that refuses them leaves the settings as they
    // were, never the new passwords in the file without the old ones.
    keyring->set_fail_store(true);
    // The raw bytes are kept because comparing them later catches any rewrite of the file, not
    // just a change in the fields the test reads back.
    const std::string before = read_all(CONFIG_FILE());
    o = run_cmd(cmd_connect, connect_args({{"host", "h"}, {"user", "u"}, {"password", "pw"}, {"sudo_password", "s2"},
                                           {"save", true}}));
    // The daemon accepts the connection just as before, so the status of 1 comes from the refused
    // save. That makes it unlike --store below, where the same refusal leaves the status at 0.
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("the OS credential store, which keeps the saved ones, refused them"), std::string::npos)
        << o.err;
    EXPECT_EQ(read_all(CONFIG_FILE()), before);
    c = load_config();
    EXPECT_EQ(c.connection.password, "old-pw");
    EXPECT_EQ(c.connection.sudo_password, "old-sudo");
    // A refusing keyring only warns about --store.
    o = run_cmd(cmd_connect, connect_args({{"host", "h"}, {"user", "u"}, {"store", true}}));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "Warning: Could not store credentials in keyring.\n");
    set_credential_backend(old);
}

TEST_F(CmdReplies, ProfileConnectUsesProfileOnly) {
    auto keyring = std::make_shared<InMemoryCredentialBackend>();
    auto old = set_credential_backend(keyring);
    add_server({.name = "web", .host = "10.0.0.5", .port = 2222, .username = "deploy", .password = "pw"});
    // One daemon serves the whole test and picks its answer by server name. Its request list keeps
    // growing, which the later count depends on.
    FakeDaemon d([](const json& req) {
        if (req.value("server", "") == "bad") return std::vector<json>{json{{"type", "error"}, {"message", "nope"}}};
        return std::vector<json>{json{{"type", "connected"}, {"server_hostkey", "K"}}};
    });
    // The host, --store and --save are given on purpose to show that a profile overrides them: the
    // request carries the profile's address, nothing is stored in the keyring and no settings file
    // appears.
    auto o = run_cmd(cmd_connect, connect_args({{"server_name", "web"}, {"host", "ignored"}, {"store", true},
                                                {"save", true}}));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "Connected to 10.0.0.5:2222 as deploy (server: web). Server key: K\n");
    EXPECT_EQ(d.requests()[0]["server"], "web");
    EXPECT_EQ(d.requests()[0]["host"], "10.0.0.5");
    EXPECT_EQ(keyring->calls().store, 0);
    EXPECT_FALSE(std::filesystem::exists(CONFIG_FILE()));

    o = run_cmd(cmd_connect, connect_args({{"server_name", "missing"}}));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: Server profile 'missing' not found.\n");
    // Still one request, from the first connect: an unknown profile is reported without asking the
    // daemon.
    EXPECT_EQ(d.requests().size(), 1u);

    add_server({.name = "bad", .host = "h", .username = "u"});
    o = run_cmd(cmd_connect, connect_args({{"server_name", "bad"}}));
    // An error reply on the profile path exits with 2, whereas the direct path exits with 1 for
    // the same kind of reply.
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "Error: nope\n");
    set_credential_backend(old);
}

// ---------------------------------------------------------- saved settings

TEST_F(CmdReplies, SaveConfigAndSudoPassword) {
    // Seeds values of two kinds: the sudo password, identity file and session limit must survive a
    // save that does not mention them, while the old password must be replaced by the empty one
    // given.
    AppConfig pre;
    pre.connection.sudo_password = "keep";
    pre.connection.identity_file = "/keep";
    pre.connection.password = "old";
    pre.max_sessions = 7;
    save_config(pre);
    // Null and empty differ here. A null sudo password or identity file means not given and keeps
    // the saved value, but the empty password is a value and overwrites "old".
    json args = {{"host", "h"},   {"port", 22},          {"user", "u"},    {"password", ""},
                 {"hostkey", nullptr}, {"identity_file", nullptr}, {"sudo_password", nullptr}};
    auto o = run_cmd(cmd_save_config, args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "Config saved to ~/.brackenfold/config.json\n");
    AppConfig c = load_config();
    EXPECT_EQ(c.connection.host, "h");
    EXPECT_EQ(c.connection.port, 22);
    EXPECT_EQ(c.connection.password, "");
    EXPECT_EQ(c.connection.hostkey_fingerprint, "");
    EXPECT_EQ(c.connection.sudo_password, "keep");
    EXPECT_EQ(c.connection.identity_file, "/keep");
    // The session limit lies outside the connection settings, so this shows that the save changes
    // the existing configuration rather than writing a new one with defaults.
    EXPECT_EQ(c.max_sessions, 7);
    EXPECT_EQ(file_mode(CONFIG_FILE()), 0600u);

    // The same three options, now given, replace what was kept or left empty by the first save.
    args["sudo_password"] = "new";
    args["identity_file"] = "/new";
    args["hostkey"] = "fp";
    run_cmd(cmd_save_config, args);
    c = load_config();
    EXPECT_EQ(c.connection.sudo_password, "new");
    EXPECT_EQ(c.connection.identity_file, "/new");
    EXPECT_EQ(c.connection.hostkey_fingerprint, "fp");

    // An empty password is accepted and clears the saved one. With save-config, leaving the option
    // out keeps it.
    o = run_cmd(cmd_set_sudo_password, {{"password", ""}});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "sudo password saved to config.\n");
    EXPECT_EQ(load_config().connection.sudo_password, "");
    EXPECT_EQ(file_mode(CONFIG_FILE()), 0600u);
}

// A keyring that answers but does not give the saved passwords (a locked
// one that cannot prompt): every command that would write them back is
// refused and the file stays as it was; both given anew go to the store.
TEST_F(CmdReplies, SavedPasswordsAKeyringDoesNotGiveAreNeverOverwritten) {
    auto keyring = std::make_shared<InMemoryCredentialBackend>();
    auto old = set_credential_backend(keyring);
    FakeDaemon d([](const json&) { return std::vector<json>{json{{"type", "connected"}}}; });
    AppConfig pre;
    pre.connection.host = "h";
    pre.connection.password = "old-pw";
    pre.connection.sudo_password = "old-sudo";
    save_config(pre);
    // Both saved passwords start with "old-", so one search covers the two. It is an ASSERT
    // because the rest of the test means nothing unless the passwords live only in the keyring.
    ASSERT_EQ(read_all(CONFIG_FILE()).find("old-"), std::string::npos);
    // From here the keyring fails on reading but still accepts writes, the opposite of the failing
    // store used in the connect test.
    keyring->set_fail_lookup(true);
    const std::string before = read_all(CONFIG_FILE());

    const json save_args = {{"host", "h2"}, {"port", 22}, {"user", "u"}, {"password", "pw"},
                            {"hostkey", nullptr}, {"identity_file", nullptr}, {"sudo_password", nullptr}};
    struct Case {
        const char* what;
        // Each command supplies just one of the two passwords: the first the sudo password, the
        // others the login password. The other one would have to be read back to be kept, and that
        // is what the keyring does not allow.
        std::function<Outcome()> run;
    } cases[] = {
        {"set-sudo-password", [] { return run_cmd(cmd_set_sudo_password, {{"password", "new-sudo"}}); }},
        {"save-config", [&] { return run_cmd(cmd_save_config, save_args); }},
        {"connect --save", [] {
             return run_cmd(cmd_connect, connect_args({{"host", "h"}, {"user", "u"}, {"password", "pw"},
                                                       {"save", true}}));
         }},
    };
    for (const auto& c : cases) {
        Outcome o = c.run();
        EXPECT_EQ(o.status, 1) << c.what;
        EXPECT_THAT(o.err, HasSubstr("which is not reachable or does not give them")) << c.what;
        EXPECT_EQ(read_all(CONFIG_FILE()), before) << c.what;
    }

    // Other settings change with the passwords left in the store.
    update_config([](AppConfig& c) { c.max_sessions = 3; });
    keyring->set_fail_lookup(false);
    AppConfig c = load_config();
    EXPECT_EQ(c.max_sessions, 3);
    EXPECT_EQ(c.connection.password, "old-pw");
    EXPECT_EQ(c.connection.sudo_password, "old-sudo");

    // Both passwords given anew replace the saved ones in the store.
    keyring->set_fail_lookup(true);
    // With both passwords supplied there is no saved one left to preserve, so the failing lookup
    // no longer matters and the save goes through.
    json both = save_args;
    both["sudo_password"] = "new-sudo";
    EXPECT_EQ(run_cmd(cmd_save_config, both).status, 0);
    keyring->set_fail_lookup(false);
    EXPECT_EQ(read_all(CONFIG_FILE()).find("new-sudo"), std::string::npos);
    c = load_config();
    EXPECT_EQ(c.connection.password, "pw");
    EXPECT_EQ(c.connection.sudo_password, "new-sudo");
    set_credential_backend(old);
}

// A settings file that does not parse is reported with status 1 and left byte for byte as it was.
// Writing the new password over it would lose whatever the user could still repair by hand.
TEST_F(CmdReplies, UnreadableConfigFailsCleanly) {
    write_all(CONFIG_FILE(), "{not json");
    auto o = run_cmd(cmd_set_sudo_password, {{"password", "x"}});
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, HasSubstr("Error: Invalid configuration"));
    EXPECT_EQ(read_all(CONFIG_FILE()), "{not json");
}

// ------------------------------------------------------------- host keys

TEST_F(CmdReplies, KnownHostsSortsKeysAsText) {
    auto o = run_cmd(cmd_trustbook);
    EXPECT_EQ(o.out, "No known hosts.\n");
    // Inserted out of order so that the listing has to sort. Keys compare as host:port text:
    // "alpha:100" comes before "alpha:22" because '1' is less than '2', and "alpha:22" before
    // "alpha:2222" because it is a prefix. Sorting by port number would put 22 first.
    for (auto [h, p] : {std::pair<const char*, int>{"beta", 22}, {"alpha", 2222}, {"alpha", 22}, {"alpha", 100}})
        store_host_key(h, p, std::string("fp-") + h + std::to_string(p));
    o = run_cmd(cmd_trustbook);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out,
              "  alpha:100  fp-alpha100\n  alpha:22  fp-alpha22\n  alpha:2222  fp-alpha2222\n  beta:22  fp-beta22\n");
}

TEST_F(CmdReplies, ForgetHostParsesTarget) {
    // Each entry stored here is removed by exactly one row of the table below, which is why the
    // book must be empty at the end. A new entry needs a row that removes it.
    store_host_key("::1", 22, "a");
    store_host_key("h", 22, "b");
    store_host_key("", 22, "c");
    store_host_key("u", 1000, "d");
    store_host_key("a", 42, "e");
    // An entry no connection can make, but a hand-edited store can hold.
    json book = load_trustbook();
    // Twenty digits, more than a 64-bit integer can hold, so the entry is written into the book
    // directly instead of through the integer port of store_host_key.
    book["big:99999999999999999999"] = "f";
    save_trustbook(book);
    struct Case {
        std::string target;
        int status;
        std::string out, err;
        std::string removed_key;  // gone afterwards
    };
    // The target splits at its last colon, so "::1:22" is host "::1" with port 22. The port is
    // normalised before the lookup, as "022" finds "h:22", but messages repeat the target as
    // typed. Brackets stay part of the host, so "[::1]:22" does not match "::1:22". Spaces and a
    // minus sign still parse as a number. A well-formed target with no entry exits with 0; only a
    // malformed one exits with 1.
    const std::vector<Case> cases = {
        {"web1", 1, "", "Error: Expected HOST:PORT format, got 'web1'\n", ""},
        {"it's", 1, "", "Error: Expected HOST:PORT format, got \"it's\"\n", ""},
        {"web1:ssh", 1, "", "Error: Invalid port in 'web1:ssh'\n", ""},
        {"web1:", 1, "", "Error: Invalid port in 'web1:'\n", ""},
        {"::1:22", 0, "Removed host key for ::1:22.\n", "", "::1:22"},
        {"h:022", 0, "Removed host key for h:022.\n", "", "h:22"},
        {":22", 0, "Removed host key for :22.\n", "", ":22"},
        {"[::1]:22", 0, "No stored key for [::1]:22.\n", "", ""},
        {"h: -5 ", 0, "No stored key for h: -5 .\n", "", ""},
        // The one integer grammar: underscores between digits, digits of
        // any script, numbers of any size.
        {"u:1_000", 0, "Removed host key for u:1_000.\n", "", "u:1000"},
        {"a:\u0664\u0662", 0, "Removed host key for a:\u0664\u0662.\n", "", "a:42"},
        {"big:099999999999999999999", 0, "Removed host key for big:099999999999999999999.\n", "",
         "big:99999999999999999999"},
        {"h:1__0", 1, "", "Error: Invalid port in 'h:1__0'\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto o = run_cmd(cmd_forget_host, {{"target", c.target}});
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);  // no daemon: silent
        // An empty removed_key marks rows that remove nothing. The entry with an empty host has
        // the key ":22", so it does not clash with that marker.
        if (!c.removed_key.empty()) {
            EXPECT_FALSE(list_trustbook().contains(c.removed_key));
        }
    }
    EXPECT_TRUE(list_trustbook().empty());
}

TEST_F(CmdReplies, ForgetHostNotifiesDaemonOnItsSocket) {
    struct Case {
        std::vector<json> reply;
        std::string err;
    };
    // Telling the daemon is extra to the removal: a refusal or a missing answer adds a note on
    // standard error, but the exit status stays 0. With no daemon running at all there is no note,
    // as the previous test shows.
    const std::vector<Case> cases = {
        {{json{{"type", "invalidate_session_ok"}, {"marked", json::array({"web"})}}}, ""},
        {{json{{"type", "error"}, {"code", "AUTH_REQUIRED"}, {"message", "m"}}},
         "Note: live daemon sessions may persist until reconnect.\n"},
        {{}, "Note: live daemon sessions may persist until reconnect.\n"},
    };
    for (const auto& c : cases) {
        FakeDaemon d([&](const json&) { return c.reply; });
        // No key is stored for this target, yet the daemon is still told. The host goes out with
        // its brackets and the port as a number, and comparing dumps checks the member order too.
        auto o = run_cmd(cmd_forget_host, {{"target", "[::1]:2222"}});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, c.err);
        ASSERT_EQ(d.requests().size(), 1u);
        EXPECT_EQ(d.requests()[0].dump(),
                  json({{"type", "invalidate_session"}, {"auth", "s3cret"}, {"host", "[::1]"}, {"port", 2222}}).dump());
    }
}

}  // namespace
