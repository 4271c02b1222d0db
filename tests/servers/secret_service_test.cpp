// The Secret Service backend against a private session bus.
#include "fixture.hpp"
#include "servers/servers.hpp"

#include <gio/gio.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace bf::testing {
namespace {

// A dbus-daemon of our own, stopped by its pid.
class PrivateBus {
public:
    PrivateBus() {
        // With --fork the started process ends once the daemon runs in the background, so closing
        // the pipe does not wait for the bus. Address and pid arrive on the pipe as two lines,
        // read in that order.
        FILE* p = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
        if (!p) return;
        char line[512];
        if (std::fgets(line, sizeof line, p)) address_ = strip(line);
        if (std::fgets(line, sizeof line, p)) pid_ = std::atoi(line);
        ::pclose(p);
    }
    ~PrivateBus() {
        // The pid stays -1 after a failed start, and kill with -1 or 0 would signal whole groups
        // of processes.
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    // A second line that is no number gives pid 0 through atoi, which counts as a failed start
    // too.
    bool ok() const { return !address_.empty() && pid_ > 0; }
    const std::string& address() const { return address_; }

private:
    static std::string strip(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }
    std::string address_;
    int pid_ = -1;
};

class ScopedEnv {
public:
    // Keeps the name's pointer, so the text must outlive this object; a literal does. A null value
    // unsets the variable.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied, because the setenv below may invalidate what getenv returned. An unset variable
        // leaves old_ empty and is unset again at the end, not set to empty text.
        if (const char* v = std::getenv(name)) old_ = v;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Owns the Secret Service's bus name without implementing the service: it
// answers pings and nothing else.
GDBusConnection* claim_secret_service_name(const std::string& address) {
    // The message-bus flag makes GIO register with the bus while connecting, which must precede
    // the name request. The caller owns the returned connection, or gets null if none could be
    // made.
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!c) return nullptr;
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.secrets", 4u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    return c;
}

using SecretServiceTest = StoreTest;

TEST_F(SecretServiceTest, AvailabilityFollowsTheServiceOnTheBus) {
    PrivateBus bus;
    if (!bus.ok()) GTEST_SKIP() << "dbus-daemon not available";
    // Declared after the bus, so the old address is back in place before the daemon is stopped.
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());

    // Well below the bus's 25-second default time-out: our own short ones.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(make_platform_credential_backend()->available());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    // The connection must stay open through the checks below: the bus releases the name when its
    // owner disconnects.
    GDBusConnection* owner = claim_secret_service_name(bus.address());
    ASSERT_NE(owner, nullptr);
    auto backend = make_platform_credential_backend();
    EXPECT_TRUE(backend->available());

    // The name answers but does not store: the passwords stay in the file.
    set_credential_backend(backend);
    ScopedLogCapture logs;
    start = std::chrono::steady_clock::now();
    ServerProfile p = add_server({.name = "k", .host = "h", .password = "pw", .store_in_keyring = true});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_FALSE(p.credentials_in_keyring);
    EXPECT_EQ(_load_all()["k"]["password"], "pw");
    EXPECT_TRUE(logs->contains("Could not store the credentials of 'k'"));

    g_dbus_connection_close_sync(owner, nullptr, nullptr);
    g_object_unref(owner);
}

}  // namespace
}  // namespace bf::testing
