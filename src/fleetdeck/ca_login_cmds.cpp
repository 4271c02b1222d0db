#include "fleetdeck/ca_login.hpp"

#include "ca/ca.hpp"
#include "ca/ephemeral_certs.hpp"
#include "core/fileio.hpp"
#include "servers/trustbook_hostkeys.hpp"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

namespace bf::fleetdeck {

namespace {

namespace fs = std::filesystem;

// Long enough for the login, short enough that the certificate is of no
// use to anyone afterwards; its key is deleted at once anyway.
constexpr std::int64_t kCertSeconds = 300;
// A reload takes effect for new connections within moments (sshd re-executes
// itself); an sshd still serving the old configuration, or not listening
// yet, is asked again until then.
constexpr Seconds kSettleTime{10};
constexpr Seconds kRetryPause = std::chrono::milliseconds(500);

// A folder of this user's own, removed with what is in it.
class PrivateFolder {
public:
    explicit PrivateFolder(const fs::path& parent) {
        make_dirs(parent, 0700);
        std::string tmpl = (parent / "login-check.XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw_errno("mkdtemp " + tmpl);
        path_ = tmpl;
    }
    ~PrivateFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

ca::SessionRemoteHost::LoginCheck certificate_login_check(const ConnectParams& server, const std::string& profile_name) {
    return [server, profile_name](const std::string& username) -> std::optional<std::string> {
        PrivateFolder folder(ca::CA_DIR());
        ca::EphemeralCertConfig config;
        config.cert_dir = folder.path();
        ca::EphemeralCert cert;
        try {
            cert = ca::issue_ephemeral_cert(username, profile_name, kCertSeconds, config);
        } catch (const std::exception& e) {
            return std::string("no certificate could be issued for the check: ") + e.what();
        }
        ConnectParams p;
        p.host = server.host;
        p.port = server.port;
        p.username = username;
        p.hostkey_fingerprint = server.hostkey_fingerprint;
        p.cert_key_path = cert.key_path;
        p.connect_timeout = server.connect_timeout;
        const auto deadline = std::chrono::steady_clock::now() + timeout_duration(kSettleTime);
        std::string last;
        int attempts = 0;
        for (;;) {
            ++attempts;
            try {
                SSHSession s;
                s.set_host_key_store(std::make_shared<TrustbookHostKeyStore>());
                s.connect(p);
                s.disconnect();
                return std::nullopt;
            } catch (const std::exception& e) {
                last = e.what();
            }
            if (std::chrono::steady_clock::now() + kRetryPause >= deadline) break;
            std::this_thread::sleep_for(timeout_duration(kRetryPause));
        }
        return last + " (" + std::to_string(attempts) + " attempts over " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kSettleTime).count()) + " seconds)";
    };
}

}  // namespace bf::fleetdeck
