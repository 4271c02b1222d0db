#include "sync/local_tree.hpp"

#include "core/local_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace bf {

namespace {

[[noreturn]] void fail(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

std::vector<std::string> split(const std::string& rel) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t slash = rel.find('/', start);
        std::size_t end = slash == std::string::npos ? rel.size() : slash;
        parts.push_back(rel.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

}  // namespace

std::string LocalTree::relative(const std::string& path) const {
    std::string prefix = root_;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
        throw UnsafePathError("Path outside the destination directory: " + path);
    std::string rel = path.substr(prefix.size());
    for (const auto& part : split(rel))
        if (part.empty() || part == "." || part == "..")
            throw UnsafePathError("Path outside the destination directory: " + path);
    return rel;
}

int LocalTree::open_parent(const std::string& rel, bool create, std::string& name) const {
    auto parts = split(rel);
    name = parts.back();
    parts.pop_back();
    Fd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) fail(errno, root_);
    std::string walked;
    for (const auto& part : parts) {
        walked = walked.empty() ? part : walked + "/" + part;
        if (create && ::mkdirat(dir.fd, part.c_str(), 0777) != 0 && errno != EEXIST) fail(errno, walked);
        int next = ::openat(dir.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            int err = errno;
            if (err == ELOOP || err == ENOTDIR)
                throw UnsafePathError("Not following " + walked + ": it is not a plain directory");
            fail(err, walked);
        }
        ::close(dir.fd);
        dir.fd = next;
    }
    return dir.release();
}

void LocalTree::write_file(const std::string& path, const std::function<void(const std::string&)>& fill) {
    std::string rel = relative(path);
    std::string name;
    Fd dir(open_parent(rel, true, name));
    // The descriptor pins the checked directory, whatever happens to the
    // path above it meanwhile; a link at the destination is replaced, never
    // followed.
    LocalReplace side(dir.fd, name, rel, {.follow_own_link = false});
    fill("/proc/self/fd/" + std::to_string(side.fd()));
    side.commit();
}

void LocalTree::make_dirs(const std::string& path) {
    if (path == root_) {
        std::filesystem::create_directories(root_);  // throws when it cannot
        return;
    }
    std::string name;
    Fd dir(open_parent(relative(path), true, name));
    if (::mkdirat(dir.fd, name.c_str(), 0777) != 0 && errno != EEXIST) fail(errno, path);
    struct stat st{};
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, path);
    if (!S_ISDIR(st.st_mode)) fail(EEXIST, path);
}

void LocalTree::remove_file(const std::string& path) {
    std::string name;
    Fd dir(open_parent(relative(path), false, name));
    if (::unlinkat(dir.fd, name.c_str(), 0) != 0) fail(errno, path);
}

void LocalTree::remove_dir(const std::string& path) {
    std::string name;
    Fd dir(open_parent(relative(path), false, name));
    if (::unlinkat(dir.fd, name.c_str(), AT_REMOVEDIR) != 0) fail(errno, path);
}

}  // namespace bf
