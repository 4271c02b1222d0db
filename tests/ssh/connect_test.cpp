/*
 * Logs in to the test server that sshd() describes and checks which credentials and host keys get
 * a session, which error code a refusal carries and what the session reports about itself. Tests
 * build on password_params() and change only the fields they are about. Where a host key store is
 * set by hand, that happens before connect(), which reads the expected key from it or fills it on
 * first use. Refusals arrive as SSHError, so those tests call FAIL() after the throwing call and
 * compare the code in the handler.
 */
#include "ssh_test_util.hpp"

#include <gmock/gmock.h>

namespace bf::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Asks the server itself who is logged in, so a session that merely believes it is connected does
// not pass. The line feed that id prints is kept, and callers compare with it.
std::string whoami(SSHSession& s) {
    auto msgs = s.execute("id -un", ExecOptions{.realtime = false});
    auto* r = find_type(msgs, "result");
    // ASSERT_NE would not compile here, as it returns nothing from a function that must return a
    // string. The next line therefore guards against null itself.
    EXPECT_NE(r, nullptr);
    return r ? (*r)["stdout"].get<std::string>() : "";
}

struct LoginCase {
    const char* name;
    // A function rather than ready parameters: the case values are built while tests are
    // registered, and sshd() is asked only when the test body calls this. The lambdas below
    // convert to it because they capture nothing.
    ConnectParams (*params)();
};

class LoginTest : public ::testing::TestWithParam<LoginCase> {};

TEST_P(LoginTest, LogsInAndRunsCommand) {
    SSHSession s;
    s.set_host_key_store(std::make_shared<MemoryHostKeyStore>());
    s.connect(GetParam().params());
    EXPECT_TRUE(s.is_connected());
    EXPECT_EQ(whoami(s), sshd().user() + "\n");
}

