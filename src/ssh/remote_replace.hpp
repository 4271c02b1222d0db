#pragma once
// How an upload replaces a remote file. One place for the rules, used by
// the single upload and by the files a sync batch hands to it:
//
// - The content goes to a copy beside the destination, created 0600 with
//   O_EXCL at its fixed side file name when that is free (a resume
//   continues it there, when it is the login's with one link), else at a
//   side file name of its own (core/side_name.hpp): two uploads never share
//   a copy. A sync's upload takes a name of its own from the start, held
//   while it writes, so what a cut leaves is known for a leftover at once
//   (the next sync of the folder removes it). A fresh upload never writes
//   into a copy it found; one of ours at the fixed name that has not
//   changed for STALE_MINUTES by the server's clock (longer than any upload
//   under way leaves its copy alone) is removed.
// - The destination, as LSTAT shows it:
//   missing: the copy is renamed into place with the source's mode as the
//     server's umask allows it (without write bits for group and others
//     when the umask is unknown), never set-id;
//   a regular file the login owns with one link: the copy is renamed over
//     it and keeps its permission bits (set-id dropped) and group; when it
//     is read-only (and the login is not root) the upload is refused, as
//     writing into it would be;
//   another account's file, a file with several links, or a rename the
//     server refuses for want of permission: the verified copy is written
//     into the existing file (copy-data on the server, else sent again), so
//     owner, mode and links stay; a file the login cannot write is refused;
//   a folder that takes no copy: the content is written straight into the
//     existing file and verified there, as a plain in-place write would be;
//   a symbolic link the login owns: followed (the link stays); one of
//     another account: refused; a directory or special file: refused;
//     all before anything is transferred.
// - Servers without posix-rename get the old file moved aside and back on
//   failure, never after a definite permission refusal. Every failure but
//   a cut connection removes the copy.
#include "core/side_name.hpp"
#include "ssh/sftp_transfer.hpp"
#include "ssh/sftp_wire.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace bf {

// Shell text printing the facts for `dest` as "L <links>" and "U <umask>"
// lines (the link count from `ls -ldn`, which every system has).
std::string remote_facts_cmd(const std::string& dest);
// Takes a line of remote_facts_cmd's output into `facts`; false for any
// other line.
bool parse_fact_line(const std::string& line, RemoteFacts& facts);

class RemoteReplace {
public:
    static constexpr std::uint32_t STALE_MINUTES = 30;

    // The common case, which a batch of files takes without a RemoteReplace
    // of its own: `dest` (as LSTAT shows it) is a regular file the login
    // owns and may write, so its copy is renamed over it (posix-rename)
    // after taking these permission bits and, where known, group (sent with
    // `uid` as the owner). None: the rules above decide, one file at a time.
    struct PlainReplace {
        std::uint32_t perms;
        std::optional<std::uint32_t> gid;
        std::uint32_t uid;
    };
    static std::optional<PlainReplace> plain_replace(const RemoteAttrs& dest, std::uint32_t login_uid);

    // Looks at the destination and opens the copy (or, where no copy can be
    // made, the destination itself). Throws SftpIOError naming the cause.
    // `list_links`: the destination's link count is to come from its
    // folder's listing (RemoteFacts::look_up_links), which is then opened
    // in the same flight.
    RemoteReplace(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp, const std::string& remote,
                  std::uint32_t source_mode, std::uint64_t total, CopyName name, bool list_links = false);
    RemoteReplace(const RemoteReplace&) = delete;
    RemoteReplace& operator=(const RemoteReplace&) = delete;

    const std::string& handle() const { return handle_; }
    // Where the content is being written, and what it replaces.
    const std::string& written_path() const { return written_; }
    const std::string& target() const { return target_; }
    std::uint64_t offset() const { return offset_; }
    // The content goes straight into the destination.
    bool direct() const { return direct_; }

