#pragma once
// Directory sync planner: scans both trees, compares them, carries out the
// differences through callbacks and builds the report.
//
// Paths inside a scan are relative ("a/b.txt"), joined with "/". Every
// name that comes from the remote side is checked before it becomes part
// of a path, so no action can reach outside the roots it was planned for.
#include "core/dir_entry.hpp"
#include "core/jsonform.hpp"
#include "core/local_path.hpp"
#include "sync/scan_entries.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bf {

// The local directory of a sync does not exist (or is no directory).
class LocalDirNotFound : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failure that stops the whole run (reported as a failed sync).
class SyncError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The run's requester went away: the run ends at once, whatever action it
// is at (never collected as one action's error).
class SyncStopped : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Lists many remote directories at once, results in argument order.
using ListDirsFn = std::function<std::vector<DirListing>(const std::vector<std::string>& remote_paths)>;
// SHA-256 (hex) of one remote file, or no value.
using RemoteChecksumFn = std::function<std::optional<std::string>(const std::string& remote_path)>;

struct ScanResult {
    std::string root;
    ScanEntries entries;  // filed under their folders (sync/scan_entries.hpp)
    // Local scans: the root, held from the scan on; what follows reads and
    // writes below it through this descriptor, never by the root's path.
    std::shared_ptr<const LocalDir> held_root;
    bool root_listed = true;           // false: the root itself could not be listed
    std::string root_error;            // why, when it could not
    std::set<std::string> unlisted;    // subdirectories whose listing failed
    std::vector<std::string> errors;   // refused names, unlistable subdirectories
    // Remote scans: side files of uploads (files), which are no entries.
    struct SideFile {
        std::string path;  // relative to the root
        std::optional<std::uint32_t> uid;
        std::optional<std::uint32_t> links;
        double mtime = 0.0;  // by the server's clock
        bool operator==(const SideFile&) const = default;
    };
    std::vector<SideFile> side_files;
};

// Adds `text` to the scan's errors, counted with its entries.
void add_error(ScanResult& scan, std::string text);

// Walks the local tree without following symbolic links (they are recorded
// as links), in short steps. The constructor checks the root: it throws
// LocalDirNotFound when `local_dir` is missing or no directory, SyncError
// when the way to it is refused (a link that another user can have put
// there, core/local_path.hpp). step() does a little of the rest and tells
// whether anything is left; finish() does what is left and hands over the
// result. A failure of a step is thrown again by every later step() and by
// finish().
// Side files of transfers are never entries; with `sweep_side_files` (the
// destination of a download that is carried out) a leftover of ours is
// removed too. With `memory`, what the scan keeps is counted there.
class LocalScan {
public:
    LocalScan(const std::string& local_dir, const std::vector<std::string>& excludes, bool use_checksum = false,
              bool sweep_side_files = false, std::shared_ptr<SyncMemory> memory = {});
    ~LocalScan();
    LocalScan(const LocalScan&) = delete;
    LocalScan& operator=(const LocalScan&) = delete;

    bool step();
    ScanResult finish();

    // Directory entries read in one step.
    static constexpr int STEP_ENTRIES = 64;

private:
    struct Frame;
    // Lists the folder open at `dfd`, the entry `name` of the one listed
    // last ("" for the root).
    void enter(int dfd, const std::string& name, ScanEntries::Id place);

    std::vector<std::string> excludes_;
    bool use_checksum_;
    bool sweep_side_files_;
    ScanResult out_;
    // The folders being walked, the root first: a deep tree holds one
    // stream open only where a folder has more subfolders to walk.
    std::vector<Frame> stack_;
    std::string rel_;  // the relative path of the folder being walked
    std::exception_ptr failure_;
};

// Walks the remote tree one level at a time: every directory of a level is
// listed in one call of `listdirs`. A failed listing of the root leaves
// root_listed false; of a subdirectory, records it in `unlisted`. With
// `memory`, what the scan keeps is counted there.
ScanResult scan_remote_levels(const ListDirsFn& listdirs, const std::string& remote_dir,
                              const std::vector<std::string>& excludes, const RemoteChecksumFn& checksum_fn = {},
                              std::shared_ptr<SyncMemory> memory = {});

class RemoteFs;

