/*
 * Runs login, token verification, status and logout against scripted provider replies and a clock
 * that the test controls. A script starts with the reply to the device request, followed by one
 * reply for each token poll. Failures are compared by kind and exact message. The token store file
 * is also read, written or looked for directly, to check what a login leaves behind and how
 * damaged content is reported.
 */
#include "access/sso_auth.hpp"

#include "fake_sso.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace bf::access {
namespace {

using bf::testing::FakeSsoScope;
using bf::testing::ScopedConfigDir;

TEST(Sso, DeviceFlowPollsUntilGrantedAndStoresOnlyHashes) {
    ScopedConfigDir cfg;
    FakeSsoScope f;
    // One device reply and three poll replies: four requests and three waits in all, as counted
    // below.
    f.device_ok(5);
    f.token_error("authorization_pending");
    f.token_error("slow_down");
    f.token_ok(7200);
    const SsoConfig c = sso_config_from_dict(bf::testing::sso_settings_json());

    ::testing::internal::CaptureStderr();
    // No provider is named, so the settings' default "corp" is used. The address and code for the
    // user go to standard error, which is why it is captured.
    SsoToken t = login(c, std::nullopt);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("https://idp.example/activate"), std::string::npos);
    EXPECT_NE(err.find("WXYZ-1234"), std::string::npos);

    EXPECT_EQ(t.provider, "corp");
    EXPECT_EQ(t.claims.value("sub", ""), "u-42");
    EXPECT_EQ(t.claims.value("email", ""), "ann@example.com");
    // Exact equality holds because the fake clock stands still between the grant and this reading.
    EXPECT_EQ(t.remaining_seconds, 7200);
    // The flow waits before each poll, the first included: 5 s before "authorization_pending", 5 s
    // before "slow_down", then 10 s before the grant.
    EXPECT_EQ(f.sleeps, (std::vector<double>{5, 5, 10}));  // slow_down adds 5 s
    ASSERT_EQ(f.idp->requests.size(), 4u);
    EXPECT_EQ(f.idp->requests[0].first, "https://idp.example/device");
    // Relies on the grant type being the first field of the form.
    EXPECT_EQ(f.idp->requests[1].second[0].second, "urn:ietf:params:oauth:grant-type:device_code");

    const std::string stored = bf::testing::read_all(sso_token_file());
    EXPECT_EQ(stored.find("AT-secret-value"), std::string::npos);
    EXPECT_EQ(stored.find("RT-secret-value"), std::string::npos);
    EXPECT_EQ(bf::testing::file_mode(sso_token_file()), 0600u);
    // The token can be verified although its text is not in the file, and a change in its last
    // letter alone is refused.
    EXPECT_TRUE(verify_access_token("corp", "AT-secret-value"));
    EXPECT_FALSE(verify_access_token("corp", "AT-secret-valuf"));

    json st = status(c, std::nullopt);
    EXPECT_EQ(st["authenticated"], true);
    EXPECT_EQ(st["claims_subject"], "u-42");
    EXPECT_EQ(st["expired"], false);
    EXPECT_EQ(st["remaining_seconds"], 7200);
    EXPECT_EQ(st["roles"], json::parse(R"(["admin", "ops"])"));
    EXPECT_EQ(st["has_refresh_token"], true);

    // Moves the clock exactly to the end of the token's life: with 0 seconds left it already
    // counts as expired.
    f.clock += 7200;
    EXPECT_EQ(status(c, "corp")["expired"], true);
    EXPECT_FALSE(verify_access_token("corp", "AT-secret-value"));

    EXPECT_TRUE(logout(c, std::nullopt));
    // A second logout finds nothing to remove and answers false, and status then drops the token
    // details altogether.
    EXPECT_FALSE(logout(c, std::nullopt));
    EXPECT_EQ(status(c, std::nullopt), json::parse(R"({"authenticated": false, "provider": "corp"})"));
}

