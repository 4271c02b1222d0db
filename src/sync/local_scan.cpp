// The local side of a scan: the walk in short steps and the digests of
// local files.
#include "sync/sync_manager.hpp"

#include "core/exclude.hpp"
#include "core/local_path.hpp"
#include "core/local_replace.hpp"
#include "core/local_source.hpp"
#include "core/oserror.hpp"
#include "core/pyform.hpp"
#include "core/sha256.hpp"
#include "core/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

namespace bf {

namespace {

// One entry of a local directory, read through the directory's descriptor.
// `folder` is its folder's place in the scan, `rel` that folder's path.
void add_local_entry(int dfd, const std::string& name, ScanEntries::Id folder, const std::string& rel,
                     const std::vector<std::string>& excludes, bool use_checksum, bool sweep, ScanResult& out,
                     std::vector<std::pair<std::string, ScanEntries::Id>>& subdirs) {
    if (name == "." || name == "..") return;
    // A download's side file is no entry: where the sweep is asked for, a
    // leftover of one that was cut short goes; one in use stays its writer's.
    if (LocalReplace::is_side_name(name)) {
        if (sweep) LocalReplace::remove_if_stale(dfd, name);
        return;
    }
    std::string path = rel_join(rel, name);
    if (matches_exclude(path, excludes)) return;
    struct stat st{};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // gone meanwhile
    const ScanEntries::Id id = out.entries.place(folder, name);
    SyncEntry e;
    e.size = static_cast<std::uint64_t>(st.st_size);
    e.mtime = mtime_seconds(st);
    e.local = FileStamp::of(st);
    if (S_ISDIR(st.st_mode)) {
        e.kind = EntryKind::Dir;
        e.size = 0;
        // Kept until the folder is walked, twice over as the list grows.
        take_memory(out.entries.memory(), 2 * sizeof subdirs[0] + SyncMemory::heap_bytes(name.size()));
        subdirs.emplace_back(name, id);
    } else if (S_ISLNK(st.st_mode)) {
        e.kind = EntryKind::Symlink;
        char buf[4096];
        ssize_t n = ::readlinkat(dfd, name.c_str(), buf, sizeof buf);
        if (n > 0) e.link_target.assign(buf, static_cast<size_t>(n));
    } else if (S_ISREG(st.st_mode)) {
        e.kind = EntryKind::File;
        if (use_checksum) {
            UniqueFd fd(::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (fd.valid()) e.checksum = sha256_fd(fd.get());
        }
    } else {
        e.kind = EntryKind::Other;
    }
    out.entries.set(id, std::move(e));
}

}  // namespace

// A folder being walked: its stream, then its subfolders one by one.
struct LocalScan::Frame {
    DIR* dir = nullptr;  // closed once the last subfolder is entered
    std::size_t rel_len = 0;
    ScanEntries::Id place = ScanEntries::ROOT;  // in the scan
    bool reading = true;
    std::vector<std::pair<std::string, ScanEntries::Id>> subdirs;
    std::size_t next_sub = 0;
};

LocalScan::LocalScan(const std::string& local_dir, const std::vector<std::string>& excludes, bool use_checksum,
                     bool sweep_side_files, std::shared_ptr<SyncMemory> memory)
    : excludes_(excludes), use_checksum_(use_checksum), sweep_side_files_(sweep_side_files) {
    out_.root = local_dir;
    out_.entries.count_in(std::move(memory));
    try {
        out_.held_root = open_local_dir(local_dir);
    } catch (const LocalPathError& e) {
        const int err = e.code();
        if (err == 0) throw SyncError("Not syncing " + local_dir + ": " + e.what());
        if (err == ENOENT || (err == ENOTDIR && !e.at_end()))
            throw LocalDirNotFound("Local directory not found: " + local_dir);
        if (err == ENOTDIR) throw LocalDirNotFound("Local path is not a directory: " + local_dir);
        out_.root_listed = false;
        out_.root_error = errno_text(err);
        return;
    }
    // A stream of its own: the held root stays as it is for what follows.
    const int fd = ::openat(out_.held_root->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        out_.root_listed = false;
        out_.root_error = errno_text(errno);
        return;
    }
    enter(fd, "", ScanEntries::ROOT);
}

LocalScan::~LocalScan() {
    for (auto& f : stack_)
        if (f.dir) ::closedir(f.dir);
}

void LocalScan::enter(int dfd, const std::string& name, ScanEntries::Id place) {
    const std::size_t parent_len = rel_.size();
    if (!name.empty()) rel_ = rel_join(rel_, name);
    DIR* d = ::fdopendir(dfd);
    if (!d) {
        int err = errno;
        ::close(dfd);
        out_.unlisted.insert(rel_);
        add_error(out_, "Cannot list local directory " + quote_text(rel_) + ": " + errno_text(err));
        rel_.resize(parent_len);
        return;
    }
    Frame f;
    f.dir = d;
    f.rel_len = rel_.size();
    f.place = place;
    stack_.push_back(std::move(f));
}

bool LocalScan::step() {
    if (failure_) std::rethrow_exception(failure_);
    try {
        if (stack_.empty()) return false;
        Frame& f = stack_.back();
        if (f.reading) {
            // A folder is read in slices, so that one step stays short.
            errno = 0;
            for (int n = 0; n < STEP_ENTRIES; ++n) {
                dirent* de = ::readdir(f.dir);
                if (!de) {
                    f.reading = false;
                    break;
                }
                add_local_entry(::dirfd(f.dir), de->d_name, f.place, rel_, excludes_, use_checksum_, sweep_side_files_, out_,
                                f.subdirs);
            }
        } else if (f.next_sub < f.subdirs.size()) {
            // Subfolders in the order they were read, each walked whole
            // before the next, as a recursive walk would.
            auto [name, place] = std::move(f.subdirs[f.next_sub++]);
            const int sub = ::openat(::dirfd(f.dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const int err = errno;
            if (f.next_sub == f.subdirs.size()) {
                // Nothing more is opened in it: a chain of folders keeps
                // no stream (nor its buffer) open at each level.
                ::closedir(f.dir);
                f.dir = nullptr;
                decltype(f.subdirs)().swap(f.subdirs);
                f.next_sub = 0;
            }
            if (sub < 0) {
                const std::string path = rel_join(rel_, name);
                out_.unlisted.insert(path);
                add_error(out_, "Cannot list local directory " + quote_text(path) + ": " + errno_text(err));
            } else {
                enter(sub, name, place);
            }
        } else {
            if (f.dir) ::closedir(f.dir);
            stack_.pop_back();
            rel_.resize(stack_.empty() ? 0 : stack_.back().rel_len);
        }
        return !stack_.empty();
    } catch (...) {
        failure_ = std::current_exception();
        throw;
    }
}

ScanResult LocalScan::finish() {
    while (step()) {
    }
    return std::move(out_);
}

namespace {

// Digests of files below the held root, each still the file `scanned`
// says, when it says.
std::vector<std::optional<std::string>> digests_below(
    const std::shared_ptr<const LocalDir>& root, const std::vector<RelPath>& rel_paths,
    const std::function<std::optional<FileStamp>(const std::string&)>& scanned) {
    std::vector<std::optional<std::string>> out(rel_paths.size());
    LocalOpener opener;
    PathText text;
    for (std::size_t i = 0; i < rel_paths.size(); ++i) {
        const std::string& rel = text.of(rel_paths[i]);
        LocalSource src(join_path(root->path(), rel));
        src.root = root;
        src.scanned = scanned(rel);
        struct stat st{};
        std::string why;
        UniqueFd fd(opener.open(src, st, why));
        if (!fd.valid()) continue;
        out[i] = sha256_fd(fd.get());
    }
    return out;
}

}  // namespace

std::vector<std::optional<std::string>> local_sha256_many(const std::string& root,
                                                          const std::vector<RelPath>& rel_paths) {
    std::shared_ptr<const LocalDir> held;
    try {
        held = open_local_dir(root);
    } catch (const LocalPathError& e) {
        throw SyncError("Cannot open " + root + ": " + e.what());
    }
    return digests_below(held, rel_paths, [](const std::string&) { return std::optional<FileStamp>(); });
}

std::vector<std::optional<std::string>> local_sha256_many(const ScanResult& scan,
                                                          const std::vector<RelPath>& rel_paths) {
    if (!scan.held_root) throw SyncError("Cannot open " + scan.root + ": it could not be listed");
    return digests_below(scan.held_root, rel_paths, [&scan](const std::string& rel) {
        const SyncEntry* e = scan.entries.find(rel);
        return e ? e->local : std::optional<FileStamp>();
    });
}

}  // namespace bf
