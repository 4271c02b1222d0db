#include "sync/local_writers.hpp"

#include <algorithm>
#include <utility>

namespace bf {

LocalWriters::LocalWriters(std::shared_ptr<LocalFolders> folders, std::size_t threads)
    : folders_(std::move(folders)) {
    for (std::size_t w = 0; w < std::max<std::size_t>(threads, 1); ++w) workers_.push_back(std::make_unique<Worker>());
    for (std::size_t w = 0; w < workers_.size(); ++w)
        workers_[w]->thread = std::thread([this, w] {
            LocalTree tree(folders_);  // each thread keeps its own open directory
            run(w, tree);
        });
}

LocalWriters::~LocalWriters() {
    {
        std::lock_guard<std::mutex> l(mu_);
        stop_ = true;
    }
    for (auto& w : workers_) w->wake.notify_one();
    for (auto& w : workers_) w->thread.join();
}

void LocalWriters::write(std::size_t index, std::string path, std::string&& content, double mtime,
                         std::optional<mode_t> mode, bool listed_free) {
    std::unique_lock<std::mutex> l(mu_);
    // Bounded: a slow disk holds the connection back instead of memory
    // growing. A file larger than the bound still goes, alone.
    const auto room = [&] { return queued_bytes_ == 0 || queued_bytes_ + content.size() <= QUEUE_BYTES; };
    if (!room()) {
        hand_over();  // the run being filled must be written for room to come
        ++room_waiters_;
        done_.wait(l, room);
        --room_waiters_;
    }
    queued_bytes_ += content.size();
    ++busy_;
    workers_[next_]->jobs.push_back(Job{index, std::move(path), std::move(content), mtime, mode, listed_free});
    if (++handed_ >= WAKE_FILES) hand_over();
}

void LocalWriters::hand_over() {
    if (handed_ == 0) return;
    workers_[next_]->wake.notify_one();
    handed_ = 0;
    next_ = (next_ + 1) % workers_.size();
}

std::map<std::size_t, std::string> LocalWriters::wait() {
    std::unique_lock<std::mutex> l(mu_);
    hand_over();
    done_.wait(l, [&] { return busy_ == 0; });
    return std::exchange(errors_, {});
}

void LocalWriters::run(std::size_t w, LocalTree& tree) {
    Worker& me = *workers_[w];
    std::deque<Job> taken;
    std::vector<std::pair<std::size_t, std::string>> failed;
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
        me.wake.wait(l, [&] { return stop_ || !me.jobs.empty(); });
        if (me.jobs.empty()) return;  // stopping
        // All handed over so far, taken and settled under one lock each: a
        // lock per file is contended by the thread handing files out.
        taken.swap(me.jobs);
        l.unlock();
        std::size_t bytes = 0;
        for (Job& job : taken) {
            try {
                tree.write_bytes(job.path, job.content, job.mtime, job.mode, job.listed_free);
            } catch (const std::exception& e) {
                failed.emplace_back(job.index, *e.what() ? e.what() : "write failed");
            }
            bytes += job.content.size();
        }
        const std::size_t count = taken.size();
        taken.clear();
        l.lock();
        for (auto& [index, error] : failed) errors_[index] = std::move(error);
        failed.clear();
        queued_bytes_ -= bytes;
        busy_ -= count;
        // Only what someone waits for: all written, or room in the queue.
        if (busy_ == 0 || room_waiters_ > 0) done_.notify_all();
    }
}

}  // namespace bf
