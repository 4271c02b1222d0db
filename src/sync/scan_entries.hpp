#pragma once
// The entries of a scan, filed under their folders: a place holds its name
// and its folder's place and, when the scan found something there, the
// entry. No place keeps its whole path, so a deep tree's scan takes room in
// proportion to its entries.
#include "core/local_path.hpp"
#include "sync/rel_path.hpp"
#include "sync/sync_memory.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bf {

enum class EntryKind { File, Dir, Symlink, Other };

struct SyncEntry {
    EntryKind kind = EntryKind::File;
    std::uint64_t size = 0;
    double mtime = 0.0;
    std::string link_target{};
    std::optional<std::string> checksum{};  // SHA-256 hex, when asked for and readable
    std::optional<std::uint32_t> mode{};    // permission bits; remote entries only, when listed
    std::optional<FileStamp> local{};       // local entries: what the scan's status read saw
};

class ScanEntries {
public:
    using Id = std::uint32_t;
    static constexpr Id ROOT = 0;
    static constexpr Id NONE = ~Id{0};

    ScanEntries();

    // From here on each place, path and entry text made is counted in
    // `memory` (SyncMemory::take throws past its bound).
    void count_in(std::shared_ptr<SyncMemory> memory) { memory_ = std::move(memory); }
    SyncMemory* memory() const { return memory_.get(); }

    // The place `name` in the folder `folder`, made (with no entry) when
    // missing.
    Id place(Id folder, std::string_view name);
    // The place `name` in `folder`; NONE when there is none (or `folder`
    // is NONE).
    Id child(Id folder, std::string_view name) const;
    // The entry at a place, made when it has none.
    SyncEntry& entry_at(Id id);
    // The entry at a place set to `e`, its texts counted.
    SyncEntry& set(Id id, SyncEntry e);
    // The entry at a place; null when it has none.
    const SyncEntry* entry(Id id) const { return places_[id].has_entry ? &places_[id].entry : nullptr; }
    SyncEntry* entry(Id id) { return places_[id].has_entry ? &places_[id].entry : nullptr; }
    Id parent(Id id) const { return places_[id].parent; }
    std::string_view name(Id id) const { return places_[id].name; }
    // Made when first asked for (with its folders'), then kept: not to be
    // asked for from two threads at once.
    const RelPath& path(Id id) const;
    std::size_t places() const { return places_.size(); }

    // By path ("a/b"): the walk from the root, a name at a time.
    SyncEntry& operator[](std::string_view path);
    const SyncEntry* find(std::string_view path) const;
    SyncEntry* find(std::string_view path);
    std::size_t count(std::string_view path) const { return find(path) ? 1 : 0; }
    std::size_t size() const { return entries_; }
    bool empty() const { return entries_ == 0; }

    // Every place but the root, in the order of their paths' bytes (as a
    // map of the paths would hold them): a folder before what lies in it.
    std::vector<Id> in_order() const;

    // The entries in that order, each with its path.
    struct End {};
    struct Item {
        const std::string& first;  // the path
        const SyncEntry& second;
    };
    class Iterator {
    public:
        Item operator*() const { return {text_.of(of_->path((*order_)[at_])), *of_->entry((*order_)[at_])}; }
        Iterator& operator++() {
            ++at_;
            settle();
            return *this;
        }
        bool operator==(End) const { return at_ >= order_->size(); }

    private:
        friend class ScanEntries;
        Iterator(const ScanEntries* of, std::shared_ptr<const std::vector<Id>> order, std::size_t at)
            : of_(of), order_(std::move(order)), at_(at) {
            settle();
        }
        void settle() {
            while (at_ < order_->size() && !of_->entry((*order_)[at_])) ++at_;
        }
        const ScanEntries* of_;
        std::shared_ptr<const std::vector<Id>> order_;
        std::size_t at_;
        mutable PathText text_;
    };
    Iterator begin() const;
    End end() const { return {}; }

private:
    struct Place {
        std::string name;
        Id parent = NONE;
        bool has_entry = false;
        SyncEntry entry;
        mutable RelPath path;  // empty until asked for (but the root's)
    };
    // The place of (folder, name), by open addressing over the places: a
    // few bytes a place.
    std::size_t slot_of(Id folder, std::string_view name) const;
    void grow_slots();
    std::deque<Place> places_;  // no copy of them all as they grow
    std::vector<Id> slots_;
    std::size_t entries_ = 0;
    std::shared_ptr<SyncMemory> memory_;

public:
    // What a place takes: itself in its share of the deque, the table's
    // slots (up to six a place while the table grows) and the walks in
    // order over the places that a plan makes (in_order, its folders' sorted
    // slots, the places' twins in the other tree).
    static constexpr std::size_t PLACE_COST = sizeof(Place) + 16 + 6 * sizeof(Id) + 40;
    // A path's node (sync/rel_path.hpp) beside its name, in malloc's chunk.
    static constexpr std::size_t PATH_COST = 48;
};

}  // namespace bf
