#pragma once
// Writes below a local root without ever following a symbolic link that
// sits inside it: every directory on the way is opened with O_NOFOLLOW, and
// files are written to a fresh temporary file that is renamed into place,
// so a link at the destination is replaced, not written through. The root
// itself is taken as given.
#include <functional>
#include <stdexcept>
#include <string>

namespace bf {

// A symbolic link (or other non-directory) sits where a directory was expected.
class UnsafePathError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class LocalTree {
public:
    explicit LocalTree(std::string root) : root_(std::move(root)) {}

    // `path` is the root joined with a relative path, as the sync executor
    // builds it; anything else is refused.
    //
    // Creates the missing parent directories, then calls fill(tmp_path) to
    // write the content into a temporary file beside the destination and
    // renames it onto the destination.
    void write_file(const std::string& path, const std::function<void(const std::string& tmp_path)>& fill);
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
    std::string root_;
};

}  // namespace bf
