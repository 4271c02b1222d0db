/*
 * Plays a keyring on a private bus: a connection filter catches incoming method calls, and each
 * one outside the Peer interface gets its error reply from a thread of its own once the delay is
 * over. mu_ guards the call count, the stop flag and the list of threads. release() wakes the
 * waiting threads, joins them and then closes the connection; the destructor goes through it too.
 */
#include "support/fake_keyring.hpp"

#include <gio/gio.h>

#include <cstring>

namespace bf::testing {

namespace {

GDBusMessage* hold_calls(GDBusConnection*, GDBusMessage* msg, gboolean incoming, gpointer data) {
    // Replies must pass too: the constructor's RequestName call waits for one on this connection.
    if (!incoming || g_dbus_message_get_message_type(msg) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return msg;
    const char* iface = g_dbus_message_get_interface(msg);
    if (iface && std::strcmp(iface, "org.freedesktop.DBus.Peer") == 0) return msg;  // answered by GDBus
    GDBusMessage* reply =
        g_dbus_message_new_method_error(msg, "org.freedesktop.DBus.Error.Failed", "%s", "the keyring is locked");
    // The filter owns msg, and returning null drops the message, so it must be unreferenced here.
    g_object_unref(msg);
    static_cast<FakeKeyring*>(data)->answer_later(reply);
    return nullptr;
}

}  // namespace

FakeKeyring::FakeKeyring(std::chrono::milliseconds delay) : delay_(delay) {
    if (!bus_.ok()) return;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        bus_.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!c) return;
    g_dbus_connection_add_filter(c, hold_calls, this, nullptr);
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.secrets", 4u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) {
        g_object_unref(c);
        return;
    }
    g_variant_unref(r);
    conn_ = c;
}

void FakeKeyring::answer_later(void* reply) {
    std::lock_guard<std::mutex> g(mu_);
    ++calls_;
    repliers_.emplace_back([this, reply] {
        {
            std::unique_lock<std::mutex> lk(mu_);
            // wait_for adds the delay to the current time, which milliseconds::max() would
            // overflow, so NEVER waits on the flag alone.
            if (delay_ == NEVER)
                cv_.wait(lk, [this] { return stopping_; });
            else
                cv_.wait_for(lk, delay_, [this] { return stopping_; });
        }
        g_dbus_connection_send_message(conn_, static_cast<GDBusMessage*>(reply), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                       nullptr, nullptr);
        g_object_unref(static_cast<GDBusMessage*>(reply));
    });
}

int FakeKeyring::calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
}

void FakeKeyring::release() {
    if (!conn_) return;
    {
        std::lock_guard<std::mutex> g(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    // Threads are joined without mu_ held, since a woken replier has to take it again before it
    // can send.
    for (;;) {
        std::thread t;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (repliers_.empty()) break;
            t = std::move(repliers_.back());
            repliers_.pop_back();
        }
        t.join();
    }
    // Closed after the joins because the repliers send through conn_.
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    conn_ = nullptr;
}

FakeKeyring::~FakeKeyring() { release(); }

}  // namespace bf::testing
