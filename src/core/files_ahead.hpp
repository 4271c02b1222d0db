// Whole local files read in order on a thread of their own, a bounded number
// of bytes ahead of the one taking them: a batch of small uploads then waits
// on the network, not on the disk, between its requests.
#pragma once

#include "core/local_source.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bf {

struct LocalFile {
    std::string data;
    unsigned mode = 0;                 // permission bits
    std::optional<std::string> error;  // "Cannot open P: ..." / "Cannot read P: ..." / "Not reading P: ..."
};

// Reads the file whole, on the caller's thread (see core/local_source.hpp).
// A file that changes while it is read is an error, not a torn copy.
LocalFile read_local_file(const LocalSource& src);
LocalFile read_local_file(LocalOpener& opener, const LocalSource& src);

class FilesAhead {
public:
    // Starts reading `sources` in order, at most `budget` bytes ahead of
    // take() (one file larger than that when nothing else is waiting).
    FilesAhead(std::vector<LocalSource> sources, std::size_t budget);
    FilesAhead(const std::vector<std::string>& paths, std::size_t budget)
        : FilesAhead(std::vector<LocalSource>(paths.begin(), paths.end()), budget) {}
    // Stops the reading and waits for the thread.
    ~FilesAhead();
    FilesAhead(const FilesAhead&) = delete;
    FilesAhead& operator=(const FilesAhead&) = delete;

    // The next file, in the order of `sources`, waiting for it if need be.
    LocalFile take();

private:
    void run();

    const std::vector<LocalSource> sources_;
    const std::size_t budget_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<LocalFile> ready_;
    std::size_t ready_bytes_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace bf
