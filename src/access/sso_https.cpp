// The built-in HTTPS client of single sign-on: one POST per connection,
// the server's certificate checked against the system's trust store and
// the host name.
#include "access/sso_auth.hpp"

#include "core/net.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cctype>
#include <memory>
#include <stdexcept>

namespace bf::access {

namespace {

constexpr std::size_t MAX_RESPONSE = 1 << 20;

struct Url {
    std::string host;
    int port = 443;
    std::string path = "/";
};

Url parse_url(const std::string& url) {
    if (url.rfind("https://", 0) != 0) throw std::invalid_argument("Only https:// URLs are allowed: " + url);
    Url u;
    std::string rest = url.substr(8);
    auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    if (slash != std::string::npos) u.path = rest.substr(slash);
    if (authority.find('@') != std::string::npos) throw std::invalid_argument("URLs with credentials are not allowed.");
    auto colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']') == std::string::npos) {
        u.port = std::stoi(authority.substr(colon + 1));
        authority = authority.substr(0, colon);
    }
    u.host = authority;
    for (char c : u.host + u.path)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) throw std::invalid_argument("Malformed URL: " + url);
    if (u.host.empty()) throw std::invalid_argument("Malformed URL: " + url);
    return u;
}

std::string url_encode(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string ssl_error() {
    unsigned long e = ERR_get_error();
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string dechunk(const std::string& body) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        auto eol = body.find("\r\n", pos);
        if (eol == std::string::npos) throw std::runtime_error("Malformed chunked HTTP response.");
        std::size_t n = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
        pos = eol + 2;
        if (n == 0) return out;
        if (pos + n > body.size()) throw std::runtime_error("Truncated HTTP response.");
        out += body.substr(pos, n);
        pos += n + 2;
    }
}

class HttpsClient : public SsoHttpClient {
public:
    HttpResponse post_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& form,
                           double timeout) override {
        const Url u = parse_url(url);
        std::string body;
        for (const auto& [k, v] : form) {
            if (!body.empty()) body += '&';
            body += url_encode(k) + "=" + url_encode(v);
        }
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        if (!ctx) throw std::runtime_error("TLS set-up failed: " + ssl_error());
        SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
            throw std::runtime_error("Cannot load the system's trusted certificates.");

        Socket sock = connect_tcp(u.host, u.port, timeout);
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(timeout);
        tv.tv_usec = static_cast<suseconds_t>((timeout - static_cast<double>(tv.tv_sec)) * 1e6);
        ::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(sock.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
        if (!ssl) throw std::runtime_error("TLS set-up failed: " + ssl_error());
        SSL_set_fd(ssl.get(), sock.fd());
        SSL_set_tlsext_host_name(ssl.get(), u.host.c_str());
        if (SSL_set1_host(ssl.get(), u.host.c_str()) != 1) throw std::runtime_error("TLS set-up failed.");
        if (SSL_connect(ssl.get()) != 1)
            throw std::runtime_error("TLS connection to " + u.host + " failed: " + ssl_error());

        const std::string host_header = u.port == 443 ? u.host : u.host + ":" + std::to_string(u.port);
        const std::string request = "POST " + u.path + " HTTP/1.1\r\nHost: " + host_header +
                                    "\r\nContent-Type: application/x-www-form-urlencoded\r\nAccept: "
                                    "application/json\r\nUser-Agent: brackenfold\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        std::size_t off = 0;
        while (off < request.size()) {
            int n = SSL_write(ssl.get(), request.data() + off, static_cast<int>(request.size() - off));
            if (n <= 0) throw std::runtime_error("Sending to " + u.host + " failed.");
            off += static_cast<std::size_t>(n);
        }
        std::string raw;
        char buf[8192];
        for (;;) {
            int n = SSL_read(ssl.get(), buf, sizeof buf);
            if (n > 0) {
                raw.append(buf, static_cast<std::size_t>(n));
                if (raw.size() > MAX_RESPONSE) throw std::runtime_error("HTTP response too large.");
                continue;
            }
            int e = SSL_get_error(ssl.get(), n);
            if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL) break;
            throw std::runtime_error("Reading from " + u.host + " failed.");
        }
        SSL_shutdown(ssl.get());

        auto head_end = raw.find("\r\n\r\n");
        if (head_end == std::string::npos || raw.rfind("HTTP/1.", 0) != 0)
            throw std::runtime_error("Malformed HTTP response from " + u.host + ".");
        HttpResponse r;
        r.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
        const std::string head = lower(raw.substr(0, head_end));
        r.body = raw.substr(head_end + 4);
        if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) r.body = dechunk(r.body);
        return r;
    }
};

}  // namespace

std::shared_ptr<SsoHttpClient> make_https_client() { return std::make_shared<HttpsClient>(); }

}  // namespace bf::access
