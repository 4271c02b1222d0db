/*
 * Checks what a connect request puts on the wire, and what the caller prints and returns for each
 * kind of reply. run_against plays the daemon on the far end of a socket pair: it records one
 * request, sends a canned line or just closes, and hands back the request with the captured output
 * and status. The tests feed it saved settings or a server profile; one test builds the profile
 * request directly, without a socket. Output is compared whole, so any change of wording shows up
 * here.
 */
#include "ipc/connect_request.hpp"

#include "core/exit.hpp"
#include "core/protocol.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace bf;

namespace {

// What one scripted exchange left behind. The request stays null when nothing arrived at the
// daemon end, which is how a test tells a refusal made before sending. The peer thread fills it
// in, so it may be read only after that thread is joined.
struct Outcome {
    json request;
    int status = 0;
    std::string out, err;
};

// Runs `call` against a scripted daemon that answers with `reply` (or
// closes without answering when it is empty).
template <class F>
Outcome run_against(const std::string& reply, F call) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Socket client(sv[0]);
    Socket daemon(sv[1]);
    Outcome o;
    // The peer needs a thread of its own: the reply is written only after the request was read,
    // while the call waits for that reply on this thread.
    std::thread peer([&] {
        auto request = recv_message(daemon);
        if (!request) return;  // the client sent nothing
        o.request = *request;
        if (!reply.empty()) daemon.send_all(reply + "\n");
        // Closing ends the stream, so an empty reply reaches the client as end of file and gives
        // the "No response from daemon" case instead of a wait.
        daemon.close();
    });
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // A failing call ends in a status and an error text that can be compared; the 0 below is
    // reached only when the call comes back normally.
    o.status = run_program([&] {
        call(client);
        return 0;
    });
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    // A call that failed before sending leaves the peer blocked in recv_message. Closing this end
    // releases it; joining first would hang the test.
    client.close();
    peer.join();
    return o;
}

// The password is set to empty text, which goes out as "", while the identity file, left unset
// here, goes out as null.
AppConfig saved_settings() {
    AppConfig c;
    c.connection.host = "10.0.0.9";
    c.connection.port = 2200;
    c.connection.username = "deploy";
    c.connection.password = "";
    return c;
}

}  // namespace

TEST(ConnectRequest, FromSavedSettings) {
    AppConfig c = saved_settings();
    struct Case {
        std::string server_name, reply, out, err;
        int status;
    };
    const Case cases[] = {
        {"", R"({"type":"connected","host":"h","port":22,"username":"u","server_hostkey":"SHA256:k"})",
         "Connected to h:22 as u. Server key: SHA256:k\n", "", 0},
        {"", R"({"type":"connected","host":"h","port":22,"username":"u"})",
         "Connected to h:22 as u. Server key: unknown\n", "", 0},
        {"", R"({"type":"connected","port":22,"username":"u","server_hostkey":"k"})",
         "Connected to 10.0.0.9:22 as u. Server key: k\n", "", 0},
        {"web", R"({"type":"connected"})", "Connected to 10.0.0.9:2200 as deploy (server: web). Server key: unknown\n",
         "", 0},
        // The server part only for non-empty text from the reply.
        {"web", R"({"type":"connected","server":null})", "Connected to 10.0.0.9:2200 as deploy. Server key: unknown\n",
         "", 0},
        {"web", R"({"type":"connected","server":""})", "Connected to 10.0.0.9:2200 as deploy. Server key: unknown\n",
         "", 0},
        {"", R"({"type":"connected","server":7})", "Connected to 10.0.0.9:2200 as deploy. Server key: unknown\n", "",
         0},
        {"", R"({"type":"connected","server":"db"})",
         "Connected to 10.0.0.9:2200 as deploy (server: db). Server key: unknown\n", "", 0},
        {"", R"({"type":"error"})", "", "Error: Unknown error\n", 2},
        {"", R"({"type":"error","code":"CONN_FAILED","message":"no route"})", "", "Error: no route\n", 2},
        {"", R"({"type":"pong"})", "", "Error: Unexpected response type 'pong' after connect.\n", 2},
        {"", R"({"host":"h"})", "", "Error: Unexpected response type 'None' after connect.\n", 2},
        {"", "", "", "Error: No response from daemon after connect request.\n", 2},
    };
    for (const auto& k : cases) {
        auto o = run_against(k.reply, [&](Socket& s) { do_connect(s, c, "agent", k.server_name, "sec"); });
        EXPECT_EQ(o.status, k.status) << k.reply;
        EXPECT_EQ(o.out, k.out) << k.reply;
        EXPECT_EQ(o.err, k.err) << k.reply;
    }
    auto o = run_against(R"({"type":"connected"})", [&](Socket& s) { do_connect(s, c, "agent", "", "sec"); });
    // Comparing the dumped text pins the order of the members and the nulls as well as the values;
    // an added member would fail here too.
    EXPECT_EQ(o.request.dump(),
              R"({"type":"connect","auth":"sec","client_id":"agent","server":"","host":"10.0.0.9","port":2200,)"
              R"("username":"deploy","password":"","hostkey_fingerprint":null,"identity_file":null,"sudo_password":null})");
}

