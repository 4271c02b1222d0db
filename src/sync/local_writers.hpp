#pragma once
// Files of a download written below a local root by threads of their own,
// so that the thread taking the files off the connection only does that:
// creating, filling and putting a small file in place costs more system
// calls than receiving it.
#include "sync/local_tree.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bf {

class LocalWriters {
public:
    // The bytes waiting to be written at most; write() waits beyond.
    static constexpr std::size_t QUEUE_BYTES = 8 << 20;
    // Files handed to one thread before it is woken for them: a wake-up
    // per small file costs more than writing it.
    static constexpr std::size_t WAKE_FILES = 16;

    // The threads' trees share `folders`: one root, held once.
    LocalWriters(std::shared_ptr<LocalFolders> folders, std::size_t threads);
    ~LocalWriters();
    LocalWriters(const LocalWriters&) = delete;
    LocalWriters& operator=(const LocalWriters&) = delete;

    // Queues one file (as LocalTree::write_bytes writes it); `index` names
    // it in the result of wait(). Files go to the threads in turn, a run of
    // WAKE_FILES each (files come directory by directory, so each thread's
    // open directory serves it for the next file too).
    void write(std::size_t index, std::string path, std::string&& content, double mtime,
               std::optional<mode_t> mode, bool listed_free = false);
    // Waits until every queued file is written; the error text of each one
    // that failed, by index. The writers then take the next files.
    std::map<std::size_t, std::string> wait();

private:
    struct Job {
        std::size_t index;
        std::string path;
        std::string content;
        double mtime;
        std::optional<mode_t> mode;
        bool listed_free;
    };
    struct Worker {
        std::deque<Job> jobs;
        std::condition_variable wake;  // its own: a file wakes only the thread that writes it
        std::thread thread;
    };
    void run(std::size_t w, LocalTree& tree);
    // Wakes the thread whose run is being filled, and starts the next one's
    // (mu_ held).
    void hand_over();

    std::shared_ptr<LocalFolders> folders_;
    std::mutex mu_;
    std::condition_variable done_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::size_t queued_bytes_ = 0;
    std::size_t busy_ = 0;  // jobs queued or being written
    std::size_t next_ = 0;     // the thread whose run is being filled
    std::size_t handed_ = 0;   // files in that run
    std::size_t room_waiters_ = 0;  // write() calls waiting for the queue to shrink
    bool stop_ = false;
    std::map<std::size_t, std::string> errors_;
};

}  // namespace bf
