/*
 * Signs a user in through a provider's device flow, keeps the outcome in a token store under the
 * configuration directory, and answers later questions from that store. login gets a device code,
 * polls the token endpoint until the user has acted, and writes hashes, a few claims and the
 * expiry under the provider's name. status, logout and verify_access_token work on that entry
 * without contacting the provider. login and logout hold the lock file while they read, change and
 * write the store, so that one update does not overwrite another. The HTTP client and the clock
 * are shared by the whole process behind one mutex.
 */
#include "access/sso_auth.hpp"

#include "access/member_store.hpp"
#include "access/secret_hash.hpp"
#include "core/config.hpp"
#include "core/fileio.hpp"
#include "core/log.hpp"
#include "core/textutil.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

namespace bf::access {

namespace {

Logger& log() { return get_logger("brackenfold.sso_auth"); }

std::mutex g_mu;
std::shared_ptr<SsoHttpClient> g_client;
std::optional<SsoClock> g_clock;

// Builds the client on first use and keeps it. A null result is not remembered as a failure, so
// the next call tries again. Callers hold their own shared_ptr, so a login that is under way keeps
// its client even if another one is installed meanwhile.
std::shared_ptr<SsoHttpClient> http_client() {
    std::lock_guard<std::mutex> g(g_mu);
    if (!g_client) g_client = make_https_client();
    return g_client;
}

double now() {
    {
        std::lock_guard<std::mutex> g(g_mu);
        // The installed function runs while g_mu is held. It must not call set_sso_clock or
        // anything else here that takes the mutex, which is not recursive.
        if (g_clock && g_clock->now) return g_clock->now();
    }
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void pause(Seconds wait) {
    std::function<void(Seconds)> s;
    {
        // The sleep function is copied out so that the wait itself runs without the mutex;
        // otherwise a pause of several seconds would block every other user of the client or the
        // clock.
        std::lock_guard<std::mutex> g(g_mu);
        if (g_clock) s = g_clock->sleep;
    }
    if (s)
        s(wait);
    else
        std::this_thread::sleep_for(timeout_duration(wait));
}

// Provider texts reach the terminal: no control characters, bounded length.
std::string provider_text(const std::string& s) {
    // The limit counts bytes, not characters: a text of 250 bytes is cut to its first 200 and gets
    // three dots.
    if (s.size() <= 200) return controls_replaced(s);
    return controls_replaced(std::string_view(s).substr(0, 200)) + "...";
}

// Absent and null both come back as empty text, which callers treat as not set. `where` is the
// prefix of the key in the message: "providers.corp." with "client_id" is reported as
// providers.corp.client_id.
std::string setting_text(const json& obj, const char* key, const char* where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return "";
    if (!it->is_string()) throw std::invalid_argument(std::string("SSO setting ") + where + key + " must be text.");
    return it->get<std::string>();
}

void require_https(const std::string& url, const std::string& what) {
    // The prefix must stand at position 0 in lower case. An empty URL fails as well, so this also
    // catches an endpoint left out of the settings.
    if (url.rfind("https://", 0) != 0)
        throw std::invalid_argument("SSO " + what + " must be an https:// URL.");
}

// An explicit name wins over the default, and the default over a sole configured provider. The
// name is not looked up here: login checks it against the settings, while status and logout check
// it against the store, so an entry can still be shown or removed after its provider has left the
// settings.
std::string resolve_provider_name(const SsoConfig& c, const std::optional<std::string>& name) {
    if (name) return *name;
    if (!c.default_provider.empty()) return c.default_provider;
    if (c.providers.size() == 1) return c.providers.begin()->first;
    throw std::invalid_argument("No SSO provider given; pass --provider or set sso.default_provider in config.json.");
}

// --- token store ---------------------------------------------------------

fs::path store_path() { return CONFIG_DIR() / "sso_tokens.json"; }
fs::path lock_path() { return CONFIG_DIR() / "sso_tokens.lock"; }

// The stored providers (none when there is no store). A damaged store is
// an error: read as empty it would show no login, and written it would lose
// the other providers' logins.
json load_store(bool for_write) { return load_member_store(store_path(), "providers", "SSO token store", for_write); }

void save_store(const json& providers) { save_member_store(store_path(), "providers", providers); }

// --- helpers of the flow -------------------------------------------------

json parse_body(const HttpResponse& r) {
    // A body that is not a JSON object, such as an HTML error page, becomes an empty object. The
    // caller then finds its members missing and can report the HTTP status instead of a parse
    // error.
    try {
        json j = json_parse(r.body);
        if (j.is_object()) return j;
    } catch (const std::exception&) {
    }
    return json::object();
}

// A text member of a provider's reply: absent or null is empty; any other
// kind is the provider's fault, said as such.
std::string reply_text(const json& body, const char* key, const std::string& provider) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return "";
    if (!it->is_string())
        throw std::runtime_error("The SSO provider '" + provider + "' sent a reply whose " + key + " is not text.");
    return it->get<std::string>();
}

// A text member of a provider's entry in the token store.
std::string stored_text(const json& entry, const char* key, const std::string& fallback, const std::string& provider) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return fallback;
    if (!it->is_string())
        throw std::runtime_error("SSO token store " + store_path().string() + " is damaged: " + key +
                                 " of provider '" + provider + "' is not text.");
    return it->get<std::string>();
}

// What the provider said went wrong; a member that is not text says nothing.
std::string provider_error(const json& body) {
    std::string e = body.contains("error") && body["error"].is_string() ? body["error"].get<std::string>() : "";
    if (body.contains("error_description") && body["error_description"].is_string())
        e += (e.empty() ? "" : ": ") + body["error_description"].get<std::string>();
    return provider_text(e);
}

double number_or(const json& body, const char* key, double fallback) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_number()) return fallback;
    const double v = it->get<double>();
    // An infinite value would give login a deadline that never arrives, so it is treated like a
    // missing one.
    return std::isfinite(v) ? v : fallback;
}

