// The plan of a sync: which entries differ (by time and size, or by
// content) and what is to be done about each.
#include "sync/sync_manager.hpp"

#include "core/pyform.hpp"

#include <cmath>
#include <iterator>
#include <string_view>
#include <unordered_map>

namespace bf {

namespace {

std::string parent_of(const std::string& path) {
    auto pos = path.rfind('/');
    return pos == std::string::npos ? std::string() : path.substr(0, pos);
}

const char* kind_word(EntryKind k) {
    switch (k) {
        case EntryKind::File: return "file";
        case EntryKind::Dir: return "directory";
        case EntryKind::Symlink: return "symbolic link";
        default: return "special file";
    }
}

// SFTP carries whole seconds of a time: that much of the two times is
// compared.
std::int64_t whole_seconds(double t) { return static_cast<std::int64_t>(std::floor(t)); }

bool differs(const SyncEntry& s, const SyncEntry& d, bool checksum) {
    if (checksum && s.checksum && d.checksum) return *s.checksum != *d.checksum;
    if (s.size != d.size) return true;
    // Any other time, older ones included: an unpacked or restored release
    // keeps the times it was made with.
    return whole_seconds(s.mtime) != whole_seconds(d.mtime);
}

// True when `path` lies at or below one of `prefixes`.
bool under_any(const std::string& path, const std::set<std::string>& prefixes) {
    for (std::string p = path;; p = parent_of(p)) {
        if (prefixes.count(p)) return true;
        if (p.empty()) return false;
    }
}

}  // namespace

std::vector<std::string> add_content_checksums(ScanResult& source, ScanResult& dest, const DigestsFn& source_digests,
                                               const DigestsFn& dest_digests) {
    std::vector<std::string> paths;
    for (const auto& [path, s] : source.entries) {
        if (s.kind != EntryKind::File) continue;
        auto d = dest.entries.find(path);
        if (d != dest.entries.end() && d->second.kind == EntryKind::File && d->second.size == s.size)
            paths.push_back(path);
    }
    std::vector<std::string> errors;
    if (paths.empty()) return errors;
    auto fill = [&](ScanResult& side, const DigestsFn& fn, const char* copy) {
        std::vector<std::optional<std::string>> sums;
        try {
            sums = fn(paths);
        } catch (const std::exception& e) {
            errors.push_back(std::string("Cannot compare files by content: ") + e.what() + " (" +
                             std::to_string(paths.size()) + (paths.size() == 1 ? " file" : " files") +
                             " compared by modification time and size instead)");
            return false;
        }
        sums.resize(paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (sums[i])
                side.entries[paths[i]].checksum = std::move(sums[i]);
            else
                errors.push_back("Cannot compare " + quote_text(paths[i]) + " by content: no checksum of the " + copy +
                                 " copy (compared by modification time and size instead)");
        }
        return true;
    };
    if (fill(source, source_digests, "source")) fill(dest, dest_digests, "destination");
    return errors;
}

SyncPlan compute_diff(const ScanResult& source, const ScanResult& dest, bool del, bool force, bool checksum) {
    if (!source.root_listed)
        throw SyncError("Cannot list source directory " + quote_text(source.root) + ": " + source.root_error);
    SyncPlan plan;
    plan.errors = source.errors;
    plan.errors.insert(plan.errors.end(), dest.errors.begin(), dest.errors.end());
    plan.create_dest_root = !dest.root_listed;
    plan.source_dir = source.held_root;

    // Source directories whose place in the destination is taken by
    // something else: nothing is written below them.
    std::set<std::string> blocked;
    for (const auto& [path, s] : source.entries) {
        if (!blocked.empty() && under_any(parent_of(path), blocked)) continue;
        auto it = dest.entries.find(path);
        const SyncEntry* d = it == dest.entries.end() ? nullptr : &it->second;
        switch (s.kind) {
            case EntryKind::Dir:
                if (!d) {
                    plan.actions.push_back({ActionType::Mkdir, path});
                } else if (d->kind != EntryKind::Dir) {
                    blocked.insert(path);
                    plan.errors.push_back("Cannot sync directory " + quote_text(path) + ": the destination is a " +
                                          kind_word(d->kind));
                }
                break;
            case EntryKind::File:
                if (!d) {
                    plan.actions.push_back({ActionType::Add, path, s.size, false, false, s.mtime, s.mode, s.local});
                } else if (d->kind == EntryKind::File) {
                    if (differs(s, *d, checksum))
                        plan.actions.push_back({ActionType::Update, path, s.size, false, false, s.mtime, s.mode, s.local});
                    else
                        ++plan.unchanged;
                } else if (d->kind == EntryKind::Symlink) {
                    // Never write through a link in the destination: replace the link itself.
                    plan.actions.push_back({ActionType::Update, path, s.size, true, false, s.mtime, s.mode, s.local});
                } else {
                    plan.errors.push_back("Cannot sync file " + quote_text(path) + ": the destination is a " +
                                          kind_word(d->kind));
                }
                break;
            default:
                ++plan.skipped;
                break;
        }
    }

    if (del) {
        std::vector<SyncAction> removals;
        // Delete only where the source's view is complete: every ancestor
        // the source has must be a directory that was listed. Each folder
        // is judged once (a deep tree's entries share their ancestors).
        // Keyed by views into the destination's own paths (a folder's path
        // begins each of its entries'), not copies of them.
        std::unordered_map<std::string_view, bool> complete_below;
        auto parent_view = [](std::string_view p) {
            const auto slash = p.rfind('/');
            return slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
        };
        auto view_complete = [&](std::string_view dir) {
            std::vector<std::string_view> unjudged;
            bool ok = true;
            for (std::string_view p = dir; !p.empty(); p = parent_view(p)) {
                auto known = complete_below.find(p);
                if (known != complete_below.end()) {
                    ok = known->second;
                    break;
                }
                unjudged.push_back(p);
            }
            // From the top down: a folder is complete when its parent is and
            // it is a listed directory of the source (or absent there).
            for (auto p = unjudged.rbegin(); p != unjudged.rend(); ++p) {
                auto s = source.entries.find(*p);
                ok = ok && !source.unlisted.count(std::string(*p)) &&
                     (s == source.entries.end() || s->second.kind == EntryKind::Dir);
                complete_below.emplace(*p, ok);
            }
            return ok;
        };
        for (auto it = dest.entries.rbegin(); it != dest.entries.rend(); ++it) {
            const auto& [path, d] = *it;
            if (source.entries.count(path)) continue;
            if (!view_complete(parent_view(path))) continue;
            SyncAction a{d.kind == EntryKind::Dir ? ActionType::Rmdir : ActionType::Delete, path};
            a.local = d.local;
            removals.push_back(std::move(a));
        }
        if (force)
            plan.actions.insert(plan.actions.end(), std::make_move_iterator(removals.begin()),
                                std::make_move_iterator(removals.end()));
        else
            plan.deletions_skipped = static_cast<int>(removals.size());
    }
    return plan;
}

}  // namespace bf
