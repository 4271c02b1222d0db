/*
 * Turns the difference between two directory trees into a list of actions and carries it out
 * through callbacks. Both scans fill a ScanResult keyed by path relative to the root, noting
 * beside the entries what could not be listed. Checksums may then be added to files of equal size,
 * and compute_diff compares the two results without touching either tree. execute_sync works
 * through the plan in order and marks each finished action in it, and build_sync_result counts
 * those marks, so it needs the same plan afterwards. A failure of one entry is mostly kept as text
 * while the work goes on; exceptions are left for what makes the whole run pointless.
 */
#include "sync/sync_manager.hpp"

#include "core/local_replace.hpp"
#include "core/side_name.hpp"

#include "core/jsonform.hpp"
#include "core/pyform.hpp"
#include "core/exclude.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

namespace bf {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// An empty `dir` is the root, so keys carry no leading slash: "" and "a" give "a", "a" and "b"
// give "a/b". Both scans build their keys with this, which is what lets compute_diff look up one
// side's path in the other.
std::string rel_join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
}

// Hashes from the descriptor's current position to the end and leaves closing it to the caller. A
// failed read gives no digest at all rather than one of the part that was read.
std::optional<std::string> sha256_fd(int fd) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal came before any data did; the read is tried again, or the file would lose
            // its checksum for nothing.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High half of the byte first: 0xa7 becomes "a7", and the 32 bytes of a digest become 64
        // characters.
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

double mtime_of(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// One entry of a local directory, read through the directory's descriptor.
void add_local_entry(int dfd, const std::string& name, const std::string& rel, const std::vector<std::string>& excludes,
                     bool use_checksum, bool sweep, ScanResult& out, std::vector<std::string>& subdirs) {
    if (name == "." || name == "..") return;
    // A download's side file is no entry: where the sweep is asked for, a
    // leftover of one that was cut short goes; one in use stays its writer's.
    if (LocalReplace::is_side_name(name)) {
        if (sweep) LocalReplace::remove_if_stale(dfd, name);
        return;
    }
    // An excluded directory is dropped before it reaches `subdirs`, so nothing below it is scanned
    // either.
    std::string path = rel_join(rel, name);
    if (matches_exclude(path, excludes)) return;
    struct stat st{};
    // The flag describes a link itself, not its target: a link to a directory is recorded as a
    // link and never walked.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // gone meanwhile
    SyncEntry e;
    e.path = path;
    e.size = static_cast<std::uint64_t>(st.st_size);
    e.mtime = mtime_of(st);
    if (S_ISDIR(st.st_mode)) {
        e.kind = EntryKind::Dir;
        // What st_size says of a directory depends on the file system and is no amount of data to
        // copy.
        e.size = 0;
        // The bare name, not the path: step() opens it relative to this directory's descriptor.
        subdirs.push_back(name);
    } else if (S_ISLNK(st.st_mode)) {
        e.kind = EntryKind::Symlink;
        char buf[4096];
        ssize_t n = ::readlinkat(dfd, name.c_str(), buf, sizeof buf);
        // readlinkat adds no terminating zero, so the length must come from `n`. If the link
        // cannot be read, the entry is still recorded, with an empty target.
        if (n > 0) e.link_target.assign(buf, static_cast<size_t>(n));
    } else if (S_ISREG(st.st_mode)) {
        e.kind = EntryKind::File;
        if (use_checksum) {
            // If a link has taken the file's place since fstatat, the open fails instead of
            // hashing the link's target. A file that cannot be opened just stays without a
            // checksum, and differs() falls back to size and time.
            int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                e.checksum = sha256_fd(fd);
                ::close(fd);
            }
        }
    } else {
        e.kind = EntryKind::Other;
    }
    out.entries[path] = std::move(e);
}

