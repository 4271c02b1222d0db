#pragma once
// The remote side of a directory sync, reduced to the few file operations
// the sync needs, so the planner and the request handler can be exercised
// without a server. The daemon's implementation sits on an SFTP channel.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bf {

struct RemoteEntry {
    std::string name;
    std::uint32_t mode = 0;  // POSIX st_mode bits; 0 when the server gave none
    std::uint64_t size = 0;
    double mtime = 0.0;
};

// An I/O failure of one remote operation (missing, not a directory, no
// permission, exists ...).
class RemoteIOError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RemoteFs {
public:
    virtual ~RemoteFs() = default;
    // Every entry with its attributes, in one request; throws RemoteIOError.
    virtual std::vector<RemoteEntry> listdir(const std::string& path) = 0;
    // The link's target, or no value when it cannot be read.
    virtual std::optional<std::string> readlink(const std::string& path) = 0;
    virtual void put(const std::string& local_path, const std::string& remote_path) = 0;
    virtual void get(const std::string& remote_path, const std::string& local_path) = 0;
    virtual void remove(const std::string& path) = 0;
    virtual void mkdir(const std::string& path) = 0;  // throws RemoteIOError (e.g. it exists)
    virtual void rmdir(const std::string& path) = 0;
    virtual void close() = 0;
};

}  // namespace bf
