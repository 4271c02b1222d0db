/*
 * Creates, writes and removes files and folders below one root, reaching them through directory
 * descriptors, one name at a time and without following links. LocalFolders holds what several
 * LocalTree objects can share: the root's descriptor, the scan, and the identities of folders made
 * since, with a mutex over the root and those identities. A LocalTree remembers the chain of
 * folders it last walked, so the next path starts from the part both have in common. Public
 * operations turn the path into one relative to the root, reach the parent folder, then act on the
 * last name inside it. Where an identity is known from the scan or from making the folder, a
 * different one found on disk stops the operation.
 */
#include "sync/local_tree.hpp"

#include "core/local_replace.hpp"
#include "sync/sync_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <string_view>
#include <system_error>

namespace bf {

namespace {

[[noreturn]] void fail(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

// Rounds down, so times before 1970 keep a positive fraction: -1.25 becomes -2 seconds and
// 750000000 nanoseconds.
std::optional<timespec> file_time(double t) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(std::floor(t));
    ts.tv_nsec = static_cast<long>((t - std::floor(t)) * 1e9);
    if (ts.tv_nsec < 0 || ts.tv_nsec > 999'999'999) ts.tv_nsec = 0;
    return ts;
}

// `rel` split at its last slash: the folder ("" for the root) and the name.
std::pair<std::string_view, std::string_view> split_last(std::string_view rel) {
    const auto slash = rel.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

[[noreturn]] void not_scanned(std::string_view rel, const char* what) {
    throw UnsafePathError(std::string(rel) + " is no longer the " + what +
                          " that was scanned (renamed or replaced since)");
}

}  // namespace

LocalFolders::LocalFolders(std::string root) : path_(std::move(root)) {}

// path_ reads from the pointer that root_ then moves from, so path_ must stay declared ahead of
// root_ in the class. The scan is held by plain pointer and must outlive this object.
LocalFolders::LocalFolders(std::shared_ptr<const LocalDir> root, const ScanResult* scanned)
    : path_(root->path()), scan_(scanned), root_(std::move(root)) {}

// Opens the root on first use and then hands out the same descriptor, which stays owned here. A
// failed open leaves root_ empty, so a later call tries again. An error code of 0 stands for a
// refusal without an errno and becomes UnsafePathError.
int LocalFolders::root_fd() {
    std::lock_guard<std::mutex> l(mu_);
    if (!root_) {
        try {
            root_ = open_local_dir(path_);
        } catch (const LocalPathError& e) {
            if (e.code() == 0) throw UnsafePathError("Not writing below " + path_ + ": " + e.what());
            fail(e.code(), path_);
        }
    }
    return root_->fd();
}

void LocalFolders::make_root() {
    {
        // This lock must end with the inner block: root_fd() below takes the same mutex, which is
        // not recursive, and would deadlock.
        std::lock_guard<std::mutex> l(mu_);
        if (root_) return;
        try {
            const LocalParent p = open_local_parent(path_, true);
            if (::mkdirat(p.dir.get(), p.name.c_str(), 0777) != 0 && errno != EEXIST) fail(errno, path_);
        } catch (const LocalPathError& e) {
            if (e.code() == 0) throw UnsafePathError("Not writing below " + path_ + ": " + e.what());
            fail(e.code(), path_);
        }
    }
    root_fd();
}

ScanEntries::Id LocalFolders::place(ScanEntries::Id folder, std::string_view name) const {
    return scan_ ? scan_->entries.child(folder, name) : ScanEntries::NONE;
}

std::optional<FileStamp> LocalFolders::scanned(ScanEntries::Id place) const {
    if (!scan_ || place == ScanEntries::NONE) return std::nullopt;
    const SyncEntry* e = scan_->entries.entry(place);
    return e ? e->local : std::nullopt;
}

// The identity a folder is expected to have. Folders made since the scan come first, because one
// the scan saw may have been removed and made again. An empty result means that nothing is known
// to compare with, and callers then accept what they find.
std::optional<FileId> LocalFolders::folder(std::string_view rel, ScanEntries::Id place) const {
    {
        std::lock_guard<std::mutex> l(mu_);
        const auto it = made_.find(rel);
        if (it != made_.end()) return it->second;
    }
    if (!scan_ || place == ScanEntries::NONE) return std::nullopt;
    const SyncEntry* e = scan_->entries.entry(place);
    if (!e || e->kind != EntryKind::Dir || !e->local) return std::nullopt;
    return e->local->id;
}

void LocalFolders::made(std::string_view rel, FileId id) {
    std::lock_guard<std::mutex> l(mu_);
    // Assigns over an older entry, so a path made a second time is matched against its newest
    // folder.
    made_.insert_or_assign(std::string(rel), id);
}

LocalTree::LocalTree(std::string root) : LocalTree(std::make_shared<LocalFolders>(std::move(root))) {}

// The prefix ends in one added slash only if the root lacks it: "/srv/x" and "/srv/x/" both give
// "/srv/x/". The slash keeps "/srv/xy" from passing as a path below "/srv/x".
LocalTree::LocalTree(std::shared_ptr<LocalFolders> folders)
    : folders_(std::move(folders)),
      prefix_(folders_->path().empty() || folders_->path().back() != '/' ? folders_->path() + '/' : folders_->path()),
      umask_(LocalReplace::process_umask()) {}

LocalTree::~LocalTree() = default;

std::string_view LocalTree::chain_path(std::size_t levels) const {
    // A level's end is the length of chain_path_ up to its name: for "a/bc/d" the ends are 1, 4
    // and 6, so two levels give "a/bc".
    return levels == 0 ? std::string_view() : std::string_view(chain_path_).substr(0, chain_[levels - 1].end);
}

// Cuts the chain to its first `keep` levels and makes sure the last one left has an open
// descriptor. `keep` must be below the chain's length, as the search for an open level starts at
// chain_[keep]. A failure throws before the cut, so the levels and chain_path_ still agree.
void LocalTree::climb_to(std::size_t keep) {
    if (keep > 0 && !chain_[keep - 1].fd.valid()) {
        // Up from the nearest open folder below, through "..": each one
        // reached must be the folder walked down, not one it was moved to.
        std::size_t open = keep;
        while (!chain_[open].fd.valid()) ++open;  // the deepest one always is
        // With keep 3 and chain_[5] the nearest open one, this reopens chain_[4], chain_[3] and
        // chain_[2] in turn. As keep is at least 1 here, the unsigned counter cannot wrap.
        for (std::size_t k = open; k >= keep; --k) {
            UniqueFd up(::openat(chain_[k].fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            struct stat st {};
            if (!up.valid() || ::fstat(up.get(), &st) != 0) fail(errno, prefix_ + std::string(chain_path(k)));
            if (FileId::of(st) != chain_[k - 1].id)
                throw UnsafePathError(std::string(chain_path(k)) + " was moved out of " +
                                      std::string(chain_path(k - 1)) + " during the sync");
            chain_[k - 1].fd = std::move(up);
        }
    }
    chain_.erase(chain_.begin() + static_cast<std::ptrdiff_t>(keep), chain_.end());
    chain_path_.resize(keep == 0 ? 0 : chain_.back().end);
}

ScanEntries::Id LocalTree::chain_place() const {
    return chain_.empty() ? folders_->root_place() : chain_.back().place;
}

// Counts the leading levels of the chain that rel_dir also goes through. With the chain "a/bc/d"
// and rel_dir "a/bcd", four characters agree, but "bc" ends at 4 where rel_dir goes on with "d",
// so only "a" is shared and the result is 1.
std::size_t LocalTree::shared_levels(std::string_view rel_dir) const {
    // The chain's path compared whole (memcmp), not name by name: a deep
    // tree's paths are long, and each is asked for after one much like it.
    const std::string_view chain = chain_path_;
    const std::size_t common = std::min(chain.size(), rel_dir.size());
    std::size_t same = 0;
    if (rel_dir.compare(0, common, chain.substr(0, common)) == 0) {
        same = common;
    } else {
        while (same < common && rel_dir[same] == chain[same]) ++same;
    }
    // The levels whose names end within the common part, at a boundary of
    // both paths.
    auto ends_at_boundary = [&](std::size_t end) {
        return end <= same && (end == rel_dir.size() || rel_dir[end] == '/');
    };
    // Halving works because the test holds for a run of levels from the top and fails for the
    // rest: an end inside the common part has a slash in both paths. The midpoint rounds up, as
    // otherwise `lo = mid` would loop forever with two candidates left.
    std::size_t lo = 0, hi = chain_.size();  // the answer lies in [lo, hi]
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo + 1) / 2;
        if (ends_at_boundary(chain_[mid - 1].end)) lo = mid;
        else hi = mid - 1;
    }
    return lo;
}

// Makes the chain match rel_dir and returns its last folder's descriptor, or the root's for an
// empty path. The descriptor is borrowed: a later walk may close it, so callers use it at once or
// duplicate it. Missing folders are made only with `create`; otherwise they fail with ENOENT.
int LocalTree::walk_to(std::string_view rel_dir, bool create) {
    // For "a/" the loop below would stop after "a" without meeting the empty name, so it is
    // refused up front.
    if (!rel_dir.empty() && rel_dir.back() == '/') check_name("", rel_dir);  // an empty name at its end
    const int root = folders_->root_fd();
    const std::size_t shared = shared_levels(rel_dir);
    if (chain_.size() > shared) climb_to(shared);
    // Skips the slash after the shared part. If rel_dir is shared whole, this lands one past its
    // end and the loop does not run.
    std::size_t pos = shared == 0 ? 0 : chain_[shared - 1].end + 1;
    while (pos < rel_dir.size()) {
        std::size_t end = rel_dir.find('/', pos);
        if (end == std::string_view::npos) end = rel_dir.size();
        const std::string name(rel_dir.substr(pos, end - pos));
        const std::string_view walked = rel_dir.substr(0, end);
        pos = end + 1;
        // Each name is checked where it is walked: those the chain shares
        // were checked when it was walked down.
        check_name(name, rel_dir);
        const int at = chain_.empty() ? root : chain_.back().fd.get();
        constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(at, name.c_str(), flags);
        bool made = false;
        if (fd < 0 && errno == ENOENT && create) {
            made = ::mkdirat(at, name.c_str(), 0777) == 0;
            // EEXIST means that another thread or process made the folder in between. `made` then
            // stays false, so the folder is checked like one that was found, not recorded as ours.
            if (!made && errno != EEXIST) fail(errno, std::string(walked));
            fd = ::openat(at, name.c_str(), flags);
        }
        if (fd < 0) {
            const int err = errno;
            // Opening a link with these flags can fail with either error, and a plain file gives
            // ENOTDIR.
            if (err == ELOOP || err == ENOTDIR)
                throw UnsafePathError("Not following " + std::string(walked) + ": it is not a plain directory");
            fail(err, std::string(walked));
        }
        UniqueFd held(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0) fail(errno, std::string(walked));
        const FileId id = FileId::of(st);
        // Must run before the new level is pushed, while chain_place() still names the parent.
        const ScanEntries::Id place = folders_->place(chain_place(), name);
        if (made) {
            folders_->made(walked, id);
        } else if (const auto want = folders_->folder(walked, place); want && *want != id) {
            not_scanned(walked, "folder");
        }
        if (!chain_.empty()) chain_path_ += '/';
        chain_path_ += name;
        chain_.push_back(Level{chain_path_.size(), id, place, std::move(held)});
        // Keeps only the deepest CHAIN_FDS levels open, so a deep path does not use up
        // descriptors. One level is pushed at a time, so closing one is enough; climb_to() reopens
        // those needed later.
        if (chain_.size() > CHAIN_FDS) chain_[chain_.size() - 1 - CHAIN_FDS].fd.reset();
    }
    return chain_.empty() ? root : chain_.back().fd.get();
}

// ".." would leave the folder being walked, while "" and "." would add levels to the path that are
// no folders of their own.
void LocalTree::check_name(std::string_view name, std::string_view rel) const {
    if (name.empty() || name == "." || name == "..")
        throw UnsafePathError("Path outside the destination directory: " + prefix_ + std::string(rel));
}

// Accepts only paths strictly below the root; the root itself is refused. The result is a view
// into `path`, which must stay alive while it is used.
std::string_view LocalTree::relative(const std::string& path) const {
    if (path.size() <= prefix_.size() || path.compare(0, prefix_.size(), prefix_) != 0)
        throw UnsafePathError("Path outside the destination directory: " + path);
    // Its folders' names are checked as they are walked (walk_to).
    const std::string_view rel = std::string_view(path).substr(prefix_.size());
    // With the prefix "/srv/x/", the path "/srv/x//f" leaves "/f", whose first name is empty.
    if (rel.front() == '/') throw UnsafePathError("Path outside the destination directory: " + path);
    return rel;
}

// Returns the folder to write in, made if missing, and puts the last name into `name`. Folders are
// kept with the latest used first, so files written to the same few folders skip the walk. The
// reference holds only until kept_ next changes.
const LocalTree::KeptDir& LocalTree::parent_for_write(std::string_view rel, std::string& name) {
    const auto [dir, last] = split_last(rel);
    check_name(last, rel);
    name = std::string(last);
    for (std::size_t i = 0; i < kept_.size(); ++i)
        if (kept_[i].dir == dir) {
            // Moves the hit to the front and keeps the order of the others: A, B, C with a hit on
            // C becomes C, A, B.
            if (i > 0) std::rotate(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(i),
                                   kept_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return kept_.front();
        }
    // A duplicate is kept because the chain closes its own descriptor when it moves elsewhere.
    const int fd = ::fcntl(walk_to(dir, true), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) fail(errno, std::string(dir));
    KeptDir made{std::string(dir), UniqueFd(fd)};
    made.acl_free = !LocalReplace::may_have_default_acl(made.fd.get());
    // The last entry is the one unused for longest.
    if (kept_.size() == KEPT_DIRS) kept_.pop_back();
    kept_.insert(kept_.begin(), std::move(made));
    return kept_.front();
}

// Lets `fill` write the content into a side file, which takes the destination's name only on
// commit. If `fill` throws, commit is not reached. A std::exception leaves here as a
// runtime_error, so its own type and error code are lost to the caller.
void LocalTree::write_file(const std::string& path, const std::function<void(const std::string&)>& fill,
                           double mtime, std::optional<mode_t> mode) {
    const std::string_view rel = relative(path);
    std::string name;
    // The descriptor pins the checked directory, whatever happens to the
    // path above it meanwhile; a link at the destination is replaced, never
    // followed.
    const int dir = parent_for_write(rel, name).fd.get();
    LocalReplace side(dir, name, std::string(rel), {.follow_own_link = false, .umask = umask_});
    const std::string self = "/proc/self/fd/" + std::to_string(side.fd());
    try {
        fill(self);
    } catch (const std::exception& e) {
        // The side file has no name of its own: what went wrong with it is
        // told of the file it was to become.
        std::string why = e.what();
        // The search goes on behind the inserted path, so a path that itself contains the searched
        // text cannot make it loop forever.
        for (auto at = why.find(self); at != std::string::npos; at = why.find(self, at + path.size()))
            why.replace(at, self.size(), path);
        throw std::runtime_error(why);
    }
    side.commit(mode, file_time(mtime), side.replaces());
}

// Tries write_new() first and, where that returns false, goes through a side file as write_file()
// does. Both use the same held descriptor, so they act in the same folder.
void LocalTree::write_bytes(const std::string& path, std::string_view content, double mtime,
                            std::optional<mode_t> mode, bool listed_free) {
    const std::string_view rel = relative(path);
    std::string name;
    const KeptDir& kept = parent_for_write(rel, name);
    const int dir = kept.fd.get();
    if (LocalReplace::write_new(dir, name, content, mode, file_time(mtime), umask_, listed_free, kept.acl_free))
        return;
    LocalReplace side(dir, name, std::string(rel), {.follow_own_link = false, .umask = umask_});
    // A write may take only part of the content, so the rest is sent in further rounds, and an
    // interrupted call is repeated. Empty content skips the loop and is still committed.
    for (std::size_t done = 0; done < content.size();) {
        ssize_t w = ::write(side.fd(), content.data() + done, content.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) fail(errno, std::string(rel));
        done += static_cast<std::size_t>(w);
    }
    side.commit(mode, file_time(mtime), side.replaces());
}

void LocalTree::make_dirs(const std::string& path) {
    // The root is handled first, since relative() refuses it. The second test covers a root given
    // as "/srv/x/" and asked for as "/srv/x".
    if (path == folders_->path() || path + '/' == prefix_) {
        folders_->make_root();
        return;
    }
    walk_to(relative(path), true);
}

void LocalTree::remove_file(const std::string& path) {
    const std::string_view rel = relative(path);
    const auto [dir_rel, last] = split_last(rel);
    check_name(last, rel);
    const std::string name(last);
    const int dir = walk_to(dir_rel, false);
    // chain_place() is the parent's place only after walk_to() has run. If the file cannot be
    // examined, the comparison is skipped and unlinkat() reports the error.
    if (const auto want = folders_->scanned(folders_->place(chain_place(), name))) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && FileId::of(st) != want->id)
            not_scanned(rel, "file");
    }
    if (::unlinkat(dir, name.c_str(), 0) != 0) fail(errno, path);
}

// Removes one empty folder; a folder with entries makes unlinkat() fail, which is thrown as a
// system_error. Kept descriptors are dropped first because one for a removed folder would still be
// found by its path, and a later write would go to the deleted folder instead of a new one.
void LocalTree::remove_dir(const std::string& path) {
    // A kept directory may be this one or lie below it.
    kept_.clear();
    const std::string_view rel = relative(path);
    const auto [dir_rel, last] = split_last(rel);
    check_name(last, rel);
    const std::string name(last);
    // The chain ends at the parent: the directory itself is no longer in it.
    const int dir = walk_to(dir_rel, false);
    // Asks folder(), not scanned(), so that a folder made during this sync is compared with the
    // identity recorded then.
    if (const auto want = folders_->folder(rel, folders_->place(chain_place(), name))) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && FileId::of(st) != *want)
            not_scanned(rel, "folder");
    }
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) fail(errno, path);
}

}  // namespace bf
