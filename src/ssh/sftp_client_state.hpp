#pragma once
// What an SftpClient keeps between its calls: its session's lease, the
// further channels of its batches, what it has seen of remote folders.
#include "ssh/io_lock.hpp"
#include "ssh/listing_budget.hpp"
#include "ssh/sftp_channels.hpp"
#include "ssh/sftp_transfer.hpp"
#include "ssh/session_impl.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace bf {

struct SftpClient::Impl final : ListingBudget {
    SSHSession::Impl* s;
    std::uint64_t g;
    bool open = true;
    SftpLimits limits;
    // What the listings of this client hold so far, against `limits`.
    std::size_t listed_entries = 0, listed_bytes = 0;
    std::function<bool()> stop;
    void count_entry(const std::string& dir, std::size_t nth, const DirEntry& e) override;
    void count_bytes(const std::string& dir, std::size_t bytes) override;
    // Further channels of this client, each served by a server process of
    // its own, for batches spread over several (taken when a batch is big
    // enough, given back to the session when the client closes). Of the
    // connection of generation `g`: touched only under lock_io(g).
    std::vector<sftp_session> lanes;
    // `main` (the leased channel) and up to `want` - 1 further open ones;
    // fewer where the server takes no more. Call within with_lease.
    std::vector<sftp_session> channels(sftp_session main, std::size_t want);
    void give_back_lanes();
    ~Impl() { give_back_lanes(); }
    // Replies this client's batches left owed on its channels. The leased
    // channel stays held while it owes any, so that no other operation
    // reads its replies meanwhile.
    OwedReplies owed;
    std::unique_ptr<SftpLease> held;
    // Waits for what `chans` owe (each wait bounded like any SFTP answer);
    // a channel that fails meanwhile is dropped. Call within with_lease.
    void settle_owed(const std::vector<sftp_session>& chans);
    // What this client has seen of remote directories: the names each held
    // when it was listed or made here, and every name written through this
    // client since. Keyed by the directory's path without trailing slashes.
    std::unordered_map<std::string, std::unordered_set<std::string>> seen;

    // The cut a batch met: what follows on this client fails with it, also
    // once the connection has been made again to look at what the batch left.
    std::string cut;
    void check_open() const {
        if (!open) throw SftpIOError("SFTP channel is closed", -1);
        if (!cut.empty()) throw SftpIOError(cut, -1);
    }
    // Runs `body` on the leased channel; one that is not a batch (reading
    // replies in order) has what the channel owes taken first.
    template <class F>
    auto with_lease(F&& body, bool batch = false) {
        check_open();
        try {
            if (!held) held = std::make_unique<SftpLease>(*s, g);
            struct Release {
                Impl& c;
                ~Release() {
                    if (c.held && !c.owed.count(c.held->get())) c.held.reset();
                }
            } release{*this};
            if (!batch) settle_owed({held->get()});
            return body(held->get());
        } catch (const SSHError& e) {
            throw SftpIOError(e.message, -1);
        }
    }
    IoLock lock() {
        try {
            return s->lock_io(g);
        } catch (const SSHError& e) {
            throw SftpIOError(e.message, -1);
        }
    }
    // Of the regular files listed here: the paths with more than one link,
    // and the directories whose listing did not tell the counts.
    std::unordered_set<std::string> multi_linked, links_untold;
    // True when `path` was listed here as a regular file with one link (or
    // written here since).
    bool single_link(const std::string& path) const;
    // The hooks an upload to `path` replaces it with (its link count, the
    // attributes the server would not set).
    SftpTransferHooks replace_hooks(const std::string& path);
    // A sync's file uploaded by itself (sftp_put_file) and given `mtime`: a
    // cut after its rename went out is settled (settle_rename_cut); one after
    // the rename was answered leaves it in place, its time for the next sync.
    // After a cut, what follows on this client fails with the cut's words.
    void put_with_time(sftp_session sftp, const LocalSource& local, const std::string& remote,
                       std::optional<std::uint32_t> mtime);
    // Attributes the server would not set on this client's uploads
    // ("mode", "modification time"), each once.
    std::vector<std::string> not_kept;
    void note_not_kept(const std::string& attribute) {
        if (std::find(not_kept.begin(), not_kept.end(), attribute) == not_kept.end()) not_kept.push_back(attribute);
    }

    // Records a directory's names (listed, or made empty here).
    void saw_dir(const std::string& dir, std::unordered_set<std::string> names);
    // Records that `path` (and its upload's temporary file) may exist now.
    void may_exist(const std::string& path);
    // Records a directory made here: there now, and empty.
    void made_dir(const std::string& path);
    // True when `path`'s directory was seen here without `path` and without
    // its upload's temporary file; false also when nothing is known.
    bool seen_absent(const std::string& path) const;
    bool seen_present(const std::string& path) const;
};

}  // namespace bf
