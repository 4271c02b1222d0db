#pragma once
// Writes and removals below a local root through descriptors held from the
// root down: the root is opened once (or held since the scan), every folder
// below it is opened relative to the one above with O_NOFOLLOW, and files
// are written to a side file renamed into place, so a link at the
// destination is replaced, not written through. A folder the scan saw that
// is another one now (renamed or replaced since), and a file to remove that
// is not the one the scan saw, are errors: nothing is written or removed
// there.
#include "core/local_path.hpp"
#include "core/unique_fd.hpp"
#include "sync/scan_entries.hpp"

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bf {

struct ScanResult;

// A symbolic link (or other non-directory) sits where a directory was
// expected, or a folder or file is no longer the one that was scanned.
class UnsafePathError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the trees writing below one root share: the root, held, what the
// scan saw below it, and the folders made since. Safe to use from several
// threads at once.
class LocalFolders {
public:
    // The root by its path: opened once, when first needed (by the rules of
    // core/local_path.hpp).
    explicit LocalFolders(std::string root);
    // A root held already; `scanned` (may be null): the scan of it, which
    // outlives this.
    LocalFolders(std::shared_ptr<const LocalDir> root, const ScanResult* scanned);

    const std::string& path() const { return path_; }
    // The root's descriptor; throws when it cannot be opened.
    int root_fd();
    // Makes the root (and its missing ancestors) when it is not there.
    void make_root();
    // The scan's place of the root, and of `name` in the folder at place
    // `folder`; NONE where the scan saw nothing (or there is no scan).
    ScanEntries::Id root_place() const { return scan_ ? ScanEntries::ROOT : ScanEntries::NONE; }
    ScanEntries::Id place(ScanEntries::Id folder, std::string_view name) const;
    // What the scan saw at a place, when it saw anything there.
    std::optional<FileStamp> scanned(ScanEntries::Id place) const;
    // The folder that should be at `rel` (the scan's place `place`): the
    // scanned one, or the one a tree made there.
    std::optional<FileId> folder(std::string_view rel, ScanEntries::Id place) const;
    void made(std::string_view rel, FileId id);

private:
    std::string path_;
    const ScanResult* scan_ = nullptr;
    mutable std::mutex mu_;
    std::shared_ptr<const LocalDir> root_;
    std::map<std::string, FileId, std::less<>> made_;
};

class LocalTree {
public:
    explicit LocalTree(std::string root);
    explicit LocalTree(std::shared_ptr<LocalFolders> folders);
    ~LocalTree();
    LocalTree(const LocalTree&) = delete;
    LocalTree& operator=(const LocalTree&) = delete;

    // `path` is the root joined with a relative path, as the sync executor
    // builds it; anything else is refused.
    //
    // Creates the missing parent directories, then calls fill(tmp_path) to
    // write the content into a side file of this transfer, gives it the
    // modification time `mtime` (seconds since the epoch) and puts it in
    // place (core/local_replace.hpp; on disk first when it replaces a file).
    // A new file takes `mode`, the source's permission bits (0666 when
    // unknown), masked by the umask the process had when the tree was made;
    // a replaced one keeps its own.
    void write_file(const std::string& path, const std::function<void(const std::string& tmp_path)>& fill,
                    double mtime, std::optional<mode_t> mode);
    // The same with the content at hand. `listed_free`: nothing had the name
    // when the destination was listed, so it is not looked up first (a file
    // that appeared since is still never written through or over unchecked).
    void write_bytes(const std::string& path, std::string_view content, double mtime, std::optional<mode_t> mode,
                     bool listed_free = false);
    // Creates the directory and its missing ancestors; an existing one is fine.
    void make_dirs(const std::string& path);
    // Removes a file or link (never what a link points to).
    void remove_file(const std::string& path);
    // Removes an empty directory; throws std::system_error when it cannot.
    void remove_dir(const std::string& path);

    // Descriptors the walk keeps open along its way down at most (the
    // deepest ones): a deep tree is climbed back up through "..", each
    // step checked to be the folder walked down.
    static constexpr std::size_t CHAIN_FDS = 16;

private:
    std::string_view relative(const std::string& path) const;
    // The folder at `rel_dir` ("": the root), opened along the chain of
    // folders walked last: its shared part is not walked again (removals
    // come deepest first, writes folder by folder, so a tree's are linear in
    // its size). With `create`, missing folders are made. Owned by the tree.
    int walk_to(std::string_view rel_dir, bool create);
    // Cuts the chain to its first `keep` folders, the last of them open.
    void climb_to(std::size_t keep);
    // The scan's place of the folder the chain ends at.
    ScanEntries::Id chain_place() const;
    // How many of the chain's first folders `rel_dir` lies in.
    std::size_t shared_levels(std::string_view rel_dir) const;
    // The chain's first `levels` folders, as a path.
    std::string_view chain_path(std::size_t levels) const;
    // Refuses a name that leads elsewhere than into a folder below ("",
    // ".", ".."); `rel` is the path it is part of.
    void check_name(std::string_view name, std::string_view rel) const;
    // A folder kept open for the next files written in it.
    struct KeptDir {
        std::string dir;  // relative to the root
        UniqueFd fd;
        bool acl_free = false;  // surely no default ACL
    };
    // The folders kept at most: files come directory by directory, but the
    // reads of a few files at a time are answered in any order.
    static constexpr std::size_t KEPT_DIRS = 8;
    // The parent of `rel`, made when missing, kept open for the next files
    // in the same directory; `name` is set to the last component.
    const KeptDir& parent_for_write(std::string_view rel, std::string& name);
    struct Level {
        std::size_t end;  // where its name ends in chain_path_
        FileId id;
        ScanEntries::Id place;  // in the scan
        UniqueFd fd;  // closed above the deepest CHAIN_FDS levels
    };
    std::shared_ptr<LocalFolders> folders_;
    std::string prefix_;  // the root with one slash after it: what every path starts with
    // Read once: nothing in the process changes it while a tree is written.
    mode_t umask_;
    std::vector<KeptDir> kept_;  // the latest used first
    std::vector<Level> chain_;   // folders below the root, each opened once
    std::string chain_path_;     // their names, joined by slashes
};

}  // namespace bf
