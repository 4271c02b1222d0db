// Batched SFTP work of SftpClient that reads: directory listings, links,
// new directories and whole small files, each a few requests kept in flight
// on the lanes of a Pipeline (the steps are in sftp_folder_batch and
// sftp_get_batch).
#include "ssh/link_window.hpp"
#include "ssh/sftp_client_state.hpp"
#include "ssh/sftp_folder_batch.hpp"
#include "ssh/sftp_get_batch.hpp"
#include "ssh/sftp_pipeline.hpp"
#include "ssh/sftp_wire.hpp"

#include <algorithm>
#include <unordered_set>

namespace bf {

std::vector<DirListing> SftpClient::listdirs(const std::vector<std::string>& paths) {
    FolderListings listed = impl_->with_lease([&](sftp_session sftp) {
        // A listing is the server's work, entry by entry, and OpenSSH's
        // server answers one request at a time: a few folders (a level of a
        // tree often holds a handful of full ones) go side by side over the
        // channels open already. Further ones are opened only for a big
        // batch: on a long link their opening takes more round trips than
        // the listing.
        std::size_t lanes = lanes_for(paths.size());
        if (lanes == 1 && paths.size() > 1) {
            auto l = impl_->lock();
            lanes = std::min({LANES, paths.size(), 1 + impl_->lanes.size() + impl_->s->sftp_spare.size()});
        }
        Pipeline p(*impl_->s, impl_->g, impl_->channels(sftp, lanes), impl_->stop, &impl_->owed);
        return list_folders(p, paths, impl_->limits.handles_per_lane, *impl_);
    }, true);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (listed.listings[i].error) continue;
        std::unordered_set<std::string> names;
        for (const auto& e : listed.listings[i].entries) names.insert(e.name);
        impl_->saw_dir(paths[i], std::move(names));
    }
    impl_->multi_linked.insert(listed.multi_linked.begin(), listed.multi_linked.end());
    impl_->links_untold.insert(listed.links_untold.begin(), listed.links_untold.end());
    return std::move(listed.listings);
}

std::vector<LinkRead> SftpClient::readlinks(const std::vector<std::string>& paths) {
    return impl_->with_lease([&](sftp_session sftp) {
        Pipeline p(*impl_->s, impl_->g, impl_->channels(sftp, lanes_for(paths.size())), impl_->stop,
                   &impl_->owed);
        return read_links(p, paths, *impl_);
    }, true);
}

std::vector<std::optional<std::string>> SftpClient::mkdirs(const std::vector<std::string>& paths, unsigned mode) {
    auto out = impl_->with_lease([&](sftp_session sftp) {
        Pipeline p(*impl_->s, impl_->g, impl_->channels(sftp, lanes_for(paths.size())), impl_->stop,
                   &impl_->owed);
        return make_folders(p, paths, mode);
    }, true);
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (!out[i]) impl_->made_dir(paths[i]);
    return out;
}

std::vector<std::optional<std::string>> SftpClient::get_files(const std::vector<std::string>& remote_paths,
                                                          const std::vector<std::uint64_t>& sizes,
                                                          const Delivery& deliver) {
    return impl_->with_lease([&](sftp_session sftp) {
        GetBatch::Setup setup;
        {
            auto l = impl_->lock();
            setup.ask_limits = sftp_offers(*impl_->s, sftp, "limits@openssh.com", "1");
        }
        Pipeline p(*impl_->s, impl_->g, impl_->channels(sftp, lanes_for(remote_paths.size())), impl_->stop,
                   &impl_->owed);
        const double rtt = impl_->s->rtt_ms();
        setup.requests_per_lane = requests_per_lane(rtt);
        setup.handles_per_lane = impl_->limits.handles_per_lane;
        // File bytes held for the requests in flight: more on a longer round
        // trip, within the transfers' memory bound.
        setup.byte_bound = std::max(MAX_BYTES_IN_FLIGHT * p.lanes(), link_bytes_in_flight(rtt, 0));
        GetBatch batch(p, remote_paths, sizes, deliver, setup);
        batch.run();
        return std::move(batch.results());
    }, true);
}

}  // namespace bf
