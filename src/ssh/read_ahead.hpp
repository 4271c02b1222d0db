#pragma once
#include "ssh/ssh_session.hpp"
#include "ssh/worker_step.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bf {

// Reads an upload's source ahead on a thread of its own and hashes each
// block there, so that the thread talking to the server only sends (reading
// from the page cache cost it a fifth of its time); a second digest, when
// asked for, is computed on a third thread over the same blocks. Small
// files are read on the caller's thread. Each block leaves `head_room`
// bytes in front of the data for the request header.
class ReadAhead {
public:
    using Consume = std::function<void(const char*, size_t)>;
    struct Block {
        char* buf;
        char* data;
        size_t n;  // 0 at the end of the file
    };
    ReadAhead(int fd, const std::string& name, size_t head_room, size_t chunk, size_t slots, Consume consume,
              Consume also, bool threaded)
        : fd_(fd), name_(name), head_room_(head_room), chunk_(chunk), consume_(std::move(consume)), also_(std::move(also)) {
        for (size_t i = 0; i < (threaded ? slots : 1); ++i) {
            store_.push_back(std::make_unique_for_overwrite<char[]>(head_room + chunk));
            free_.push_back(store_.back().get());
        }
        if (!threaded) return;
        thread_ = std::thread([this] { run(); });
        if (also_) also_thread_ = std::thread([this] { run_also(); });
    }
    ~ReadAhead() {
        {
            std::lock_guard<std::mutex> l(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (also_thread_.joinable()) also_thread_.join();
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next block of the file, hashed; waits for it. Rethrows a failure
    // to read or hash.
    Block next() {
        if (!thread_.joinable()) {
            char* buf = free_.back();
            size_t n = fill(buf);
            if (n > 0 && consume_) consume_(buf + head_room_, n);
            if (n > 0 && also_) also_(buf + head_room_, n);
            return {buf, buf + head_room_, n};
        }
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return !ready_.empty() || error_; });
        if (error_) std::rethrow_exception(error_);
        Block b = ready_.front();
        ready_.pop_front();
        return b;
    }

    // Hands a block from next() back once its data has been sent.
    void release(char* buf) {
        if (!thread_.joinable()) return;  // the only buffer; next() refills it
        bool wake;
        {
            std::lock_guard<std::mutex> l(mu_);
            wake = unref_locked(buf);
        }
        if (wake) cv_.notify_all();
    }

    // Waits until the second digest has taken in every block read;
    // rethrows a failure.
    void drain() {
        if (!also_thread_.joinable()) return;
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return (reader_done_ && also_queue_.empty() && !also_busy_) || error_; });
        if (error_) std::rethrow_exception(error_);
    }

private:
    // Reads a whole block unless the file ends first.
    size_t fill(char* buf) {
        char* data = buf + head_room_;
        size_t r = 0;
        while (r < chunk_) {
            ssize_t n = ::read(fd_, data + r, chunk_ - r);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw SftpIOError("Cannot read " + name_ + ": " + std::strerror(errno), -1);
            if (n == 0) break;
            r += static_cast<size_t>(n);
        }
        return r;
    }
    // Drops one holder of `buf`; true when a thread may be waiting for it.
    bool unref_locked(char* buf) {
        if (--refs_[buf] > 0) return false;
        free_.push_back(buf);
        return reader_idle_;
    }
    void run() {
        for (;;) {
            char* buf = nullptr;
            {
                std::unique_lock<std::mutex> l(mu_);
                reader_idle_ = true;
                cv_.wait(l, [&] { return !free_.empty() || stop_ || error_; });
                reader_idle_ = false;
                if (stop_ || error_) break;
                buf = free_.back();
                free_.pop_back();
            }
            size_t n = 0;
            std::exception_ptr failed;
            try {
                n = fill(buf);
                if (n > 0 && consume_) consume_(buf + head_room_, n);
            } catch (...) {
                failed = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> l(mu_);
                if (failed) {
                    error_ = failed;
                } else {
                    refs_[buf] = also_ && n > 0 ? 2 : 1;
                    ready_.push_back({buf, buf + head_room_, n});
                    if (also_ && n > 0) also_queue_.push_back({buf, buf + head_room_, n});
                }
            }
            cv_.notify_all();
            // A short block is the end: bytes appended since are neither
            // hashed nor sent.
            if (failed || n < chunk_) break;
        }
        std::lock_guard<std::mutex> l(mu_);
        reader_done_ = true;
        cv_.notify_all();
    }
    void run_also() {
        std::unique_lock<std::mutex> l(mu_);
        for (;;) {
            cv_.wait(l, [&] { return !also_queue_.empty() || stop_ || error_ || reader_done_; });
            if (stop_ || error_) return;
            if (also_queue_.empty()) {
                if (reader_done_) return;
                continue;
            }
            Block b = also_queue_.front();
            also_queue_.pop_front();
            also_busy_ = true;
            if (!error_) run_unlocked(l, error_, [&] { also_(b.data, b.n); });
            also_busy_ = false;
            unref_locked(b.buf);
            cv_.notify_all();
        }
    }

    int fd_;
    const std::string& name_;
    size_t head_room_;
    size_t chunk_;
    Consume consume_;
    Consume also_;
    std::vector<std::unique_ptr<char[]>> store_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<char*> free_;
    std::map<char*, int> refs_;  // holders of each block handed out
    std::deque<Block> ready_;
    std::deque<Block> also_queue_;
    bool stop_ = false;
    bool reader_idle_ = false;  // the reader waits for a free buffer
    bool reader_done_ = false;
    bool also_busy_ = false;
    std::exception_ptr error_;
    std::thread thread_;
    std::thread also_thread_;
};

}  // namespace bf
