#pragma once
// Batched SFTP work on folders, as steps over a RequestQueue: listings,
// link targets and new folders, each a few requests kept in flight with
// those of many others.
//
// Whatever a server answers, each path ends with a result of its own: a
// reply of another type than its request asks for, or too short for what
// it must hold, is that path's error, never the end of a listing or an
// answer taken for another.
#include "ssh/listing_budget.hpp"
#include "ssh/sftp_pipeline.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace bf {

struct FolderListings {
    std::vector<DirListing> listings;  // in the order of the paths
    // Of the folders listed: the regular files with more than one link, and
    // the folders whose listing does not tell some file's count.
    std::vector<std::string> multi_linked, links_untold;
};

// Lists every folder of `paths`: OPENDIR, READDIR until the end, CLOSE.
// A folder is listed only when its listing reached the end (an EOF
// status); anything else ends it as its error, with no entries. Every
// handle opened is closed.
FolderListings list_folders(RequestQueue& q, const std::vector<std::string>& paths, std::size_t handles_per_lane,
                            ListingBudget& budget);

// The target of every link of `paths` (READLINK), each counted against
// `budget` as bytes of the folder it is in.
std::vector<LinkRead> read_links(RequestQueue& q, const std::vector<std::string>& paths, ListingBudget& budget);

// Makes every folder of `paths` (MKDIR) with `mode`; the result is the
// error text of one that could not be made, in the words of the single
// call.
std::vector<std::optional<std::string>> make_folders(RequestQueue& q, const std::vector<std::string>& paths,
                                                     unsigned mode);

}  // namespace bf
