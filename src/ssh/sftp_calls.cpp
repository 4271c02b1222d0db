// Single SFTP requests built by hand, their replies bounded and checked.
#include "ssh/sftp_calls.hpp"

#include "core/dir_entry.hpp"

namespace bf {

// SFTP strings go out as a 32-bit length and then the bytes, so "/a" becomes 6 bytes and an empty
// value is still 4.
std::string string_field(const std::string& v) {
    std::string b;
    put_string(b, v);
    return b;
}

// The view returned points into `body`, so it is valid only as long as the caller's buffer.
std::string_view wanted_reply(std::uint8_t request, std::uint8_t want, std::uint8_t type, std::string_view body) {
    // A STATUS is kept out of this shortcut even when it is the type wanted, because its code must
    // still be read: a failure arrives in the same packet type as OK.
    if (type == want && want != FXP_STATUS) return body;
    if (type != FXP_STATUS) throw SftpIOError(wrong_reply(request, type), static_cast<int>(FX_FAILURE));
    Fields f(body);
    std::pair<std::uint32_t, std::string> st;
    try {
        st = status_of(f);
    } catch (const SftpIOError&) {
        throw SftpIOError(malformed_reply(request, type), static_cast<int>(FX_FAILURE));
    }
    // OK counts only where a STATUS was due. An OPEN answered with OK brings no handle, so it
    // falls through to the throw, with status 0.
    if (want == FXP_STATUS && st.first == FX_OK) return {};
    throw SftpIOError(status_text(st.first, st.second), static_cast<int>(st.first));
}

std::string sftp_call(SSHSession::Impl& s, sftp_session sftp, std::uint8_t type, const std::string& fields,
                      std::uint8_t want) {
    SftpReply r = read_reply(s, sftp, send_next(s, sftp, type, fields));
    // This comes before wanted_reply, which throws for such a type. A STATUS leaves the channel
    // open, since a refused OPEN or OPENDIR holds no handle.
    if ((type == FXP_OPEN || type == FXP_OPENDIR) && r.type != FXP_HANDLE && r.type != FXP_STATUS)
        ssh_channel_close(sftp->channel);
    // Copied because the view refers to `r.body`, which ends with this function.
    return std::string(wanted_reply(type, want, r.type, r.body));
}

void sftp_call_ok(SSHSession::Impl& s, sftp_session sftp, std::uint8_t type, const std::string& fields) {
    (void)sftp_call(s, sftp, type, fields, FXP_STATUS);
}

// `request` serves only the error text, so that STAT, LSTAT and FSTAT share this parsing and each
// is named in its own failure.
RemoteAttrs attrs_reply(std::uint8_t request, std::string_view body) {
    try {
        return parse_attrs(body);
    } catch (const SftpIOError&) {
        throw SftpIOError(malformed_reply(request, FXP_ATTRS), static_cast<int>(FX_FAILURE));
    }
}

RemoteAttrs sftp_attrs_of(SSHSession::Impl& s, sftp_session sftp, std::uint8_t type, const std::string& path) {
    return attrs_reply(type, sftp_call(s, sftp, type, string_field(path), FXP_ATTRS));
}

RemoteAttrs sftp_fstat_of(SSHSession::Impl& s, sftp_session sftp, const std::string& handle) {
    return attrs_reply(FXP_FSTAT, sftp_call(s, sftp, FXP_FSTAT, string_field(handle), FXP_ATTRS));
}

namespace {

std::string handle_reply(SSHSession::Impl& s, sftp_session sftp, std::uint8_t type, const std::string& fields) {
    std::optional<std::string> handle = handle_in(sftp_call(s, sftp, type, fields, FXP_HANDLE));
    if (!handle) {
        // A handle the server holds and this side cannot name.
        ssh_channel_close(sftp->channel);
        throw SftpIOError(malformed_reply(type, FXP_HANDLE), static_cast<int>(FX_FAILURE));
    }
    // The move is spelled out because `*handle` is not a plain local, and returning it as such
    // would copy.
    return std::move(*handle);
}

}  // namespace

std::string sftp_open_handle(SSHSession::Impl& s, sftp_session sftp, const std::string& path, std::uint32_t flags,
                             std::optional<std::uint32_t> perms) {
    std::string fields = string_field(path);
    put_u32(fields, flags);
    // The attributes' flag word is sent even without `perms`, since OPEN ends in an attributes
    // block. For "/a" the fields take 14 bytes with a flag word of 0, or 18 with ATTR_PERMISSIONS
    // and the mode after it.
    put_u32(fields, perms ? ATTR_PERMISSIONS : 0);
    if (perms) put_u32(fields, *perms);
    return handle_reply(s, sftp, FXP_OPEN, fields);
}

std::string sftp_opendir_handle(SSHSession::Impl& s, sftp_session sftp, const std::string& path) {
    return handle_reply(s, sftp, FXP_OPENDIR, string_field(path));
}

// The reply does not go through wanted_reply, so a failure status does not throw here. It is still
// read, so that it is not left on the channel for the next request.
void sftp_close_handle(SSHSession::Impl& s, sftp_session sftp, const std::string& handle) {
    (void)read_reply(s, sftp, send_next(s, sftp, FXP_CLOSE, string_field(handle)));
}

std::string sftp_link_target(SSHSession::Impl& s, sftp_session sftp, const std::string& path) {
    const std::string body = sftp_call(s, sftp, FXP_READLINK, string_field(path), FXP_NAME);
    try {
        Fields f(body);
        if (f.u32() == 0) throw SftpIOError(malformed_reply(FXP_READLINK, FXP_NAME), static_cast<int>(FX_FAILURE));
        std::string target = f.str();
        // A target of exactly LINK_TARGET_MAX bytes passes.
        if (target.size() > LINK_TARGET_MAX)
            throw SftpIOError("its target is longer than " + std::to_string(LINK_TARGET_MAX) + " bytes",
                              static_cast<int>(FX_FAILURE));
        return target;
    } catch (const SftpIOError& e) {
        // The two throws above carry FX_FAILURE and pass on with their own words; an error with a
        // negative status is reworded to name the request.
        if (e.status >= 0) throw;
        throw SftpIOError(malformed_reply(FXP_READLINK, FXP_NAME), static_cast<int>(FX_FAILURE));
    }
}

}  // namespace bf
