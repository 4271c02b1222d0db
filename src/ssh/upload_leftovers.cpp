#include "ssh/upload_leftovers.hpp"

#include "core/side_name.hpp"
#include "ssh/sftp_codec.hpp"

#include <sys/stat.h>

#include <string_view>
#include <vector>

namespace bf {

void sweep_upload_leftovers(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp, const std::string& dest,
                            const std::string& keep, std::uint32_t login_uid, std::uint32_t server_now) {
    const auto slash = dest.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dest.substr(0, slash);
    const std::string fixed = side_file_name(slash == std::string::npos ? dest : dest.substr(slash + 1));
    // ".<name>.<check>-" and a tag: the copies of this destination alone.
    const std::string prefix = fixed.substr(0, fixed.size() - std::string_view(".brkpart").size()) + "-";
    const auto keep_slash = keep.rfind('/');
    const std::string keep_name = keep_slash == std::string::npos ? keep : keep.substr(keep_slash + 1);
    std::vector<std::string> gone;
    {
        auto l = s.lock_io(g);
        std::string body;
        put_string(body, dir);
        const SftpReply opened = read_reply(s, sftp, send_next(s, sftp, FXP_OPENDIR, body));
        const std::optional<std::string> dir_handle = opened.type == FXP_HANDLE ? handle_in(opened.body) : std::nullopt;
        if (!dir_handle) return;
        std::string handle;
        put_string(handle, *dir_handle);
        try {
            for (std::uint32_t seen = 0; seen < LEFTOVER_LISTING_MAX;) {
                const SftpReply r = read_reply(s, sftp, send_next(s, sftp, FXP_READDIR, handle));
                if (r.type != FXP_NAME) break;  // the end, or a refusal
                Fields in(r.body);
                const std::uint32_t count = in.u32();
                if (count == 0) break;
                for (std::uint32_t i = 0; i < count; ++i) {
                    const DirEntry e = read_entry(in);
                    const std::string& name = e.name;
                    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
                        name == keep_name || !is_side_file_name(name) || !side_file_writer_gone(name))
                        continue;
                    // Another account's file, one with a second link (a
                    // snapshot, a user's file), one still changing: kept.
                    if ((e.mode & S_IFMT) != S_IFREG || e.uid != login_uid || e.links != 1u || !(e.mtime > 0) ||
                        e.mtime + LEFTOVER_MIN_AGE_SECONDS > static_cast<double>(server_now))
                        continue;
                    gone.push_back(dir == "/" ? "/" + name : dir + "/" + name);
                }
                seen += count;
            }
        } catch (const SftpIOError&) {
            // A reply that says nothing usable; the channel is in step.
        }
        read_reply(s, sftp, send_next(s, sftp, FXP_CLOSE, handle));
        std::vector<std::uint32_t> ids;
        for (const auto& p : gone) {
            std::string b;
            put_string(b, p);
            ids.push_back(send_next(s, sftp, FXP_REMOVE, b));
        }
        for (auto id : ids) read_reply(s, sftp, id);
    }
}

}  // namespace bf
