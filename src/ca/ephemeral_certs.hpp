#pragma once
// Short-lived user certificates signed by the local CA. Each certificate has
// its own key pair in the ephemeral folder, and an index (index.json, 0600)
// keeps what was issued so that it can be listed, purged and revoked.
// Revoking deletes the key, public key and certificate locally.
#include "core/jsonform.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace bf::ca {

// A file the issue needs (the CA key) is missing.
class MissingFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct EphemeralCertConfig {
    bool enabled = false;
    std::int64_t default_validity_seconds = 3600;
    std::int64_t max_validity_seconds = 86400;
    bool auto_renew = false;
    int renew_at_percent = 80;
    std::filesystem::path cert_dir{};  // empty: "ephemeral_certs" in the configuration directory
    std::filesystem::path effective_cert_dir() const;
};

struct EphemeralCert {
    std::string cert_id;
    std::string principal;
    std::string server;
    std::int64_t serial = 0;
    std::string key_path;
    std::string cert_path;
    double valid_after = 0;   // seconds since the Unix epoch
    double valid_before = 0;  // seconds since the Unix epoch
    double remaining_seconds() const;
    double elapsed_percent() const;
    bool expired() const { return remaining_seconds() <= 0; }
    json to_json() const;
    static EphemeralCert from_json(const json& j);  // throws std::invalid_argument
};

// "30m", "1h", "8h", "90s", "2d", "1w", or plain seconds; throws
// std::invalid_argument with a message for anything else or for zero.
std::int64_t parse_ttl(const std::string& text);
// "1h 5m", "5m 3s", "42s", "2d 3h"; "expired" for nothing left.
std::string format_remaining(double seconds);

// Makes a key pair and has the CA sign it for `ttl_seconds` from now.
// MissingFileError without a CA, std::invalid_argument for a principal or
// TTL it cannot use (or when ssh-keygen refuses).
EphemeralCert issue_ephemeral_cert(const std::string& principal, const std::string& server, std::int64_t ttl_seconds,
                                   const EphemeralCertConfig& config = {});

class EphemeralCertManager {
public:
    explicit EphemeralCertManager(EphemeralCertConfig config = {});

    std::vector<EphemeralCert> list_active() const;
    // Records `cert` (replacing a record of its id).
    void add(const EphemeralCert& cert);
    // Deletes the expired certificates' files; returns their ids.
    std::vector<std::string> purge_expired();
    bool revoke(const std::string& cert_id);
    int revoke_server(const std::string& server);
    json status_summary() const;

    // The index by certificate id, as read at construction; _save_index
    // writes it as it stands. add, purge_expired and the revokes instead
    // re-read the index under its lock (index.json.lock) and change only
    // their own records, so concurrent runs lose nothing.
    std::map<std::string, EphemeralCert> _certs;
    void _save_index();

    const EphemeralCertConfig& config() const { return config_; }

private:
    void delete_files(const EphemeralCert& c);
    // Under the index lock: _certs re-read, changed by `change`, and written
    // back when `change` returns true.
    template <class Change>
    void update(Change change);
    void write_index();
    EphemeralCertConfig config_;
};

}  // namespace bf::ca
