// The Secret Service backend lives in a module of its own beside this
// library, loaded on first use.
//
// The module is looked for only beside the file this code was really loaded
// from: the shared library, or the running program itself (its real path
// from /proc/self/exe, never argv[0], which is relative when the program
// was found through PATH and would make the current folder the library
// folder). A module or folder that someone other than its owner can change
// is not loaded.
#include "servers/credentials.hpp"

#include "core/log.hpp"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

namespace bf {

namespace fs = std::filesystem;

namespace {

const Logger& log() { return get_logger("brackenfold.credentials"); }

const char* const MODULE_NAME = "libcredentials_secret.so";

// The real folder of the object holding this code; no value (and `why`)
// when it cannot be told for certain.
std::optional<fs::path> own_folder(std::string& why) {
    Dl_info info{};
    link_map* map = nullptr;
    if (::dladdr1(reinterpret_cast<void*>(&own_folder), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) ==
            0 ||
        !map) {
        why = "the library's own location is unknown";
        return std::nullopt;
    }
    // The main program's entry has no name: it is the running executable.
    std::string file = map->l_name && *map->l_name ? map->l_name : "/proc/self/exe";
    if (file.front() != '/') {
        why = "the library was loaded from the relative path " + file;
        return std::nullopt;
    }
    char real[PATH_MAX];
    if (!::realpath(file.c_str(), real)) {
        why = "cannot resolve " + file + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return fs::path(real).parent_path();
}

// Only root or this user may be able to change it.
std::optional<std::string> unsafe_because(const fs::path& p, bool want_dir) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::string(std::strerror(errno));
    if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return want_dir ? "not a folder" : "not a regular file";
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "owned by another user";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
    return std::nullopt;
}

std::unique_ptr<CredentialBackend> load_secret_service_backend() {
    std::string why;
    auto here = own_folder(why);
    if (!here) {
        log().warning(std::string("OS keyring module ") + MODULE_NAME + " not loaded: " + why);
        return nullptr;
    }
    // Beside this library; for a program that has it linked in statically,
    // in the library folder beside the program's.
    fs::path module = *here / MODULE_NAME;
    std::error_code ec;
    if (!fs::exists(module, ec)) module = here->parent_path() / "lib" / MODULE_NAME;
    char real[PATH_MAX];
    if (!::realpath(module.c_str(), real)) {
        log().warning("OS keyring module " + module.string() + " not loaded: " + std::strerror(errno));
        return nullptr;
    }
    module = real;
    auto bad = unsafe_because(module.parent_path(), true);
    if (bad) bad = "its folder is " + *bad;
    else bad = unsafe_because(module, false);
    if (bad) {
        log().warning("OS keyring module " + module.string() + " not loaded: " + *bad);
        return nullptr;
    }
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* e = ::dlerror();
        log().warning("OS keyring module " + module.string() + " not loaded: " + (e ? e : "unknown error"));
        return nullptr;
    }
    using Factory = CredentialBackend* (*)();
    auto factory = reinterpret_cast<Factory>(::dlsym(handle, "bf_secret_service_backend"));
    if (!factory) {
        log().warning("OS keyring module " + module.string() + " not loaded: it is not the keyring module");
        return nullptr;
    }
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