// A remote name that can safely become one path component.
bool acceptable_name(const std::string& name) {
    // These names come from the server and become parts of paths on this side too: a slash or ".."
    // would lead out of the folder, and a zero byte would cut the path short in a system call.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Walks the remote tree one level at a time: every directory found on a
// level is listed in one batch.
void walk_remote(const ListDirsFn& listdirs, const std::string& root, const std::vector<std::string>& excludes,
                 const RemoteChecksumFn& checksum_fn, ScanResult& out) {
    std::vector<std::string> level{""};  // relative paths; "" is the root
    while (!level.empty()) {
        std::vector<std::string> paths;
        for (const auto& rel : level) paths.push_back(rel.empty() ? root : join_path(root, rel));
        std::vector<DirListing> listings = listdirs(paths);
        // Listings are matched to directories by position alone, so with a wrong count entries
        // could land under the wrong parent. The whole scan stops rather than guess.
        if (listings.size() != level.size()) throw SyncError("remote listing returned the wrong number of results");
        std::vector<std::string> next;
        for (std::size_t i = 0; i < level.size(); ++i) {
            const std::string& rel = level[i];
            if (listings[i].error) {
                // A failure at the root is kept apart from the others: compute_diff refuses a
                // source whose root was not listed, but takes such a destination as one still to
                // be made.
                if (rel.empty()) {
                    out.root_listed = false;
                    out.root_error = *listings[i].error;
                } else {
                    // The mark matters beyond the error text: compute_diff deletes nothing below
                    // an unlisted source directory, since missing entries there prove nothing.
                    out.unlisted.insert(rel);
                    out.errors.push_back("Cannot list remote directory " + quote_text(rel) + ": " + *listings[i].error);
                }
                continue;
            }
            for (const auto& le : listings[i].entries) {
                if (!acceptable_name(le.filename)) {
                    // Only this entry is left out; the rest of the listing is still used.
                    out.errors.push_back("Refused remote entry name " + quote_text(le.filename) + " in " +
                                         quote_text(paths[i]));
                    continue;
                }
                std::string path = rel_join(rel, le.filename);
                // What the user excluded is not touched, side files included.
                if (matches_exclude(path, excludes)) continue;
                if (is_side_file_name(le.filename)) {
                    // An upload's copy, never an entry; one that may be a
                    // leftover of ours is handed on for the sweep.
                    if (!le.is_dir && !le.is_symlink && !le.is_special)
                        out.side_files.push_back({std::move(path), le.uid, le.links, le.mtime});
                    continue;
                }
                // The first entry of a name stands. A directory named twice would otherwise be
                // queued twice and its subtree listed again.
                if (out.entries.count(path)) continue;  // a server repeating a name
                SyncEntry e;
                e.path = path;
                e.size = le.size;
                e.mtime = le.mtime;
                e.mode = le.mode;
                // Tested before is_dir, so an entry flagged as both counts as a link. Links are
                // never queued for the next level, so a link pointing back up the tree cannot make
                // the walk circle.
                if (le.is_symlink) {
                    e.kind = EntryKind::Symlink;
                    e.link_target = le.link_target;
                } else if (le.is_dir) {
                    e.kind = EntryKind::Dir;
                    e.size = 0;
                    next.push_back(path);
                } else if (le.is_special) {
                    e.kind = EntryKind::Other;
                } else if (checksum_fn) {
                    // Without a checksum_fn a plain file falls through all branches and keeps the
                    // kind a new SyncEntry starts with.
                    e.checksum = checksum_fn(join_path(root, path));
                }
                out.entries[path] = std::move(e);
            }
        }
        // Paths in `next` are relative to the root, not to their parent: the levels of a small
        // tree run {""}, then {"a", "b"}, then {"a/x"}. A level without directories ends the walk.
        level = std::move(next);
    }
}

// Gives "a/b" for "a/b/c" and "" for "a". The parent of "" is "" again, so a loop climbing with
// this must stop at the empty path itself.
std::string parent_of(const std::string& path) {
    auto pos = path.rfind('/');
    return pos == std::string::npos ? std::string() : path.substr(0, pos);
}

const char* kind_word(EntryKind k) {
    switch (k) {
        case EntryKind::File: return "file";
        case EntryKind::Dir: return "directory";
        case EntryKind::Symlink: return "symbolic link";
        default: return "special file";
    }
}

// SFTP carries whole seconds of a time: that much of the two times is
// compared.
std::int64_t whole_seconds(double t) { return static_cast<std::int64_t>(std::floor(t)); }

// Where both sides have a checksum, it alone decides, whatever the times say; otherwise size, then
// time. A local time of 1000.75 and a remote one of 1000 both floor to 1000 and count as equal, so
// a fraction lost on the way does not cause a new transfer.
bool differs(const SyncEntry& s, const SyncEntry& d, bool checksum) {
    if (checksum && s.checksum && d.checksum) return *s.checksum != *d.checksum;
    if (s.size != d.size) return true;
    // Any other time, older ones included: an unpacked or restored release
    // keeps the times it was made with.
    return whole_seconds(s.mtime) != whole_seconds(d.mtime);
}

// True when `path` lies at or below one of `prefixes`.
bool under_any(const std::string& path, const std::set<std::string>& prefixes) {
    // Climbs whole components, testing "a/b/c", "a/b", "a" and last "". A plain comparison of
    // leading text would wrongly put "a/bc" below "a/b".
    for (std::string p = path;; p = parent_of(p)) {
        if (prefixes.count(p)) return true;
        if (p.empty()) return false;
    }
}

}  // namespace

