#include "ssh/sftp_folder_batch.hpp"

#include <algorithm>
#include <memory>
#include <tuple>

namespace bf {

namespace {

// Directory reads sent together: the end of a listing is a reply of its
// own, so three cover a directory of two full replies (OpenSSH sends 100
// names in each) in one round trip.
constexpr int READS_AHEAD = 3;

// A folder as the client keys it: no trailing slashes.
std::string folder_key(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The listing of one folder in the flights of a batch. Reads go in
// flights: READS_AHEAD at the open (a directory of up to that many replies'
// names is listed, its end included, in the flight after its open), then
// once a flight is all answered another as long if its last reply was
// full, or one read after a shorter reply (the end is likely near). A
// reply never asks for more while reads of its flight are outstanding:
// their answers may be the end. The handle is closed once the listing has
// ended (its end, or an error) and no read is outstanding.
class FolderListing {
public:
    FolderListing(RequestQueue& q, const std::string& path, DirListing& out, ListingBudget& budget,
                  FolderListings& facts)
        : q_(q), path_(path), out_(out), budget_(budget), facts_(facts) {}

    void open() {
        std::string fields;
        put_string(fields, path_);
        q_.request(FXP_OPENDIR, fields, [this](std::uint8_t type, Fields& f) { opened(type, f); });
    }

private:
    void opened(std::uint8_t type, Fields& f) {
        if (type == FXP_STATUS) return fail(status_or_malformed(FXP_OPENDIR, type, f));
        // Any other answer may have opened what it does not name.
        if (type != FXP_HANDLE) {
            q_.drop_lane();
            return fail(wrong_reply(FXP_OPENDIR, type));
        }
        try {
            handle_ = f.str();
        } catch (const SftpIOError&) {
            q_.drop_lane();
            return fail(malformed_reply(FXP_OPENDIR, type));
        }
        open_ = true;
        for (int k = 0; k < READS_AHEAD; ++k) read_more();
    }

    void read_more() {
        std::string fields;
        put_string(fields, handle_);
        ++reads_;
        q_.request(FXP_READDIR, fields, [this](std::uint8_t type, Fields& f) { read(type, f); });
    }

    void read(std::uint8_t type, Fields& f) {
        --reads_;
        if (!done_) {
            if (type == FXP_NAME) names(f);
            else if (type == FXP_STATUS) status(f);
            else fail(wrong_reply(FXP_READDIR, type));
        }
        if (done_ && reads_ == 0) close();
    }

    void names(Fields& f) {
        auto& entries = out_.entries;
        const std::size_t before = entries.size();
        std::uint32_t count = 0;
        try {
            count = take_names(f, entries, [&](const DirEntry& e) { budget_.count_entry(path_, listed_ = nth_entry(listed_, e), e); });
        } catch (const SftpIOError&) {
            return fail(malformed_reply(FXP_READDIR, FXP_NAME));
        }
        // Neither names nor the end: asking again would get the same for
        // ever.
        if (count == 0) return fail("the server sent a listing reply without names");
        for (std::size_t k = before; k < entries.size(); ++k) {
            const DirEntry& e = entries[k];
            if ((e.mode & 0170000) == 0100000 && e.links != 1) {
                // Replacing such a file is a matter for the full rules.
                if (e.links) facts_.multi_linked.push_back(folder_key(path_) + "/" + e.name);
                else untold_ = true;
            }
        }
        if (reads_ == 0)
            for (int k = count >= fullest_ ? READS_AHEAD : 1; k > 0; --k) read_more();
        fullest_ = std::max(fullest_, count);
    }

    void status(Fields& f) {
        std::pair<std::uint32_t, std::string> st;
        try {
            st = status_of(f);
        } catch (const SftpIOError&) {
            return fail(malformed_reply(FXP_READDIR, FXP_STATUS));
        }
        if (st.first != FX_EOF) return fail(st.second);
        done_ = true;
        if (untold_) facts_.links_untold.push_back(folder_key(path_));
    }

    // A listing not read to its end is no listing.
    void fail(const std::string& why) {
        if (done_) return;
        done_ = true;
        out_.error = "Cannot list " + path_ + ": " + why;
        out_.entries = {};
    }

    // Its answer changes nothing here: it is taken with a later flight.
    void close() {
        if (!open_) return;
        open_ = false;
        std::string h;
        put_string(h, handle_);
        q_.request_owed(FXP_CLOSE, h, [](std::uint8_t, Fields&) {});
    }

    static std::string status_or_malformed(std::uint8_t request, std::uint8_t type, Fields& f) {
        try {
            return status_of(f).second;
        } catch (const SftpIOError&) {
            return malformed_reply(request, type);
        }
    }

    RequestQueue& q_;
    const std::string& path_;
    DirListing& out_;
    ListingBudget& budget_;
    FolderListings& facts_;
    std::string handle_;
    int reads_ = 0;
    std::uint32_t fullest_ = 0;  // the most names one reply carried
    std::size_t listed_ = 0;     // entries read, "." and ".." too
    bool open_ = false;
    bool done_ = false;
    bool untold_ = false;
};

}  // namespace

FolderListings list_folders(RequestQueue& q, const std::vector<std::string>& paths, std::size_t handles_per_lane,
                            ListingBudget& budget) {
    FolderListings out;
    out.listings.resize(paths.size());
    std::vector<std::unique_ptr<FolderListing>> folders;
    folders.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        folders.push_back(std::make_unique<FolderListing>(q, paths[i], out.listings[i], budget, out));
        q.use_lane_with_room(handles_per_lane);
        folders.back()->open();
        q.settle(MAX_IN_FLIGHT);
    }
    q.drain();
    return out;
}

std::vector<LinkRead> read_links(RequestQueue& q, const std::vector<std::string>& paths, ListingBudget& budget) {
    std::vector<LinkRead> out(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::string fields;
        put_string(fields, paths[i]);
        q.use_quietest_lane();
        q.request(FXP_READLINK, fields, [&, i](std::uint8_t type, Fields& f) {
            LinkRead& r = out[i];
            auto fail = [&](const std::string& why) { r.error = "Cannot read link " + paths[i] + ": " + why; };
            // A refusal: a link whose target cannot be read, as the single
            // call tells it.
            if (type == FXP_STATUS) return;
            if (type != FXP_NAME) return fail(wrong_reply(FXP_READLINK, type));
            std::string_view target;
            try {
                if (f.u32() < 1) return fail("the server sent a link reply without a target");
                target = f.view();
            } catch (const SftpIOError&) {
                return fail(malformed_reply(FXP_READLINK, type));
            }
            if (target.size() > LINK_TARGET_MAX)
                return fail("its target is longer than " + std::to_string(LINK_TARGET_MAX) + " bytes");
            const auto slash = paths[i].rfind('/');
            budget.count_bytes(slash == std::string::npos ? "." : paths[i].substr(0, slash), target.size());
            r.target = std::string(target);
        });
        q.settle(MAX_IN_FLIGHT);
    }
    q.drain();
    return out;
}

std::vector<std::optional<std::string>> make_folders(RequestQueue& q, const std::vector<std::string>& paths,
                                                     unsigned mode) {
    std::vector<std::optional<std::string>> out(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::string fields;
        put_string(fields, paths[i]);
        put_u32(fields, ATTR_PERMISSIONS);
        put_u32(fields, mode);
        q.use_quietest_lane();
        q.request(FXP_MKDIR, fields, [&, i](std::uint8_t type, Fields& f) {
            auto fail = [&](const std::string& why) { out[i] = "Cannot make directory " + paths[i] + ": " + why; };
            if (type != FXP_STATUS) return fail(wrong_reply(FXP_MKDIR, type));
            std::uint32_t code = 0;
            std::string msg;
            try {
                std::tie(code, msg) = status_of(f);
            } catch (const SftpIOError&) {
                return fail(malformed_reply(FXP_MKDIR, type));
            }
            if (code == FX_OK) return;
            const std::string why = status_text(code, msg);
            if (code != FX_FAILURE) return fail(why);
            // As libssh words it for mkdir(): a server that says only
            // "failure" may mean the name is taken.
            std::string path;
            put_string(path, paths[i]);
            q.request(FXP_LSTAT, path, [&, i, why](std::uint8_t t, Fields&) {
                out[i] = "Cannot make directory " + paths[i] + ": " +
                         (t == FXP_ATTRS ? std::string("File already exists") : why);
            });
        });
        q.settle(MAX_IN_FLIGHT);
    }
    q.drain();
    return out;
}

}  // namespace bf
