/*
 * Puts the credential calls and the saved configuration through the in-memory store that the
 * fixture installs, then the platform's own store through session buses that are of no use. The
 * first two tests turn the same in-memory store unavailable partway through, so their later checks
 * depend on that switch and must stay after it. The last test bypasses the installed store: for
 * each case it changes the environment, builds a platform backend under it and calls that backend
 * directly.
 */
#include "fixture.hpp"
#include "support/scoped_env.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace bf::testing {
namespace {

using CredentialsTest = StoreTest;

TEST_F(CredentialsTest, FiveCallsReachTheInstalledBackend) {
    EXPECT_TRUE(is_keyring_available());
    EXPECT_TRUE(store_server_credentials("direct:h:22:u", std::string("pw"), std::nullopt));
    EXPECT_EQ(retrieve_server_password("direct:h:22:u"), "pw");
    EXPECT_EQ(retrieve_server_sudo_password("direct:h:22:u"), std::nullopt);
    // Storing again with no password removes that half.
    EXPECT_TRUE(store_server_credentials("direct:h:22:u", std::nullopt, std::string("spw")));
    EXPECT_EQ(retrieve_server_password("direct:h:22:u"), std::nullopt);
    EXPECT_EQ(retrieve_server_sudo_password("direct:h:22:u"), "spw");
    EXPECT_TRUE(delete_server_credentials("direct:h:22:u"));
    // The first delete removed the entry, so false here means there was nothing left to remove,
    // although the store itself still works.
    EXPECT_FALSE(delete_server_credentials("direct:h:22:u"));
    EXPECT_EQ(retrieve_server_sudo_password("direct:h:22:u"), std::nullopt);

    keyring->set_available(false);
    EXPECT_FALSE(is_keyring_available());
    // An unavailable store answers false and does not throw.
    EXPECT_FALSE(store_server_credentials("k", std::string("pw"), std::nullopt));
}

TEST_F(CredentialsTest, SavedConnectionPasswordsLiveInTheStoreWhereThereIsOne) {
    AppConfig c;
    c.connection.host = "h";
    c.connection.password = "s3cret-pw";
    c.connection.sudo_password = "sudo-pw";
    save_config(c);
    // The raw text is searched because load_config puts the passwords back and would hide where
    // they were kept.
    std::string text = read_all(CONFIG_FILE());
    EXPECT_EQ(text.find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(text.find("sudo-pw"), std::string::npos);
    AppConfig back = load_config();
    EXPECT_EQ(back.connection.password, "s3cret-pw");
    EXPECT_EQ(back.connection.sudo_password, "sudo-pw");

    // Without a store the file keeps them, readable by the user alone.
    keyring->set_available(false);
    save_config(c);
    EXPECT_NE(read_all(CONFIG_FILE()).find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(file_mode(CONFIG_FILE()), 0600u);
    EXPECT_EQ(load_config().connection.password, "s3cret-pw");
}

// Without a Secret Service on the session bus the platform store must say so
// quickly: every command asks.
TEST_F(CredentialsTest, PlatformStoreIsUnavailableQuicklyWithoutASecretService) {
    TempDir dir;
    // A socket that accepts connections and never speaks: the worst case.
    const std::string silent = (dir.path() / "silent.sock").string();
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", silent.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing ever calls accept. The kernel completes connections from the backlog by itself, so a
    // client connects and then waits for a reply.
    ASSERT_EQ(::listen(fd, 4), 0);

    struct Case {
        const char* what;
        std::optional<std::string> bus;
    };
    // Each case gets one step further than the one before: no address, an address whose connect
    // fails, a connect that succeeds but gets no reply.
    const Case cases[] = {
        {"no session bus", std::nullopt},
        {"bus address that leads nowhere", "unix:path=" + (dir.path() / "none.sock").string()},
        {"bus that never answers", "unix:path=" + silent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv env;
        if (c.bus)
            env.set("DBUS_SESSION_BUS_ADDRESS", *c.bus);
        else
            env.unset("DBUS_SESSION_BUS_ADDRESS");
        // Bus libraries can fall back to a socket in this directory when no address is set, which
        // would let the first case find the real session bus.
        env.unset("XDG_RUNTIME_DIR");
        auto backend = make_platform_credential_backend();
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(backend->available());
        // The calls are made although available() said no: each must give its plain false or
        // nullopt, without throwing, and all five share the one time limit below.
        EXPECT_FALSE(backend->store("k", std::string("pw"), std::nullopt));
        EXPECT_EQ(backend->password("k"), std::nullopt);
        EXPECT_EQ(backend->sudo_password("k"), std::nullopt);
        EXPECT_FALSE(backend->remove("k"));
        // Well below the bus's 25-second default time-out: our own short ones.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
    ::close(fd);
}

}  // namespace
}  // namespace bf::testing
