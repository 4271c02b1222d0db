#include "sync/upload_actions.hpp"

namespace bf {

SyncCallbacks upload_actions(RemoteFs& remote) {
    SyncCallbacks cb;
    cb.transfer_fn = [&remote](const FileCopy& f) { remote.put_copy(f); };
    cb.delete_fn = [&remote](const std::string& p) { remote.remove(p); };
    // A directory that could not be made is no error only when one stands
    // there now (made meanwhile): a server says no more than "failure" for
    // either.
    cb.mkdir_fn = [&remote](const std::string& p) {
        try {
            remote.mkdir(p);
        } catch (const RemoteIOError&) {
            const std::vector<DirListing> there = remote.listdirs({p});
            if (there.empty() || there.front().error) throw;
        }
    };
    cb.rmdir_fn = [&remote](const std::string& p) { remote.rmdir(p); };
    cb.transfer_many_fn = [&remote](const FileCopies& files) { return remote.put_many(files); };
    cb.mkdir_many_fn = [&remote](const std::vector<std::string>& paths) {
        // As with mkdir_fn: a failure stands unless a directory does.
        std::vector<std::optional<std::string>> out = remote.mkdirs(paths);
        std::vector<std::size_t> failed;
        std::vector<std::string> check;
        for (std::size_t i = 0; i < out.size() && i < paths.size(); ++i)
            if (out[i]) {
                failed.push_back(i);
                check.push_back(paths[i]);
            }
        if (check.empty()) return out;
        std::vector<DirListing> there = remote.listdirs(check);
        for (std::size_t k = 0; k < failed.size() && k < there.size(); ++k)
            if (!there[k].error) out[failed[k]].reset();
        return out;
    };
    return cb;
}

}  // namespace bf
