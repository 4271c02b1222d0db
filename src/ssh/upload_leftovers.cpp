/*
 * Removes abandoned upload copies from a destination's folder and limits how often a folder is due
 * for a sweep. The sweep first collects candidate paths from the listing and sends removals only
 * once the listing has ended without failure, holding the session's I/O lock throughout. The
 * hourly check does no I/O; it keeps a process-wide table under its own mutex.
 */
#include "ssh/upload_leftovers.hpp"

#include "core/side_name.hpp"
#include "ssh/io_lock.hpp"
#include "ssh/remote_facts.hpp"
#include "ssh/session_impl.hpp"
#include "ssh/sftp_codec.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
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
        if (name == keep_name) return true;
        const bool resumable = is_resumable_copy_name(name);
        // A name that merely equals the prefix has no tag and is kept; resumable copies pass
        // whatever file they belong to.
        if (!resumable && (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0))
            return true;
        // With a bound of 600, a copy modified at 1000 may go once the server's clock reads 1600.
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
    // All removals are sent before any reply is read, which saves a round trip per file. The
    // replies' results are ignored.
    std::vector<std::uint32_t> ids;
    for (const auto& p : gone) {
        std::string b;
        put_string(b, p);
        ids.push_back(send_next(s, sftp, FXP_REMOVE, b));
    }
    for (auto id : ids) read_reply(s, sftp, id);
}

namespace {

constexpr auto FOLDER_SWEEP_EVERY = std::chrono::hours(1);
constexpr std::size_t FOLDERS_REMEMBERED = 1024;

}  // namespace

bool folder_sweep_due(const SSHSession::Impl& s, const std::string& dest) {
    static std::mutex mu;
    static std::map<std::string, std::chrono::steady_clock::time_point> swept;
    const auto now = std::chrono::steady_clock::now();
    const std::string key = s.params.username + "@" + s.params.host + ":" + std::to_string(s.params.port) + "\n" +
                            listing_place(dest).dir;
    std::lock_guard<std::mutex> lock(mu);
    auto it = swept.find(key);
    // A true answer records the time before any sweep has run, so a caller that then skips the
    // sweep leaves the folder unswept for an hour.
    if (it != swept.end() && now - it->second < FOLDER_SWEEP_EVERY) return false;
    // Only a new folder pushes out the oldest; a forgotten folder is simply due again.
    if (it == swept.end() && swept.size() >= FOLDERS_REMEMBERED)
        swept.erase(std::min_element(swept.begin(), swept.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; }));
    swept[key] = now;
    return true;
}

}  // namespace bf
