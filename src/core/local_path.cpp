/*
 * Resolves a path one step at a time: the steps still to take wait in a deque, and a Walk holds
 * the folder reached. start_walk fills both, walk takes steps from the front, and a link's target
 * is put back in front of what is left. open_local_folder walks every step; the other walks stop
 * before the last one, which parent_of_walk hands out. Walk::st must describe Walk::dir whenever a
 * link is met, since read_link judges the link by it.
 */
#include "core/local_path.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string_view>
#include <vector>

namespace bf {

namespace {

// As many links as the kernel follows in one path.
constexpr int MAX_LINKS = 40;

bool trusted(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

[[noreturn]] void fail(int err, bool at_end) { throw LocalPathError(err, at_end, std::strerror(err)); }

// The steps of `path`, front first, put before those left of a walk.
void push_steps(std::deque<std::string>& steps, std::string_view path) {
    // Collected first and inserted as one block, so that they keep their order: "/a//./b" put
    // before "c" gives a, b, c. A trailing slash leaves no step; ".." stays, for the walk to
    // resolve.
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = slash + 1;
    }
    steps.insert(steps.begin(), parts.begin(), parts.end());
}

// A walk in progress: the folder reached, held, and its status.
struct Walk {
    UniqueFd dir;
    struct stat st {};
    std::string shown;  // the steps taken, for messages
    bool relative = false;  // `shown` is relative to where the walk started
    int links = 0;

