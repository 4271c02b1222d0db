// Credential store through the freedesktop Secret Service (libsecret): the
// module behind keyring_module.h.
//
// Every call runs libsecret's asynchronous API on a main context of this
// module's own, iterated only by the call, until the operation ends, its
// time-out passes or the wake descriptor becomes readable; then the
// operation is cancelled and its cancellation awaited, so nothing is left
// pointing into a finished call. libsecret's synchronous calls cannot be
// used: each runs a loop of its own that neither a deadline nor a signal
// ends, and a lookup or store in a locked collection waits there for an
// unlock prompt that nobody in an SSH session can answer. Nothing here ever
// asks for a prompt: a locked item is reported as locked.
//
// Availability is decided without libsecret: we connect to the session bus
// ourselves and ping the service.
//
// No exception leaves this file: each entry point catches everything and
// answers with a failure.
#include "servers/keyring_module.h"

#include <glib-unix.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace {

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

// The module's main context: one for the process, so that what libsecret's
// objects attach to it (the service proxy's signals) is dispatched by the
// next call rather than left queued on a context nobody iterates. One call
// at a time iterates it; a call waits for its turn within its own bound.
GMainContext* module_context() {
    static GMainContext* ctx = g_main_context_new();
    return ctx;
}
std::timed_mutex g_context_mu;

// One call's wait: the module's context made this thread's default, the
// deadline and the wake descriptor watched on it.
class Wait {
public:
    explicit Wait(const bf_keyring_wait* w)
        : deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(w ? w->timeout_ms : 0)),
          lock_(g_context_mu, std::defer_lock) {
        if (!lock_.try_lock_until(deadline_)) {
            end_ = BF_KEYRING_TIMED_OUT;
            return;
        }
        g_main_context_push_thread_default(module_context());
        cancel_ = g_cancellable_new();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        timer_ = g_timeout_source_new(static_cast<guint>(std::max<long long>(0, left.count())));
        g_source_set_callback(timer_, on_deadline, this, nullptr);
        g_source_attach(timer_, module_context());
        if (w && w->wake_fd >= 0) {
            wake_ = g_unix_fd_source_new(w->wake_fd, G_IO_IN);
            // A descriptor source calls its callback with the descriptor and
            // its condition: cast through the generic type, as GLib does.
            g_source_set_callback(wake_, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(+on_wake)), this,
                                  nullptr);
            g_source_attach(wake_, module_context());
        }
    }
    ~Wait() {
        if (!lock_.owns_lock()) return;
        for (GSource* s : {timer_, wake_}) {
            if (!s) continue;
            g_source_destroy(s);
            g_source_unref(s);
        }
        g_object_unref(cancel_);
        g_main_context_pop_thread_default(module_context());
    }
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

    GCancellable* cancellable() const { return cancel_; }
    // Iterates until `done`; the operation sees its cancellable cancelled
    // at the deadline or the wake, and ends (done) soon after.
    void run(const bool& done) {
        while (!done) g_main_context_iteration(module_context(), TRUE);
    }
    // BF_KEYRING_DONE while neither the deadline nor the wake came.
    int end() const { return end_; }

private:
    static gboolean on_deadline(gpointer self) {
        static_cast<Wait*>(self)->stop(BF_KEYRING_TIMED_OUT);
        return G_SOURCE_REMOVE;
    }
    static gboolean on_wake(gint, GIOCondition, gpointer self) {
        static_cast<Wait*>(self)->stop(BF_KEYRING_INTERRUPTED);
        return G_SOURCE_REMOVE;
    }
    void stop(int why) {
        if (end_ == BF_KEYRING_DONE) end_ = why;
        g_cancellable_cancel(cancel_);
    }

    std::chrono::steady_clock::time_point deadline_;
    std::unique_lock<std::timed_mutex> lock_;
    int end_ = BF_KEYRING_DONE;
    GCancellable* cancel_ = nullptr;
    GSource* timer_ = nullptr;
    GSource* wake_ = nullptr;
};

// What an asynchronous call handed to its callback, for its _finish.
struct Ready {
    bool done = false;
    GAsyncResult* result = nullptr;
    ~Ready() {
        if (result) g_object_unref(result);
    }
};

void on_ready(GObject*, GAsyncResult* res, gpointer data) {
    auto* r = static_cast<Ready*>(data);
    r->result = G_ASYNC_RESULT(g_object_ref(res));
    r->done = true;
}