json ListingEntry::to_json() const {
    json j;
    j["filename"] = filename;
    j["size"] = size;
    j["mtime"] = mtime;
    j["is_dir"] = is_dir;
    j["is_symlink"] = is_symlink;
    j["link_target"] = link_target;
    return j;
}

// The root "/" with "a" gives "/a", not "//a", and "/srv" with "a" gives "/srv/a". An empty `rel`
// stands for the root itself.
std::string join_path(const std::string& root, const std::string& rel) {
    if (rel.empty()) return root;
    if (!root.empty() && root.back() == '/') return root + rel;
    return root + "/" + rel;
}

// These words go out as the action of a progress message and open the error texts of execute_sync,
// so changing one changes what clients see.
const char* action_word(ActionType t) {
    switch (t) {
        case ActionType::Mkdir: return "mkdir";
        case ActionType::Add: return "add";
        case ActionType::Update: return "update";
        case ActionType::Delete: return "delete";
        case ActionType::Rmdir: return "rmdir";
    }
    return "?";
}

// A directory being walked: its stream, then its subdirectories one by one.
struct LocalScan::Frame {
    // Stays open until the subdirectories have been walked, because they are opened through its
    // descriptor; a scan therefore holds one descriptor for each level of its current depth.
    // step() closes it when the directory is done, the destructor when the walk is abandoned.
    DIR* dir = nullptr;
    std::string rel;
    // While true, step() reads entries and collects `subdirs`; once false, it takes the
    // subdirectories from `next_sub` on.
    bool reading = true;
    std::vector<std::string> subdirs;
    std::size_t next_sub = 0;
};

// Checks and opens the root but reads none of it. A path that is missing or no directory throws
// LocalDirNotFound. Another failure, such as a denied permission, is noted in the result and
// leaves the stack empty, so that finish() returns at once with no entries.
LocalScan::LocalScan(const std::string& local_dir, const std::vector<std::string>& excludes, bool use_checksum,
                     bool sweep_side_files)
    : excludes_(excludes), use_checksum_(use_checksum), sweep_side_files_(sweep_side_files) {
    out_.root = local_dir;
    struct stat st{};
    // stat and the open below both follow links, so the root itself may be a link to a directory;
    // further down no link is followed.
    if (::stat(local_dir.c_str(), &st) != 0) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR) throw LocalDirNotFound("Local directory not found: " + local_dir);
        out_.root_listed = false;
        out_.root_error = errno_text(err);
        return;
    }
    if (!S_ISDIR(st.st_mode)) throw LocalDirNotFound("Local path is not a directory: " + local_dir);
    // O_DIRECTORY makes the open fail if something else has taken the path since stat looked at
    // it.
    int fd = ::open(local_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        out_.root_listed = false;
        out_.root_error = errno_text(errno);
        return;
    }
    enter(fd, "");
}

// After a completed walk the stack is empty. What is closed here belongs to a scan that threw or
// was dropped half way.
LocalScan::~LocalScan() {
    for (auto& f : stack_)
        if (f.dir) ::closedir(f.dir);
}

// Takes over `dfd` in every case: on success it belongs to the stream and closedir closes it, on
// failure it is closed here. The caller must not use or close it afterwards.
void LocalScan::enter(int dfd, const std::string& rel) {
    DIR* d = ::fdopendir(dfd);
    if (!d) {
        // Saved first, because close may overwrite errno before the message is made.
        int err = errno;
        ::close(dfd);
        out_.unlisted.insert(rel);
        out_.errors.push_back("Cannot list local directory " + quote_text(rel) + ": " + errno_text(err));
        return;
    }
    Frame f;
    f.dir = d;
    f.rel = rel;
    stack_.push_back(std::move(f));
}