// The remote scan's feeder over a server: lists remote directories in the
// form the planner reads ("." and ".." left out, link targets read): the
// listings in one batch, then the link targets in another; a directory
// that cannot be listed carries the reason.
std::vector<DirListing> remote_listdirs(RemoteFs& fs, const std::vector<std::string>& remote_paths);

// SHA-256 digests (lower-case hex) of files named by their paths relative
// to one root, in argument order; no value for a file that could not be
// hashed. Throws when no digest can be had at all (the text says why). The
// paths share their folders: each whole path is made only as it is used.
using DigestsFn = std::function<std::vector<std::optional<std::string>>(const std::vector<RelPath>& rel_paths)>;

// Digests of local files below `root` (symbolic links and special files
// are not hashed).
std::vector<std::optional<std::string>> local_sha256_many(const std::string& root,
                                                          const std::vector<RelPath>& rel_paths);
// The same below a local scan's held root, of files that are still those
// the scan saw.
std::vector<std::optional<std::string>> local_sha256_many(const ScanResult& scan,
                                                          const std::vector<RelPath>& rel_paths);

// For a comparison by content: gives each file that both scans hold with
// the same size the digest of either copy (files of different sizes differ
// anyway, and are not read). Returns, as errors to report, what kept files
// from being compared by content; those are compared by time and size.
std::vector<std::string> add_content_checksums(ScanResult& source, ScanResult& dest, const DigestsFn& source_digests,
                                               const DigestsFn& dest_digests);

enum class ActionType { Mkdir, Add, Update, Delete, Rmdir };
const char* action_word(ActionType t);  // "mkdir", "add", "update", "delete", "rmdir"

struct SyncAction {
    ActionType type;
    RelPath path;               // relative
    std::uint64_t size = 0;     // bytes to move (Add / Update)
    bool replace_link = false;  // the destination holds a symbolic link: remove it first
    bool done = false;          // set by execute_sync (or planned, in a dry run)
    double mtime = 0.0;         // Add / Update: the source's modification time, which the copy takes
    std::optional<std::uint32_t> mode{};  // Add / Update: the source's permission bits, when known
    // The local entry the action reads (an upload's Add / Update) or
    // removes (a download's Delete / Rmdir), as the scan saw it.
    std::optional<FileStamp> local{};
};

struct SyncPlan {
    std::vector<SyncAction> actions;
    int unchanged = 0;
    int skipped = 0;                  // source entries that are not copied (links, special files)
    std::vector<std::string> errors;  // scan problems and conflicts, in order
    bool create_dest_root = false;    // the destination root could not be listed
    int deletions_skipped = 0;        // deletions asked for without force
    std::shared_ptr<const LocalDir> source_dir;  // a local source's held root
};

// Compares source and destination. Files count as changed when their
// sizes or their modification times differ (in whole seconds, the
// resolution of SFTP times; a transfer gives the copy the source's time);
// with `checksum`, entries that both carry a checksum are compared by
// content instead. Deletions happen only with both `del` and `force` (with
// `del` alone they are counted as skipped), and never below a source
// directory that could not be listed. Throws SyncError when the source root
// could not be listed.
SyncPlan compute_diff(const ScanResult& source, const ScanResult& dest, bool del, bool force, bool checksum);

// One file to copy: its path below the source and destination roots, the
// size the scan saw and the source's modification time, which the copy
// takes. A download that makes a new file gives it `mode` (the remote
// listing's permission bits, when it had them) masked by the umask, never
// set-id. The path is the plan's, whose folders every file of a folder
// shares: a batch of files deep in a tree holds each folder's path once.
struct FileCopy {
    RelPath rel;
    std::string src_root, dst_root;
    std::uint64_t size = 0;
    double mtime = 0.0;
    std::optional<std::uint32_t> mode;
    bool listed_free = false;  // nothing had the name dst() when the destination was listed
    // A local source: its root, held since the scan, and the file the scan saw.
    std::shared_ptr<const LocalDir> src_dir;
    std::optional<FileStamp> src_stamp;
    // The whole paths, made when asked for.
    std::string src() const;
    std::string dst() const;
};
using FileCopies = std::vector<FileCopy>;

