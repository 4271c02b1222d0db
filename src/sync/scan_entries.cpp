/*
 * Keeps a scan's tree as numbered places, each filed by its folder's number and its own name. A
 * hash table of those numbers answers look-ups; a path text is walked through it one name at a
 * time, and place() appends what is missing. Numbers are indices into places_, which only grows
 * here, so they stay good for the life of the object. Full paths are built on demand from the
 * parent links, and the sorted order is worked out afresh on request from the same links.
 */
#include "sync/scan_entries.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace bf {

namespace {

// Whether name `a` (followed by a slash when `a_below`: what lies in it)
// sorts before `b` so, byte by byte as the paths would.
bool slot_less(std::string_view a, bool a_below, std::string_view b, bool b_below) {
    const std::size_t la = a.size() + (a_below ? 1 : 0), lb = b.size() + (b_below ? 1 : 0);
    for (std::size_t k = 0; k < std::min(la, lb); ++k) {
        // The slash stands in just past the name's end, so "a" with its contents compares as "a/":
        // '-' (0x2D) is below '/' (0x2F), and "a-b" comes first. Unsigned, so that bytes from 0x80
        // up sort after ASCII.
        const auto ca = static_cast<unsigned char>(k < a.size() ? a[k] : '/');
        const auto cb = static_cast<unsigned char>(k < b.size() ? b[k] : '/');
        if (ca != cb) return ca < cb;
    }
    return la < lb;
}

}  // namespace

ScanEntries::ScanEntries() {
    // The root takes number 0 and never enters the table: the loops over places start at 1. The
    // table must have slots before the first look-up, as slot_of masks with its size less one.
    places_.emplace_back();
    grow_slots();
}

std::size_t ScanEntries::slot_of(Id folder, std::string_view name) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = (std::hash<std::string_view>{}(name) ^ (folder * 0x9E3779B97F4A7C15ull)) & mask;
    // Stops at the match or at the first empty slot, which is where place() files a new name. It
    // ends because the table keeps free slots; the mask works because the size is 16 doubled, a
    // power of two.
    for (;; at = (at + 1) & mask) {
        const Id id = slots_[at];
        if (id == NONE || (places_[id].parent == folder && places_[id].name == name)) return at;
    }
}

void ScanEntries::grow_slots() {
    slots_.assign(std::max<std::size_t>(16, slots_.size() * 2), NONE);
    // A slot depends on the mask, so after doubling all places are filed again.
    for (Id id = 1; id < places_.size(); ++id) slots_[slot_of(places_[id].parent, places_[id].name)] = id;
}

ScanEntries::Id ScanEntries::place(Id folder, std::string_view name) {
    const std::size_t at = slot_of(folder, name);
    if (slots_[at] != NONE) return slots_[at];
    // Counted before anything changes: if this throws, neither the places nor the table hold a
    // half-made one.
    take_memory(memory_.get(), PLACE_COST + SyncMemory::heap_bytes(name.size()));
    const Id id = static_cast<Id>(places_.size());
    Place& p = places_.emplace_back();
    p.name = std::string(name);
    p.parent = folder;
    slots_[at] = id;
    // At most half full: a look-up ends after a probe or two.
    if (places_.size() * 2 > slots_.size()) grow_slots();
    return id;
}

ScanEntries::Id ScanEntries::child(Id folder, std::string_view name) const {
    if (folder == NONE) return NONE;
    return slots_[slot_of(folder, name)];
}

const RelPath& ScanEntries::path(Id id) const {
    if (id == ROOT || !places_[id].path.empty()) return places_[id].path;
    // Its folders' first, from the nearest that has one down.
    std::vector<Id> down;
    // With "a" known and "a/b/c" asked for, this gathers c, then b; the loop below runs backwards,
    // so b has its path before c builds on it.
    for (Id at = id; at != ROOT && places_[at].path.empty(); at = places_[at].parent) down.push_back(at);
    for (auto it = down.rbegin(); it != down.rend(); ++it) {
        take_memory(memory_.get(), PATH_COST + places_[*it].name.size());
        places_[*it].path = places_[places_[*it].parent].path.child(places_[*it].name);
    }
    return places_[id].path;
}

