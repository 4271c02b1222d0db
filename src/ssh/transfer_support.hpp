#pragma once
// What the single upload and download share beside the transfer itself:
// progress messages, the server's kind of system, line-ending conversion.
#include "core/unique_fd.hpp"
#include "ssh/session_link.hpp"
#include "ssh/ssh_session.hpp"

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace bf {

// Progress at most every 1% or 250 ms, plus the final figure.
class Progress {
public:
    Progress(const MessageSink& sink, std::uint64_t total) : sink_(sink), total_(total) {}
    void update(std::uint64_t done, bool force = false) {
        auto now = Clock::now();
        int pct = total_ ? static_cast<int>(done * 100 / total_) : 100;
        if (force && last_done_ == done) return;  // the final figure went out already
        if (!force && pct == last_pct_ && now - last_ < std::chrono::milliseconds(250)) return;
        last_ = now;
        last_pct_ = pct;
        last_done_ = done;
        double percent = total_ ? std::round(static_cast<double>(done) * 1000.0 / static_cast<double>(total_)) / 10.0 : 100.0;
        sink_(json{{"type", "transfer_progress"}, {"bytes_transferred", done}, {"total_bytes", total_}, {"percent", percent}});
    }

private:
    const MessageSink& sink_;
    std::uint64_t total_;
    Clock::time_point last_{};
    int last_pct_ = -1;
    std::optional<std::uint64_t> last_done_;
};

// The server's kind of operating system, asked once per server and cached.
std::string host_flavor(SSHSession::Impl& s);

// A temporary file, held open from its creation on and removed with the
// guard.
struct TempFile {
    std::string path;
    UniqueFd fd;
    ~TempFile() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// Copy of `src` with the line endings `target_eol`, written into `dst` (a
// path, or a descriptor at its current offset).
void convert_file(const std::string& src, const std::string& dst, const std::string& target_eol);
// An upload's file: opened by the rules of core/local_path.hpp.
void convert_file(const std::string& src, int dst_fd, const std::string& target_eol);

// The policy's say on converting this transfer: "enabled", "disabled" or none.
std::optional<std::string> eol_verdict(const std::string& client_id, const std::string& local_path,
                                       const std::string& remote_path, const char* req_type);

}  // namespace bf