bf_keyring_answer answer(int end, const char* message = nullptr) {
    return bf_keyring_answer{end, nullptr, message ? g_strdup(message) : nullptr};
}

// The answer for a call that ended with `err`: the wait's reason when it
// cancelled the call, no keyring when the bus has none, else the keyring's
// own words. Frees `err`.
bf_keyring_answer failure(const Wait& wait, GError* err) {
    bf_keyring_answer a{};
    if (wait.end() != BF_KEYRING_DONE) {
        a = answer(wait.end());
    } else if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
               g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        a = answer(BF_KEYRING_UNAVAILABLE);
    } else {
        a = answer(BF_KEYRING_FAILED, err && err->message ? err->message : "the call failed");
    }
    if (err) g_error_free(err);
    return a;
}

GHashTable* attributes(const char* key, const char* kind) {
    GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(t, g_strdup("key"), g_strdup(key));
    g_hash_table_insert(t, g_strdup("kind"), g_strdup(kind));
    return t;
}

// The service with a session for transferring secrets; null and `err` when
// it cannot be had.
SecretService* service(Wait& wait, GError** err) {
    Ready r;
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, wait.cancellable(), on_ready, &r);
    wait.run(r.done);
    return secret_service_get_finish(r.result, err);
}

// Every item under key and kind, locked ones included; never unlocks.
GList* search(Wait& wait, SecretService* svc, const char* key, const char* kind, GError** err) {
    GHashTable* attrs = attributes(key, kind);
    Ready r;
    secret_service_search(svc, schema(), attrs,
                          static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                          wait.cancellable(), on_ready, &r);
    wait.run(r.done);
    g_hash_table_unref(attrs);
    return secret_service_search_finish(svc, r.result, err);
}

void free_items(GList* items) { g_list_free_full(items, g_object_unref); }

// ---- the entry points ----

int available(const bf_keyring_wait* w) {
    std::string address = session_bus_address();
    if (address.empty()) return BF_KEYRING_UNAVAILABLE;
    bool ok = false;
    Wait wait(w);
    if (wait.end() == BF_KEYRING_DONE) {
        Ready connected;
        g_dbus_connection_new_for_address(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, wait.cancellable(), on_ready, &connected);
        wait.run(connected.done);
        GDBusConnection* conn = g_dbus_connection_new_for_address_finish(connected.result, nullptr);
        if (conn) {
            Ready pinged;
            g_dbus_connection_call(conn, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                   "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                   wait.cancellable(), on_ready, &pinged);
            wait.run(pinged.done);
            GVariant* reply = g_dbus_connection_call_finish(conn, pinged.result, nullptr);
            ok = reply != nullptr;
            if (reply) g_variant_unref(reply);
            g_dbus_connection_close(conn, nullptr, nullptr, nullptr);
            g_object_unref(conn);
        }
    }
    if (wait.end() == BF_KEYRING_INTERRUPTED) return BF_KEYRING_INTERRUPTED;
    return ok ? BF_KEYRING_DONE : BF_KEYRING_UNAVAILABLE;
}

// Runs `use` with the call's wait and the service; the answer that ends the
// call where it cannot start (no bus, no turn in time, no service).
template <class F>
bf_keyring_answer with_service(const bf_keyring_wait* w, F&& use) {
    if (session_bus_address().empty()) return answer(BF_KEYRING_UNAVAILABLE);
    Wait wait(w);
    if (wait.end() != BF_KEYRING_DONE) return answer(wait.end());
    GError* err = nullptr;
    std::unique_ptr<SecretService, decltype(&g_object_unref)> svc(service(wait, &err), g_object_unref);
    if (!svc) return failure(wait, err);
    return use(wait, svc.get());
}

// Runs `use` with the call's wait and every item under key and kind.
template <class F>
bf_keyring_answer with_items(const char* key, const char* kind, const bf_keyring_wait* w, F&& use) {
    return with_service(w, [&](Wait& wait, SecretService* svc) {
        GError* err = nullptr;
        std::unique_ptr<GList, decltype(&free_items)> items(search(wait, svc, key, kind, &err), free_items);
        if (err) return failure(wait, err);
        return use(wait, items.get());
    });
}

bf_keyring_answer lookup(const char* key, const char* kind, const bf_keyring_wait* w) {
    return with_items(key, kind, w, [](Wait&, GList* items) {
        bf_keyring_answer a = answer(BF_KEYRING_ABSENT);
        for (GList* i = items; i; i = i->next) {
            auto* item = static_cast<SecretItem*>(i->data);
            if (secret_item_get_locked(item)) {
                a.end = BF_KEYRING_LOCKED;
                continue;
            }
            SecretValue* v = secret_item_get_secret(item);
            const gchar* text = v ? secret_value_get_text(v) : nullptr;
            if (text) {
                a.end = BF_KEYRING_DONE;
                a.value = g_strdup(text);
            }
            if (v) secret_value_unref(v);  // wipes libsecret's copy
            if (text) break;
        }
        return a;
    });
}

bf_keyring_answer store(const char* key, const char* kind, const char* label, const char* value,
                        const bf_keyring_wait* w) {
    return with_service(w, [&](Wait& wait, SecretService* svc) {
        // Where the default collection is locked, storing would wait on an
        // unlock prompt: refused instead.
        GError* err = nullptr;
        Ready found;
        secret_collection_for_alias(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, wait.cancellable(),
                                    on_ready, &found);
        wait.run(found.done);
        SecretCollection* coll = secret_collection_for_alias_finish(found.result, &err);
        if (!coll) {
            if (err) return failure(wait, err);
            return answer(wait.end() != BF_KEYRING_DONE ? wait.end() : BF_KEYRING_FAILED,
                          "the keyring has no default collection");
        }
        const bool locked = secret_collection_get_locked(coll);
        std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(coll));
        g_object_unref(coll);
        if (locked) return answer(BF_KEYRING_LOCKED);
        GHashTable* attrs = attributes(key, kind);
        SecretValue* secret = secret_value_new(value, -1, "text/plain");
        Ready stored;
        secret_service_store(svc, schema(), attrs, path.c_str(), label, secret, wait.cancellable(), on_ready,
                             &stored);
        wait.run(stored.done);
        secret_value_unref(secret);
        g_hash_table_unref(attrs);
        if (!secret_service_store_finish(svc, stored.result, &err)) return failure(wait, err);
        return answer(BF_KEYRING_DONE);
    });
}

