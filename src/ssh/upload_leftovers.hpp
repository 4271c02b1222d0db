#pragma once
// The copies single uploads to one destination leave when they are cut
// (a killed daemon, a lost connection): each under a name of its own
// beside the destination, so nothing else finds them. An upload to that
// destination removes them, and an upload into its folder the resumable
// copies there that have expired.
#include "ssh/sftp_wire.hpp"

#include <cstdint>
#include <string>

namespace bf {

// Entries of the destination's folder read at most.
constexpr std::uint32_t LEFTOVER_LISTING_MAX = 100000;

// Removes, beside `dest`, the copies of `dest` under a side file name with
// a tag whose writer has ended or cannot be asked, and the resumable
// copies (the fixed name) of any file of its folder: never `keep`, the
// caller's own; each a regular file of `login_uid` with one link,
// unchanged for the bound leftover_age_bound gives it by the server's
// clock (`server_now`, the modification time of a file the caller has
// just written). Failures leave the copies where they are.
void sweep_upload_leftovers(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp, const std::string& dest,
                            const std::string& keep, std::uint32_t login_uid, std::uint32_t server_now);

// Whether an upload that has written `dest` on the server of `s` is to
// sweep its folder for resumable copies past their expiry: the first to
// ask for a folder of a server (host, port, login), then once an hour,
// so that uploads into one folder do not each read its listing. Bounded:
// the folders of the longest ago are forgotten first.
bool folder_sweep_due(const SSHSession::Impl& s, const std::string& dest);

}  // namespace bf
