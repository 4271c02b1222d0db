#pragma once
// Single sign-on through the OAuth 2.0 device authorization flow of an
// OpenID Connect provider. Settings (the "sso" member of config.json):
//
//   {"enabled": true, "default_provider": "corp",
//    "providers": {"corp": {"device_authorization_endpoint": "https://idp/device",
//                           "token_endpoint": "https://idp/token",
//                           "client_id": "brackenfold", "scope": "openid profile email",
//                           "issuer": "https://idp"}},
//    "http_timeout": 30, "ca_bundle": "/etc/corp/ca.pem"}
//
// ca_bundle, when set, names a PEM file of the CAs that the providers'
// certificates are checked against in place of the system's trust store.
//
// A completed login keeps, per provider, the token's claims and expiry and
// salted hashes of the access and refresh tokens in sso_tokens.json (0600)
// in the configuration directory; the tokens themselves are never stored.
//
// Failures: std::invalid_argument for bad settings or provider names,
// std::runtime_error for a refused or failed exchange, SsoTimeoutError when
// the device code runs out before the user signs in or the provider does not
// answer within http_timeout.
#include "core/jsonform.hpp"
#include "core/timeutil.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace bf::access {

class SsoTimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SsoProvider {
    std::string name;
    std::string device_authorization_endpoint;
    std::string token_endpoint;
    std::string client_id;
    std::string scope = "openid profile email";
    std::string issuer;  // empty: the ID token's issuer is not checked
};

struct SsoConfig {
    bool enabled = false;
    std::string default_provider;
    std::map<std::string, SsoProvider> providers;
    Seconds http_timeout{30};
    std::string ca_bundle;  // empty: the system's trust store
};

struct SsoToken {
    std::string provider;
    json claims = json::object();
    double remaining_seconds = 0;
};

// HTTP exchange with the provider (a seam: tests install a fake).
struct HttpResponse {
    int status = 0;
    std::string body;
};
struct HttpOptions {
    Seconds timeout{30};    // the whole exchange
    std::string ca_bundle;  // PEM file of the CAs trusted instead of the system's; empty: the system's
};
class SsoHttpClient {
public:
    virtual ~SsoHttpClient() = default;
    // POSTs an application/x-www-form-urlencoded body and returns the
    // reply whatever its status. Throws std::invalid_argument for a URL
    // that is not https://, SsoTimeoutError when the time-out runs out and
    // std::runtime_error for other transport failures.
    virtual HttpResponse post_form(const std::string& url,
                                   const std::vector<std::pair<std::string, std::string>>& form,
                                   const HttpOptions& options) = 0;
};
// The built-in HTTPS client (libcurl; peer certificate and host name
// checked); nullptr when the library cannot be set up.
std::shared_ptr<SsoHttpClient> make_https_client();
// Installs `client` (nullptr: the built-in one); returns the previous one.
std::shared_ptr<SsoHttpClient> set_sso_http_client(std::shared_ptr<SsoHttpClient> client);

// Time for the polling loop (tests install a fake clock).
struct SsoClock {
    std::function<double()> now;           // seconds since the epoch
    std::function<void(Seconds)> sleep;
};
void set_sso_clock(std::optional<SsoClock> clock);

bool is_sso_available();
SsoConfig sso_config_from_dict(const json& record);

// Runs the device flow; the sign-in instructions go to standard error.
SsoToken login(const SsoConfig& settings, const std::optional<std::string>& provider_name);
// True when a stored token was removed.
bool logout(const SsoConfig& settings, const std::optional<std::string>& provider_name);
// Keys: "authenticated", "provider", "claims_subject", "claims_email",
// "expired", "remaining_seconds", "roles", "has_refresh_token".
json status(const SsoConfig& settings, const std::optional<std::string>& provider_name);

// True when `access_token` is the one stored for the provider and has not
// expired.
bool verify_access_token(const std::string& provider, const std::string& access_token);

std::string sso_token_file();
// A warning when the token store can be read or changed by other users
// (it is written 0600); no value otherwise.
std::optional<std::string> sso_token_store_warning();

}  // namespace bf::access
