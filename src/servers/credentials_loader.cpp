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

#include "core/interrupt.hpp"
#include "core/log.hpp"
#include "core/pyform.hpp"
#include "servers/keyring_module.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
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

// Bounds of the keyring's answers: a keyring answers at once or not at
// all, and every command that reads a keyring profile waits for it.
constexpr auto PING_TIMEOUT = std::chrono::milliseconds(2500);
constexpr auto CALL_TIMEOUT = std::chrono::seconds(5);
// After a call the keyring did not answer in time, how long later calls
// give up at once instead of waiting as long again.
constexpr auto SILENT_FOR = std::chrono::seconds(30);
constexpr auto AVAILABLE_FOR = std::chrono::seconds(30);

// The module's calls as a backend. Each answer is turned into a value, a
// false or a CredentialLookupError here, on this side of the boundary.
class ModuleBackend : public CredentialBackend {
public:
    explicit ModuleBackend(const bf_keyring_module& m) : m_(m) {}

    // Every command asks: the answer is kept briefly for the bus it was
    // asked on.
    bool available() override {
        const std::string bus = bus_in_environment();
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> g(mu_);
            if (available_ && available_bus_ == bus && now - available_at_ < AVAILABLE_FOR) return *available_;
        }
        bf_keyring_wait w = wait(PING_TIMEOUT);
        const int end = m_.available(&w);
        if (end == BF_KEYRING_INTERRUPTED) exit_if_interrupted();
        std::lock_guard<std::mutex> g(mu_);
        available_ = end == BF_KEYRING_DONE;
        available_bus_ = bus;
        available_at_ = now;
        return *available_;
    }

    bool store(const std::string& key, const std::optional<std::string>& password,
               const std::optional<std::string>& sudo_password) override {
        if (!available()) return false;
        bool ok = put(key, "password", password);
        ok = put(key, "sudo_password", sudo_password) && ok;
        return ok;
    }

    std::optional<std::string> password(const std::string& key) override { return get(key, "password"); }
    std::optional<std::string> sudo_password(const std::string& key) override { return get(key, "sudo_password"); }

    bool remove(const std::string& key) override {
        if (!available()) return false;
        bool a = clear(key, "password");
        bool b = clear(key, "sudo_password");
        return a || b;
    }

private:
    // What names the session bus (the module looks at both).
    static std::string bus_in_environment() {
        std::string out;
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
            const char* v = std::getenv(name);
            out += v ? v : "";
            out += '\0';
        }
        return out;
    }

    static bf_keyring_wait wait(std::chrono::milliseconds bound) {
        return bf_keyring_wait{static_cast<int>(bound.count()), interrupt_wake_fd()};
    }

    // Calls the module unless it went silent just before; the answer is
    // released whatever happens next.
    template <class Call>
    std::optional<bf_keyring_answer> call(Call&& c) {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (silent_since_ && std::chrono::steady_clock::now() - *silent_since_ < SILENT_FOR) return std::nullopt;
        }
        bf_keyring_wait w = wait(CALL_TIMEOUT);
        bf_keyring_answer a = c(w);
        if (a.end == BF_KEYRING_TIMED_OUT) {
            std::lock_guard<std::mutex> g(mu_);
            silent_since_ = std::chrono::steady_clock::now();
        }
        if (a.end == BF_KEYRING_INTERRUPTED) {
            m_.release(&a);
            exit_if_interrupted();
        }
        return a;
    }

    // The reason an answer gave no value, in words.
    static std::string why(const std::optional<bf_keyring_answer>& a) {
        if (!a) return "it gave no answer within " + std::to_string(CALL_TIMEOUT.count()) + " s just before";
        switch (a->end) {
            case BF_KEYRING_LOCKED: return "it is locked (unlock the keyring, then try again)";
            case BF_KEYRING_UNAVAILABLE: return "no keyring answers on the session bus";
            case BF_KEYRING_TIMED_OUT: return "no answer within " + std::to_string(CALL_TIMEOUT.count()) + " s";
            case BF_KEYRING_INTERRUPTED: return "interrupted";
            default: return a->message ? a->message : "the keyring failed the call";
        }
    }

    std::optional<std::string> get(const std::string& key, const char* kind) {
        if (!available()) return std::nullopt;
        auto a = call([&](const bf_keyring_wait& w) { return m_.lookup(key.c_str(), kind, &w); });
        if (a && a->end == BF_KEYRING_DONE && a->value) {
            std::string out(a->value);
            m_.release(&*a);
            return out;
        }
        if (a && a->end == BF_KEYRING_ABSENT) return std::nullopt;
        std::string reason = why(a);
        if (a) m_.release(&*a);
        throw CredentialLookupError(did_not_give(key, kind, reason));
    }

    static std::string in_words(const char* kind) {
        return std::strcmp(kind, "password") == 0 ? "password" : "sudo password";
    }
    static std::string did_not_give(const std::string& key, const char* kind, const std::string& reason) {
        return "The OS keyring did not give the " + in_words(kind) + " of " + quote_text(key) + ": " + reason + ".";
    }

    bool put(const std::string& key, const char* kind, const std::optional<std::string>& value) {
        if (!value) {
            clear(key, kind);
            return true;
        }
        const std::string label = std::string("Brackenfold ") + kind + " for " + key;
        auto a = call([&](const bf_keyring_wait& w) {
            return m_.store(key.c_str(), kind, label.c_str(), value->c_str(), &w);
        });
        const bool ok = a && a->end == BF_KEYRING_DONE;
        if (!ok)
            log().warning("The OS keyring did not store the " + in_words(kind) + " of " + quote_text(key) + ": " +
                          why(a) + ".");
        if (a) m_.release(&*a);
        return ok;
    }

    bool clear(const std::string& key, const char* kind) {
        auto a = call([&](const bf_keyring_wait& w) { return m_.clear(key.c_str(), kind, &w); });
        const bool removed = a && a->end == BF_KEYRING_DONE;
        if (a) m_.release(&*a);
        return removed;
    }

    const bf_keyring_module& m_;
    std::mutex mu_;
    std::optional<std::chrono::steady_clock::time_point> silent_since_;
    std::optional<bool> available_;
    std::string available_bus_;
    std::chrono::steady_clock::time_point available_at_;
};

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
    using Entry = const bf_keyring_module* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, BF_KEYRING_ENTRY));
    const bf_keyring_module* calls = entry ? entry() : nullptr;
    if (!calls || calls->abi != BF_KEYRING_ABI) {
        log().warning("OS keyring module " + module.string() + " not loaded: it is not the keyring module");
        return nullptr;
    }
    return std::make_unique<ModuleBackend>(*calls);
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
