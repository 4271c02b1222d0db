#pragma once
// A session bus of a test's own: a dbus-daemon with a configuration that
// lists no service files, so that a name nobody owns stays unowned instead
// of starting whatever the machine has installed for it (a real keyring, a
// prompter). Stopped by its PID.
#include <string>

namespace bf::testing {

class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // False when dbus-daemon could not be started.
    bool ok() const { return pid_ > 0 && !address_.empty(); }
    // For DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }

private:
    std::string dir_;
    std::string address_;
    int pid_ = -1;
};

}  // namespace bf::testing
