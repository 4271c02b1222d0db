#pragma once
// One OpenSSH server behind profiles s0..s<n-1> (a session each) and a
// daemon on a configuration folder of its own, for tests whose links die:
// the server's connections that a dead link left behind are ended before
// the server stops. With a delayed link, the daemon runs on the link's
// client side and reaches the server across it.
#include "servers/servers.hpp"
#include "support/link_fixture.hpp"
#include "support/process_fixture.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace bf::testing {

struct DaemonOnServer {
    void start(int profiles, const DelayedLink* link = nullptr) {
        if (link) ::setenv("BRK_TEST_SSHD_ALSO_LISTEN", DelayedLink::SERVER_ADDRESS, 1);
        server.start();
        if (link) ::unsetenv("BRK_TEST_SSHD_ALSO_LISTEN");
        set_config_dir_for_tests(home.path() / ".brackenfold");
        for (int i = 0; i < profiles; ++i)
            add_server({.name = "s" + std::to_string(i),
                        .host = link ? std::string(DelayedLink::SERVER_ADDRESS) : server.host(),
                        .port = server.port(),
                        .username = server.user(),
                        .password = server.password(),
                        .identity_file = server.get("SSHD_KEY_PLAIN")});
        daemon = std::make_unique<DaemonProcess>(home.path());
        std::optional<DelayedLink::ClientSide> client_side;
        if (link) client_side.emplace(*link);
        daemon->start();
    }
    void stop() {
        if (daemon) daemon->stop(std::chrono::seconds(30));
        end_server_connections(server.pid());
        server.stop();
    }

    TempDir home;
    TestSshd server{"openssh"};
    std::unique_ptr<DaemonProcess> daemon;
};

}  // namespace bf::testing
