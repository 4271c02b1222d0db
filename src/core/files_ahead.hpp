// Whole local files read in order on a thread of their own, a bounded number
// of bytes ahead of the one taking them: a batch of small uploads then waits
// on the network, not on the disk, between its requests.
#pragma once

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
    std::optional<std::string> error;  // "Cannot open P: ..." / "Cannot read P: ..."
};

// Reads the file at `path` whole, on the caller's thread.
LocalFile read_local_file(const std::string& path);

class FilesAhead {
public:
    // Starts reading `paths` in order, at most `budget` bytes ahead of
    // take() (one file larger than that when nothing else is waiting).
    FilesAhead(std::vector<std::string> paths, std::size_t budget);
    // Stops the reading and waits for the thread.
    ~FilesAhead();
    FilesAhead(const FilesAhead&) = delete;
    FilesAhead& operator=(const FilesAhead&) = delete;

    // The next file, in the order of `paths`, waiting for it if need be.
    LocalFile take();

private:
    void run();

    const std::vector<std::string> paths_;
    const std::size_t budget_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<LocalFile> ready_;
    std::size_t ready_bytes_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace bf
