#include "sync/local_tree.hpp"

#include "core/local_replace.hpp"
#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string_view>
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

std::optional<timespec> file_time(double t) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(std::floor(t));
    ts.tv_nsec = static_cast<long>((t - std::floor(t)) * 1e9);
    if (ts.tv_nsec < 0 || ts.tv_nsec > 999'999'999) ts.tv_nsec = 0;
    return ts;
}

}  // namespace

LocalTree::LocalTree(std::string root)
    : root_(std::move(root)),
      prefix_(root_.empty() || root_.back() != '/' ? root_ + '/' : root_),
      umask_(LocalReplace::process_umask()) {}

LocalTree::~LocalTree() = default;

void LocalTree::drop_chain() { chain_.clear(); }

int LocalTree::parent_in_chain(const std::string& rel, std::string& name) {
    auto parts = split(rel);
    name = parts.back();
    parts.pop_back();
    if (!root_fd_.valid()) {
        root_fd_.reset(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root_fd_.valid()) fail(errno, root_);
    }
    std::size_t shared = 0;
    while (shared < chain_.size() && shared < parts.size() && chain_[shared].first == parts[shared]) ++shared;
    while (chain_.size() > shared) chain_.pop_back();
    std::string walked;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        walked = walked.empty() ? parts[i] : walked + "/" + parts[i];
        if (i < shared) continue;
        const int at = chain_.empty() ? root_fd_.get() : chain_.back().second.get();
        const int next = ::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int err = errno;
            if (err == ELOOP || err == ENOTDIR)
                throw UnsafePathError("Not following " + walked + ": it is not a plain directory");
            fail(err, walked);
        }
        chain_.emplace_back(parts[i], UniqueFd(next));
    }
    return chain_.empty() ? root_fd_.get() : chain_.back().second.get();
}

std::string LocalTree::relative(const std::string& path) const {
    if (path.size() <= prefix_.size() || path.compare(0, prefix_.size(), prefix_) != 0)
        throw UnsafePathError("Path outside the destination directory: " + path);
    // Checked in place: this runs for every file written.
    const std::string_view rel = std::string_view(path).substr(prefix_.size());
    for (std::size_t start = 0;;) {
        const std::size_t slash = rel.find('/', start);
        const std::string_view part = rel.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == "..")
            throw UnsafePathError("Path outside the destination directory: " + path);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::string(rel);
}

int LocalTree::open_parent(const std::string& rel, bool create, std::string& name) const {
    auto parts = split(rel);
    name = parts.back();
    parts.pop_back();
    UniqueFd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) fail(errno, root_);
    std::string walked;
    for (const auto& part : parts) {
        walked = walked.empty() ? part : walked + "/" + part;
        if (create && ::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST) fail(errno, walked);
        int next = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            int err = errno;
            if (err == ELOOP || err == ENOTDIR)
                throw UnsafePathError("Not following " + walked + ": it is not a plain directory");
            fail(err, walked);
        }
        dir.reset(next);
    }
    return dir.release();
}

const LocalTree::KeptDir& LocalTree::parent_for_write(const std::string& rel, std::string& name) {
    const auto slash = rel.rfind('/');
    const std::string_view dir = std::string_view(rel).substr(0, slash == std::string::npos ? 0 : slash);
    for (std::size_t i = 0; i < kept_.size(); ++i)
        if (kept_[i].dir == dir) {
            name = rel.substr(slash == std::string::npos ? 0 : slash + 1);
            if (i > 0) std::rotate(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(i),
                                   kept_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return kept_.front();
        }
    KeptDir made{std::string(dir), UniqueFd(open_parent(rel, true, name))};
    made.acl_free = !LocalReplace::may_have_default_acl(made.fd.get());
    if (kept_.size() == KEPT_DIRS) kept_.pop_back();
    kept_.insert(kept_.begin(), std::move(made));
    return kept_.front();
}

void LocalTree::write_file(const std::string& path, const std::function<void(const std::string&)>& fill,
                           double mtime, std::optional<mode_t> mode) {
    std::string rel = relative(path);
    std::string name;
    UniqueFd dir(open_parent(rel, true, name));
    // The descriptor pins the checked directory, whatever happens to the
    // path above it meanwhile; a link at the destination is replaced, never
    // followed.
    LocalReplace side(dir.get(), name, rel, {.follow_own_link = false, .umask = umask_});
    const std::string self = "/proc/self/fd/" + std::to_string(side.fd());
    try {
        fill(self);
    } catch (const std::exception& e) {
        // The side file has no name of its own: what went wrong with it is
        // told of the file it was to become.
        std::string why = e.what();
        for (auto at = why.find(self); at != std::string::npos; at = why.find(self, at + path.size()))
            why.replace(at, self.size(), path);
        throw std::runtime_error(why);
    }
    side.commit(mode, file_time(mtime), side.replaces());
}

void LocalTree::write_bytes(const std::string& path, std::string_view content, double mtime,
                            std::optional<mode_t> mode, bool listed_free) {
    std::string rel = relative(path);
    std::string name;
    const KeptDir& kept = parent_for_write(rel, name);
    const int dir = kept.fd.get();
    if (LocalReplace::write_new(dir, name, content, mode, file_time(mtime), umask_, listed_free, kept.acl_free))
        return;
    LocalReplace side(dir, name, rel, {.follow_own_link = false, .umask = umask_});
    for (std::size_t done = 0; done < content.size();) {
        ssize_t w = ::write(side.fd(), content.data() + done, content.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) fail(errno, rel);
        done += static_cast<std::size_t>(w);
    }
    side.commit(mode, file_time(mtime), side.replaces());
}

void LocalTree::make_dirs(const std::string& path) {
    if (path == root_) {
        std::filesystem::create_directories(root_);  // throws when it cannot
        return;
    }
    std::string name;
    UniqueFd dir(open_parent(relative(path), true, name));
    if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) fail(errno, path);
    struct stat st{};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, path);
    if (!S_ISDIR(st.st_mode)) fail(EEXIST, path);
}

void LocalTree::remove_file(const std::string& path) {
    std::string name;
    const int dir = parent_in_chain(relative(path), name);
    if (::unlinkat(dir, name.c_str(), 0) != 0) fail(errno, path);
}

void LocalTree::remove_dir(const std::string& path) {
    // A kept directory may be this one or lie below it.
    kept_.clear();
    std::string name;
    // The chain ends at the parent: the directory itself is no longer in it.
    const int dir = parent_in_chain(relative(path), name);
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) fail(errno, path);
}

}  // namespace bf
