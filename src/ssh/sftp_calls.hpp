#pragma once
// Single SFTP requests of one operation (open, look at, close, remove, make
// a folder, read a link), built and read here rather than by libssh: each
// reply is read whole, at most MAX_PACKET long and due within the answer
// limit, as a batch's are. The caller holds io_mu.
#include "ssh/sftp_wire.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace bf {

// The body of a reply of `type` to `request` that should be of type `want`
// (for a STATUS: one of OK). Else throws SftpIOError: a STATUS's words and
// code (OK too, where something else was due), or, with code FX_FAILURE,
// what came instead ("the server answered OPEN with ATTRS").
std::string_view wanted_reply(std::uint8_t request, std::uint8_t want, std::uint8_t type, std::string_view body);
// The attributes of an ATTRS reply's body; SftpIOError when malformed.
RemoteAttrs attrs_reply(std::uint8_t request, std::string_view body);

// Sends `type` with `fields` and returns the reply's body (after the id)
// when it is of type `want`, else throws as wanted_reply does.
std::string sftp_call(SSHSession::Impl& s, sftp_session sftp, std::uint8_t type, const std::string& fields,
                      std::uint8_t want);
// The same for a request answered by a status: returns on OK.
void sftp_call_ok(SSHSession::Impl& s, sftp_session sftp, std::uint8_t type, const std::string& fields);

// One string field: a path, a handle.
std::string string_field(const std::string& v);

// STAT or LSTAT (`type`) of `path`.
RemoteAttrs sftp_attrs_of(SSHSession::Impl& s, sftp_session sftp, std::uint8_t type, const std::string& path);
// FSTAT of an open handle.
RemoteAttrs sftp_fstat_of(SSHSession::Impl& s, sftp_session sftp, const std::string& handle);
// Opens `path` with SFTP's open flags and, for a new file, `perms`; returns
// its handle. A reply that is neither a handle nor a status may leave the
// server holding a handle never told: the channel is closed, so that its
// server process ends.
std::string sftp_open_handle(SSHSession::Impl& s, sftp_session sftp, const std::string& path, std::uint32_t flags,
                             std::optional<std::uint32_t> perms = std::nullopt);
// OPENDIR of `path`, likewise.
std::string sftp_opendir_handle(SSHSession::Impl& s, sftp_session sftp, const std::string& path);
// CLOSE of a handle, its reply taken; what it says is of no use to the
// caller, and a channel out of step is closed (see in_step).
void sftp_close_handle(SSHSession::Impl& s, sftp_session sftp, const std::string& handle);
// READLINK: the target, at most LINK_TARGET_MAX bytes (a longer one is an
// error).
std::string sftp_link_target(SSHSession::Impl& s, sftp_session sftp, const std::string& path);

}  // namespace bf
