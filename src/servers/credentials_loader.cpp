// The Secret Service backend lives in a module of its own beside this
// library, loaded on first use.
#include "servers/credentials.hpp"

#include "core/log.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

namespace bf {

namespace {


std::unique_ptr<CredentialBackend> load_secret_service_backend() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&load_secret_service_backend), &info) == 0 || !info.dli_fname)
        return nullptr;
    // Beside this library; for a program that has it linked in statically,
    // in the library directory beside the program's.
    const auto here = std::filesystem::path(info.dli_fname).parent_path();
    auto module = here / "libcredentials_secret.so";
    if (!std::filesystem::exists(module)) module = here.parent_path() / "lib" / "libcredentials_secret.so";
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        get_logger("brackenfold.credentials").debug(std::string("Secret Service module not loaded: ") + ::dlerror());
        return nullptr;
    }
    using Factory = CredentialBackend* (*)();
    auto factory = reinterpret_cast<Factory>(::dlsym(handle, "bf_secret_service_backend"));
    if (!factory) return nullptr;
    return std::unique_ptr<CredentialBackend>(factory());
}

// Forwards to the real backend, loading it at the first call.
class LazySecretServiceBackend : public CredentialBackend {
public:
    bool available() override { return backend().available(); }
    bool store(const std::string& key, const std::optional<std::string>& password,
               const std::optional<std::string>& sudo_password) override {
        return backend().store(key, password, sudo_password);
    }
    std::optional<std::string> password(const std::string& key) override { return backend().password(key); }
    std::optional<std::string> sudo_password(const std::string& key) override {
        return backend().sudo_password(key);
    }
    bool remove(const std::string& key) override { return backend().remove(key); }

private:
    CredentialBackend& backend() {
        std::call_once(once_, [this] {
            backend_ = load_secret_service_backend();
            if (!backend_) backend_ = make_unavailable_credential_backend();
        });
        return *backend_;
    }
    std::once_flag once_;
    std::unique_ptr<CredentialBackend> backend_;
};

}  // namespace

std::shared_ptr<CredentialBackend> make_platform_credential_backend() {
    return std::make_shared<LazySecretServiceBackend>();
}

}  // namespace bf
