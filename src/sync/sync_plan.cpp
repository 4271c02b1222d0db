// The plan of a sync: which entries differ (by time and size, or by
// content) and what is to be done about each.
#include "sync/sync_manager.hpp"

#include "core/pyform.hpp"

#include <cmath>
#include <iterator>

namespace bf {

namespace {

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

using Id = ScanEntries::Id;

// What an action takes beside its path: itself in the plan (the list up to
// twice its length as it grows, three times while it moves) and what the
// executor keeps of it (its early result and mark).
constexpr std::size_t ACTION_COST = 3 * sizeof(SyncAction) + sizeof(std::optional<std::string>) + 1;

// The place of each of `from`'s places in `to` (NONE where `to` has none):
// a place's folder comes before it in order, so each is one look-up.
std::vector<Id> twins(const ScanEntries& from, const std::vector<Id>& order, const ScanEntries& to) {
    std::vector<Id> twin(from.places(), ScanEntries::NONE);
    twin[ScanEntries::ROOT] = ScanEntries::ROOT;
    for (Id id : order) twin[id] = to.child(twin[from.parent(id)], from.name(id));
    return twin;
}

}  // namespace

std::vector<std::string> add_content_checksums(ScanResult& source, ScanResult& dest, const DigestsFn& source_digests,
                                               const DigestsFn& dest_digests) {
    const std::vector<Id> order = source.entries.in_order();
    const std::vector<Id> twin = twins(source.entries, order, dest.entries);
    std::vector<RelPath> paths;
    std::vector<Id> source_ids, dest_ids;
    PathText text;
    SyncMemory* memory = source.entries.memory();
    for (Id id : order) {
        const SyncEntry* s = source.entries.entry(id);
        if (!s || s->kind != EntryKind::File || twin[id] == ScanEntries::NONE) continue;
        const SyncEntry* d = dest.entries.entry(twin[id]);
        if (d && d->kind == EntryKind::File && d->size == s->size) {
            // The path (its nodes counted where they are made) and its
            // place on each side, each list twice over as it grows; then
            // both digests kept.
            const RelPath& rel = source.entries.path(id);
            take_memory(memory, 2 * (sizeof(RelPath) + 2 * sizeof(Id) + 2 * sizeof(std::optional<std::string>)) +
                                    2 * SyncMemory::heap_bytes(64));
            paths.push_back(rel);
            source_ids.push_back(id);
            dest_ids.push_back(twin[id]);
        }
    }
    std::vector<std::string> errors;
    if (paths.empty()) return errors;
    auto fill = [&](ScanResult& side, const std::vector<Id>& ids, const DigestsFn& fn, const char* copy) {
        std::vector<std::optional<std::string>> sums;
        try {
            sums = fn(paths);
        } catch (const std::exception& e) {
            errors.push_back(std::string("Cannot compare files by content: ") + e.what() + " (" +
                             std::to_string(paths.size()) + (paths.size() == 1 ? " file" : " files") +
                             " compared by modification time and size instead)");
            if (memory) memory->take_error(errors.back());
            return false;
        }
        sums.resize(paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (sums[i])
                side.entries.entry_at(ids[i]).checksum = std::move(sums[i]);
            else {
                errors.push_back("Cannot compare " + quote_text(text.of(paths[i])) + " by content: no checksum of the " + copy +
                                 " copy (compared by modification time and size instead)");
                if (memory) memory->take_error(errors.back());
            }
        }
        return true;
    };
    if (fill(source, source_ids, source_digests, "source")) fill(dest, dest_ids, dest_digests, "destination");
    return errors;
}

SyncPlan compute_diff(const ScanResult& source, const ScanResult& dest, bool del, bool force, bool checksum) {
    if (!source.root_listed)
        throw SyncError("Cannot list source directory " + quote_text(source.root) + ": " + source.root_error);
    SyncPlan plan;
    SyncMemory* memory = source.entries.memory() ? source.entries.memory() : dest.entries.memory();
    auto add_error = [&](std::string text) {
        if (memory) memory->take_error(text);
        plan.errors.push_back(std::move(text));
    };
    for (const auto* scan : {&source, &dest})
        for (const auto& e : scan->errors) add_error(e);
    plan.create_dest_root = !dest.root_listed;
    plan.source_dir = source.held_root;

    const ScanEntries& src = source.entries;
    const ScanEntries& dst = dest.entries;
    PathText text;
    // An action: itself in the plan (the list twice over as it grows, and
    // once more while it is moved), with what the executor keeps of it. A
    // directory to make also has its whole path in the list of its depth.
    auto add_action = [&](SyncAction a) {
        std::size_t cost = ACTION_COST;
        if (a.type == ActionType::Mkdir)
            cost += 2 * sizeof(std::size_t) + 2 * sizeof(std::string) +
                    SyncMemory::heap_bytes(dest.root.size() + 1 + a.path.length());
        take_memory(memory, cost);
        plan.actions.push_back(std::move(a));
    };
    {
        const std::vector<Id> order = src.in_order();
        const std::vector<Id> twin = twins(src, order, dst);
        // Source directories whose place in the destination is taken by
        // something else: nothing is written below them.
        std::vector<bool> blocked(src.places(), false);
        for (Id id : order) {
            const bool below_blocked = blocked[src.parent(id)];
            blocked[id] = below_blocked;
            const SyncEntry* s = src.entry(id);
            if (!s || below_blocked) continue;
            const SyncEntry* d = twin[id] == ScanEntries::NONE ? nullptr : dst.entry(twin[id]);
            // Made only for what the plan keeps.
            auto path = [&] { return src.path(id); };
            switch (s->kind) {
                case EntryKind::Dir:
                    if (!d) {
                        add_action({ActionType::Mkdir, path()});
                    } else if (d->kind != EntryKind::Dir) {
                        blocked[id] = true;
                        add_error("Cannot sync directory " + quote_text(text.of(path())) + ": the destination is a " +
                                  kind_word(d->kind));
                    }
                    break;
                case EntryKind::File:
                    if (!d) {
                        add_action({ActionType::Add, path(), s->size, false, false, s->mtime, s->mode, s->local});
                    } else if (d->kind == EntryKind::File) {
                        if (differs(*s, *d, checksum))
                            add_action(
                                {ActionType::Update, path(), s->size, false, false, s->mtime, s->mode, s->local});
                        else
                            ++plan.unchanged;
                    } else if (d->kind == EntryKind::Symlink) {
                        // Never write through a link in the destination: replace the link itself.
                        add_action({ActionType::Update, path(), s->size, true, false, s->mtime, s->mode, s->local});
                    } else {
                        add_error("Cannot sync file " + quote_text(text.of(path())) + ": the destination is a " +
                                  kind_word(d->kind));
                    }
                    break;
                default:
                    ++plan.skipped;
                    break;
            }
        }
    }

    if (del) {
        // Delete only where the source's view is complete: every ancestor
        // the source has must be a directory that was listed. Judged a
        // folder at a time, from the top down.
        const std::vector<Id> order = dst.in_order();
        const std::vector<Id> twin = twins(dst, order, src);
        std::vector<bool> complete(dst.places(), false);
        complete[ScanEntries::ROOT] = true;
        for (Id id : order) {
            const SyncEntry* s = twin[id] == ScanEntries::NONE ? nullptr : src.entry(twin[id]);
            complete[id] = complete[dst.parent(id)] && (!s || s->kind == EntryKind::Dir) &&
                           (source.unlisted.empty() || !source.unlisted.count(text.of(dst.path(id))));
        }
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            const SyncEntry* d = dst.entry(*it);
            if (!d) continue;
            if (twin[*it] != ScanEntries::NONE && src.entry(twin[*it])) continue;
            if (!complete[dst.parent(*it)]) continue;
            if (!force) {
                ++plan.deletions_skipped;
                continue;
            }
            SyncAction a{d->kind == EntryKind::Dir ? ActionType::Rmdir : ActionType::Delete, dst.path(*it)};
            a.local = d->local;
            add_action(std::move(a));
        }
    }
    return plan;
}

}  // namespace bf
