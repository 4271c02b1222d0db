#pragma once
// What an upload needs to know of its destination (RemoteFacts) without a
// command on the server for every upload: starting one costs the server a
// process or three, more than the whole SFTP work of a small file.
//
// - The link count: SFTP gives none in a file's attributes, but servers
//   list a folder's entries as `ls -l` does, the count in the second
//   column; the listing is read up to LISTED_MAX entries.
// - The umask and uid: the login's, the same for every command of one
//   connection, so each is asked once per connection and remembered.
#include "ssh/sftp_wire.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bf {

// What the server's own tools told about an upload's destination.
struct RemoteFacts {
    std::optional<std::uint32_t> links;
    std::optional<std::uint32_t> umask;
    // Links not told: the folder's listing is asked, else a command (a
    // single small upload, which runs no command of its own).
    bool look_up_links = false;
};

struct ListedLinks {
    bool found = false;                  // the entry was in the listing
    std::optional<std::uint32_t> links;  // its count, when it is a regular file that shows one
};
// Looks for the entry `name` in an NAME reply's body (after the
// id). Throws SftpIOError for a malformed body.
ListedLinks links_in_listing(const std::string& body, const std::string& name);

constexpr std::uint32_t LISTED_MAX = 1000;

// The folder whose listing shows `path`, and its name there (empty for a
// path ending in a slash).
struct ListingPlace {
    std::string dir;
    std::string name;
};
ListingPlace listing_place(const std::string& path);

// How a listing of one folder by hand-built requests ended: read to its
// end, stopped by its reader or at its bound, or failed (refused, or a
// reply of another kind or shape than a listing's: what it gave so far is
// not the folder's content).
enum class FolderRead { whole, stopped, failed };
// Lists `dir` (OPENDIR, READDIR to its end, CLOSE), handing each entry to
// `visit` until it returns false or `most` entries were read. The caller
// holds io_mu. Every reply is read whole, so the channel stays in step
// whatever they say.
FolderRead read_folder(SSHSession::Impl& s, sftp_session sftp, const std::string& dir, std::uint32_t most,
                       const std::function<bool(const DirEntry&)>& visit);

// The link count of the regular file `path` as its folder's listing shows
// it; no value when the listing does not tell (no such entry within
// LISTED_MAX, another kind of entry, a long name in another form, a folder
// that cannot be listed).
std::optional<std::uint32_t> listed_link_count(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp,
                                               const std::string& path);

// The facts of `dest` as a command on the server tells them (see
// remote_facts_cmd); nothing known when it cannot run.
RemoteFacts facts_by_command(SSHSession::Impl& s, const std::string& dest);

// The login's umask on the connection of generation `g`, once learned.
std::optional<std::uint32_t> known_umask(SSHSession::Impl& s, std::uint64_t g);
void remember_umask(SSHSession::Impl& s, std::uint64_t g, std::uint32_t umask);
// Likewise the login's uid (see remote_login_uid).
std::optional<std::uint32_t> known_login_uid(SSHSession::Impl& s, std::uint64_t g);
void remember_login_uid(SSHSession::Impl& s, std::uint64_t g, std::uint32_t uid);

}  // namespace bf
