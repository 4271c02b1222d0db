// Credential store through the freedesktop Secret Service (libsecret).
//
// Availability is decided without libsecret: its own calls wait for the
// D-Bus default timeout (25 s) when nothing answers, and every command asks.
// We connect to the session bus ourselves with a deadline and ping the
// service; the answer is cached briefly per bus address.
#include "core/timeutil.hpp"
#include "servers/credentials.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace bf {

namespace {

constexpr Seconds kConnectTimeout{1.0};
constexpr Seconds kPingTimeout{1.5};
constexpr Seconds kCacheFor{30};

const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema v;
        std::memset(&v, 0, sizeof v);
        v.name = "org.brackenfold.ServerCredentials";
        v.flags = SECRET_SCHEMA_NONE;
        v.attributes[0].name = "key";
        v.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        v.attributes[1].name = "kind";
        v.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return v;
    }();
    return &s;
}

std::string session_bus_address() {
    const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (a && *a) return a;
    // GLib falls back to the per-user bus socket as well.
    const char* x = std::getenv("XDG_RUNTIME_DIR");
    if (x && *x) {
        std::string path = std::string(x) + "/bus";
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
    }
    return {};
}

struct ConnectWait {
    GDBusConnection* conn = nullptr;
    bool done = false;
};

void on_connected(GObject*, GAsyncResult* res, gpointer data) {
    auto* w = static_cast<ConnectWait*>(data);
    w->conn = g_dbus_connection_new_for_address_finish(res, nullptr);
    w->done = true;
}

gboolean on_deadline(gpointer data) {
    g_cancellable_cancel(static_cast<GCancellable*>(data));
    return G_SOURCE_REMOVE;
}

// Connects to the bus at `address` within the deadline; nullptr otherwise.
GDBusConnection* connect_with_deadline(const std::string& address) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GCancellable* cancel = g_cancellable_new();
    ConnectWait w;
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel, on_connected, &w);
    GSource* timer = g_timeout_source_new(static_cast<guint>(whole_ms(kConnectTimeout)));
    g_source_set_callback(timer, on_deadline, cancel, nullptr);
    g_source_attach(timer, ctx);
    while (!w.done) g_main_context_iteration(ctx, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(cancel);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    return w.conn;
}

bool secret_service_answers(const std::string& address) {
    GDBusConnection* conn = connect_with_deadline(address);
    if (!conn) return false;
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, whole_ms(kPingTimeout), nullptr, &err);
    bool ok = reply != nullptr;
    if (reply) g_variant_unref(reply);
    if (err) g_error_free(err);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    return ok;
}

class SecretServiceBackend : public CredentialBackend {
public:
    bool available() override {
        std::string address = session_bus_address();
        if (address.empty()) return false;
        std::lock_guard<std::mutex> g(mu_);
        auto now = std::chrono::steady_clock::now();
        if (cached_ && cached_address_ == address && now - checked_at_ < kCacheFor) return *cached_;
        bool ok = secret_service_answers(address);
        cached_ = ok;
        cached_address_ = address;
        checked_at_ = now;
        return ok;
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
    static GHashTable* attributes(const std::string& key, const char* kind) {
        GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
        g_hash_table_insert(t, g_strdup("key"), g_strdup(key.c_str()));
        g_hash_table_insert(t, g_strdup("kind"), g_strdup(kind));
        return t;
    }

    bool put(const std::string& key, const char* kind, const std::optional<std::string>& value) {
        if (!value) {
            clear(key, kind);
            return true;
        }
        GHashTable* attrs = attributes(key, kind);
        std::string label = std::string("Brackenfold ") + kind + " for " + key;
        GError* err = nullptr;
        gboolean ok = secret_password_storev_sync(schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                  value->c_str(), nullptr, &err);
        g_hash_table_unref(attrs);
        if (err) g_error_free(err);
        return ok;
    }

    std::optional<std::string> get(const std::string& key, const char* kind) {
        if (!available()) return std::nullopt;
        GHashTable* attrs = attributes(key, kind);
        GError* err = nullptr;
        gchar* secret = secret_password_lookupv_sync(schema(), attrs, nullptr, &err);
        if (err) {
            std::string why = err->message ? err->message : "the lookup failed";
            g_error_free(err);
            g_hash_table_unref(attrs);
            throw CredentialLookupError("The OS keyring did not give the " + std::string(kind) + " of " + key +
                                        ": " + why);
        }
        // No secret: no entry, or one that stays locked (the unlock prompt
        // cannot be shown, or was dismissed).
        bool locked_entry = false;
        try {
            locked_entry = !secret && entry_exists(attrs);
        } catch (...) {
            g_hash_table_unref(attrs);
            throw;
        }
        g_hash_table_unref(attrs);
        if (locked_entry)
            throw CredentialLookupError("The OS keyring holds the " + std::string(kind) + " of " + key +
                                        " but keeps it locked");
        if (!secret) return std::nullopt;
        std::string out(secret);
        secret_password_free(secret);  // wipes the copy libsecret made
        return out;
    }

    static bool entry_exists(GHashTable* attrs) {
        GError* err = nullptr;
        GList* items = secret_password_searchv_sync(schema(), attrs, SECRET_SEARCH_ALL, nullptr, &err);
        const bool found = items != nullptr;
        if (items) g_list_free_full(items, g_object_unref);
        if (err) {
            std::string why = err->message ? err->message : "the search failed";
            g_error_free(err);
            throw CredentialLookupError("The OS keyring could not be searched: " + why);
        }
        return found;
    }

    bool clear(const std::string& key, const char* kind) {
        GHashTable* attrs = attributes(key, kind);
        GError* err = nullptr;
        gboolean removed = secret_password_clearv_sync(schema(), attrs, nullptr, &err);
        g_hash_table_unref(attrs);
        if (err) g_error_free(err);
        return removed;
    }

    std::mutex mu_;
    std::optional<bool> cached_;
    std::string cached_address_;
    std::chrono::steady_clock::time_point checked_at_;
};

}  // namespace

}  // namespace bf

// Entry point of this module: the credentials library loads it only when a
// program first needs the store, so programs that never do are spared
// loading libsecret and GLib.
extern "C" bf::CredentialBackend* bf_secret_service_backend() { return new bf::SecretServiceBackend(); }