    void start(bool absolute, int from) {
        int fd = absolute ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                          : ::openat(from, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) fail(errno, false);
        dir.reset(fd);
        if (::fstat(fd, &st) != 0) fail(errno, false);
        // An absolute link target restarts a walk under way, so the steps shown so far no longer
        // apply.
        if (absolute) {
            shown = "";
            relative = false;
        }
    }
    std::string step_shown(const std::string& name) const {
        return relative && shown.empty() ? name : shown + "/" + name;
    }
};

// Reads the link `name` in the walk's folder, refusing it where another
// user can have put it there.
std::string read_link(Walk& w, const std::string& name, const struct stat& link, bool at_end) {
    if (others_can_change(w.st, &link))
        throw LocalPathError(0, at_end,
                             w.step_shown(name) + " is a symbolic link in a folder another user can change");
    // Counted over the whole walk, the last step included: the 41st link fails, which also ends a
    // cycle of links.
    if (++w.links > MAX_LINKS) fail(ELOOP, at_end);
    std::string target(4096, '\0');
    const ssize_t n = ::readlinkat(w.dir.get(), name.c_str(), target.data(), target.size());
    if (n < 0) fail(errno, at_end);
    // Callers read target.front(), so an empty target must not reach them.
    if (n == 0) fail(ENOENT, at_end);
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// Takes the steps of `steps` as folders, one by one, keeping the last one
// when `keep_last` (the caller's to open); links followed by the rule.
void walk(Walk& w, std::deque<std::string>& steps, bool keep_last, bool make) {
    while (!steps.empty() && !(keep_last && steps.size() == 1)) {
        std::string name = std::move(steps.front());
        steps.pop_front();
        // Read before a link's target is pushed. With keep_last it is false throughout, as one
        // step stays behind.
        const bool at_end = steps.empty();
        if (name == "..") {
            // Asked of the folder held, not worked out from the names: after a followed link, this
            // is the parent of the folder the link led to.
            const int up = ::openat(w.dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (up < 0) fail(errno, at_end);
            w.dir.reset(up);
            if (::fstat(up, &w.st) != 0) fail(errno, at_end);
            w.shown = w.step_shown(name);
            continue;
        }
        // With O_PATH and O_NOFOLLOW a link is opened itself, so the status below can tell it from
        // a folder.
        int fd = ::openat(w.dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && make) {
            // EEXIST: someone else made the entry meanwhile. It is opened and checked like one
            // found there.
            if (::mkdirat(w.dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) fail(errno, at_end);
            fd = ::openat(w.dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) fail(errno, at_end);
        UniqueFd held(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0) fail(errno, at_end);
        if (S_ISLNK(st.st_mode)) {
            const std::string target = read_link(w, name, st, at_end);
            push_steps(steps, target);
            // A relative target goes on from w.dir, still the folder holding the link. Either way
            // the steps after the link stay pending: "l/b" with l -> "x/y" leaves x, y, b.
            if (target.front() == '/') w.start(true, AT_FDCWD);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, at_end);
        w.dir = std::move(held);
        w.st = st;
        w.shown = w.step_shown(name);
    }
}

Walk start_walk(const std::string& path, int from, std::deque<std::string>& steps) {
    Walk w;
    w.start(!path.empty() && path.front() == '/', from);
    w.relative = path.empty() || path.front() != '/';
    push_steps(steps, path);
    return w;
}

LocalParent parent_of_walk(Walk& w, std::deque<std::string>& steps) {
    // No step is left for "/", "." or an empty path, and ".." is no entry a caller could create or
    // replace.
    if (steps.empty() || steps.front() == "..") fail(EISDIR, true);
    LocalParent out;
    out.dir = std::move(w.dir);
    out.dir_st = w.st;
    out.name = std::move(steps.front());
    steps.pop_front();
    return out;
}

}  // namespace

// For a root-owned folder of mode 1777, an entry of ours gives false, another user's entry or a
// null one true. With 0777 it is true whatever the entry, with 0755 false.
bool others_can_change(const struct stat& dir, const struct stat* entry) {
    if (!trusted(dir.st_uid)) return true;
    if ((dir.st_mode & (S_IWGRP | S_IWOTH)) == 0) return false;
    // Sticky: an entry is renamed or removed only by its owner, the
    // folder's owner and root.
    if (dir.st_mode & S_ISVTX) return !(entry && trusted(entry->st_uid));
    return true;
}

FileStamp FileStamp::of(const struct stat& st) {
    return FileStamp{FileId::of(st), static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

bool FileStamp::matches(const struct stat& st) const { return *this == of(st); }

// The id comes from `st` as passed, so that must be the status of the folder `fd` holds.
LocalDir::LocalDir(UniqueFd fd, std::string path, const struct stat& st)
    : fd_(std::move(fd)), path_(std::move(path)), id_(FileId::of(st)) {}

UniqueFd open_local_folder(const std::string& path, int from, struct stat* st, bool readable) {
    std::deque<std::string> steps;
    Walk w = start_walk(path, from, steps);
    walk(w, steps, false, false);
    if (st) *st = w.st;
    // Opening "." below stays on the folder `st` describes, even if its path was renamed since.
    if (!readable) return std::move(w.dir);
    // Readable, for listing it; the walk holds it by a path descriptor.
    const int fd = ::openat(w.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail(errno, true);
    return UniqueFd(fd);
}

std::shared_ptr<const LocalDir> open_local_dir(const std::string& path) {
    struct stat st {};
    UniqueFd fd = open_local_folder(path, AT_FDCWD, &st);
    return std::make_shared<const LocalDir>(std::move(fd), path, st);
}

LocalParent open_local_parent(const std::string& path, bool make, int from) {
    std::deque<std::string> steps;
    Walk w = start_walk(path, from, steps);
    walk(w, steps, true, make);
    return parent_of_walk(w, steps);
}

LocalParent open_local_target(const std::string& path, bool make, int from) {
    std::deque<std::string> steps;
    Walk w = start_walk(path, from, steps);
    for (;;) {
        walk(w, steps, true, make);
        LocalParent p = parent_of_walk(w, steps);
        struct stat st {};
        // A missing entry ends the search too: its name is free for the caller to create.
        if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return p;
        // parent_of_walk moved the folder out of the walk; it goes back so that the target
        // resolves from there. For f -> "d/g", the next round walks d and returns g.
        w.dir = std::move(p.dir);
        w.st = p.dir_st;
        const std::string target = read_link(w, p.name, st, true);
        push_steps(steps, target);
        if (target.front() == '/') w.start(true, AT_FDCWD);
    }
}

UniqueFd open_local_file(const std::string& path, int flags, int from) {
    std::deque<std::string> steps;
    Walk w = start_walk(path, from, steps);
    for (;;) {
        walk(w, steps, true, false);
        LocalParent p = parent_of_walk(w, steps);
        const int fd = ::openat(p.dir.get(), p.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return UniqueFd(fd);
        const int err = errno;
        struct stat st {};
        // ELOOP alone does not prove a link, so the entry itself is checked. The open's errno was
        // saved first, as fstatat may overwrite it.
        if (err != ELOOP || ::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(st.st_mode))
            fail(err, true);
        w.dir = std::move(p.dir);
        w.st = p.dir_st;
        const std::string target = read_link(w, p.name, st, true);
        push_steps(steps, target);
        if (target.front() == '/') w.start(true, AT_FDCWD);
    }
}

}  // namespace bf