// Does one piece of work and says whether any is left: it reads up to STEP_ENTRIES entries, opens
// one subdirectory or closes a finished directory. For a root holding a file and an empty folder
// that takes five calls: read the root, open the folder, read it, close it, close the root.
bool LocalScan::step() {
    // A scan that has failed keeps failing with the same exception, so that calling again cannot
    // pass off a partial result as a complete one.
    if (failure_) std::rethrow_exception(failure_);
    try {
        if (stack_.empty()) return false;
        Frame& f = stack_.back();
        if (f.reading) {
            // A directory is read in slices, so that one step stays short.
            errno = 0;
            for (int n = 0; n < STEP_ENTRIES; ++n) {
                dirent* de = ::readdir(f.dir);
                if (!de) {
                    f.reading = false;
                    break;
                }
                add_local_entry(::dirfd(f.dir), de->d_name, f.rel, excludes_, use_checksum_, sweep_side_files_, out_,
                                f.subdirs);
            }
        } else if (f.next_sub < f.subdirs.size()) {
            // Subdirectories in the order they were read, each walked whole
            // before the next, as a recursive walk would.
            const std::string& name = f.subdirs[f.next_sub++];
            std::string path = rel_join(f.rel, name);
            // Opened through the parent's descriptor and without following links: if the directory
            // was swapped for a link after it was read, the open fails and the path is noted as
            // unlisted, instead of the walk leaving the tree.
            int sub = ::openat(::dirfd(f.dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                out_.unlisted.insert(path);
                out_.errors.push_back("Cannot list local directory " + quote_text(path) + ": " + errno_text(errno));
            } else {
                // This pushes onto the stack and may move the frames in it, so `f` and `name` must
                // not be used after the call.
                enter(sub, path);
            }
        } else {
            ::closedir(f.dir);
            // Must follow the close directly: a frame left on the stack would be closed a second
            // time by the destructor.
            stack_.pop_back();
        }
        return !stack_.empty();
    } catch (...) {
        failure_ = std::current_exception();
        throw;
    }
}

// Runs the walk to its end and moves the result out, so it is good for one call only.
ScanResult LocalScan::finish() {
    while (step()) {
    }
    return std::move(out_);
}

ScanResult scan_local(const std::string& local_dir, const std::vector<std::string>& excludes, bool use_checksum,
                      bool sweep_side_files) {
    return LocalScan(local_dir, excludes, use_checksum, sweep_side_files).finish();
}

ScanResult scan_remote(const ListDirFn& listdir, const std::string& remote_dir,
                       const std::vector<std::string>& excludes, const RemoteChecksumFn& checksum_fn) {
    // Fits a lister of single directories to the batch form. Only a ListingError becomes the error
    // of its own directory; any other exception, which says nothing about one directory, ends the
    // scan.
    auto one_by_one = [&listdir](const std::vector<std::string>& paths) {
        std::vector<DirListing> out(paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            try {
                out[i].entries = listdir(paths[i]);
            } catch (const ListingError& e) {
                out[i].error = e.what();
            }
        }
        return out;
    };
    return scan_remote_levels(one_by_one, remote_dir, excludes, checksum_fn);
}

ScanResult scan_remote_levels(const ListDirsFn& listdirs, const std::string& remote_dir,
                              const std::vector<std::string>& excludes, const RemoteChecksumFn& checksum_fn) {
    ScanResult out;
    out.root = remote_dir;
    walk_remote(listdirs, remote_dir, excludes, checksum_fn, out);
    return out;
}

// Result i belongs to path i. A file that cannot be opened or read, or is no regular file, has an
// empty result; only a root that cannot be opened throws.
std::vector<std::optional<std::string>> local_sha256_many(const std::string& root,
                                                          const std::vector<std::string>& rel_paths) {
    std::vector<std::optional<std::string>> out(rel_paths.size());
    int rootfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootfd < 0) throw SyncError("Cannot open " + root + ": " + errno_text(errno));
    for (std::size_t i = 0; i < rel_paths.size(); ++i) {
        // Not blocking on a FIFO put in a file's place since the scan.
        int fd = ::openat(rootfd, rel_paths[i].c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st{};
        // Asked of the open descriptor, since the path could name something else by now. The flags
        // are then cleared so that the hashing reads block in the ordinary way.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            ::fcntl(fd, F_SETFL, 0);
            out[i] = sha256_fd(fd);
        }
        ::close(fd);
    }
    ::close(rootfd);
    return out;
}