TEST(ConnectRequest, FromProfileAlwaysNamesTheProfile) {
    ServerProfile p;
    p.name = "web";
    p.host = "web.example";
    p.port = 22;
    p.username = "ops";
    p.identity_file = "/k/id";
    // The reply claims the server is "other", yet "web" must be printed. It holds no host, port or
    // username, so those come from the profile.
    auto o = run_against(R"({"type":"connected","server":"other","server_hostkey":"SHA256:x"})",
                         [&](Socket& s) { do_connect_server(s, p, "agent", "sec"); });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "Connected to web.example:22 as ops (server: web). Server key: SHA256:x\n");
    EXPECT_EQ(o.request["server"], "web");
    EXPECT_EQ(o.request["password"], "");
    EXPECT_EQ(o.request["identity_file"], "/k/id");
    EXPECT_TRUE(o.request["sudo_password"].is_null());
    EXPECT_TRUE(o.request["hostkey_fingerprint"].is_null());
}

TEST(ConnectRequest, CertificateProfileIsConnectedByName) {
    ServerProfile p;
    p.name = "web";
    p.host = "web.example";
    p.username = "ops";
    // With this mode the host goes out empty although the profile has one, and the key path below
    // appears in no member of the request.
    p.auth_mode = "certificate";
    p.cert_key_path = "/c/ops_key";
    auto o = run_against(R"({"type":"connected","host":"web.example","port":22,"username":"ops"})",
                         [&](Socket& s) { do_connect_server(s, p, "agent", "sec"); });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "Connected to web.example:22 as ops (server: web). Server key: unknown\n");
    // Same members; no host, so the daemon connects from the stored profile.
    EXPECT_EQ(o.request.dump(),
              R"({"type":"connect","auth":"sec","client_id":"agent","server":"web","host":"","port":22,)"
              R"("username":"ops","password":"","hostkey_fingerprint":null,"identity_file":null,"sudo_password":null})");
}

TEST(ConnectRequest, ProfilesHoldingWhatARequestCannotCarryAreConnectedByName) {
    // The request's details carry no agent forwarding, no learned sudo
    // prompt and no port outside 1-65535: the daemon must use the stored
    // profile, which it does for a request without a host.
    struct Case {
        std::string what;
        std::function<void(ServerProfile&)> set;
        // True when the host must be sent empty.
        bool by_name;
        int port;  // as sent
    };
    // Connecting by name does not change the port by itself: with agent forwarding 2200 is still
    // sent, and only a port outside the range is replaced by 22. 65535 is the last port a request
    // can carry, so that profile keeps its host.
    const std::vector<Case> cases = {
        {"plain", [](ServerProfile&) {}, false, 2200},
        {"agent forwarding", [](ServerProfile& p) { p.agent_forwarding = true; }, true, 2200},
        {"learned sudo prompt", [](ServerProfile& p) { p.sudo_prompt_pattern = "Passwort:"; }, true, 2200},
        {"port 67835", [](ServerProfile& p) { p.port = 67835; }, true, 22},
        {"port 0", [](ServerProfile& p) { p.port = 0; }, true, 22},
        {"port 65535", [](ServerProfile& p) { p.port = 65535; }, false, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerProfile p;
        p.name = "web";
        p.host = "web.example";
        p.port = 2200;
        p.username = "ops";
        c.set(p);
        const json req = build_profile_connect_request(p, "agent", "sec");
        EXPECT_EQ(req["server"], "web");
        EXPECT_EQ(req["host"], c.by_name ? "" : "web.example");
        EXPECT_EQ(req["port"], c.port);
    }
}

TEST(ConnectRequest, SavedPortOutsideTheRangeIsRefusedBeforeSending) {
    AppConfig config;
    config.connection.host = "10.0.0.9";
    config.connection.port = 67835;
    // The scripted reply would report success, so status 2 together with a null request shows that
    // the port was refused before anything was written.
    auto o = run_against(R"({"type":"connected"})", [&](Socket& s) { do_connect(s, config, "agent", "", "sec"); });
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "Error: port 67835 is outside 1-65535\n");
    EXPECT_TRUE(o.request.is_null()) << o.request.dump();
}
