#pragma once
// Whole-file transfers over an open SFTP channel, and what they are told
// on the way.
#include "ssh/remote_facts.hpp"
#include "ssh/ssh_session.hpp"

#include <libssh/sftp.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bf {

// Pipelined whole-file transfers over an open SFTP session.
// `progress(done)` is called outside io_mu after every chunk and may throw
// to abort.
struct SftpTransferHooks {
    std::function<void(std::uint64_t)> progress;
    // Every byte of the file, in order (for hashing); on a thread of its own
    // for all but small files.
    std::function<void(const char*, size_t)> data;
    // Uploads: every byte once more, for a second digest; beside `data`, on
    // a thread of its own where `data` has one.
    std::function<void(const char*, size_t)> data_also;
    // Uploads: once the copy is open, with the path being written, the file
    // it is to replace and the length already in it; then, under io_mu, each
    // length the server has confirmed written.
    std::function<void(const std::string& written_path, const std::string& target, std::uint64_t offset)> started;
    std::function<void(std::uint64_t)> written;
    // Uploads: when set, the complete copy is read back from the server
    // through the handle it was written with, and its content handed here
    // before `verify` is asked; not called when it could not be read whole.
    std::function<void(const std::string& content)> read_back;
    // Uploads: asked with the path of the complete copy before it replaces
    // the destination; false leaves the destination as it was.
    std::function<bool(const std::string& written_path)> verify;
    // Uploads: what the server's tools told about the destination, once
    // verified (see RemoteReplace).
    std::function<RemoteFacts()> facts;
    // Uploads: an attribute ("mode", "modification time") the server would
    // not set (attributes_refused); the file was put in place without it.
    std::function<void(const std::string& attribute)> not_kept;
};
// Where an upload's copy is written (see RemoteReplace).
enum class CopyName {
    fixed,   // the fixed side file name, which a later resume finds
    resume,  // the same, continuing a copy of our own left by an earlier try
    own,     // a name of this upload alone, held while it writes (a sync's)
};
// Uploads into a copy beside the destination, which then takes its place
// by the rules of RemoteReplace; a failure leaves the destination
// untouched. Returns false when `verify` refused the copy.
bool sftp_put_file(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp, const LocalSource& local,
                   const std::string& remote, CopyName name, const SftpTransferHooks& hooks);
// Writes into `out_fd` from `offset` on (its first `offset` bytes are kept
// and hashed); returns the bytes now in it. `local` names it in messages.
// `durable`: on disk (fsync) before it returns. `size`: the file's size as
// the caller just saw it, which spares asking (the file is read to its end
// all the same, should it have changed). `listed_size`: a file a listing
// showed as a regular file of that size, refused (SftpIOError) unless what
// is opened is still that file (not_as_listed). A failure to write the
// local file throws LocalWriteError.
std::uint64_t sftp_get_file(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp, const std::string& remote,
                            int out_fd, const std::string& local, std::uint64_t offset, const SftpTransferHooks& hooks,
                            bool durable, std::optional<std::uint64_t> size = std::nullopt,
                            std::optional<std::uint64_t> listed_size = std::nullopt);
class LocalWriteError : public SftpIOError {
public:
    explicit LocalWriteError(const std::string& what) : SftpIOError(what, -1) {}
};
// Sets the modification time of the file at `path` (its access time to
// now); false when the server refuses to set attributes at all
// (attributes_refused), else throws SftpIOError on failure.
bool sftp_set_mtime(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp, const std::string& path,
                    std::uint32_t mtime);

// Uploads are checked by the server piece by piece as they are written:
// where each piece of a file of `total` bytes starts (whole MiB, the first
// at 0; the last piece runs to the end of the file).
std::vector<std::uint64_t> upload_piece_starts(std::uint64_t total);
// The server's script hashing the pieces of `path` named on its standard
// input, one line each: "<i> <first MiB> <MiB count>", or "<i> <first MiB>
// end" for one running to the end; it answers "<i> <checksum tool output>"
// per piece as each is done.
std::string remote_piece_sha256_cmd(const std::string& path);

}  // namespace bf
