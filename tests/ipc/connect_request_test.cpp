#include "ipc/connect_request.hpp"

#include "core/exit.hpp"
#include "core/protocol.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

using namespace bf;

namespace {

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
    std::thread peer([&] {
        o.request = recv_message(daemon).value();
        if (!reply.empty()) daemon.send_all(reply + "\n");
        daemon.close();
    });
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    o.status = run_program([&] {
        call(client);
        return 0;
    });
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    peer.join();
    return o;
}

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
