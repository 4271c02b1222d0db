#pragma once
// The copies single uploads to one destination leave when they are cut
// (a killed daemon, a lost connection): each under a name of its own
// beside the destination, so nothing else finds them. An upload to that
// destination removes them.
#include "ssh/sftp_wire.hpp"

#include <cstdint>
#include <string>

namespace bf {

// Entries of the destination's folder read at most.
constexpr std::uint32_t LEFTOVER_LISTING_MAX = 100000;

// Removes the copies of `dest` under a side file name with a tag (never
// `keep`, the caller's own) whose writer has ended or cannot be asked,
// each a regular file of `login_uid` with one link, unchanged for the
// bound its writer gives (leftover_age_bound) by the server's clock
// (`server_now`, the modification time of a file the caller has just
// written). Failures leave the copies where they are.
void sweep_upload_leftovers(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp, const std::string& dest,
                            const std::string& keep, std::uint32_t login_uid, std::uint32_t server_now);

}  // namespace bf