// Sets checksums only where differs() needs them: on files present on both sides with the same
// size. Sizes of 10 and 12 bytes already tell the files apart, while 10 and 10 are hashed even if
// the times agree. Failures come back as texts, and the files concerned are compared by time.
std::vector<std::string> add_content_checksums(ScanResult& source, ScanResult& dest, const DigestsFn& source_digests,
                                               const DigestsFn& dest_digests) {
    std::vector<std::string> paths;
    for (const auto& [path, s] : source.entries) {
        if (s.kind != EntryKind::File) continue;
        auto d = dest.entries.find(path);
        if (d != dest.entries.end() && d->second.kind == EntryKind::File && d->second.size == s.size)
            paths.push_back(path);
    }
    std::vector<std::string> errors;
    if (paths.empty()) return errors;
    // Stores the digests of one side by position in `paths`. Returns false only when the call
    // failed as a whole; single missing digests are reported one by one and the step goes on.
    auto fill = [&](ScanResult& side, const DigestsFn& fn, const char* copy) {
        std::vector<std::optional<std::string>> sums;
        try {
            sums = fn(paths);
        } catch (const std::exception& e) {
            errors.push_back(std::string("Cannot compare files by content: ") + e.what() + " (" +
                             std::to_string(paths.size()) + (paths.size() == 1 ? " file" : " files") +
                             " compared by modification time and size instead)");
            return false;
        }
        // An answer that is too short is filled up with empty results, so the files it left out
        // are reported too.
        sums.resize(paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (sums[i])
                side.entries[paths[i]].checksum = std::move(sums[i]);
            else
                errors.push_back("Cannot compare " + quote_text(paths[i]) + " by content: no checksum of the " + copy +
                                 " copy (compared by modification time and size instead)");
        }
        return true;
    };
    // If the source gave no digests, the destination is not asked: a checksum on one side alone is
    // never compared.
    if (fill(source, source_digests, "source")) fill(dest, dest_digests, "destination");
    return errors;
}