// Claims of an ID token received straight from the token endpoint over
// TLS; the audience and, when configured, the issuer must be ours.
json id_token_claims(const std::string& id_token, const SsoProvider& p) {
    const std::runtime_error malformed("The SSO provider '" + p.name + "' returned a malformed ID token.");
    auto first = id_token.find('.');
    auto second = first == std::string::npos ? first : id_token.find('.', first + 1);
    if (second == std::string::npos) throw malformed;
    // The payload lies between the first two dots: in "aa.bbbb.cc" they are at 2 and 7, which
    // gives the four characters from position 3.
    std::string b64 = id_token.substr(first + 1, second - first - 1);
    // ID tokens use the URL-safe alphabet without padding, while EVP_DecodeBlock takes the
    // standard alphabet in whole groups of four. Both differences are undone before decoding.
    for (char& c : b64) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    while (b64.size() % 4) b64 += '=';
    std::string raw(b64.size(), '\0');
    int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                              reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (len < 0) throw malformed;
    // EVP_DecodeBlock counts padding as decoded zero bytes, which must come off or the JSON would
    // end in NULs. For example, "eyJhIjoxfQ" is padded with two signs to 12 characters and decodes
    // to 9 bytes; taking off 2 leaves the 7 bytes of {"a":1}.
    std::size_t pad = 0;
    for (auto it = b64.rbegin(); it != b64.rend() && *it == '='; ++it) ++pad;
    // A payload of padding alone decodes to less than it pads.
    if (static_cast<std::size_t>(len) < pad) throw malformed;
    raw.resize(static_cast<std::size_t>(len) - pad);
    json claims;
    try {
        claims = json_parse(raw);
    } catch (const std::exception&) {
        throw malformed;
    }
    if (!claims.is_object()) throw malformed;
    if (claims.contains("aud")) {
        // The audience may be one string or an array; in an array, one element equal to client_id
        // is enough.
        const json& aud = claims["aud"];
        bool ok = (aud.is_string() && aud.get<std::string>() == p.client_id);
        if (aud.is_array())
            for (const auto& a : aud) ok = ok || (a.is_string() && a.get<std::string>() == p.client_id);
        if (!ok) throw std::runtime_error("The ID token was not issued for this client.");
    }
    // With an issuer configured, a token that has no iss, or one that is not text, is refused just
    // like a wrong one.
    if (!p.issuer.empty() && !(claims.contains("iss") && claims["iss"].is_string() && claims["iss"] == p.issuer))
        throw std::runtime_error("The ID token comes from an unexpected issuer.");
    return claims;
}