// Each case's name ends the test's full name, as in
// Methods/LoginTest.LogsInAndRunsCommand/password, so names must be unique and free of spaces and
// dashes.
INSTANTIATE_TEST_SUITE_P(Methods, LoginTest,
                         ::testing::Values(LoginCase{"password", [] { return password_params(); }},
                                           LoginCase{"key",
                                                     [] {
                                                         auto p = password_params();
                                                         // With the password left in, a login by password
                                                         // could hide a key that does not work.
                                                         p.password.clear();
                                                         p.identity_file = sshd().get("SSHD_KEY_PLAIN");
                                                         return p;
                                                     }},
                                           LoginCase{"certificate",
                                                     [] {
                                                         auto p = password_params();
                                                         p.password.clear();
                                                         p.cert_key_path = sshd().get("SSHD_KEY_CERT");
                                                         return p;
                                                     }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Login, RefusedCredentialsRaiseAuthFailedWithoutTheSecret) {
    struct Case {
        std::string password;
        std::optional<std::string> key;
    };
    const Case cases[] = {{"wrong-Secret-123", std::nullopt}, {"", sshd().get("SSHD_KEY_STRANGER")}};
    for (const auto& c : cases) {
        SSHSession s;
        s.set_host_key_store(std::make_shared<MemoryHostKeyStore>());
        auto p = password_params();
        p.password = c.password;
        p.identity_file = c.key;
        try {
            s.connect(p);
            FAIL() << "login should have been refused";
        } catch (const SSHError& e) {
            EXPECT_EQ(e.code, "AUTH_FAILED");
            // Every string contains the empty one, so for the key case this check would fail
            // whatever the message says.
            if (!c.password.empty()) {
                EXPECT_THAT(e.message, Not(HasSubstr(c.password)));
            }
        }
        EXPECT_FALSE(s.is_connected());
    }
}

TEST(Login, UnreachablePortRaisesConnFailed) {
    SSHSession s;
    auto p = password_params();
    p.port = 1;  // nothing listens there
    try {
        s.connect(p);
        FAIL();
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code, "CONN_FAILED");
    }
}

TEST(HostKey, FirstUseStoresTheKeyAndLaterConnectsCheckIt) {
    auto store = std::make_shared<MemoryHostKeyStore>();
    auto s = connected_session(store);
    auto stored = store->lookup(sshd().host(), sshd().port());
    // Must stop the test here: the lines below dereference the optional.
    ASSERT_TRUE(stored.has_value());
    // The stored form is the key type, one space and the fingerprint; the status reports the same
    // string.
    EXPECT_EQ(*stored, "ssh-ed25519 " + sshd().get("SSHD_HOSTKEY_ED25519"));
    EXPECT_EQ(s->get_status()["server_hostkey"], *stored);
    // Same store, second session: accepted against the stored key.
    auto again = connected_session(store);
    EXPECT_TRUE(again->is_connected());
}

TEST(HostKey, ChangedKeyIsRefused) {
    const std::string other_fp = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::optional<std::string> given;
    };
    // A row sets what the store holds, what the caller configures, or both. The fourth row has the
    // right ed25519 fingerprint under the type ssh-rsa, so it is refused only if the type counts
    // as well as the fingerprint.
    const Case cases[] = {
        {"stored key differs", "ssh-ed25519 " + other_fp, std::nullopt},
        {"given fingerprint differs", std::nullopt, other_fp},
        {"given fingerprint wins over a matching stored one", "ssh-ed25519 " + sshd().get("SSHD_HOSTKEY_ED25519"), other_fp},
        {"stored key of another type", "ssh-rsa " + sshd().get("SSHD_HOSTKEY_ED25519"), std::nullopt},
        // The server offers no key of that type: the same refusal, naming
        // the key it has, not a key-exchange error.
        {"stored key of a type the server no longer has", "ecdsa-sha2-nistp256 " + other_fp, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<MemoryHostKeyStore>();
        // Rows without a stored key start from an empty store. The last check of the loop then
        // wants it still empty: a refused key is not recorded as a first use either.
        if (c.stored) store->store(sshd().host(), sshd().port(), *c.stored);
        SSHSession s;
        s.set_host_key_store(store);
        auto p = password_params();
        p.hostkey_fingerprint = c.given;
        try {
            s.connect(p);
            FAIL() << "a changed host key must be refused";
        } catch (const SSHError& e) {
            EXPECT_EQ(e.code, "HOSTKEY_MISMATCH");
            EXPECT_THAT(e.message, HasSubstr("Host key verification failed"));
            // Names the key the server showed, not the expected one: in the ecdsa row, a message
            // giving the stored type here would not match.
            EXPECT_THAT(e.message, HasSubstr("the server presented ssh-"));
            EXPECT_THAT(e.message, Not(HasSubstr(sshd().password())));
        }
        EXPECT_FALSE(s.is_connected());
        // A refused key never replaces the stored one.
        EXPECT_EQ(store->lookup(sshd().host(), sshd().port()), c.stored);
    }
}

TEST(HostKey, MatchingFingerprintsAreAccepted) {
    const std::string ed = sshd().get("SSHD_HOSTKEY_ED25519"), rsa = sshd().get("SSHD_HOSTKEY_RSA");
    struct Case {
        std::optional<std::string> stored, given;
        std::string expect_type;
    };
    // A type in front of the fingerprint also decides which host key is asked for: the same server
    // answers with its RSA key in the ssh-rsa rows and with ed25519 for a bare fingerprint.
    const Case cases[] = {
        {std::nullopt, ed, "ssh-ed25519"},                // bare, as ssh-keygen -l prints it
        {std::nullopt, "ssh-ed25519 " + ed, "ssh-ed25519"},
        {"ssh-rsa " + rsa, std::nullopt, "ssh-rsa"},      // the stored key's type is negotiated
        {std::nullopt, "ssh-rsa " + rsa, "ssh-rsa"},
        // MD5, as ssh-keygen -E md5 prints it, bare and with the key type.
        {std::nullopt, sshd().get("SSHD_HOSTKEY_ED25519_MD5"), "ssh-ed25519"},
        {"ssh-ed25519 " + sshd().get("SSHD_HOSTKEY_ED25519_MD5"), std::nullopt, "ssh-ed25519"},
    };
    for (const auto& c : cases) {
        auto store = std::make_shared<MemoryHostKeyStore>();
        if (c.stored) store->store(sshd().host(), sshd().port(), *c.stored);
        SSHSession s;
        s.set_host_key_store(store);
        auto p = password_params();
        p.hostkey_fingerprint = c.given;
        // The loop has no trace, so the fingerprint in use is printed to tell which row failed.
        ASSERT_NO_THROW(s.connect(p)) << c.given.value_or(c.stored.value_or(""));
        EXPECT_THAT(s.get_status()["server_hostkey"].get<std::string>(), ::testing::StartsWith(c.expect_type + " "));
        if (c.given && !c.stored) {
            // A configured fingerprint is not copied into the store.
            EXPECT_FALSE(store->lookup(sshd().host(), sshd().port()));
        }
    }
}

TEST(HostKey, MarkStaleChecksTheKeyAgainOnNextUse) {
    auto store = std::make_shared<MemoryHostKeyStore>();
    auto s = connected_session(store);
    s->mark_stale();
    auto msgs = s->execute("echo fine", ExecOptions{.realtime = false});
    EXPECT_EQ((*find_type(msgs, "result"))["stdout"], "fine\n");
    // Now the stored key no longer matches: the re-check refuses.
    store->store(sshd().host(), sshd().port(), "ssh-ed25519 SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    s->mark_stale();
    try {
        s->execute("echo never", ExecOptions{.realtime = false});
        FAIL();
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code, "HOSTKEY_MISMATCH");
    }
    // A failed re-check ends the whole session, not just the command.
    EXPECT_FALSE(s->is_connected());
}

TEST(Status, ReportsConnectionAndQuality) {
    SSHSession idle;
    // Compares the whole object: an idle session reports this one field and nothing else.
    EXPECT_EQ(idle.get_status(), json({{"connected", false}}));
    EXPECT_FALSE(idle.is_connected());

    auto s = connected_session();
    s->execute("true");
    json st = s->get_status();
    EXPECT_EQ(st["connected"], true);
    EXPECT_EQ(st["host"], sshd().host());
    EXPECT_EQ(st["port"], sshd().port());
    EXPECT_EQ(st["username"], sshd().user());
    // The eight characters after the T are the time with its colons, as in 12:34:56, and the Z
    // marks UTC.
    EXPECT_THAT(st["connected_at"].get<std::string>(), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
    const json& q = st["quality"];
    for (const char* k : {"uptime_seconds", "reconnect_count", "avg_rtt_ms", "last_rtt_ms", "jitter_ms"})
        EXPECT_TRUE(q.contains(k)) << k;
    EXPECT_TRUE(q["last_rtt_ms"].is_number());
    EXPECT_EQ(q["reconnect_count"], 0);
    // Searches the whole serialized status, so the password would be found in nested fields too.
    EXPECT_THAT(st.dump(), Not(HasSubstr(sshd().password())));

    s->disconnect();
    EXPECT_FALSE(s->is_connected());
    EXPECT_EQ(s->get_status()["connected"], false);
    // After disconnect() a command raises an error; it does not quietly connect again.
    try {
        s->execute("true");
        FAIL();
    } catch (const SSHError& e) {
        EXPECT_EQ(e.code, "NOT_CONNECTED");
    }
}

}  // namespace
}  // namespace bf::testing