// The source is the model: what differs is copied from it, and what only the destination has is at
// most removed. Source entries are visited in path order, where "a" comes before "a/b", so a
// directory's Mkdir stands ahead of anything placed inside it.
SyncPlan compute_diff(const ScanResult& source, const ScanResult& dest, bool del, bool force, bool checksum) {
    // An unlisted source looks just like an empty one, and with `del` and `force` the whole
    // destination would be planned for removal.
    if (!source.root_listed)
        throw SyncError("Cannot list source directory " + quote_text(source.root) + ": " + source.root_error);
    SyncPlan plan;
    plan.errors = source.errors;
    plan.errors.insert(plan.errors.end(), dest.errors.begin(), dest.errors.end());
    plan.create_dest_root = !dest.root_listed;

    // Source directories whose place in the destination is taken by
    // something else: nothing is written below them.
    std::set<std::string> blocked;
    for (const auto& [path, s] : source.entries) {
        // One error for the blocked directory is enough: with a file "a" in the destination and
        // "a/b/c" in the source, "a" is reported, while "a/b" and "a/b/c" are passed over without
        // an error or a count.
        if (!blocked.empty() && under_any(parent_of(path), blocked)) continue;
        auto it = dest.entries.find(path);
        const SyncEntry* d = it == dest.entries.end() ? nullptr : &it->second;
        switch (s.kind) {
            case EntryKind::Dir:
                if (!d) {
                    plan.actions.push_back({ActionType::Mkdir, path});
                } else if (d->kind != EntryKind::Dir) {
                    blocked.insert(path);
                    plan.errors.push_back("Cannot sync directory " + quote_text(path) + ": the destination is a " +
                                          kind_word(d->kind));
                }
                break;
            case EntryKind::File:
                if (!d) {
                    plan.actions.push_back({ActionType::Add, path, s.size, false, false, s.mtime, s.mode});
                } else if (d->kind == EntryKind::File) {
                    if (differs(s, *d, checksum))
                        plan.actions.push_back({ActionType::Update, path, s.size, false, false, s.mtime, s.mode});
                    else
                        ++plan.unchanged;
                } else if (d->kind == EntryKind::Symlink) {
                    // Never write through a link in the destination: replace the link itself.
                    plan.actions.push_back({ActionType::Update, path, s.size, true, false, s.mtime, s.mode});
                } else {
                    plan.errors.push_back("Cannot sync file " + quote_text(path) + ": the destination is a " +
                                          kind_word(d->kind));
                }
                break;
            // Links and special files of the source are not copied, only counted. They are still
            // entries of the source, so a destination entry of the same path is not deleted
            // either.
            default:
                ++plan.skipped;
                break;
        }
    }

    // `del` has the removals worked out, `force` has them done. Without `force` only their number
    // is kept, for the warning build_sync_result adds.
    if (del) {
        std::vector<SyncAction> removals;
        // Delete only where the source's view is complete: every ancestor
        // the source has must be a directory that was listed. Each folder
        // is judged once (a deep tree's entries share their ancestors).
        std::unordered_map<std::string, bool> complete_below;
        // Climbs from `dir` to the nearest folder already judged, or to the root, which counts as
        // complete since an unlisted one threw above. For "a/b/c" with "a" unlisted, all three
        // folders are stored as incomplete; a later question about "a/b/d" then stops at "a/b".
        auto view_complete = [&](const std::string& dir) {
            std::vector<std::string> unjudged;
            bool ok = true;
            for (std::string p = dir; !p.empty(); p = parent_of(p)) {
                auto known = complete_below.find(p);
                if (known != complete_below.end()) {
                    ok = known->second;
                    break;
                }
                unjudged.push_back(p);
            }
            // From the top down: a folder is complete when its parent is and
            // it is a listed directory of the source (or absent there).
            for (auto p = unjudged.rbegin(); p != unjudged.rend(); ++p) {
                // A folder the source lacks altogether may be emptied. Where the source has a file
                // or link at that path, though, the contents of the destination's directory are
                // kept.
                auto s = source.entries.find(*p);
                ok = ok && !source.unlisted.count(*p) && (s == source.entries.end() || s->second.kind == EntryKind::Dir);
                complete_below.emplace(std::move(*p), ok);
            }
            return ok;
        };
        // Backwards, so that contents go before their folder: "a/b/f", then "a/b", then "a". In
        // the other order a directory would still be full when its Rmdir came.
        for (auto it = dest.entries.rbegin(); it != dest.entries.rend(); ++it) {
            const auto& [path, d] = *it;
            if (source.entries.count(path)) continue;
            if (!view_complete(parent_of(path))) continue;
            removals.push_back({d.kind == EntryKind::Dir ? ActionType::Rmdir : ActionType::Delete, path});
        }
        if (force)
            plan.actions.insert(plan.actions.end(), removals.begin(), removals.end());
        else
            plan.deletions_skipped = static_cast<int>(removals.size());
    }
    return plan;
}

