#pragma once
// A Secret Service that answers its availability ping and fails everything
// else, as a locked login keyring does in an SSH shell or under cron: a
// private bus, on which this process owns the service's name. Every other
// call gets an error reply after `delay` (a keyring that is slow to say
// no), or none until release() with NEVER.
#include "support/private_bus.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace bf::testing {

class FakeKeyring {
public:
    static constexpr std::chrono::milliseconds NEVER = std::chrono::milliseconds::max();
    explicit FakeKeyring(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    ~FakeKeyring();
    FakeKeyring(const FakeKeyring&) = delete;
    FakeKeyring& operator=(const FakeKeyring&) = delete;

    // False when dbus-daemon could not be started or the name not taken.
    bool ok() const { return conn_ != nullptr; }
    // For DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return bus_.address(); }
    // Calls other than the ping received so far.
    int calls();
    // Gives up the name: the bus then has no keyring at all.
    void release();

    // Used by the bus filter.
    void answer_later(void* reply);

private:
    PrivateBus bus_;
    GDBusConnection* conn_ = nullptr;
    std::chrono::milliseconds delay_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    int calls_ = 0;
    std::vector<std::thread> repliers_;
};

}  // namespace bf::testing