json kept_claims(const json& claims) {
    json k = json::object();
    for (const char* key : {"sub", "email", "name"})
        if (claims.contains(key) && claims[key].is_string()) k[key] = claims[key];
    json roles = json::array();
    // "groups" is consulted when "roles" yields no text element, and the two are not merged. With
    // roles [1, 2] and groups ["ops"] the numbers are skipped and ["ops"] is kept; either way the
    // result is stored as "roles".
    for (const char* key : {"roles", "groups"}) {
        if (claims.contains(key) && claims[key].is_array())
            for (const auto& r : claims[key])
                if (r.is_string()) roles.push_back(r);
        if (!roles.empty()) break;
    }
    if (!roles.empty()) k["roles"] = roles;
    return k;
}

}  // namespace

std::shared_ptr<SsoHttpClient> set_sso_http_client(std::shared_ptr<SsoHttpClient> client) {
    std::lock_guard<std::mutex> g(g_mu);
    auto old = std::move(g_client);
    g_client = std::move(client);
    return old;
}

void set_sso_clock(std::optional<SsoClock> clock) {
    std::lock_guard<std::mutex> g(g_mu);
    g_clock = std::move(clock);
}

bool is_sso_available() { return http_client() != nullptr; }

std::string sso_token_file() { return store_path().string(); }

SsoConfig sso_config_from_dict(const json& record) {
    SsoConfig c;
    // Settings that are not an object give the defaults, with single sign-on disabled.
    if (!record.is_object()) return c;
    if (record.contains("enabled")) {
        const json& e = record["enabled"];
        if (!e.is_boolean() && !e.is_null()) throw std::invalid_argument("SSO setting enabled must be true or false.");
        c.enabled = e.is_boolean() && e.get<bool>();
    }
    c.default_provider = setting_text(record, "default_provider", "");
    // Values under one second are raised to one, so 0.2 becomes 1; anything that is not a number
    // leaves the default of 30 seconds.
    if (record.contains("http_timeout") && record["http_timeout"].is_number())
        c.http_timeout = Seconds(std::max(1.0, record["http_timeout"].get<double>()));
    c.ca_bundle = setting_text(record, "ca_bundle", "");
    if (record.contains("providers") && !record["providers"].is_null()) {
        if (!record["providers"].is_object()) throw std::invalid_argument("SSO setting providers must be an object.");
        for (const auto& [name, p] : record["providers"].items()) {
            if (!p.is_object()) throw std::invalid_argument("SSO provider '" + name + "' must be an object.");
            const std::string where = "providers." + name + ".";
            // Endpoints and client_id may be empty at this point. login checks them for the
            // provider it uses, so an incomplete entry does not stop the others from working.
            SsoProvider sp;
            sp.name = name;
            sp.device_authorization_endpoint = setting_text(p, "device_authorization_endpoint", where.c_str());
            sp.token_endpoint = setting_text(p, "token_endpoint", where.c_str());
            sp.client_id = setting_text(p, "client_id", where.c_str());
            std::string scope = setting_text(p, "scope", where.c_str());
            // An empty scope must not overwrite the default that SsoProvider starts with.
            if (!scope.empty()) sp.scope = scope;
            sp.issuer = setting_text(p, "issuer", where.c_str());
            c.providers[name] = sp;
        }
    }
    return c;
}

