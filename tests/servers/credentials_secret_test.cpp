// The Secret Service backend against a private session bus.
#include "fixture.hpp"
#include "servers/servers.hpp"
#include "support/fake_keyring.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace bf::testing {
namespace {

using SecretServiceTest = StoreTest;

TEST_F(SecretServiceTest, AvailabilityFollowsTheServiceOnTheBus) {
    FakeKeyring keyring;
    if (!keyring.ok()) GTEST_SKIP() << "dbus-daemon not available";
    ScopedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", keyring.address());
    auto backend = make_platform_credential_backend();
    EXPECT_TRUE(backend->available());

    // The name answers but does not store: the passwords stay in the file.
    set_credential_backend(backend);
    ScopedLogCapture logs;
    auto start = std::chrono::steady_clock::now();
    ServerProfile p = add_server({.name = "k", .host = "h", .password = "pw", .store_in_keyring = true});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_FALSE(p.credentials_in_keyring);
    EXPECT_EQ(_load_all()["k"]["password"], "pw");
    EXPECT_TRUE(logs->contains("Could not store the credentials of 'k'"));
    // Nor does it give anything: a failed lookup, not an empty entry, for
    // callers that write back what they read.
    EXPECT_THROW(lookup_server_password("k"), CredentialLookupError);
    EXPECT_THROW(lookup_server_sudo_password("k"), CredentialLookupError);
    EXPECT_EQ(retrieve_server_password("k"), std::nullopt);

    // Without the name the bus has no keyring; well below the bus's
    // 25-second default time-out, by our own short ones.
    keyring.release();
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(make_platform_credential_backend()->available());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace bf::testing
