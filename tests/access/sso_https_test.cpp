// The single sign-on HTTPS client against a real local TLS server
// (tls_idp.py) whose certificates come from CAs made for the test.
#include "access/sso_auth.hpp"

#include "fake_sso.hpp"
#include "support/process_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

namespace bf::access {
namespace {

using bf::testing::ScopedEnv;
using bf::testing::TempDir;

// No proxy from the machine's environment between the client and the
// local server.
const std::map<std::string, std::optional<std::string>> NO_PROXIES = {
    {"http_proxy", std::nullopt},  {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
    {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},   {"no_proxy", "127.0.0.1,localhost"},
    {"NO_PROXY", "127.0.0.1,localhost"},
};

// Runs the tool with SAN in its environment. The configuration refers to $ENV::SAN, which is
// expanded when the file is loaded, so the variable must be set even for commands that never use
// the [server] section; hence the default value.
void openssl(const std::vector<std::string>& args, const std::string& san = "DNS:localhost") {
    std::vector<std::string> argv = {"/usr/bin/env", "openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = bf::testing::run_process(argv, {{"SAN", san}});
    if (r.status != 0) throw std::runtime_error("openssl " + args.at(0) + " failed: " + r.err);
}

// The extension sections are picked by name with -extensions, and -subj replaces the CN given
// under [dn]. [server_cn_only] has no subjectAltName, which leaves the common name as the only
// name in the certificate.
const char* const PKI_CONFIG = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = $ENV::SAN
[server_cn_only]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
)";

// The test's trusted CA, a stranger CA, and server certificates they issue.
class TestPki {
public:
    // The order matters: the configuration is needed by every openssl call, and a CA's key and
    // certificate must exist before it can issue.
    explicit TestPki(fs::path dir) : dir_(std::move(dir)) {
        bf::testing::write_all(conf(), PKI_CONFIG);
        make_ca("ca", "Brackenfold Test CA");
        make_ca("stranger-ca", "Stranger CA");
        issue("trusted", "ca", "localhost", "DNS:localhost,IP:127.0.0.1");
        // Carries the same names as "trusted", so its issuer is the one reason to refuse it.
        // "misnamed" is the reverse: the right issuer and a wrong name.
        issue("stranger", "stranger-ca", "localhost", "DNS:localhost,IP:127.0.0.1");
        issue("misnamed", "ca", "other.example", "DNS:other.example");
        // A name that would steer a terminal, where the host name check
        // quotes it.
        issue("tainted", "ca", "\x1b]0;owned\x07" "evil", "", "server_cn_only");
    }
    // Holds the test's own CA alone. The stranger CA is left out, so that what it issued cannot be
    // verified.
    fs::path ca_bundle() const { return dir_ / "ca.pem"; }
    fs::path cert(const std::string& name) const { return dir_ / (name + ".pem"); }
    fs::path key(const std::string& name) const { return dir_ / (name + ".key"); }

private:
    std::string conf() const { return (dir_ / "pki.cnf").string(); }
    std::string p(const std::string& file) const { return (dir_ / file).string(); }
    // Options for a new P-256 key, left unencrypted by -nodes so that neither openssl nor the
    // server stops to ask for a passphrase.
    static std::vector<std::string> new_ec_key() {
        return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    }
    // With -x509 the request command writes a self-signed certificate directly, so a CA needs one
    // step where a server certificate needs two.
    void make_ca(const std::string& name, const std::string& cn) {
        std::vector<std::string> a = {"req", "-x509", "-new"};
        for (auto& s : new_ec_key()) a.push_back(s);
        a.insert(a.end(), {"-keyout", p(name + ".key"), "-out", p(name + ".pem"), "-days", "2", "-subj", "/CN=" + cn,
                           "-config", conf(), "-extensions", "ca"});
        openssl(a);
    }
    // First makes a key and a signing request, then has the CA sign it. The extensions come from
    // the configuration file in the second step, not from the request, which is why `san` has to
    // be set there.
    void issue(const std::string& name, const std::string& ca, const std::string& cn, const std::string& san,
               const std::string& extensions = "server") {
        std::vector<std::string> a = {"req", "-new"};
        for (auto& s : new_ec_key()) a.push_back(s);
        a.insert(a.end(), {"-keyout", p(name + ".key"), "-out", p(name + ".csr"), "-subj", "/CN=" + cn, "-config",
                           conf()});
        openssl(a, san);
        openssl({"x509", "-req", "-in", p(name + ".csr"), "-CA", p(ca + ".pem"), "-CAkey", p(ca + ".key"),
                 "-set_serial", std::to_string(++serial_), "-days", "2", "-out", p(name + ".pem"), "-extfile", conf(),
                 "-extensions", extensions},
                san);
    }
    fs::path dir_;
    // Counted up before use, so the first certificate gets 1001. An issuer must not give the same
    // serial number twice.
    int serial_ = 1000;
};

// tls_idp.py serving one certificate, stopped by its PID.
class TlsIdp {
public:
    // Starts the script and returns once its port file exists, so a finished object always has a
    // port to connect to.
    TlsIdp(const TestPki& pki, const std::string& cert, const fs::path& dir) {
        // Named after the certificate, so that several servers can share one directory.
        const fs::path port_file = dir / (cert + ".port");
        log_ = dir / (cert + ".log");
        pid_ = bf::testing::start_process({"/usr/bin/env", "python3", BRK_TLS_IDP_SCRIPT, pki.cert(cert).string(),
                                           pki.key(cert).string(), port_file.string()},
                                          NO_PROXIES, log_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(port_file)) {
            int st = 0;
            // With WNOHANG this returns 0 while the script is running and its PID once it has
            // ended. An early end is thus reported at once with the script's log, without waiting
            // out the 60 s limit.
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                // The child has been collected here, so its PID may soon belong to another process
                // and must not be signalled.
                pid_ = -1;
                throw std::runtime_error("tls_idp.py ended early: " + bf::testing::read_all(log_));
            }
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("tls_idp.py did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Read once, as soon as the file is seen, so the script has to make the file appear with
        // the whole number in it.
        port_ = std::stoi(bf::testing::read_all(port_file));
    }
    ~TlsIdp() {
        if (pid_ > 0) bf::testing::stop_process(pid_);
    }
    // Not copyable, because two objects with one PID would both stop the process.
    TlsIdp(const TlsIdp&) = delete;
    TlsIdp& operator=(const TlsIdp&) = delete;
    // `host` is put in unchecked, which lets a test write "user:pw@localhost" there.
    std::string url(const std::string& path, const std::string& host = "localhost") const {
        return "https://" + host + ":" + std::to_string(port_) + path;
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    fs::path log_;
};

// The environment, directory, certificates and servers are shared by the tests of a suite, because
// making keys and starting servers for each test would be slow. googletest runs the suite set-up
// again for each derived suite, so those get certificates and servers of their own.
class SsoHttpsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        env_ = new ScopedEnv(NO_PROXIES);
        dir_ = new TempDir();
        pki_ = new TestPki(dir_->path());
    }
    static void TearDownTestSuite() {
        // Servers go first, while the directory with their logs still exists. The rest follows in
        // the reverse order of its creation.
        servers_.clear();
        delete pki_;
        delete dir_;
        delete env_;
    }
    // The server for `cert` ("trusted", "stranger", "misnamed", "tainted"),
    // started on first use.
    static const TlsIdp& server(const std::string& cert = "trusted") {
        // Indexing adds an empty pointer for a new name. If starting the server throws, the slot
        // stays empty and the next call tries again.
        auto& s = servers_[cert];
        if (!s) s = std::make_unique<TlsIdp>(*pki_, cert, dir_->path());
        return *s;
    }
    static HttpOptions trusting_test_ca(double timeout = 30) { return {Seconds(timeout), pki_->ca_bundle().string()}; }

    // Made anew for each test, as googletest builds a fixture object per test, so no connection
    // carries over.
    std::shared_ptr<SsoHttpClient> client_ = make_https_client();

    static inline ScopedEnv* env_ = nullptr;
    static inline TempDir* dir_ = nullptr;
    static inline TestPki* pki_ = nullptr;
    static inline std::map<std::string, std::unique_ptr<TlsIdp>> servers_;
};

TEST_F(SsoHttpsTest, DeviceFlowEndToEnd) {
    bf::testing::ScopedConfigDir cfg;
    // Polling waits move a clock of the test's own instead of sleeping.
    struct FakeClock {
        // The starting value is arbitrary. What counts is that it moves by exactly the waits asked
        // for, so the remaining 3600 s below can be compared exactly.
        double now = 1700000000;
        FakeClock() { set_sso_clock(SsoClock{[this] { return now; }, [this](Seconds s) { now += s.count(); }}); }
        ~FakeClock() { set_sso_clock(std::nullopt); }
    } clock;
    json settings = json::parse(R"({"enabled": true, "default_provider": "corp",
        "providers": {"corp": {"client_id": "bf-cli"}}})");
    // Filled in at run time, because the port is not known before the server has started.
    settings["providers"]["corp"]["device_authorization_endpoint"] = server().url("/device");
    settings["providers"]["corp"]["token_endpoint"] = server().url("/token");
    settings["ca_bundle"] = pki_->ca_bundle().string();
    const SsoConfig c = sso_config_from_dict(settings);

    ::testing::internal::CaptureStderr();
    SsoToken t;
    // The failure is kept and checked later, so that the capture of standard error is ended
    // whether login returns or throws.
    std::string failure;
    try {
        t = login(c, std::nullopt);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    const std::string shown = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(failure, "");

    EXPECT_NE(shown.find("https://localhost/activate"), std::string::npos) << shown;
    EXPECT_NE(shown.find("TLS-4321"), std::string::npos) << shown;
    EXPECT_EQ(t.provider, "corp");
    EXPECT_EQ(t.claims, json::parse(R"({"sub": "u-tls", "email": "tls@example.com"})"));
    EXPECT_EQ(t.remaining_seconds, 3600);
    EXPECT_TRUE(verify_access_token("corp", "AT-tls-dev-0"));  // granted on the second poll
    const json st = status(c, std::nullopt);
    EXPECT_EQ(st["authenticated"], true);
    EXPECT_EQ(st["has_refresh_token"], true);
}

TEST_F(SsoHttpsTest, FormIsUrlEncodedWithItsHeaders) {
    // The values hold the characters with a meaning in a form body (&, =, + and %), as well as
    // spaces, a non-ASCII letter and an empty value. Each must come back from the server
    // unchanged.
    const HttpResponse r = client_->post_form(
        server().url("/echo"), {{"client id", "a b&c=d"}, {"scope", "openid é+%/?#"}, {"empty", ""}},
        trusting_test_ca());
    ASSERT_EQ(r.status, 200) << r.body;
    const json echoed = json::parse(r.body);
    EXPECT_EQ(echoed["form"], json::parse(R"({"client id": "a b&c=d", "scope": "openid é+%/?#", "empty": ""})"));
    EXPECT_EQ(echoed["content_type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(echoed["accept"], "application/json");
}

struct Framing {
    std::string name;
    std::string path;
    std::string framing;  // what the reply's body says it was
};

// googletest finds this by its name and signature and prints the case's name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const Framing& f, std::ostream* os) { *os << f.name; }

class SsoHttpsFraming : public SsoHttpsTest, public ::testing::WithParamInterface<Framing> {};

TEST_P(SsoHttpsFraming, WholeReplyIsRead) {
    const HttpResponse r = client_->post_form(server().url(GetParam().path), {{"k", "v"}}, trusting_test_ca());
    EXPECT_EQ(r.status, 200);
    const json body = json::parse(r.body);
    EXPECT_EQ(body["framing"], GetParam().framing);
    // The chunked reply carries 3000 characters of padding, so a chunk that got lost would show in
    // the length.
    if (GetParam().framing == "chunked") {
        EXPECT_EQ(body["pad"].get<std::string>().size(), 3000u);
    }
}

// In the first row the connection ends without a TLS close notice, which must not matter once the
// announced length has arrived. In the second it stays open, so the client may not wait for the
// end. The redirect leads to a chunked reply, hence its expected framing. The names become test
// names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Replies, SsoHttpsFraming,
    ::testing::ValuesIn(std::vector<Framing>{
        {"LengthThenCloseWithoutCloseNotify", "/length-then-cut", "length"},
        {"LengthWithConnectionKeptOpen", "/length-kept-open", "length"},
        {"Chunked", "/chunked", "chunked"},
        {"RedirectFollowedOverHttps", "/redirect", "chunked"},
    }),
    [](const ::testing::TestParamInfo<Framing>& i) { return i.param.name; });

struct Refusal {
    std::string name;
    std::string cert;                             // the server's certificate
    // A function and not a string, because the table is built before any server runs and the port
    // is known only afterwards.
    std::function<std::string(const TlsIdp&)> url;
    bool trust_test_ca;
    double timeout;
    std::string kind;      // "value", "runtime" or "timeout"
    // Only part of the message is compared, so the wording around it may change.
    std::string fragment;  // part of the message
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class SsoHttpsRefusal : public SsoHttpsTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SsoHttpsRefusal, EndsWithItsFailureKind) {
    const Refusal& k = GetParam();
    const TlsIdp& s = server(k.cert);
    HttpOptions options = trusting_test_ca(k.timeout);
    // Without a bundle the client falls back on the system's certificates, which do not include a
    // CA made moments ago.
    if (!k.trust_test_ca) options.ca_bundle.clear();
    // A request that is accepted ends with kind "none", which matches no row and so fails the
    // test.
    const auto ending = bf::testing::sso_ending_of([&] { client_->post_form(k.url(s), {{"k", "v"}}, options); });
    EXPECT_EQ(ending.kind, k.kind) << ending.message;
    EXPECT_NE(ending.message.find(k.fragment), std::string::npos) << ending.message;
}

// The lambda keeps its own copy of `p`, since the argument is gone by the time a test asks for the
// address.
std::function<std::string(const TlsIdp&)> path(const std::string& p) {
    return [p](const TlsIdp& s) { return s.url(p); };
}

// Addresses refused for their own form, plain HTTP or embedded credentials, count as "value".
// Trouble during the exchange is "runtime" or "timeout". The tainted certificate's name holds an
// escape and a bell character, each shown as '?', which gives '?]0;owned?evil'. The silent server
// has a limit of 1 s to keep the test short, while the other rows get 30 s so that a slow machine
// does not turn them into timeouts.
INSTANTIATE_TEST_SUITE_P(
    Refused, SsoHttpsRefusal,
    ::testing::ValuesIn(std::vector<Refusal>{
        {"CertificateFromAnotherCa", "stranger", path("/echo"), true, 30, "runtime", "certificate problem"},
        {"TestCaNotInTheSystemStore", "trusted", path("/echo"), false, 30, "runtime", "certificate problem"},
        {"HostNameMismatch", "misnamed", path("/echo"), true, 30, "runtime", "host name"},
        {"PlainHttpEndpoint", "trusted",
         [](const TlsIdp& s) { return "http://localhost:" + std::to_string(s.port()) + "/echo"; }, true, 30, "value",
         "https://"},
        {"CredentialsInUrl", "trusted", [](const TlsIdp& s) { return s.url("/echo", "user:pw@localhost"); }, true, 30,
         "value", "credentials"},
        {"RedirectToPlainHttp", "trusted", path("/redirect-plain"), true, 30, "runtime", "another origin refused"},
        // The form (the device code) never goes to another host or port.
        {"RedirectToAnotherHost", "trusted", path("/redirect-other-host"), true, 30, "runtime",
         "another origin refused"},
        {"RedirectToAnotherPort", "trusted", path("/redirect-other-port"), true, 30, "runtime",
         "another origin refused"},
        {"EndlessRedirects", "trusted", path("/redirect-loop"), true, 30, "runtime", "Too many redirects"},
        {"OversizedWithLength", "trusted", path("/oversized-length"), true, 30, "runtime", "too large"},
        {"OversizedChunked", "trusted", path("/oversized-chunked"), true, 30, "runtime", "too large"},
        {"ControlCharactersOfTheCertificateReplaced", "tainted", path("/echo"), true, 30, "runtime",
         "'?]0;owned?evil'"},
        {"ServerNeverAnswers", "trusted", path("/silent"), true, 1, "timeout", "timed out"},
    }),
    [](const ::testing::TestParamInfo<Refusal>& i) { return i.param.name; });

TEST_F(SsoHttpsTest, ProxyComesFromTheEnvironment) {
    const std::string url = server().url("/echo");
    // A port that was free a moment ago, so nothing is expected to answer there and a request sent
    // through this proxy must fail.
    const std::string proxy_port = std::to_string(bf::testing::free_port());
    const std::string dead_proxy = "http://127.0.0.1:" + proxy_port;
    {
        // Both NO_PROXY spellings have to go, because the suite's environment exempts localhost
        // and the request would then pass the proxy by.
        ScopedEnv through_proxy({{"HTTPS_PROXY", dead_proxy}, {"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}});
        const auto ending = bf::testing::sso_ending_of([&] { client_->post_form(url, {}, trusting_test_ca()); });
        EXPECT_NE(ending.kind, "none");
        // The proxy's port in the message proves that the client tried the proxy and not the
        // server itself.
        EXPECT_NE(ending.message.find("port " + proxy_port), std::string::npos) << ending.message;
    }
    // The same dead proxy is still set, so a status of 200 shows that the exemption for localhost
    // was obeyed and the server reached directly.
    ScopedEnv exempted({{"HTTPS_PROXY", dead_proxy}, {"NO_PROXY", "localhost"}, {"no_proxy", std::nullopt}});
    EXPECT_EQ(client_->post_form(url, {}, trusting_test_ca()).status, 200);
}

}  // namespace
}  // namespace bf::access
