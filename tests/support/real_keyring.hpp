#pragma once
// The distribution's own Secret Service (gnome-keyring-daemon) on a private
// bus, with a keyring folder of its own whose login collection is created
// and unlocked with a password handed to it at start. Stopped by its PID.
#include "support/private_bus.hpp"

#include <atomic>
#include <filesystem>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace bf::testing {

class RealKeyring {
public:
    RealKeyring();
    ~RealKeyring();
    RealKeyring(const RealKeyring&) = delete;
    RealKeyring& operator=(const RealKeyring&) = delete;

    // Empty when it runs and answers; otherwise why not (for a skip).
    const std::string& why_not() const { return why_not_; }
    // For DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return bus_.address(); }
    // Locks the login collection, as a desktop does on a timer or by hand;
    // unlocking it again takes a prompt. True when it is locked.
    bool lock();
    // Owns the names of the desktop's unlock prompter and never answers a
    // call, as a prompt shown on a screen nobody looks at.
    bool hold_prompts();
    // Calls the held prompter received.
    int prompts() const { return prompts_; }

    // Used by the prompter's bus filter (on GDBus's own thread).
    void count_prompt() { ++prompts_; }

private:
    std::string call_error(const char* method, const char* path, const char* iface, void* args);

    PrivateBus bus_;
    std::filesystem::path dir_;
    int pid_ = -1;
    GDBusConnection* conn_ = nullptr;
    GDBusConnection* prompter_ = nullptr;
    std::atomic<int> prompts_{0};
    std::string why_not_;
};

}  // namespace bf::testing
