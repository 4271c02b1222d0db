// The remote side of a scan: the tree listed a level at a time, each name
// checked before it becomes part of a path.
#include "sync/sync_manager.hpp"

#include "sync/remote_fs.hpp"

#include "core/exclude.hpp"
#include "core/pyform.hpp"
#include "core/side_name.hpp"

namespace bf {

namespace {

// A remote name that can safely become one path component.
bool acceptable_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Walks the remote tree one level at a time: every directory found on a
// level is listed in one batch.
void walk_remote(const ListDirsFn& listdirs, const std::string& root, const std::vector<std::string>& excludes,
                 const RemoteChecksumFn& checksum_fn, ScanResult& out) {
    // Relative paths ("" is the root) and their places in the scan.
    std::vector<std::pair<std::string, ScanEntries::Id>> level{{"", ScanEntries::ROOT}};
    while (!level.empty()) {
        std::vector<std::string> paths;
        for (const auto& [rel, place] : level) paths.push_back(rel.empty() ? root : join_path(root, rel));
        std::vector<DirListing> listings = listdirs(paths);
        if (listings.size() != level.size()) throw SyncError("remote listing returned the wrong number of results");
        std::vector<std::pair<std::string, ScanEntries::Id>> next;
        for (std::size_t i = 0; i < level.size(); ++i) {
            const auto& [rel, folder] = level[i];
            if (listings[i].error) {
                if (rel.empty()) {
                    out.root_listed = false;
                    out.root_error = *listings[i].error;
                } else {
                    out.unlisted.insert(rel);
                    add_error(out, "Cannot list remote directory " + quote_text(rel) + ": " + *listings[i].error);
                }
                continue;
            }
            for (auto& why : listings[i].entry_errors) add_error(out, std::move(why));
            for (const auto& le : listings[i].entries) {
                if (!acceptable_name(le.name)) {
                    add_error(out, "Refused remote entry name " + quote_text(le.name) + " in " + quote_text(paths[i]));
                    continue;
                }
                std::string path = rel_join(rel, le.name);
                // What the user excluded is not touched, side files included.
                if (matches_exclude(path, excludes)) continue;
                if (is_side_file_name(le.name)) {
                    // An upload's copy, never an entry; one that may be a
                    // leftover of ours is handed on for the sweep.
                    if (!le.is_dir() && !le.is_symlink() && !le.is_special()) {
                        take_memory(out.entries.memory(),
                                    2 * sizeof(ScanResult::SideFile) + SyncMemory::heap_bytes(path.size()));
                        out.side_files.push_back({std::move(path), le.uid, le.links, le.mtime});
                    }
                    continue;
                }
                if (const auto seen = out.entries.child(folder, le.name);
                    seen != ScanEntries::NONE && out.entries.entry(seen))
                    continue;  // a server repeating a name
                SyncEntry e;
                e.size = le.size;
                e.mtime = le.mtime;
                e.mode = le.permissions();
                if (le.is_symlink()) {
                    e.kind = EntryKind::Symlink;
                    e.link_target = le.link_target;
                } else if (le.is_dir()) {
                    e.kind = EntryKind::Dir;
                    e.size = 0;
                } else if (le.is_special()) {
                    e.kind = EntryKind::Other;
                } else if (checksum_fn) {
                    e.checksum = checksum_fn(join_path(root, path));
                }
                const bool dir = e.kind == EntryKind::Dir;
                const ScanEntries::Id id = out.entries.place(folder, le.name);
                out.entries.set(id, std::move(e));
                if (dir) {
                    // Its path, kept for the next level and joined to the
                    // root there, each list twice over as it grows.
                    take_memory(out.entries.memory(), 2 * (sizeof next[0] + sizeof paths[0]) +
                                                          SyncMemory::heap_bytes(path.size()) +
                                                          SyncMemory::heap_bytes(root.size() + 1 + path.size()));
                    next.emplace_back(std::move(path), id);
                }
            }
        }
        level = std::move(next);
    }
}

}  // namespace

void add_error(ScanResult& scan, std::string text) {
    if (SyncMemory* m = scan.entries.memory()) m->take_error(text);
    scan.errors.push_back(std::move(text));
}

ScanResult scan_remote_levels(const ListDirsFn& listdirs, const std::string& remote_dir,
                              const std::vector<std::string>& excludes, const RemoteChecksumFn& checksum_fn,
                              std::shared_ptr<SyncMemory> memory) {
    ScanResult out;
    out.root = remote_dir;
    out.entries.count_in(std::move(memory));
    walk_remote(listdirs, remote_dir, excludes, checksum_fn, out);
    return out;
}

std::vector<DirListing> remote_listdirs(RemoteFs& fs, const std::vector<std::string>& remote_paths) {
    std::vector<DirListing> out;
    try {
        out = fs.listdirs(remote_paths);
    } catch (const RemoteIOError& e) {
        // The channel failed: no directory of the batch could be listed.
        out.assign(remote_paths.size(), DirListing{{}, std::string(e.what())});
    }
    out.resize(remote_paths.size(), DirListing{{}, std::string("no listing")});
    for (auto& listing : out) {
        if (listing.error)
            listing.entries.clear();
        else
            std::erase_if(listing.entries, [](const DirEntry& e) { return e.name == "." || e.name == ".."; });
    }
    // Link targets, all in one batch (pointers taken once no vector grows).
    std::vector<std::string> link_paths;
    std::vector<std::pair<std::size_t, DirEntry*>> links;  // the listing, the entry
    for (std::size_t i = 0; i < out.size(); ++i)
        for (auto& e : out[i].entries)
            if (e.is_symlink()) {
                link_paths.push_back(remote_paths[i] + "/" + e.name);
                links.emplace_back(i, &e);
            }
    if (!links.empty()) {
        // A bound of the listings met here ends the sync, as in a listing.
        const std::vector<LinkRead> targets = fs.readlinks(link_paths);
        for (std::size_t k = 0; k < links.size() && k < targets.size(); ++k) {
            auto& [i, e] = links[k];
            if (targets[k].target) e->link_target = *targets[k].target;
            if (targets[k].error) out[i].entry_errors.push_back(*targets[k].error);
        }
    }
    return out;
}

}  // namespace bf