    // Sent right behind the last write, under io_mu, so that no round trip
    // of its own is spent on them: the first read of the folder's listing
    // and its close, and, where the mode is known by now, the copy's mode
    // (and group) and its close. Nothing that puts the copy in place: the
    // rename waits for the verdict. Returns the ids sent, whose replies
    // take_prepared reads; a caller that fails first reads them itself.
    std::vector<std::uint32_t> prepare_locked();
    void take_prepared();

    // A write failed with a status: the copy is removed, and a full disk
    // said as such. Returns the message to report.
    std::string failed(const std::string& why) noexcept;
    // The content did not verify: the copy is removed.
    void discard() noexcept;
    // Puts the verified copy in place. `resend(handle)` writes the content
    // again into an open destination where the server cannot copy it.
    void finish(const RemoteFacts& facts, const std::function<void(const std::string& handle)>& resend);
    // After finish: the mode could not be given to the copy, which the
    // server refuses to set (see attributes_refused); it kept the mode it
    // was created with.
    bool mode_not_kept() const { return mode_not_kept_; }
    // finish failed while the copy's rename into place was out unanswered:
    // the copy may have taken the place.
    bool rename_unanswered() const { return rename_unanswered_; }

private:
    void look(const std::string& path, int hops);
    void open_fresh();
    void remove_if_stale(const std::string& fixed, const SftpReply& left);
    void close_and_remove(bool remove) noexcept;
    std::uint32_t copy_perms(const RemoteFacts& facts) const;
    // Sends the copy's mode (and group) and its close; ids in the order sent.
    struct Shaping {
        std::uint32_t group = 0, mode = 0, close = 0;
    };
    Shaping send_shaping_locked(std::uint32_t perms);
    std::optional<std::uint32_t> login_uid();
    void check_writable();
    std::uint32_t new_mode(const RemoteFacts& facts) const;
    bool rename_over();
    void write_into(const std::function<void(const std::string&)>& resend);
    // Copies the content of the open copy into the open handle `into`
    // (copy-data on the server, else resend).
    void copy_into(const std::string& into, const std::string& into_path,
                   const std::function<void(const std::string&)>& resend);
    void reopen_copy();
    // Closes an open handle; the caller holds the session's I/O lock.
    SftpReply close_handle_locked(const std::string& handle);
    // Whether the closed copy has `perms` (and, replacing, the group).
    bool copy_fits(std::uint32_t perms);
    // A second copy created with `perms`, which takes the first's part.
    void recopy(std::uint32_t perms, const std::function<void(const std::string&)>& resend);
    [[noreturn]] void refuse(const std::string& why, int code);

    SSHSession::Impl& s_;
    std::uint64_t g_;
    sftp_session sftp_;
    std::string remote_;  // as the caller named it
    std::string target_;  // after following the login's links
    std::uint32_t source_mode_;
    std::uint64_t total_;
    bool resume_;
    bool single_;                   // a single upload's (not a sync's, which sweeps its own)
    bool sweep_at_finish_ = false;  // a resumed copy: the leftovers are swept once it is written
    std::optional<SideTag> tag_;  // of the copy, when it has a name of its own
    std::optional<SideTag> recopy_tag_;  // of a second copy (recopy)
    enum class Kind { absent, regular, link } kind_ = Kind::absent;
    bool mode_not_kept_ = false;
    bool rename_unanswered_ = false;
    RemoteAttrs dest_;
    std::string temp_;  // the copy; empty when writing straight into the target
    std::string written_;
    std::string handle_;
    std::uint64_t offset_ = 0;
    bool direct_ = false;
    bool open_ = false;
    bool created_ = false;  // the copy was made by this upload
    // The copy's handle was closed by prepare_locked (the copy stays ours);
    // its mode's and close's answers wait for finish.
    bool closed_ = false;
    std::uint32_t prepared_perms_ = 0;
    SftpReply prepared_mode_, prepared_close_;
    // The folder's listing, opened with the destination's first look.
    bool list_links_;
    std::string dir_handle_;
    std::uint32_t id_readdir_ = 0, id_closedir_ = 0;
    Shaping prepared_;
    bool listing_found_ = false;  // the destination was in its first part
    std::optional<std::uint32_t> listed_links_;
};

}  // namespace bf