struct SyncCallbacks {
    std::function<void(const FileCopy& file)> transfer_fn;
    std::function<void(const std::string& path)> delete_fn;
    std::function<void(const std::string& path)> mkdir_fn;
    std::function<void(const std::string& path)> rmdir_fn;
    // Optional: moves many small files at once; the error text of each file
    // that failed. Used for runs of consecutive transfers of files up to
    // BATCH_FILE_BYTES.
    std::function<std::vector<std::optional<std::string>>(const FileCopies& files)> transfer_many_fn;
    // Optional: makes many directories at once (never a parent and its
    // child in one call); the error text of each that failed.
    std::function<std::vector<std::optional<std::string>>(const std::vector<std::string>& paths)> mkdir_many_fn;
};

// Limits of one batch of transfer_many_fn: every batch ends with the round
// trips of its last files' requests, so a batch is large; its bytes bound
// how long it runs without telling its progress.
inline constexpr std::size_t BATCH_FILES = 32768;
inline constexpr std::uint64_t BATCH_BYTES = 64ull << 20;
inline constexpr std::uint64_t BATCH_FILE_BYTES = 256 * 1024;

using ProgressFn = std::function<void(const std::string& action, const std::string& path, std::uint64_t done,
                                      std::uint64_t total)>;

struct ExecResult {
    std::uint64_t total_bytes = 0;
    std::vector<std::string> errors;
    // Errors past what the report can list (MAX_REPORT_ERROR_BYTES, with
    // the plan's before them): counted, their texts not kept.
    std::size_t errors_not_kept = 0;
};

// Carries out the plan's actions in order, one callback at a time (a run of
// small transfers as one transfer_many_fn call, when given); a failed
// action is recorded in the errors and the run goes on. With mkdir_many_fn,
// every directory to make is made first, a level of depth per call, so that
// runs of transfers go on across directories. Progress is reported in
// action order, for a batch once it is done. A dry run calls no
// callback but reports progress as if it had. A failing progress_fn stops
// the run.
ExecResult execute_sync(SyncPlan& plan, const SyncCallbacks& cb, const std::string& source_root,
                        const std::string& dest_root, bool dry_run, const ProgressFn& progress_fn = {});

struct SyncReport {
    std::string source, destination, server, direction;
    bool dry_run = false;
    int added = 0, updated = 0, deleted = 0, unchanged = 0;
    int dirs_created = 0, dirs_removed = 0, skipped = 0;
    std::uint64_t total_bytes = 0;
    double duration = 0.0;
    std::vector<std::string> errors;
    // Errors past what one reply carries: counted, not listed.
    std::size_t errors_not_listed = 0;
    std::vector<std::string> warnings;  // what was asked for and left undone on purpose
    json to_dict() const;
    std::size_t error_count() const { return errors.size() + errors_not_listed; }
};

// The wire size the listed errors of a report may take: the whole report
// stays well inside one message.
inline constexpr std::size_t MAX_REPORT_ERROR_BYTES = 8 * 1024 * 1024;

// Keeps the errors, in order, that fit in `budget` bytes of the wire form;
// the rest are counted in `errors_not_listed`.
void cap_report_errors(SyncReport& report, std::size_t budget = MAX_REPORT_ERROR_BYTES);

// Errors offered in order to a list of `budget` bytes of the wire form:
// each fits while every one before it did.
class ErrorsThatFit {
public:
    explicit ErrorsThatFit(std::size_t budget) : budget_(budget) {}
    bool take(std::string_view text);

private:
    std::size_t budget_, used_ = 0;
    bool full_ = false;
};

// Counts the actions that were carried out (all planned ones in a dry run);
// the errors are the plan's followed by `errors` and `errors_not_kept` more,
// as many listed as fit (cap_report_errors).
SyncReport build_sync_result(const SyncPlan& plan, const std::string& source, const std::string& destination,
                             const std::string& server, const std::string& direction, std::uint64_t total_bytes,
                             double duration, const std::vector<std::string>& errors, bool dry_run,
                             std::size_t errors_not_kept = 0);

// "root/rel", without doubling a trailing slash of the root.
inline std::string join_path(const std::string& root, const std::string& rel) {
    if (rel.empty()) return root;
    if (!root.empty() && root.back() == '/') return root + rel;
    return root + "/" + rel;
}

inline std::string FileCopy::src() const { return join_path(src_root, rel.str()); }
inline std::string FileCopy::dst() const { return join_path(dst_root, rel.str()); }

// The relative path of `name` in the scanned directory `dir` ("" is the root).
inline std::string rel_join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
}

}  // namespace bf
