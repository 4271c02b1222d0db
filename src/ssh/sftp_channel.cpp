// The session's SFTP channel: opened on demand, lent to one operation at a
// time, dropped when an operation leaves it out of step.
#include "ssh/sftp_wire.hpp"

namespace bf {

namespace {

// Opens an SFTP channel on the connection; the caller holds io_mu.
sftp_session open_sftp_locked(SSHSession::Impl& s) {
    sftp_session sftp = sftp_new(s.ssh);
    if (!sftp) throw SSHError("SFTP_FAILED", std::string("Cannot open an SFTP channel: ") + ssh_get_error(s.ssh));
    if (sftp_init(sftp) != SSH_OK) {
        std::string err = ssh_get_error(s.ssh);
        sftp_free(sftp);
        throw SSHError("SFTP_FAILED", "Cannot start SFTP: " + err);
    }
    return sftp;
}

}  // namespace

void drop_channel(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp) {
    if (s.gen.load() != g) return;
    std::lock_guard<std::mutex> l(s.io_mu);
    if (s.gen.load() == g && s.ssh) ssh_channel_close(sftp->channel);
}

void SSHSession::Impl::ensure_sftp_locked() {
    // Closed (by an operation that left it out of step, or by the server),
    // or with data nobody asked for: a fresh one.
    if (sftp && (!ssh_channel_is_open(sftp->channel) || ssh_channel_is_eof(sftp->channel) ||
                 ssh_channel_poll(sftp->channel, 0) != 0)) {
        sftp_free(sftp);
        sftp = nullptr;
    }
    if (!sftp) sftp = open_sftp_locked(*this);
}

SftpLease::SftpLease(SSHSession::Impl& s, std::uint64_t g) : s_(s), g_(g) {
    auto l = s.lock_io(g);
    if (s.sftp_held) {
        sftp_ = open_sftp_locked(s);
        s.sftp_own.push_back(sftp_);
        return;
    }
    s.ensure_sftp_locked();
    s.sftp_held = true;
    sftp_ = s.sftp;
    shared_ = true;
}

SftpLease::~SftpLease() {
    if (s_.gen.load() != g_) return;  // freed with its connection
    std::lock_guard<std::mutex> l(s_.io_mu);
    if (s_.gen.load() != g_ || !s_.ssh) return;
    if (!shared_) {
        std::erase(s_.sftp_own, sftp_);
        sftp_free(sftp_);
        return;
    }
    s_.sftp_held = false;
    if (!ssh_channel_is_open(sftp_->channel)) {
        sftp_free(sftp_);
        s_.sftp = nullptr;
    }
}

std::string sftp_error_text(sftp_session sftp, int* status) {
    int code = sftp ? sftp_get_error(sftp) : -1;
    if (status) *status = code;
    switch (code) {
        case SSH_FX_NO_SUCH_FILE: return "No such file";
        case SSH_FX_PERMISSION_DENIED: return "Permission denied";
        case SSH_FX_FAILURE: return "Failure";
        case SSH_FX_FILE_ALREADY_EXISTS: return "File already exists";
        case SSH_FX_NO_SUCH_PATH: return "No such path";
        case SSH_FX_EOF: return "End of file";
        default: return sftp && sftp->session ? ssh_get_error(sftp->session) : "SFTP failure";
    }
}

}  // namespace bf