SsoToken login(const SsoConfig& settings, const std::optional<std::string>& provider_name) {
    const std::string name = resolve_provider_name(settings, provider_name);
    auto it = settings.providers.find(name);
    if (it == settings.providers.end()) throw std::invalid_argument("Unknown SSO provider '" + name + "'.");
    const SsoProvider& p = it->second;
    // These checks come before the first request, so a configuration mistake shows up as
    // std::invalid_argument without any traffic.
    if (p.client_id.empty()) throw std::invalid_argument("SSO provider '" + name + "' has no client_id.");
    require_https(p.device_authorization_endpoint, "provider '" + name + "' device_authorization_endpoint");
    require_https(p.token_endpoint, "provider '" + name + "' token_endpoint");
    auto http = http_client();
    if (!http) throw std::runtime_error("No HTTP client for single sign-on.");
    const HttpOptions http_options{settings.http_timeout, settings.ca_bundle};

    HttpResponse r = http->post_form(p.device_authorization_endpoint,
                                     {{"client_id", p.client_id}, {"scope", p.scope}}, http_options);
    json dev = parse_body(r);
    if (r.status != 200 || !dev.contains("device_code") || !dev["device_code"].is_string() ||
        !dev.contains("user_code") || !dev["user_code"].is_string()) {
        std::string why = provider_error(dev);
        throw std::runtime_error("SSO device authorization failed (HTTP " + std::to_string(r.status) + ")" +
                                 (why.empty() ? "." : ": " + why));
    }
    const std::string device_code = dev["device_code"].get<std::string>();
    // The complete URI comes first because it already carries the user code; the other two are
    // fallbacks for providers that do not send it.
    std::string uri = reply_text(dev, "verification_uri_complete", name);
    if (uri.empty()) uri = reply_text(dev, "verification_uri", name);
    if (uri.empty()) uri = reply_text(dev, "verification_url", name);
    // Both values are at least one second, so a provider that sends 0 or a negative interval does
    // not turn the loop into a stream of requests. Without usable numbers, the interval is 5
    // seconds and the code lasts 600.
    double interval = std::max(1.0, number_or(dev, "interval", 5));
    const double deadline = now() + std::max(1.0, number_or(dev, "expires_in", 600));

    std::cerr << "To sign in, open " << provider_text(uri) << " and enter the code " << provider_text(dev["user_code"].get<std::string>())
              << std::endl;
    std::cerr << "Waiting for the sign-in to complete..." << std::endl;

    json tok;
    for (;;) {
        // The provider names the interval; the wait never outlasts the code.
        const double left = deadline - now();
        if (!(left > 0)) throw SsoTimeoutError("SSO login timed out: the device code expired.");
        // With an interval of 5 and 3 seconds left, this waits 3. The check that follows then ends
        // the login instead of sending a code that has run out.
        pause(Seconds(std::min(interval, left)));
        if (now() >= deadline) throw SsoTimeoutError("SSO login timed out: the device code expired.");
        HttpResponse t = http->post_form(p.token_endpoint,
                                         {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                          {"device_code", device_code},
                                          {"client_id", p.client_id}},
                                         http_options);
        json body = parse_body(t);
        if (t.status == 200 && body.contains("access_token") && body["access_token"].is_string()) {
            tok = std::move(body);
            break;
        }
        // Waiting is reported by the provider as an error reply, so the error code decides whether
        // to go on. A code that is not handled below, or none at all, ends the login.
        const std::string err = reply_text(body, "error", name);
        if (err == "authorization_pending") continue;
        if (err == "slow_down") {
            // The increase stays for the rest of the login: starting from 5, two such replies make
            // the interval 15 seconds.
            interval += 5;
            continue;
        }
        if (err == "access_denied") throw std::runtime_error("SSO login was denied.");
        if (err == "expired_token") throw SsoTimeoutError("SSO login timed out: the device code expired.");
        std::string why = provider_error(body);
        throw std::runtime_error("SSO token request failed (HTTP " + std::to_string(t.status) + ")" +
                                 (why.empty() ? "." : ": " + why));
    }

    // Without an ID token the claims stay empty, and status later shows "N/A" for the subject and
    // the email.
    json claims = json::object();
    if (tok.contains("id_token") && tok["id_token"].is_string())
        claims = id_token_claims(tok["id_token"].get<std::string>(), p);
    const double issued = now();
    // The lifetime comes from expires_in, else from the ID token's exp, else it is an hour. exp is
    // a point in time, so the current time is taken off: an exp 1800 seconds ahead gives 1800.
    double lifetime = 3600;
    if (tok.contains("expires_in") && tok["expires_in"].is_number())
        lifetime = tok["expires_in"].get<double>();
    else if (claims.contains("exp") && claims["exp"].is_number())
        lifetime = claims["exp"].get<double>() - issued;
    json entry = json::object();
    entry["access_token"] = hash_secret(tok["access_token"].get<std::string>());
    if (tok.contains("refresh_token") && tok["refresh_token"].is_string())
        entry["refresh_token"] = hash_secret(tok["refresh_token"].get<std::string>());
    entry["claims"] = kept_claims(claims);
    entry["issued_at"] = issued;
    entry["expires_at"] = issued + lifetime;
    {
        // The lock file lives in this directory, so the directory must exist first. The lock is
        // taken after the last network exchange, so other processes do not wait for the user to
        // sign in. Loading under the lock brings in entries that others wrote meanwhile.
        make_dirs(CONFIG_DIR());
        FileLock lock(lock_path());
        json store = load_store(true);
        store[name] = entry;
        save_store(store);
    }
    log().info("SSO login completed for provider '" + name + "'");

    SsoToken out;
    out.provider = name;
    out.claims = entry["claims"];
    out.remaining_seconds = lifetime;
    return out;
}

