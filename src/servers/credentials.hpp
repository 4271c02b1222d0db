#pragma once
// The OS credential store: where server passwords live when a profile keeps
// them out of servers.json. Entries are keyed by a free text (a profile name,
// or "direct:host:port:user" for a saved direct connection); each key holds a
// password and a sudo password.
//
// The process uses one backend: the platform's (libsecret's Secret Service on
// Linux, a stand-in that is never available elsewhere) unless a test installs
// another one.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace bf {

// The store answered but could not hand out an entry it may hold (a locked
// keyring that cannot prompt, a service that fails the call): not the same
// as an empty entry.
class CredentialLookupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CredentialBackend {
public:
    virtual ~CredentialBackend() = default;
    // The store can be used now. Must answer quickly: callers ask often.
    virtual bool available() = 0;
    // Keeps both values under `key`; a value without content removes that
    // half of the entry. True when everything was stored.
    virtual bool store(const std::string& key, const std::optional<std::string>& password,
                       const std::optional<std::string>& sudo_password) = 0;
    // No value when nothing is stored under `key`; CredentialLookupError
    // when the store cannot tell.
    virtual std::optional<std::string> password(const std::string& key) = 0;
    virtual std::optional<std::string> sudo_password(const std::string& key) = 0;
    // Removes both halves; true when something was removed.
    virtual bool remove(const std::string& key) = 0;
};

// Installs `backend` for this process (nullptr restores the platform's);
// returns the one that was installed before.
std::shared_ptr<CredentialBackend> set_credential_backend(std::shared_ptr<CredentialBackend> backend);

// The platform backends, exposed so that callers can name them.
std::shared_ptr<CredentialBackend> make_platform_credential_backend();
// A store that is never available (platforms without one, or when the
// platform's cannot be loaded): passwords stay in the profile file.
std::unique_ptr<CredentialBackend> make_unavailable_credential_backend();

// Keeps everything in memory; for tests. Thread-safe.
class InMemoryCredentialBackend : public CredentialBackend {
public:
    explicit InMemoryCredentialBackend(bool available = true) : available_(available) {}
    bool available() override;
    bool store(const std::string& key, const std::optional<std::string>& password,
               const std::optional<std::string>& sudo_password) override;
    std::optional<std::string> password(const std::string& key) override;
    std::optional<std::string> sudo_password(const std::string& key) override;
    bool remove(const std::string& key) override;

    void set_available(bool v);
    // Makes store() report failure (the entry is left unchanged).
    void set_fail_store(bool v);
    // Makes lookups fail with CredentialLookupError while still available.
    void set_fail_lookup(bool v);
    // Number of calls of each kind, for checks on what a caller asked.
    struct Calls {
        int available = 0, store = 0, password = 0, sudo_password = 0, remove = 0;
    };
    Calls calls();
    // What the last store() call received.
    std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> last_store();

private:
    std::mutex mu_;
    bool available_;
    bool fail_store_ = false;
    bool fail_lookup_ = false;
    Calls calls_;
    std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> last_store_;
    std::map<std::string, std::string> passwords_;
    std::map<std::string, std::string> sudo_passwords_;
};

// The five calls the rest of the system makes. Failures of the backend pass
// on to the caller.
// Key of the saved connection settings' passwords (not a valid profile name).
inline constexpr const char* CONFIG_CREDENTIALS_KEY = "@config";

bool is_keyring_available();
bool store_server_credentials(const std::string& key, const std::optional<std::string>& password,
                              const std::optional<std::string>& sudo_password);
// No value when nothing is stored or the store cannot be used.
std::optional<std::string> retrieve_server_password(const std::string& key);
std::optional<std::string> retrieve_server_sudo_password(const std::string& key);
// The same for a caller that writes what it read back: a lookup that
// failed throws CredentialLookupError instead of passing for no entry.
std::optional<std::string> lookup_server_password(const std::string& key);
std::optional<std::string> lookup_server_sudo_password(const std::string& key);
bool delete_server_credentials(const std::string& key);

}  // namespace bf
