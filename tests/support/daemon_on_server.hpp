#pragma once
// One OpenSSH server behind profiles s0..s<n-1> (a session each) and a
// daemon on a configuration folder of its own, for tests whose links die:
// the server's connections that a dead link left behind are ended before
// the server stops.
#include "servers/servers.hpp"
#include "support/link_fixture.hpp"
#include "support/process_fixture.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace bf::testing {

struct DaemonOnServer {
    void start(int profiles) {
        server.start();
        set_config_dir_for_tests(home.path() / ".brackenfold");
        for (int i = 0; i < profiles; ++i)
            add_server({.name = "s" + std::to_string(i),
                        .host = server.host(),
                        .port = server.port(),
                        .username = server.user(),
                        .password = server.password(),
                        .identity_file = server.get("SSHD_KEY_PLAIN")});
        daemon = std::make_unique<DaemonProcess>(home.path());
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
