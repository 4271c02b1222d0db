#include "ssh/upload_leftovers.hpp"

#include "core/side_name.hpp"
#include "ssh/remote_facts.hpp"
#include "ssh/sftp_codec.hpp"

#include <sys/stat.h>

#include <string_view>
#include <vector>

namespace bf {

void sweep_upload_leftovers(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp, const std::string& dest,
                            const std::string& keep, std::uint32_t login_uid, std::uint32_t server_now) {
    const ListingPlace place = listing_place(dest);
    const std::string fixed = side_file_name(place.name);
    // ".<name>.<check>-" and a tag: the copies of this destination alone.
    const std::string prefix = fixed.substr(0, fixed.size() - std::string_view(".brkpart").size()) + "-";
    const std::string keep_name = listing_place(keep).name;
    std::vector<std::string> gone;
    auto l = s.lock_io(g);
    const FolderRead read = read_folder(s, sftp, place.dir, LEFTOVER_LISTING_MAX, [&](const DirEntry& e) {
        const std::string& name = e.name;
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 || name == keep_name)
            return true;
        const std::optional<int> bound = leftover_age_bound(name);
        if (!bound) return true;
        // Another account's file, one with a second link (a snapshot, a
        // user's file), one still changing: kept.
        if ((e.mode & S_IFMT) != S_IFREG || e.uid != login_uid || e.links != 1u || !(e.mtime > 0) ||
            e.mtime + *bound > static_cast<double>(server_now))
            return true;
        gone.push_back(place.dir == "/" ? "/" + name : place.dir + "/" + name);
        return true;
    });
    // What a listing that went wrong seemed to show is left alone.
    if (read == FolderRead::failed) return;
    std::vector<std::uint32_t> ids;
    for (const auto& p : gone) {
        std::string b;
        put_string(b, p);
        ids.push_back(send_next(s, sftp, FXP_REMOVE, b));
    }
    for (auto id : ids) read_reply(s, sftp, id);
}

}  // namespace bf
