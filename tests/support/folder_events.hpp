#pragma once
// What a piece of code does to the files of one folder, counted by name
// through inotify: how often each file was opened (a reading or a writing)
// and how often a file was renamed onto it (an atomic replacement). Lets a
// test compare the work done at two input sizes without timing anything.
#include <filesystem>
#include <map>
#include <string>

namespace bf::testing {

class FolderEvents {
public:
    struct Counts {
        int opened = 0;
        int replaced = 0;
    };

    explicit FolderEvents(const std::filesystem::path& dir);
    ~FolderEvents();
    FolderEvents(const FolderEvents&) = delete;
    FolderEvents& operator=(const FolderEvents&) = delete;

    // What happened to `name` since the last call for it. The kernel queues
    // the events as the calls are made, so everything done before this call
    // is counted. Throws when the queue overflowed.
    Counts take(const std::string& name);

private:
    void drain();
    int fd_ = -1;
    std::map<std::string, Counts> counts_;
};

}  // namespace bf::testing