TEST(Sso, RefusalsAndFailuresHaveTheirKinds) {
    ScopedConfigDir cfg;
    struct Case {
        const char* name;
        std::function<void(FakeSsoScope&)> script;
        std::string kind;  // value, runtime, timeout
        std::string message;
    };
    const std::vector<Case> cases = {
        {"denied", [](FakeSsoScope& f) { f.device_ok(); f.token_error("access_denied"); }, "runtime",
         "SSO login was denied."},
        {"expired code", [](FakeSsoScope& f) { f.device_ok(); f.token_error("expired_token"); }, "timeout",
         "SSO login timed out: the device code expired."},
        {"never granted", [](FakeSsoScope& f) {
             // Polls 5 s apart reach 5 and 10 s of a 12 s life. Five pending replies are more than
             // can be used, so the script does not run dry and answer 500 instead.
             f.device_ok(5, 12);
             for (int i = 0; i < 5; ++i) f.token_error("authorization_pending");
         }, "timeout", "SSO login timed out: the device code expired."},
        {"device endpoint refuses", [](FakeSsoScope& f) { f.idp->replies.push_back({400, R"({"error": "invalid_client", "error_description": "bad\u001b[31m"})"}); },
         "runtime", "SSO device authorization failed (HTTP 400): invalid_client: bad?[31m"},
        {"foreign audience", [](FakeSsoScope& f) { f.device_ok(); f.token_ok(60, R"({"sub": "x", "aud": "other"})"); },
         "runtime", "The ID token was not issued for this client."},
        // Replies of the wrong shape are the provider's fault, said so.
        {"token of padding alone", [](FakeSsoScope& f) {
             f.device_ok();
             // The middle part of the token is a lone '=', which carries no data at all.
             f.idp->replies.push_back({200, R"({"access_token": "AT", "id_token": "h.=.s"})"});
         }, "runtime", "The SSO provider 'corp' returned a malformed ID token."},
        {"error not text", [](FakeSsoScope& f) { f.device_ok(); f.idp->replies.push_back({400, R"({"error": 5})"}); },
         "runtime", "The SSO provider 'corp' sent a reply whose error is not text."},
        {"address not text", [](FakeSsoScope& f) {
             f.idp->replies.push_back({200, R"({"device_code": "D", "user_code": "U", "verification_uri": [1]})"});
         }, "runtime", "The SSO provider 'corp' sent a reply whose verification_uri is not text."},
    };
    const SsoConfig c = sso_config_from_dict(bf::testing::sso_settings_json());
    for (const auto& k : cases) {
        // A fresh scope for each row, since some rows leave replies unused that would otherwise
        // answer the next login.
        FakeSsoScope f;
        k.script(f);
        ::testing::internal::CaptureStderr();
        const auto ending = bf::testing::sso_ending_of([&] { login(c, std::nullopt); });
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(ending.kind, k.kind) << k.name;
        EXPECT_EQ(ending.message, k.message) << k.name;
    }
    // No row may leave a login on disk, not even "foreign audience", where the provider did grant
    // a token.
    EXPECT_FALSE(bf::fs::exists(sso_token_file()));
}

// A stored login whose claims are of the wrong kind: the store is named
// as damaged, never a type error of the JSON reader.
TEST(Sso, AWrongTypedStoredFieldNamesTheStore) {
    ScopedConfigDir cfg;
    bf::fs::create_directories(cfg.dir());
    // The far-off expiry keeps the wrong-typed "sub" as the one thing that status can object to.
    bf::testing::write_all(sso_token_file(), R"({"version": 1, "providers": {"corp": {"claims": {"sub": 5},
        "expires_at": 1e12}}})");
    const SsoConfig c = sso_config_from_dict(bf::testing::sso_settings_json());
    try {
        status(c, std::nullopt);
        ADD_FAILURE() << "a damaged store read as good";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "SSO token store " + sso_token_file() + " is damaged: sub of provider 'corp' is not text.");
    }
}

TEST(Sso, TheWaitForTheSignInNeverOutlastsTheCode) {
    ScopedConfigDir cfg;
    const SsoConfig c = sso_config_from_dict(bf::testing::sso_settings_json());
    // The provider names a wait far beyond the code's life; the login ends
    // when the code expires all the same.
    for (const char* interval : {"1e9", "1e300"}) {
        // 1e9 is merely a very long wait, while 1e300 fits no integer type, so the wait has to be
        // limited before any such conversion.
        FakeSsoScope f;
        // Written out by hand because `device_ok` takes the interval as an int, which cannot hold
        // 1e300.
        f.idp->replies.push_back({200, std::string(R"({"device_code": "DEV-1", "user_code": "U-1", )"
                                                   R"("verification_uri": "https://idp.example/a", "interval": )") +
                                           interval + R"(, "expires_in": 600})"});
        f.token_error("authorization_pending");
        ::testing::internal::CaptureStderr();
        const auto ending = bf::testing::sso_ending_of([&] { login(c, std::nullopt); });
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(ending.kind, "timeout") << interval;
        EXPECT_EQ(ending.message, "SSO login timed out: the device code expired.") << interval;
        double slept = 0;
        for (double s : f.sleeps) slept += s;
        // 600 is the `expires_in` of the reply: the waits together may not exceed the life of the
        // code.
        EXPECT_LE(slept, 600) << interval;
    }
}

TEST(Sso, SettingsAndProviderNames) {
    ScopedConfigDir cfg;
    FakeSsoScope f;
    const SsoConfig c = sso_config_from_dict(bf::testing::sso_settings_json());
    EXPECT_TRUE(c.enabled);
    // Sign-on stays off unless the settings switch it on.
    EXPECT_FALSE(sso_config_from_dict(json::object()).enabled);
    EXPECT_THROW(login(c, std::string("nope")), std::invalid_argument);
    // An empty name is refused like an unknown one. Leaving the name out is what selects the
    // default.
    EXPECT_THROW(login(c, std::string("")), std::invalid_argument);

    json plain = bf::testing::sso_settings_json();
    // The device endpoint is still https here, yet no request may go out: both addresses have to
    // be checked before the first one is sent.
    plain["providers"]["corp"]["token_endpoint"] = "http://idp.example/token";
    EXPECT_THROW(login(sso_config_from_dict(plain), std::nullopt), std::invalid_argument);
    EXPECT_TRUE(f.idp->requests.empty());  // nothing sent over plain HTTP

    json two = bf::testing::sso_settings_json();
    // With two providers and no default there is nothing to choose from. Logout refuses to guess,
    // while status just reports that no one is signed in.
    two.erase("default_provider");
    two["providers"]["other"] = two["providers"]["corp"];
    EXPECT_THROW(logout(sso_config_from_dict(two), std::nullopt), std::invalid_argument);
    EXPECT_EQ(status(sso_config_from_dict(two), std::nullopt), json::parse(R"({"authenticated": false})"));
    // The text "yes" is not taken for true.
    EXPECT_THROW(sso_config_from_dict(json::parse(R"({"enabled": "yes"})")), std::invalid_argument);
}

}  // namespace
}  // namespace bf::access
