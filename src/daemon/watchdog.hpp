#pragma once
// Disconnects pooled sessions that nobody used for longer than the idle
// limit, with log warnings at 80 and 95 percent of it. A session whose lock
// is owned is never cut.
#include "core/log.hpp"
#include "daemon/handler.hpp"
#include "daemon/session_pool.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace bf {

// One-shot event: set once, never reset.
class ShutdownEvent {
public:
    void set();
    bool is_set() const;
    void wait();
    // True when set (at once or within `seconds`).
    bool wait_for(Seconds wait);

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;
};

using WarningsSent = std::map<std::string, std::set<int>>;

struct WatchdogContext {
    SessionPool* pool = nullptr;
    const Logger* log = nullptr;
    // Whole seconds, as configured (and as the log names it); 0 or less: off.
    std::int64_t inactivity_timeout = 0;
    ShutdownEvent* shutdown = nullptr;
    WarningsSent* warnings_sent = nullptr;
    Seconds period{60.0};
    // Seconds since the server's last request.
    std::function<double(const std::string&)> seconds_since = &_seconds_since_activity;
    // Called every period before the pass, whether or not sessions are cut.
    std::function<void()> on_tick;
    // Called as each wait for the next period begins.
    std::function<void()> on_wait;
};

// One look at every pooled session.
void watchdog_pass(WatchdogContext& ctx);
// The thread body: a pass every `period` seconds until shutdown.
void _inactivity_watchdog(WatchdogContext& ctx);
// Starts the detached "inactivity-watchdog" thread; `ctx` must outlive it.
void start_watchdog_thread(WatchdogContext& ctx);

}  // namespace bf