bool logout(const SsoConfig& settings, const std::optional<std::string>& provider_name) {
    const std::string name = resolve_provider_name(settings, provider_name);
    // With no store there is nothing to remove, so this returns before the lock file is touched.
    if (!read_file(store_path())) return false;
    FileLock lock(lock_path());
    json store = load_store(true);
    if (!store.contains(name)) return false;
    store.erase(name);
    save_store(store);
    log().info("SSO token removed for provider '" + name + "'");
    return true;
}

json status(const SsoConfig& settings, const std::optional<std::string>& provider_name) {
    json r = json::object();
    // Read first: a damaged store is a failure also where no provider is
    // configured to look for.
    json store = load_store(false);
    std::string name;
    try {
        name = resolve_provider_name(settings, provider_name);
    } catch (const std::invalid_argument&) {
        // Having no provider to look for is reported as not signed in rather than as an error, and
        // "provider" is left out of the result.
        r["authenticated"] = false;
        return r;
    }
    if (!store.contains(name)) {
        r["authenticated"] = false;
        r["provider"] = name;
        return r;
    }
    const json& e = store[name];
    if (!e.is_object())
        throw std::runtime_error("SSO token store " + store_path().string() + " is damaged: the entry of provider '" +
                                 name + "' is not an object.");
    const json claims = e.contains("claims") && e["claims"].is_object() ? e["claims"] : json::object();
    // An entry without a usable expires_at counts as expiring at 0, the epoch, and so shows as
    // expired.
    const double remaining = number_or(e, "expires_at", 0) - now();
    // This says that an entry exists, not that it is still valid; callers must also look at
    // "expired".
    r["authenticated"] = true;
    r["provider"] = name;
    r["claims_subject"] = stored_text(claims, "sub", "N/A", name);
    r["claims_email"] = stored_text(claims, "email", "N/A", name);
    r["expired"] = remaining <= 0;
    // Rounding goes down: half a second left gives 0 while "expired" is still false, and half a
    // second past the end gives -1.
    r["remaining_seconds"] = std::floor(remaining);
    r["roles"] = claims.contains("roles") ? claims["roles"] : json::array();
    r["has_refresh_token"] = e.contains("refresh_token");
    return r;
}

std::optional<std::string> sso_token_store_warning() {
    struct stat st {};
    // lstat looks at the path itself and does not follow a symbolic link. A store that does not
    // exist gives no warning. Any permission bit for group or others does: 0640 & 0077 is 0040, so
    // it is reported as mode 0640.
    if (::lstat(store_path().c_str(), &st) != 0 || (st.st_mode & 0077) == 0) return std::nullopt;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "SSO token store " + store_path().string() + " has mode " + mode +
           ": other users may read or change the logins it holds; it should be 0600 (chmod 600 " +
           store_path().string() + ").";
}

// The provider name is taken as given, with no fallback to the default. Loose permissions are
// logged but do not refuse the token; a store that cannot be loaded is logged and refuses it, so
// callers get false rather than the exception status would throw.
bool verify_access_token(const std::string& provider, const std::string& access_token) {
    if (auto warning = sso_token_store_warning()) log().warning(*warning);
    json store;
    try {
        store = load_store(false);
    } catch (const std::runtime_error& e) {
        log().error(std::string(e.what()) + " No token is accepted.");
        return false;
    }
    if (!store.contains(provider) || !store[provider].is_object()) return false;
    const json& e = store[provider];
    // The moment of expiry itself already counts as expired, and a missing expires_at reads as 0,
    // so such an entry accepts no token.
    if (number_or(e, "expires_at", 0) <= now()) return false;
    return e.contains("access_token") && verify_secret(access_token, e["access_token"]);
}

}  // namespace bf::access