// Carries out the plan in order, marking what succeeded and collecting an error for what did not;
// one failed action does not stop the rest. A dry run takes the same path without the file
// callbacks, so its actions are marked, reported and counted as if they had been done.
ExecResult execute_sync(SyncPlan& plan, const SyncCallbacks& cb, const std::string& source_root,
                        const std::string& dest_root, bool dry_run, const ProgressFn& progress_fn) {
    ExecResult res;
    std::uint64_t total = 0;
    for (const auto& a : plan.actions)
        if (a.type == ActionType::Add || a.type == ActionType::Update) total += a.size;

    // The destination root is made even for an empty source: the run's
    // result is a destination that matches it.
    if (!dry_run && plan.create_dest_root) {
        try {
            cb.mkdir_fn(dest_root);
        } catch (const SyncStopped&) {
            // Caught ahead of the general handler here and below, which would take a stop for the
            // failure of one action and carry on.
            throw;
        } catch (const std::exception& e) {
            res.errors.push_back("Cannot make the destination directory " + quote_text(dest_root) + ": " + e.what());
        }
    }
    std::uint64_t done_bytes = 0;
    // Called only for actions that succeeded, or in a dry run, so failed files are missing from
    // the byte count: with files of 100 and 50 bytes and the second failing, progress ends at 100
    // of 150.
    auto finish = [&](SyncAction& a) {
        a.done = true;
        if (a.type == ActionType::Add || a.type == ActionType::Update) done_bytes += a.size;
        if (progress_fn) progress_fn(action_word(a.type), a.path, done_bytes, total);
    };
    // Directories first, shallowest first, each level in one call: a
    // directory made between two runs of files would stall the batches.
    // What a failed call leaves unmade is made by its own action below.
    std::vector<std::optional<std::string>> made(plan.actions.size());  // done early: its error, or none
    std::vector<bool> early(plan.actions.size(), false);
    if (!dry_run && cb.mkdir_many_fn) {
        // The number of slashes is the depth, and the map hands depths out in rising order: "a",
        // "a/x" and "b" become one call for "a" and "b" and another for "a/x", whose parent then
        // exists.
        std::map<std::size_t, std::vector<std::size_t>> levels;  // depth -> action indices
        for (std::size_t i = 0; i < plan.actions.size(); ++i)
            if (plan.actions[i].type == ActionType::Mkdir)
                levels[std::count(plan.actions[i].path.begin(), plan.actions[i].path.end(), '/')].push_back(i);
        for (const auto& [depth, idx] : levels) {
            std::vector<std::string> paths;
            for (std::size_t i : idx) paths.push_back(join_path(dest_root, plan.actions[i].path));
            std::vector<std::optional<std::string>> results;
            try {
                results = cb.mkdir_many_fn(paths);
            } catch (const SyncStopped&) {
                throw;
            } catch (const std::exception&) {
                break;
            }
            // A directory the answer says nothing about counts as failed, not as made.
            results.resize(paths.size(), std::string("no result"));
            for (std::size_t k = 0; k < idx.size(); ++k) {
                early[idx[k]] = true;
                made[idx[k]] = results[k];
            }
        }
    }
    auto copy_of = [&](const SyncAction& a) {
        return FileCopy{join_path(source_root, a.path), join_path(dest_root, a.path), a.size, a.mtime, a.mode,
                        source_root};
    };
    // A link to be replaced needs a delete before its transfer, which a batch has no place for.
    // Larger files go alone, since progress for a batch comes only once all of it is back.
    auto batchable = [&](const SyncAction& a) {
        return (a.type == ActionType::Add || a.type == ActionType::Update) && !a.replace_link &&
               a.size <= BATCH_FILE_BYTES;
    };
    // Settles an action done early: progress, or its error.
    auto settle_early = [&](std::size_t i) {
        SyncAction& a = plan.actions[i];
        if (made[i])
            res.errors.push_back(std::string(action_word(a.type)) + " " + a.path + ": " + *made[i]);
        else
            finish(a);
    };
    for (std::size_t i = 0; i < plan.actions.size(); ++i) {
        if (early[i]) {
            settle_early(i);
            continue;
        }
        if (!dry_run && cb.transfer_many_fn && batchable(plan.actions[i])) {
            // A run of small transfers, with the directories made early
            // among them.
            std::size_t end = i;
            FileCopies files;
            // The run ends at the first action that is neither small nor already done, or when the
            // batch is full. Directories made early are stepped over without taking a place in
            // `files`.
            while (end < plan.actions.size() && files.size() < BATCH_FILES &&
                   (early[end] || batchable(plan.actions[end]))) {
                if (!early[end]) files.push_back(copy_of(plan.actions[end]));
                ++end;
            }
            std::vector<std::optional<std::string>> results;
            try {
                results = cb.transfer_many_fn(files);
            } catch (const SyncStopped&) {
                throw;
            } catch (const std::exception& e) {
                // Nothing tells which files got through before the whole call failed, so each of
                // them is given the error.
                results.assign(files.size(), std::string(e.what()));
            }
            results.resize(files.size(), std::string("no result"));
            // `j` counts actions and `k` files, so `k` moves only past actions that were in the
            // batch. For file, early directory, file, the results 0 and 1 belong to actions 0 and
            // 2. Everything is settled in plan order, which keeps progress in that order too.
            for (std::size_t j = i, k = 0; j < end; ++j) {
                if (early[j]) {
                    settle_early(j);
                    continue;
                }
                SyncAction& a = plan.actions[j];
                if (results[k])
                    res.errors.push_back(std::string(action_word(a.type)) + " " + a.path + ": " + *results[k]);
                else
                    finish(a);
                ++k;
            }
            // The loop's own increment then lands on `end`, the first action not yet settled.
            i = end - 1;
            continue;
        }
        auto& a = plan.actions[i];
        const std::string dst = join_path(dest_root, a.path);
        if (!dry_run) {
            try {
                switch (a.type) {
                    case ActionType::Mkdir: cb.mkdir_fn(dst); break;
                    case ActionType::Add:
                    case ActionType::Update:
                        // The link must be gone before the transfer. If deleting it throws, the
                        // transfer is skipped, so nothing is written through the link.
                        if (a.replace_link) cb.delete_fn(dst);
                        cb.transfer_fn(copy_of(a));
                        break;
                    case ActionType::Delete: cb.delete_fn(dst); break;
                    case ActionType::Rmdir: cb.rmdir_fn(dst); break;
                }
            } catch (const SyncStopped&) {
                throw;
            } catch (const std::exception& e) {
                res.errors.push_back(std::string(action_word(a.type)) + " " + a.path + ": " + e.what());
                // Passes over finish(), so the action stays unmarked and is missing from the
                // report's counts.
                continue;
            }
        }
        finish(a);
    }
    res.total_bytes = done_bytes;
    return res;
}

