/*
 * Runs on a detached thread that sleeps one period at a time and then makes a pass over the pooled
 * sessions, logging warnings as their idle time nears the limit and disconnecting those that reach
 * it. The loop, the pass and the caller's hooks share one WatchdogContext. Its warnings_sent map
 * carries the levels already logged from one pass to the next, until a pass finds the session busy
 * or disconnected, or tries to cut it. Setting the ShutdownEvent ends the loop, even in the middle
 * of a sleep.
 */
#include "daemon/watchdog.hpp"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <thread>

namespace bf {

void ShutdownEvent::set() {
    {
        std::lock_guard<std::mutex> g(mu_);
        set_ = true;
    }
    // Notified after mu_ is released, so a woken waiter does not block on it straight away.
    cv_.notify_all();
}

bool ShutdownEvent::is_set() const {
    std::lock_guard<std::mutex> g(mu_);
    return set_;
}

void ShutdownEvent::wait() {
    std::unique_lock<std::mutex> g(mu_);
    // The predicate lets an event set before the call return at once, and sends a spurious wake-up
    // back to sleep.
    cv_.wait(g, [&] { return set_; });
}

bool ShutdownEvent::wait_for(Seconds wait) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout_duration(wait), [&] { return set_; });
}

void watchdog_pass(WatchdogContext& ctx) {
    const std::int64_t limit = ctx.inactivity_timeout;
    // Also keeps the division for the ratio below away from zero.
    if (limit <= 0) return;
    const Logger& log = *ctx.log;
    auto& warned = *ctx.warnings_sent;
    for (const std::string& name : ctx.pool->server_names()) {
        auto entry = ctx.pool->get(name);
        if (!entry) continue;
        auto& session = *entry->session;
        auto& lock = *entry->lock;
        if (lock.busy_info()) {
            // Use starts the count afresh: both levels can be logged again in the next idle
            // stretch.
            warned.erase(name);
            continue;
        }
        if (!session.is_connected()) {
            warned.erase(name);
            continue;
        }
        const double idle = ctx.seconds_since(name);
        // With a limit of 300, 240 idle seconds give 0.8 and a warning of 60 seconds left; 285
        // give 0.95 and 15 seconds.
        const double ratio = idle / static_cast<double>(limit);
        auto& levels = warned[name];
        auto remaining = [&] { return std::to_string(static_cast<long long>(std::trunc(limit - idle))); };
        if (ratio >= 0.8 && !levels.count(80)) {
            log.info("[" + name + "] Inactivity warning: SSH disconnect in " + remaining() + " seconds.");
            levels.insert(80);
        }
        if (ratio >= 0.95 && !levels.count(95)) {
            log.warning("[" + name + "] FINAL inactivity warning: SSH disconnect in " + remaining() + " seconds.");
            levels.insert(95);
        }
        if (idle >= static_cast<double>(limit)) {
            // A request may have taken the lock since busy_info() was asked. Trying without
            // waiting leaves that session alone and does not hold up the others.
            if (!lock.try_acquire("_watchdog")) {
                log.debug("[" + name + "] Skipping inactivity disconnect \u2014 session is now locked.");
                continue;
            }
            try {
                char idle_text[64];
                std::snprintf(idle_text, sizeof idle_text, "%.0f", idle);
                log.info("[" + name + "] Idle for " + idle_text + " seconds (limit: " + std::to_string(limit) +
                         ") \u2014 auto-disconnecting.");
                session.disconnect();
                ctx.pool->remove(name);
            } catch (const std::exception&) {
                // A failed disconnect is only logged, so the lock is still released below and the
                // remaining sessions get their turn.
                log.exception(LOG_ERROR, "[" + name + "] Error during inactivity auto-disconnect.");
            }
            lock.release();
            warned.erase(name);
        }
    }
}

void _inactivity_watchdog(WatchdogContext& ctx) {
    for (;;) {
        if (ctx.shutdown->is_set()) return;
        if (ctx.on_wait) ctx.on_wait();
        // The wait comes before the pass, so the first pass runs one full period after the start.
        if (ctx.shutdown->wait_for(ctx.period)) return;
        if (ctx.on_tick) ctx.on_tick();
        watchdog_pass(ctx);
    }
}

void start_watchdog_thread(WatchdogContext& ctx) {
    std::thread([&ctx] {
        // Thread names are limited to 15 bytes.
        pthread_setname_np(pthread_self(), "inactivity-watc");
        // An exception leaving a thread's function would end the whole process through
        // std::terminate.
        try {
            _inactivity_watchdog(ctx);
        } catch (const std::exception& e) {
            // The daemon goes on without idle disconnects.
            std::cerr << "Exception in thread inactivity-watchdog: " << e.what() << std::endl;
        } catch (...) {
            std::cerr << "Exception in thread inactivity-watchdog" << std::endl;
        }
    }).detach();
}

}  // namespace bf
