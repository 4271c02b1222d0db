#pragma once
// How a download replaces a local file. One place for the rules, used by
// the single download and by sync downloads:
//
// - The content goes to a side file of this transfer alone: created with
//   O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600 and locked (flock) for as long as
//   it is in use, so no other transfer writes, resumes or removes it. The
//   caller writes it through fd() and says, at the end, whether what it
//   wrote was verified: commit() puts it in place, discard() removes it.
// - Its name is the fixed side_file_name of the destination when that is
//   free (a resume finds it there), else one with a tag of its own
//   (core/side_name.hpp). A leftover at the fixed name
//   is used (resume) or removed only when it is a regular file of ours with
//   one link that no one holds locked; any other file is never touched.
// - The destination, checked before anything is transferred:
//   missing: a new file, mode `new_mode` masked by the umask (0666 when
//     the source's is unknown), never set-id;
//   a regular file of ours with one link in a folder we can write: the side
//     file is renamed over it and takes its permission bits (set-id bits
//     dropped, as a write by its owner drops them);
//   a regular file of another owner, with several links, or in a folder we
//     cannot write: the verified content is written into it, so owner,
//     mode and links stay (the side file then lives in the temporary
//     folder where the destination's folder takes none);
//   not writable by us: refused, as writing into it would be;
//   a symbolic link: followed when we own it and `follow_own_link`
//     (the link stays, its target gets the content), else refused; sync,
//     which never follows links below its root, replaces the link itself;
//   a directory or other special file: refused.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bf {

// A destination that cannot be replaced, or a side file that cannot be made;
// the message names the path and the cause.
class LocalReplaceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LocalReplaceOptions {
    bool resume = false;           // continue a leftover side file of ours
    bool follow_own_link = true;   // a destination link we own: write its target
    // The process's umask, when the caller read it once for many files
    // (reading it costs more than writing a small file); else read here.
    std::optional<mode_t> umask{};
};

class LocalReplace {
public:
    // `dest` is opened in the folder its path names.
    explicit LocalReplace(const std::string& dest, LocalReplaceOptions opt = {});
    // `name` inside the open folder `dir_fd` (kept open by the caller for
    // the object's lifetime); `shown` is the path messages use.
    LocalReplace(int dir_fd, const std::string& name, const std::string& shown, LocalReplaceOptions opt = {});
    ~LocalReplace();  // discards unless committed
    LocalReplace(const LocalReplace&) = delete;
    LocalReplace& operator=(const LocalReplace&) = delete;

    // The side file, open for reading and writing, positioned at its end.
    int fd() const { return fd_; }
    // Bytes already in a resumed side file (0 for a fresh one).
    std::uint64_t resumed() const { return resumed_; }
    // Whether an existing file is being replaced (a crash must not cost it:
    // commit with `durable`).
    bool replaces() const { return replaces_; }
    // The side file's content is replaced by what `fill(out_fd)` writes
    // into a new side file (a conversion of the content).
    template <class F>
    void rewrite(F&& fill) {
        int out = open_side_again();
        try {
            fill(out);
        } catch (...) {
            drop_second(out);
            throw;
        }
        swap_side(out);
    }

    // Puts the side file's content in place. `new_mode`: the source's mode,
    // for a new file; `mtime`: set on the result; `durable`: on disk before
    // it takes the destination's name. Throws LocalReplaceError; the side
    // file is removed then too.
    void commit(std::optional<mode_t> new_mode = std::nullopt, std::optional<timespec> mtime = std::nullopt,
                bool durable = false);
    // Removes the side file; the destination stays as it was.
    void discard() noexcept;
    // Leaves a side file at the fixed name for a later resume (an empty one,
    // or one at another name, is removed): for a transfer cut short.
    void keep() noexcept;
    // Empties a resumed side file, to start afresh.
    void restart();

    // Writes `content` as the new file `name` in `dir_fd` when nothing has
    // that name yet, in fewer steps than a side file: an unnamed file,
    // filled, given its mode (as commit gives a new file) and time, then
    // linked at the name. False, with nothing left behind, when the name is
    // taken (even meanwhile) or any step fails: the caller then takes the
    // way of a LocalReplace, which says what went wrong. `listed_free`: the
    // caller saw the name free just before (a listing), so it is not looked
    // up first; the link still refuses a name taken since.
    // `no_default_acl`: the folder has none (may_have_default_acl is false), and `umask`
    // is the process's, so the mode is given at creation instead of set
    // after.
    static bool write_new(int dir_fd, const std::string& name, std::string_view content,
                          std::optional<mode_t> new_mode, std::optional<timespec> mtime, mode_t umask,
                          bool listed_free = false, bool no_default_acl = false);
    // Whether the open folder `dir_fd` may hold a default ACL (which, not
    // the umask, masks a new file's mode): true unless it surely has none.
    static bool may_have_default_acl(int dir_fd);
    // The process's umask, read without changing it.
    static mode_t process_umask();
    // Whether `name` is a side file name of this scheme.
    static bool is_side_name(std::string_view name);
    // Removes the side file `name` in `dir_fd` when it is a leftover of a
    // transfer that ended (regular, ours, one link, not locked); true when
    // it was removed.
    static bool remove_if_stale(int dir_fd, const std::string& name);

private:
    void prepare(LocalReplaceOptions opt);
    void open_side(bool resume);
    int open_side_again();
    void drop_second(int fd) noexcept;
    void swap_side(int fd);
    void write_in_place(std::optional<timespec> mtime, bool durable);

    std::string shown_;
    int dir_ = -1;          // the destination's folder
    bool own_dir_ = false;  // dir_ was opened here
    std::string name_;      // the destination's name in dir_
    bool replaces_ = false;
    bool in_place_ = false;  // the content is written into the existing file
    std::optional<mode_t> keep_mode_;  // the replaced file's bits
    int side_dir_ = -1;      // where the side file lives (dir_, or the temporary folder)
    std::string side_name_;  // empty for an unnamed side file
    std::string second_name_;  // the side file rewrite() is filling
    int fd_ = -1;
    std::uint64_t resumed_ = 0;
    bool done_ = false;
    std::optional<mode_t> umask_;  // as the caller read it
};

}  // namespace bf
