#pragma once
// What a cut connection leaves of an upload whose rename into place went
// out unanswered: the server may have carried it out. Whether it did is
// looked at on the connection made again, for a batch's files and a single
// upload alike.
#include "ssh/sftp_pipeline.hpp"
#include "ssh/sftp_transfer.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bf {

// A file whose rename went out unanswered: it may or may not have taken
// its place.
struct UnsettledPut {
    std::size_t index = 0;  // in the caller's results
    std::string path, temp;
    std::uint64_t size = 0;
    // Sent as the plain RENAME, which a server may carry out as a link and
    // an unlink of the copy (posix-rename is one step).
    bool plain = false;
};

// Looks, over `queue` (a connection made since the cut), at where each
// unsettled file would be: one whose destination is a regular file of the
// size sent, its side copy gone, took its place before the cut and is no
// failure in `results`; the others stay failed, a plain rename's whose copy
// is still there beside a file of its size saying that it may be in place. As with an answered rename,
// its time may be missing: the next sync sends it.
void settle_unsettled(RequestQueue& queue, const std::vector<UnsettledPut>& files,
                      std::vector<std::optional<std::string>>& results);

// Whether a file found in place holds what was sent, asked on the
// connection made again (`g`, `sftp`).
using WholeCheck = std::function<bool(std::uint64_t g, sftp_session sftp, const UnsettledPut& file)>;

// settle_unsettled on a connection made again (the daemon's ordinary
// reconnect), and `whole` of each file found in place; where no connection
// can be made, each error says that the file may be in place.
void look_again_after_cut(SSHSession::Impl& s, const std::vector<UnsettledPut>& files,
                          std::vector<std::optional<std::string>>& results, const WholeCheck& whole = nullptr);

// A single upload (sftp_put_file) cut after its rename went out.
class RenameCut : public SSHError {
public:
    RenameCut(const SSHError& cut, UnsettledPut file) : SSHError(cut), file(std::move(file)) {}
    UnsettledPut file;
};

// Settles a RenameCut: returns when the file is in place and whole, as the
// upload's own checks say it (`hooks.read_back` handed the destination's
// content, then `hooks.verify` asked of the destination's path, each where
// given: the checks the copy passed before its rename); else throws the
// cut (SSHError) with look_again_after_cut's words.
void settle_rename_cut(SSHSession::Impl& s, const RenameCut& cut, const SftpTransferHooks& hooks);

}  // namespace bf