// The counts come from the marks execute_sync left in the plan, so this must run after it.
// `errors` are those of the execution; they follow the ones the plan already carries from scanning
// and comparing.
SyncReport build_sync_result(const SyncPlan& plan, const std::string& source, const std::string& destination,
                             const std::string& server, const std::string& direction, std::uint64_t total_bytes,
                             double duration, const std::vector<std::string>& errors, bool dry_run) {
    SyncReport r;
    r.source = source;
    r.destination = destination;
    r.server = server;
    r.direction = direction;
    r.dry_run = dry_run;
    r.total_bytes = total_bytes;
    r.duration = duration;
    r.unchanged = plan.unchanged;
    r.skipped = plan.skipped;
    for (const auto& a : plan.actions) {
        if (!a.done) continue;
        switch (a.type) {
            case ActionType::Mkdir: ++r.dirs_created; break;
            case ActionType::Add: ++r.added; break;
            case ActionType::Update: ++r.updated; break;
            case ActionType::Delete: ++r.deleted; break;
            case ActionType::Rmdir: ++r.dirs_removed; break;
        }
    }
    r.errors = plan.errors;
    r.errors.insert(r.errors.end(), errors.begin(), errors.end());
    if (plan.deletions_skipped > 0)
        r.warnings.push_back(std::to_string(plan.deletions_skipped) +
                             (plan.deletions_skipped == 1 ? " entry" : " entries") +
                             " absent from the source not deleted: deleting needs force");
    // Comes after both error lists are joined, so that the budget covers them together.
    cap_report_errors(r);
    return r;
}

// Keeps the errors from the front that fit and counts the rest. With a budget of 100 and texts
// bounded at 40, 50 and 10, the first two take 43 and 53, making 96; the third would need 13 more,
// so two stay and one is counted. It stops at the first that does not fit, even if a later one
// would.
void cap_report_errors(SyncReport& report, std::size_t budget) {
    std::size_t used = 0, keep = 0;
    for (; keep < report.errors.size(); ++keep) {
        const std::size_t more = json_wire_text_size_bound(report.errors[keep]) + 3;  // quotes, comma
        if (used + more > budget) break;
        used += more;
    }
    // Added to rather than set, so that cutting a report again with a smaller budget keeps the
    // earlier count.
    report.errors_not_listed += report.errors.size() - keep;
    report.errors.resize(keep);
}

json SyncReport::to_dict() const {
    json j;
    j["source"] = source;
    j["destination"] = destination;
    j["server"] = server;
    j["direction"] = direction;
    j["dry_run"] = dry_run;
    j["summary"] = json{{"added", added},
                        {"updated", updated},
                        {"deleted", deleted},
                        {"unchanged", unchanged},
                        {"dirs_created", dirs_created},
                        {"dirs_removed", dirs_removed},
                        {"skipped", skipped}};
    j["total_bytes"] = total_bytes;
    j["duration_seconds"] = duration;
    j["errors"] = errors;
    // Present only when errors were cut, so a reader must take its absence as zero; the full
    // number of errors is this plus the length of the list.
    if (errors_not_listed > 0) j["errors_not_listed"] = errors_not_listed;
    j["warnings"] = warnings;
    return j;
}

}  // namespace bf
