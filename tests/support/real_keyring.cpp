/*
 * Runs gnome-keyring-daemon as a child process on a private message bus and talks to it as a D-Bus
 * client. The constructor goes through its steps in order (program, bus, folders, environment,
 * fork, password over a pipe, name on the bus) and stops at the first failure it finds, leaving
 * the reason in why_not_. lock() uses the connection opened there, while hold_prompts() opens a
 * second one whose filter swallows calls, so that whoever asks for a prompt keeps waiting. The
 * destructor closes the connections, ends the child and then removes its folder.
 */
#include "support/real_keyring.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace bf::testing {

namespace {

constexpr const char* KEYRING_PROGRAM = "/usr/bin/gnome-keyring-daemon";
constexpr const char* LOGIN = "/org/freedesktop/secrets/collection/login";
constexpr const char* PASSWORD = "login-password";

// Returning `msg` passes a message on; returning null tells GDBus that the filter consumed it, and
// then the reference has to be released here. Outgoing messages, replies, signals and Peer calls
// such as a ping pass, so the connection still looks alive to the others on the bus.
GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* msg, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(msg) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return msg;
    const char* iface = g_dbus_message_get_interface(msg);
    if (iface && std::strcmp(iface, "org.freedesktop.DBus.Peer") == 0) return msg;
    static_cast<RealKeyring*>(data)->count_prompt();
    g_object_unref(msg);  // never answered
    return nullptr;
}

// The message-bus flag makes GDBus say Hello to the bus, without which no named service could be
// reached. The result is a connection of its own, not GLib's shared one, so the destructor may
// close it. Null on failure.
GDBusConnection* connect_to(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// Asks the bus rather than the named service, so polling neither starts that service nor waits for
// it. A failed call counts as not owned.
bool has_owner(GDBusConnection* c, const char* name) {
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return false;
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
}

}  // namespace

// An early return still completes the object, so the destructor runs later and clears up whatever
// was reached.
RealKeyring::RealKeyring() {
    if (::access(KEYRING_PROGRAM, X_OK) != 0) {
        why_not_ = std::string(KEYRING_PROGRAM) + " is not installed";
        return;
    }
    if (!bus_.ok()) {
        why_not_ = "dbus-daemon not available";
        return;
    }
    // An array and not a pointer to a literal: mkdtemp writes the chosen name over the X's.
    char tmpl[] = "/tmp/brk-keyring.XXXXXX";
    if (!::mkdtemp(tmpl)) {
        why_not_ = "no folder for the keyring";
        return;
    }
    // Set only once the folder exists, because the destructor removes whatever dir_ names.
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);

    // Its own folders and our bus; nothing of a desktop the tests may run in.
    std::vector<std::string> env;
    // Entries are dropped by prefix: "XDG_" takes a whole family, while "HOME=" with its sign
    // takes that one variable. A cleared string matches no further prefix and is then left out.
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        for (const char* drop : {"HOME=", "XDG_", "DBUS_", "DISPLAY=", "WAYLAND_", "GNOME_KEYRING"})
            if (v.rfind(drop, 0) == 0) v.clear();
        if (!v.empty()) env.push_back(v);
    }
    env.push_back("HOME=" + (dir_ / "home").string());
    env.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_.address());
    // These pointers lead into the strings of `env`, which must not change from here on. The list
    // is built before the fork so that the child has nothing to allocate.
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    const char* argv[] = {KEYRING_PROGRAM, "--foreground", "--components=secrets", "--unlock", nullptr};

    int in[2];
    // Both ends close at exec, while the copy that dup2 puts on descriptor 0 stays open. Without
    // the flag the daemon would inherit the writing end as well and never see the end of its
    // input.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        why_not_ = "no pipe";
        return;
    }
    pid_ = ::fork();
    // The child makes plain system calls up to the exec. If that fails, _exit leaves without
    // running the test program's exit handlers.
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execve(KEYRING_PROGRAM, const_cast<char**>(argv), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    // --unlock reads the login password up to the end of its input; a
    // login collection is made with it where there is none.
    [[maybe_unused]] ssize_t n = ::write(in[1], PASSWORD, std::strlen(PASSWORD));
    ::close(in[1]);
    if (pid_ < 0) {
        why_not_ = "fork failed";
        return;
    }

    conn_ = connect_to(bus_.address());
    if (!conn_) {
        why_not_ = "cannot connect to the private bus";
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Owning the name is the sign that the daemon can be called. It is looked for every 20 ms, for
    // 60 seconds at most.
    while (!has_owner(conn_, "org.freedesktop.secrets") && std::chrono::steady_clock::now() < deadline) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            // The child is reaped, so its number may be given to another process; -1 keeps the
            // destructor from signalling it.
            pid_ = -1;
            why_not_ = "gnome-keyring-daemon ended at start";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!has_owner(conn_, "org.freedesktop.secrets")) why_not_ = "gnome-keyring-daemon did not take its name";
}

// An empty result means success; the reply's content is dropped. `args` is a new GVariant whose
// floating reference the call takes over, so callers do not free it.
std::string RealKeyring::call_error(const char* method, const char* path, const char* iface, void* args) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.secrets", path, iface, method,
                                              static_cast<GVariant*>(args), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                                              nullptr, &err);
    if (r) g_variant_unref(r);
    std::string why = err ? err->message : "";
    if (err) g_error_free(err);
    return why;
}

bool RealKeyring::lock() {
    if (!conn_) return false;
    const char* paths[] = {LOGIN, nullptr};
    if (!call_error("Lock", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                    g_variant_new("(^ao)", paths))
             .empty())
        return false;
    // Lock can return without an error and still not have locked, for instance when it hands back
    // a prompt, so the state itself is read.
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.secrets", LOGIN,
                                              "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!r) return false;
    // Get wraps the value in a variant. Unpacking gives a reference of its own, hence two unrefs,
    // after the boolean is copied out.
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    const bool locked = g_variant_get_boolean(v);
    g_variant_unref(v);
    g_variant_unref(r);
    return locked;
}

bool RealKeyring::hold_prompts() {
    if (prompter_) return true;
    prompter_ = connect_to(bus_.address());
    if (!prompter_) return false;
    // Added before the names are requested, so that the first call to either name is already
    // counted and dropped.
    g_dbus_connection_add_filter(prompter_, drop_calls, this, nullptr);
    for (const char* name : {"org.gnome.keyring.SystemPrompter", "org.gnome.keyring.PrivatePrompter"}) {
        GVariant* r = g_dbus_connection_call_sync(prompter_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!r) return false;
        g_variant_unref(r);
    }
    return true;
}

RealKeyring::~RealKeyring() {
    // The filter on prompter_ holds this object's address, so its connection has to close before
    // the object goes.
    for (GDBusConnection* c : {prompter_, conn_}) {
        if (!c) continue;
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
    }
    // The test matters beyond tidiness: kill() with -1 would signal every process this user may
    // signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int st = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The daemon gets 30 seconds to end by itself. It is reaped before the folder is removed,
        // so it cannot write there afterwards.
        while (::waitpid(pid_, &st, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace bf::testing
