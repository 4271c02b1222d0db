// The HTTPS client of single sign-on, on libcurl: https only, redirects
// only within the same origin, the peer's certificate and host name
// verified, TLS 1.2 or later, replies and time bounded. Proxies come from the environment
// (https_proxy, no_proxy and their upper-case forms) as libcurl reads it.
#include "access/sso_auth.hpp"

#include "core/textutil.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace bf::access {

namespace {

constexpr std::size_t MAX_RESPONSE = 1 << 20;
constexpr long MAX_REDIRECTS = 5;

struct EasyFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using Url = std::unique_ptr<CURLU, UrlFree>;
using Headers = std::unique_ptr<curl_slist, ListFree>;
using CurlText = std::unique_ptr<char, CurlFree>;

std::string url_part(CURLU* u, CURLUPart part) {
    char* p = nullptr;
    if (curl_url_get(u, part, &p, 0) != CURLUE_OK || !p) return "";
    return CurlText(p).get();
}

// The parsed URL, refused unless it is https:// without credentials.
Url checked_url(const std::string& url) {
    Url u(curl_url());
    if (!u) throw std::runtime_error("Out of memory.");
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        throw std::invalid_argument("Malformed URL: " + controls_replaced(url));
    if (url_part(u.get(), CURLUPART_SCHEME) != "https")
        throw std::invalid_argument("Only https:// URLs are allowed: " + controls_replaced(url));
    if (!url_part(u.get(), CURLUPART_USER).empty() || !url_part(u.get(), CURLUPART_PASSWORD).empty())
        throw std::invalid_argument("URLs with credentials are not allowed.");
    return u;
}

struct Sink {
    std::string body;
    bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (sink->body.size() + n > MAX_RESPONSE) {
        sink->too_large = true;
        return 0;  // aborts the transfer
    }
    sink->body.append(data, n);
    return n;
}

// Options that cannot fail on a working libcurl; a failure means the
// library lacks what verification or the limits need.
void set(CURLcode rc) {
    if (rc != CURLE_OK) throw std::runtime_error(std::string("HTTPS set-up failed: ") + curl_easy_strerror(rc));
}

// Scheme, host (in lower case) and port of an https URL.
std::string origin_of(CURLU* u) {
    std::string host = url_part(u, CURLUPART_HOST);
    for (char& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    char* p = nullptr;
    std::string port;
    if (curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK && p) port = CurlText(p).get();
    return url_part(u, CURLUPART_SCHEME) + "://" + host + ":" + port;
}

struct Exchange {
    long status = 0;
    std::string body;
    std::string redirect;  // where a redirect points, absolute; empty when none
};

// One request, redirects not followed. A null `post` is a GET.
Exchange perform(CURLU* u, const std::string* post, curl_slist* headers, const HttpOptions& options) {
    const std::string host = url_part(u, CURLUPART_HOST);
    Sink sink;
    char error[CURL_ERROR_SIZE] = "";
    Easy h(curl_easy_init());
    if (!h) throw std::runtime_error("HTTPS set-up failed.");
    CURL* c = h.get();
    const long timeout_ms = std::max(1L, std::lround(options.timeout.count() * 1000));
    set(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error));
    set(curl_easy_setopt(c, CURLOPT_CURLU, u));
    set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
    if (!options.ca_bundle.empty()) {
        set(curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_bundle.c_str()));
        set(curl_easy_setopt(c, CURLOPT_CAPATH, nullptr));
    }
    set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms));
    set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms));
    set(curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_RESPONSE)));
    set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect));
    set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink));
    set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers));
    set(curl_easy_setopt(c, CURLOPT_USERAGENT, "brackenfold"));
    if (post) {
        set(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->size())));
        set(curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->c_str()));
    } else {
        set(curl_easy_setopt(c, CURLOPT_HTTPGET, 1L));
    }

    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_FILESIZE_EXCEEDED || (rc == CURLE_WRITE_ERROR && sink.too_large))
        throw std::runtime_error("HTTP response from " + host + " too large.");
    // The detail can quote the peer's certificate names.
    const std::string why = controls_replaced(error[0] ? error : curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) throw SsoTimeoutError("Request to " + host + " timed out: " + why);
    if (rc != CURLE_OK) throw std::runtime_error("HTTPS request to " + host + " failed: " + why);

    Exchange x;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &x.status);
    char* location = nullptr;
    if (x.status >= 300 && x.status < 400 && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location)
        x.redirect = location;
    x.body = std::move(sink.body);
    return x;
}

class CurlHttpsClient : public SsoHttpClient {
public:
    HttpResponse post_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& form,
                           const HttpOptions& options) override {
        Url u = checked_url(url);
        const std::string host = url_part(u.get(), CURLUPART_HOST);
        const std::string origin = origin_of(u.get());
        std::string body;
        Headers headers(curl_slist_append(nullptr, "Accept: application/json"));
        if (!headers || !curl_slist_append(headers.get(), "Expect:")) throw std::runtime_error("Out of memory.");
        {
            Easy e(curl_easy_init());
            if (!e) throw std::runtime_error("HTTPS set-up failed.");
            for (const auto& [k, v] : form) {
                CurlText ek(curl_easy_escape(e.get(), k.data(), static_cast<int>(k.size())));
                CurlText ev(curl_easy_escape(e.get(), v.data(), static_cast<int>(v.size())));
                if (!ek || !ev) throw std::runtime_error("Out of memory.");
                if (!body.empty()) body += '&';
                body += std::string(ek.get()) + "=" + ev.get();
            }
        }

        // Redirects are followed only within the endpoint's own origin: the
        // form carries the device code, which no other host may receive.
        // 307 and 308 repeat the POST, the others continue with a GET, as
        // HTTP clients do.
        const std::string* post = &body;
        for (long hops = 0;; ++hops) {
            Exchange x = perform(u.get(), post, headers.get(), options);
            if (x.redirect.empty()) {
                HttpResponse r;
                r.status = static_cast<int>(x.status);
                r.body = std::move(x.body);
                return r;
            }
            if (hops >= MAX_REDIRECTS) throw std::runtime_error("Too many redirects from " + host + ".");
            Url next(curl_url());
            if (!next) throw std::runtime_error("Out of memory.");
            if (curl_url_set(next.get(), CURLUPART_URL, x.redirect.c_str(), 0) != CURLUE_OK)
                throw std::runtime_error("Malformed redirect from " + host + ": " + controls_replaced(x.redirect));
            if (origin_of(next.get()) != origin)
                throw std::runtime_error("Redirect from " + host + " to another origin refused: " +
                                         controls_replaced(x.redirect));
            if (!url_part(next.get(), CURLUPART_USER).empty() || !url_part(next.get(), CURLUPART_PASSWORD).empty())
                throw std::runtime_error("Redirect from " + host + " to a URL with credentials refused.");
            if (x.status != 307 && x.status != 308) post = nullptr;
            u = std::move(next);
        }
    }
};

}  // namespace

std::shared_ptr<SsoHttpClient> make_https_client() {
    // libcurl's global set-up is not thread-safe: once per process, here.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!ready) return nullptr;
    return std::make_shared<CurlHttpsClient>();
}

}  // namespace bf::access