SyncEntry& ScanEntries::set(Id id, SyncEntry e) {
    take_memory(memory_.get(), SyncMemory::heap_bytes(e.link_target.size()) +
                                   (e.checksum ? SyncMemory::heap_bytes(e.checksum->size()) : 0));
    return entry_at(id) = std::move(e);
}

SyncEntry& ScanEntries::entry_at(Id id) {
    Place& p = places_[id];
    // Counted on the first call only, so size() tells entries, not the folders made on the way to
    // them.
    if (!p.has_entry) {
        p.has_entry = true;
        ++entries_;
    }
    return p.entry;
}

// For "a/b", makes or finds "a" under the root, then "b" under that; only the last place gets an
// entry.
SyncEntry& ScanEntries::operator[](std::string_view path) {
    Id at = ROOT;
    for (std::size_t pos = 0;;) {
        const std::size_t slash = path.find('/', pos);
        at = place(at, path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return entry_at(at);
}

const SyncEntry* ScanEntries::find(std::string_view path) const {
    Id at = ROOT;
    // Makes nothing, and ends at the first missing name. Null means no such place, or a place with
    // no entry.
    for (std::size_t pos = 0; at != NONE;) {
        const std::size_t slash = path.find('/', pos);
        at = child(at, path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return at == NONE ? nullptr : entry(at);
}

SyncEntry* ScanEntries::find(std::string_view path) {
    return const_cast<SyncEntry*>(static_cast<const ScanEntries&>(*this).find(path));
}

std::vector<ScanEntries::Id> ScanEntries::in_order() const {
    // Each folder's places, gathered once: `kids` from first[f] to
    // first[f + 1].
    const std::size_t n = places_.size();
    std::vector<Id> first(n + 1, 0);
    // Counts shifted by one, then summed, give each folder's start. With places 1 and 2 in the
    // root and 3 in 1, the counts 0 2 1 0 0 become 0 2 3 3 3: the root's are kids 0 to 1, place
    // 1's is kid 2.
    for (Id id = 1; id < n; ++id) ++first[places_[id].parent + 1];
    for (std::size_t f = 0; f < n; ++f) first[f + 1] += first[f];
    std::vector<Id> kids(n > 0 ? n - 1 : 0);
    {
        // A copy to advance while filling: slots_of still needs the starts in `first`.
        std::vector<Id> fill(first.begin(), first.end() - 1);
        for (Id id = 1; id < n; ++id) kids[fill[places_[id].parent]++] = id;
    }
    // A folder's places, each followed by what lies in it, sorted as
    // "name" and "name/" would be: a sibling "a-b" sorts between "a" and
    // "a/c". Walked with a stack of its own, however deep the tree.
    struct Slot {
        Id id;
        bool below;
    };
    auto slots_of = [&](Id folder) {
        std::vector<Slot> s;
        for (Id k = first[folder]; k < first[folder + 1]; ++k) {
            const Id id = kids[k];
            s.push_back({id, false});
            if (first[id + 1] > first[id]) s.push_back({id, true});
        }
        std::sort(s.begin(), s.end(), [this](const Slot& x, const Slot& y) {
            return slot_less(places_[x.id].name, x.below, places_[y.id].name, y.below);
        });
        return s;
    };
    std::vector<Id> order;
    order.reserve(kids.size());
    std::vector<std::pair<std::vector<Slot>, std::size_t>> stack;
    stack.emplace_back(slots_of(ROOT), 0);
    while (!stack.empty()) {
        auto& [slots, next] = stack.back();
        if (next == slots.size()) {
            stack.pop_back();
            continue;
        }
        // Copied, and `next` moved on, before the push below: that may move the stack's elements
        // and leave `slots` and `next` dangling.
        const Slot s = slots[next++];
        if (s.below)
            stack.emplace_back(slots_of(s.id), 0);
        else
            order.push_back(s.id);
    }
    return order;
}

ScanEntries::Iterator ScanEntries::begin() const {
    // The order is fixed here and shared by copies of the iterator; places made later are not in
    // it.
    return Iterator(this, std::make_shared<const std::vector<Id>>(in_order()), 0);
}

}  // namespace bf
