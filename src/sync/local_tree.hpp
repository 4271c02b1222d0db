#pragma once
// Writes below a local root without ever following a symbolic link that
// sits inside it: every directory on the way is opened with O_NOFOLLOW, and
// files are written to a fresh temporary file that is renamed into place,
// so a link at the destination is replaced, not written through. The root
// itself is taken as given.
#include "core/unique_fd.hpp"

#include <sys/types.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bf {

// A symbolic link (or other non-directory) sits where a directory was expected.
class UnsafePathError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class LocalTree {
public:
    explicit LocalTree(std::string root);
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

private:
    std::string relative(const std::string& path) const;
    // Opens the directory of `rel`'s parent (creating missing ones when asked);
    // returns its descriptor and sets `name` to the last component.
    int open_parent(const std::string& rel, bool create, std::string& name) const;
    // A folder kept open for the next files written in it.
    struct KeptDir {
        std::string dir;  // relative to the root
        UniqueFd fd;
        bool acl_free = false;  // surely no default ACL
    };
    // The folders kept at most: files come directory by directory, but the
    // reads of a few files at a time are answered in any order.
    static constexpr std::size_t KEPT_DIRS = 8;
    // The same as open_parent, kept open for the next files in the same
    // directory; owned by the tree.
    const KeptDir& parent_for_write(const std::string& rel, std::string& name);
    // The directory of `rel`'s parent, opened along the chain of the last
    // one asked for (its shared part is not walked again: removals come
    // deepest first, so a tree's are linear in its size); owned by the tree.
    int parent_in_chain(const std::string& rel, std::string& name);
    void drop_chain();
    std::string root_;
    std::string prefix_;  // the root with one slash after it: what every path starts with
    // Read once: nothing in the process changes it while a tree is written.
    mode_t umask_;
    std::vector<KeptDir> kept_;  // the latest used first
    UniqueFd root_fd_;
    std::vector<std::pair<std::string, UniqueFd>> chain_;  // components below the root, each opened
};

}  // namespace bf
