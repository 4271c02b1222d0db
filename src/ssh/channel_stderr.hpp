#pragma once
// A channel's standard error, read as it comes.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <cstdint>
#include <string>

namespace bf {

// What a channel's peer wrote on standard error, taken as it arrives so
// that it never waits unread: libssh reports no end of a channel's output
// while standard-error data is buffered, and its SFTP code reads standard
// output only. Attach it, under io_mu, to a channel that nobody else
// reads standard error from; detach it (under io_mu) before the channel is
// freed. Also keeps the first bytes of standard output, which stay unread
// for their reader.
class ChannelStderr {
public:
    ChannelStderr();
    ChannelStderr(const ChannelStderr&) = delete;
    ChannelStderr& operator=(const ChannelStderr&) = delete;
    void attach_locked(ssh_channel ch);
    void detach_locked();
    // Standard error so far (at most its first 4 KiB), and the first bytes
    // of standard output.
    const std::string& err() const { return err_; }
    const std::string& first_out() const { return first_out_; }

private:
    static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* self);
    ssh_channel_callbacks_struct cbs_{};
    ssh_channel ch_ = nullptr;
    std::string err_;
    std::string first_out_;
    bool saw_out_ = false;
};

}  // namespace bf
