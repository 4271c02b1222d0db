/*
 * Routes password storage and lookup to one process-wide credential backend, created on first use
 * and replaceable at run time. The free functions fetch the current backend under a mutex and call
 * it after the lock is released. Lookups pass through a shared helper that logs why a value is
 * missing; the retrieve functions build on the lookup functions and turn a failed lookup into no
 * value. Two backends are implemented here, one in memory and one that refuses everything. While
 * the program initialises its globals, an adapter is registered that lets the configuration code
 * keep its passwords under a reserved key.
 */
#include "servers/credentials.hpp"

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/pyform.hpp"

namespace bf {

namespace {

std::mutex g_backend_mu;
std::shared_ptr<CredentialBackend> g_backend;

// Returns a shared owner, not a reference, so a backend that is replaced during a call lives until
// that call ends. The mutex covers only the pointer; a slow keyring call does not hold it.
std::shared_ptr<CredentialBackend> current_backend() {
    std::lock_guard<std::mutex> g(g_backend_mu);
    if (!g_backend) g_backend = make_platform_credential_backend();
    return g_backend;
}

}  // namespace


std::shared_ptr<CredentialBackend> set_credential_backend(std::shared_ptr<CredentialBackend> backend) {
    std::lock_guard<std::mutex> g(g_backend_mu);
    // Null when no call has needed a backend yet. Handing that null back later is still a correct
    // restore, since the next call then creates the platform backend.
    auto old = g_backend;
    g_backend = std::move(backend);
    return old;
}

bool is_keyring_available() { return current_backend()->available(); }

bool store_server_credentials(const std::string& key, const std::optional<std::string>& password,
                              const std::optional<std::string>& sudo_password) {
    return current_backend()->store(key, password, sudo_password);
}

// A lookup that fails is told where it happens: the callers go on without
// the value, and the user would otherwise see only what that leads to. A
// store that is not there gives nothing, and says so once a lookup.
template <class Lookup>
std::optional<std::string> told_lookup(const std::string& key, const char* what, Lookup&& lookup) {
    // Held for the whole lookup, so the availability check and the read go to the same backend
    // even if another is installed in between.
    auto backend = current_backend();
    if (!backend->available()) {
        get_logger("brackenfold.credentials")
            .warning(std::string("The OS keyring did not give the ") + what + " of " + quote_text(key) +
                     ": no keyring answers on the session bus.");
        return std::nullopt;
    }
    try {
        return lookup(*backend);
    } catch (const CredentialLookupError& e) {
        // Logged before rethrowing because the retrieve functions swallow the exception, which
        // leaves this warning as the only trace of the failure.
        get_logger("brackenfold.credentials").warning(e.what());
        throw;
    }
}

std::optional<std::string> lookup_server_password(const std::string& key) {
    return told_lookup(key, "password", [&](CredentialBackend& b) { return b.password(key); });
}

std::optional<std::string> lookup_server_sudo_password(const std::string& key) {
    return told_lookup(key, "sudo password", [&](CredentialBackend& b) { return b.sudo_password(key); });
}

std::optional<std::string> retrieve_server_password(const std::string& key) {
    try {
        return lookup_server_password(key);
    } catch (const CredentialLookupError&) {
        return std::nullopt;
    }
}

std::optional<std::string> retrieve_server_sudo_password(const std::string& key) {
    try {
        return lookup_server_sudo_password(key);
    } catch (const CredentialLookupError&) {
        return std::nullopt;
    }
}

bool delete_server_credentials(const std::string& key) { return current_backend()->remove(key); }

// ---- in-memory backend ----

bool InMemoryCredentialBackend::available() {
    std::lock_guard<std::mutex> g(mu_);
    ++calls_.available;
    return available_;
}

bool InMemoryCredentialBackend::store(const std::string& key, const std::optional<std::string>& password,
                                      const std::optional<std::string>& sudo_password) {
    std::lock_guard<std::mutex> g(mu_);
    ++calls_.store;
    // Recorded before the failure check, so a refused store shows up here too.
    last_store_ = std::make_pair(password, sudo_password);
    if (fail_store_ || !available_) return false;
    // Only a missing value erases; an empty string is stored as a value.
    if (password)
        passwords_[key] = *password;
    else
        passwords_.erase(key);
    if (sudo_password)
        sudo_passwords_[key] = *sudo_password;
    else
        sudo_passwords_.erase(key);
    return true;
}

std::optional<std::string> InMemoryCredentialBackend::password(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    ++calls_.password;
    // Being unavailable takes precedence over the forced failure: an unavailable store returns no
    // value and does not throw. The call is counted either way.
    if (available_ && fail_lookup_) throw CredentialLookupError("the test store fails lookups");
    auto it = passwords_.find(key);
    if (!available_ || it == passwords_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> InMemoryCredentialBackend::sudo_password(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    ++calls_.sudo_password;
    if (available_ && fail_lookup_) throw CredentialLookupError("the test store fails lookups");
    auto it = sudo_passwords_.find(key);
    if (!available_ || it == sudo_passwords_.end()) return std::nullopt;
    return it->second;
}

bool InMemoryCredentialBackend::remove(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    ++calls_.remove;
    if (!available_) return false;
    bool had = passwords_.erase(key) > 0;
    // The erase stands left of || so that it runs even when a password was already removed; the
    // other way round, short-circuiting would leave the sudo password behind. With only a password
    // stored, had is true, this erase gives 0, and the result stays true.
    had = sudo_passwords_.erase(key) > 0 || had;
    return had;
}

void InMemoryCredentialBackend::set_available(bool v) {
    std::lock_guard<std::mutex> g(mu_);
    // Entries are kept while the store is unavailable and can be read again once it is switched
    // back.
    available_ = v;
}

void InMemoryCredentialBackend::set_fail_store(bool v) {
    std::lock_guard<std::mutex> g(mu_);
    fail_store_ = v;
}

void InMemoryCredentialBackend::set_fail_lookup(bool v) {
    std::lock_guard<std::mutex> g(mu_);
    fail_lookup_ = v;
}

InMemoryCredentialBackend::Calls InMemoryCredentialBackend::calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
}

std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>>
InMemoryCredentialBackend::last_store() {
    std::lock_guard<std::mutex> g(mu_);
    return last_store_;
}

}  // namespace bf

namespace bf {

namespace {

// The saved connection settings' passwords, under a key no profile can have.
class ConfigPasswords : public ConfigSecretStore {
public:
    bool available() override { return is_keyring_available(); }
    bool store(const std::string& password, const std::optional<std::string>& sudo_password) override {
        try {
            return store_server_credentials(CONFIG_CREDENTIALS_KEY, password, sudo_password);
        } catch (const std::exception&) {
            // A store that throws is reported like one that refused, whereas the two lookups below
            // let CredentialLookupError reach the caller.
            return false;
        }
    }
    std::optional<std::string> password() override { return lookup_server_password(CONFIG_CREDENTIALS_KEY); }
    std::optional<std::string> sudo_password() override {
        return lookup_server_sudo_password(CONFIG_CREDENTIALS_KEY);
    }
};

// The constant exists only so that its initialiser runs the registration. No backend is created at
// this point; that waits for the first call through the adapter.
const bool g_config_passwords_installed = [] {
    set_config_secret_store(std::make_shared<ConfigPasswords>());
    return true;
}();

}  // namespace

}  // namespace bf

namespace bf {

namespace {

class UnavailableCredentialBackend : public CredentialBackend {
public:
    bool available() override { return false; }
    bool store(const std::string&, const std::optional<std::string>&, const std::optional<std::string>&) override {
        return false;
    }
    std::optional<std::string> password(const std::string&) override { return std::nullopt; }
    std::optional<std::string> sudo_password(const std::string&) override { return std::nullopt; }
    bool remove(const std::string&) override { return false; }
};

}  // namespace

std::unique_ptr<CredentialBackend> make_unavailable_credential_backend() {
    return std::make_unique<UnavailableCredentialBackend>();
}

}  // namespace bf
