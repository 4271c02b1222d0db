/*
 * Reads local files whole, directly or through a thread that queues them for take(). run() reads
 * with mu_ released and locks it only to wait for room and to append. cv_ signals both ways: a
 * file queued, or room made. A failed read is queued too, with its error set and no data, so
 * results stay in step with the sources.
 */
#include "core/files_ahead.hpp"

#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace bf {

LocalFile read_local_file(const LocalSource& src) {
    LocalOpener opener;
    return read_local_file(opener, src);
}

LocalFile read_local_file(LocalOpener& opener, const LocalSource& src) {
    LocalFile out;
    struct stat info {};
    std::string why;
    const UniqueFd fd(opener.open(src, info, why));
    if (!fd.valid()) {
        out.error = std::move(why);
        return out;
    }
    const std::string& path = src.path;
    out.mode = info.st_mode & 0777;
    // Sized as the file is now; one byte more tells a file that grew.
    out.data.resize(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0) + 1);
    std::size_t got = 0;
    for (;;) {
        // A 10-byte file gets 11 bytes, so the read at its end still has room and returns 0; a
        // file that grew fills them and doubles the buffer to 22.
        if (got == out.data.size()) out.data.resize(out.data.size() * 2);
        const ssize_t r = ::read(fd.get(), out.data.data() + got, out.data.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            const int err = errno;
            out.data.clear();
            out.error = "Cannot read " + path + ": " + std::strerror(err);
            return out;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    const auto changed = changed_while_read(fd.get(), info, got);
    if (changed) {
        out.data.clear();
        out.error = "Not sending " + path + ": " + *changed;
        return out;
    }
    out.data.resize(got);
    return out;
}

// thread_ is declared last, so the members run() uses exist before it starts.
FilesAhead::FilesAhead(std::vector<LocalSource> sources, std::size_t budget)
    : sources_(std::move(sources)), budget_(budget), thread_([this] { run(); }) {}

FilesAhead::~FilesAhead() {
    {
        std::lock_guard<std::mutex> l(mu_);
        // Set under the lock, or run() could miss the wake-up between its check and its sleep.
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void FilesAhead::run() {
    LocalOpener opener;
    for (const auto& src : sources_) {
        {
            std::unique_lock<std::mutex> l(mu_);
            // Tested before the next size is known: with 9 of 10 bytes held, a 5-byte file still
            // makes 14. An empty queue passes whatever the budget.
            cv_.wait(l, [&] { return stop_ || ready_.empty() || ready_bytes_ < budget_; });
            if (stop_) return;
        }
        LocalFile f;
        try {
            f = read_local_file(opener, src);
        } catch (const std::exception& e) {  // out of memory: that file's failure
            f = LocalFile{};
            f.error = "Cannot read " + src.path + ": " + e.what();
        }
        {
            std::lock_guard<std::mutex> l(mu_);
            ready_bytes_ += f.data.size();
            ready_.push_back(std::move(f));
        }
        cv_.notify_all();
    }
}

LocalFile FilesAhead::take() {
    std::unique_lock<std::mutex> l(mu_);
    // Call at most once per source: after the last file nothing ends this wait.
    cv_.wait(l, [&] { return !ready_.empty(); });
    LocalFile f = std::move(ready_.front());
    ready_.pop_front();
    ready_bytes_ -= f.data.size();
    l.unlock();
    cv_.notify_all();
    return f;
}

}  // namespace bf
