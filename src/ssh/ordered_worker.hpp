#pragma once
#include "ssh/worker_step.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace bf {

// Hands the transfer's buffers, in order, to a thread of their own that
// consumes them (hashing, writing to disk), so that the thread talking to
// the server does only that. Small transfers are consumed on the caller's
// thread: a thread costs more than it saves there.
class OrderedWorker {
public:
    using Consume = std::function<void(const char*, size_t)>;
    OrderedWorker(size_t block, size_t slots, Consume consume, bool threaded) : consume_(std::move(consume)) {
        if (!consume_) threaded = false;
        for (size_t i = 0; i < (threaded ? slots : 1); ++i) {
            store_.push_back(std::make_unique_for_overwrite<char[]>(block));
            free_.push_back(store_.back().get());
        }
        if (threaded) thread_ = std::thread([this] { run(); });
    }
    ~OrderedWorker() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> l(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    OrderedWorker(const OrderedWorker&) = delete;
    OrderedWorker& operator=(const OrderedWorker&) = delete;

    // A free buffer of `block` bytes; waits for one. Rethrows a failure of
    // the consumer.
    char* take() {
        std::unique_lock<std::mutex> l(mu_);
        waiting_ = true;
        cv_.wait(l, [&] { return !free_.empty() || error_; });
        waiting_ = false;
        if (error_) std::rethrow_exception(error_);
        char* b = free_.back();
        free_.pop_back();
        return b;
    }

    // Consumes `n` bytes at `p`, which lies in a buffer from take(); the
    // buffer is free again afterwards.
    void give(char* buf, const char* p, size_t n) {
        if (!thread_.joinable()) {
            free_.push_back(buf);  // nothing else writes to it before the next take()
            if (n > 0 && consume_) consume_(p, n);
            return;
        }
        bool wake;
        {
            std::lock_guard<std::mutex> l(mu_);
            queue_.push_back({buf, p, n});
            wake = idle_;
        }
        if (wake) cv_.notify_all();  // a wake-up per buffer would cost more than the hashing
    }

    // Waits until everything given has been consumed; rethrows a failure.
    void drain() {
        std::unique_lock<std::mutex> l(mu_);
        waiting_ = true;
        cv_.wait(l, [&] { return (queue_.empty() && !busy_) || error_; });
        waiting_ = false;
        if (error_) std::rethrow_exception(error_);
    }

private:
    struct Item {
        char* buf;
        const char* p;
        size_t n;
    };
    void run() {
        std::unique_lock<std::mutex> l(mu_);
        for (;;) {
            idle_ = true;
            cv_.wait(l, [&] { return !queue_.empty() || stop_; });
            idle_ = false;
            if (queue_.empty()) return;
            Item it = queue_.front();
            queue_.pop_front();
            busy_ = true;
            if (!error_ && it.n > 0) run_unlocked(l, error_, [&] { consume_(it.p, it.n); });
            busy_ = false;
            free_.push_back(it.buf);
            if (waiting_) cv_.notify_all();
        }
    }

    Consume consume_;
    std::vector<std::unique_ptr<char[]>> store_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<char*> free_;
    std::deque<Item> queue_;
    bool busy_ = false;
    bool stop_ = false;
    bool idle_ = false;     // the worker waits for work
    bool waiting_ = false;  // the transfer thread waits for a buffer or the end
    std::exception_ptr error_;
    std::thread thread_;
};

}  // namespace bf
