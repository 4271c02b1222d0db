/*
 * Swaps the sign-on code's HTTP client and clock for in-memory ones, so that a login runs without
 * network or real waiting. A test opens the scope object, queues replies in the order the flow
 * will ask for them, runs the login, then reads the recorded requests and sleeps. The settings and
 * the default token claims share one client id, so a plain scripted login is accepted.
 */
#pragma once
// A scripted identity provider for the device flow, and a clock that only
// moves when the flow sleeps.
#include "access/sso_auth.hpp"

#include <deque>
#include <mutex>

namespace bf::testing {

class FakeIdp : public access::SsoHttpClient {
public:
    // Records the request before choosing the reply, so a call past the end of the script still
    // shows up in `requests`. An empty queue answers 500 with an empty object.
    access::HttpResponse post_form(const std::string& url,
                                   const std::vector<std::pair<std::string, std::string>>& form,
                                   const access::HttpOptions&) override {
        std::lock_guard<std::mutex> g(mu);
        requests.push_back({url, form});
        if (replies.empty()) return {500, "{}"};
        auto r = replies.front();
        replies.pop_front();
        return r;
    }
    std::mutex mu;
    std::deque<access::HttpResponse> replies;
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> requests;
};

// base64url of a JSON payload inside an unsigned token shape.
inline std::string fake_id_token(const std::string& payload) {
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // `bits` is the number of waiting bits minus 6, so zero or more means a full 6-bit group is
    // ready. For "M" (77) it goes from -6 to 2, writes 77 >> 2 = 19, 'T', and drops to -4.
    int val = 0, bits = -6;
    for (unsigned char c : payload) {
        val = (val << 8) + c;
        bits += 8;
        while (bits >= 0) {
            out += t[(val >> bits) & 0x3F];
            bits -= 6;
        }
    }
    // Left-over bits are filled up with zeros and no '=' follows. After "M", bits is -4: (77 << 8)
    // >> 4 = 1232, whose low six bits are 16, 'Q', giving "TQ".
    if (bits > -6) out += t[((val << 8) >> (bits + 8)) & 0x3F];
    return "eyJhbGciOiJSUzI1NiJ9." + out + ".sig";
}

struct FakeSsoScope {
    std::shared_ptr<FakeIdp> idp = std::make_shared<FakeIdp>();
    double clock = 1700000000;
    std::vector<double> sleeps;
    std::shared_ptr<access::SsoHttpClient> old;
    FakeSsoScope() {
        old = access::set_sso_http_client(idp);
        // Both callbacks hold `this`, so the scope must stay where it was built, and its
        // destructor has to uninstall them before the members go.
        access::set_sso_clock(access::SsoClock{[this] { return clock; },
                                               [this](Seconds s) {
                                                   sleeps.push_back(s.count());
                                                   clock += s.count();
                                               }});
    }
    ~FakeSsoScope() {
        access::set_sso_http_client(old);
        access::set_sso_clock(std::nullopt);
    }
    // Has to be queued before any token reply, because the flow asks the device endpoint first.
    void device_ok(int interval = 5, int expires_in = 600) {
        idp->replies.push_back({200, "{\"device_code\": \"DEV-123\", \"user_code\": \"WXYZ-1234\", "
                                     "\"verification_uri\": \"https://idp.example/activate\", \"interval\": " +
                                         std::to_string(interval) + ", \"expires_in\": " + std::to_string(expires_in) + "}"});
    }
    void token_error(const std::string& err, int status = 400) {
        idp->replies.push_back({status, "{\"error\": \"" + err + "\"}"});
    }
    // `claims` is put into the token as it stands, so a test can pass a wrong audience. The
    // lifetime is written with decimals: 7200 becomes 7200.000000.
    void token_ok(double expires_in, const std::string& claims = R"({"sub": "u-42", "email": "ann@example.com", "aud": "bf-cli", "roles": ["admin", "ops"]})",
                  bool refresh = true) {
        std::string body = "{\"access_token\": \"AT-secret-value\", \"token_type\": \"Bearer\", \"expires_in\": " +
                           std::to_string(expires_in) + ", \"id_token\": \"" + fake_id_token(claims) + "\"";
        if (refresh) body += ", \"refresh_token\": \"RT-secret-value\"";
        idp->replies.push_back({200, body + "}"});
    }
};

// How a single sign-on call ended: its failure kind ("none", "timeout",
// "value" or "runtime") and the failure's message.
struct SsoEnding {
    std::string kind = "none";
    std::string message;
};
// The timeout handler stands first so that a timeout keeps its own kind even if its class derives
// from a later one. Exceptions of other types pass through to the test.
inline SsoEnding sso_ending_of(const std::function<void()>& call) {
    SsoEnding e;
    try {
        call();
    } catch (const access::SsoTimeoutError& x) {
        e = {"timeout", x.what()};
    } catch (const std::invalid_argument& x) {
        e = {"value", x.what()};
    } catch (const std::runtime_error& x) {
        e = {"runtime", x.what()};
    }
    return e;
}

inline json sso_settings_json(bool enabled = true) {
    return json::parse(R"({"enabled": )" + std::string(enabled ? "true" : "false") + R"(, "default_provider": "corp",
        "providers": {"corp": {"device_authorization_endpoint": "https://idp.example/device",
                               "token_endpoint": "https://idp.example/token", "client_id": "bf-cli"}}})");
}

}  // namespace bf::testing