bf_keyring_answer clear(const char* key, const char* kind, const bf_keyring_wait* w) {
    return with_items(key, kind, w, [](Wait& wait, GList* items) {
        bf_keyring_answer a = answer(BF_KEYRING_ABSENT);
        for (GList* i = items; i; i = i->next) {
            auto* item = static_cast<SecretItem*>(i->data);
            if (secret_item_get_locked(item)) {
                if (a.end == BF_KEYRING_ABSENT) a.end = BF_KEYRING_LOCKED;
                continue;
            }
            GError* err = nullptr;
            Ready deleted;
            secret_item_delete(item, wait.cancellable(), on_ready, &deleted);
            wait.run(deleted.done);
            if (!secret_item_delete_finish(item, deleted.result, &err)) {
                g_free(a.message);
                return failure(wait, err);
            }
            a.end = BF_KEYRING_DONE;
        }
        return a;
    });
}

void release(bf_keyring_answer* a) {
    if (!a) return;
    if (a->value) secret_password_free(a->value);  // wipes it
    g_free(a->message);
    a->value = nullptr;
    a->message = nullptr;
}

// Each entry point as the library sees it: whatever goes wrong inside
// (memory) is a failure answer, never an exception.
template <class F>
bf_keyring_answer guarded(F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        return bf_keyring_answer{BF_KEYRING_FAILED, nullptr, nullptr};
    }
}

const bf_keyring_module g_module = {
    BF_KEYRING_ABI,
    [](const bf_keyring_wait* w) noexcept -> int {
        try {
            return available(w);
        } catch (...) {
            return BF_KEYRING_UNAVAILABLE;
        }
    },
    [](const char* key, const char* kind, const bf_keyring_wait* w) noexcept {
        return guarded([&] { return lookup(key, kind, w); });
    },
    [](const char* key, const char* kind, const char* label, const char* value, const bf_keyring_wait* w) noexcept {
        return guarded([&] { return store(key, kind, label, value, w); });
    },
    [](const char* key, const char* kind, const bf_keyring_wait* w) noexcept {
        return guarded([&] { return clear(key, kind, w); });
    },
    [](bf_keyring_answer* a) noexcept { release(a); },
};

}  // namespace

// Entry point of this module: the credentials library loads it only when a
// program first needs the store, so programs that never do are spared
// loading libsecret and GLib.
extern "C" __attribute__((visibility("default"))) const bf_keyring_module* bf_keyring_module_v1(void) { return &g_module; }
