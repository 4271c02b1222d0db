#pragma once
// The JSON value type of this system: objects keep their members in
// insertion order (store files, replies and audit records are written in
// that order) and find a member through a hash index once they have more
// than a few, so that building or reading an object of n members costs
// O(n) rather than O(n^2).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace bf {

// Keyed hash of a member name (SipHash-1-3 with a key drawn once per
// process), so that names chosen by someone else cannot be made to collide.
std::uint64_t json_key_hash(std::string_view key) noexcept;

namespace jsonmap_detail {
inline thread_local std::uint64_t compares = 0;
}

// Member names compared so far by lookups of this thread (for tests that
// check the work per member).
inline std::uint64_t json_key_compares() noexcept { return jsonmap_detail::compares; }

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class IndexedMap {
public:
    using key_type = Key;
    using mapped_type = T;
    using value_type = std::pair<const Key, T>;
    using Container = std::vector<value_type, Allocator>;
    using allocator_type = Allocator;
    using size_type = typename Container::size_type;
    using difference_type = typename Container::difference_type;
    using reference = value_type&;
    using const_reference = const value_type&;
    using iterator = typename Container::iterator;
    using const_iterator = typename Container::const_iterator;
    using reverse_iterator = typename Container::reverse_iterator;
    using const_reverse_iterator = typename Container::const_reverse_iterator;
    using key_compare = std::equal_to<>;

    IndexedMap() = default;
    explicit IndexedMap(const Allocator& alloc) : items_(alloc) {}
    template <class It>
    IndexedMap(It first, It last, const Allocator& alloc = Allocator()) : items_(alloc) {
        insert(first, last);
    }
    IndexedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator())
        : IndexedMap(init.begin(), init.end(), alloc) {}

    iterator begin() noexcept { return items_.begin(); }
    iterator end() noexcept { return items_.end(); }
    const_iterator begin() const noexcept { return items_.begin(); }
    const_iterator end() const noexcept { return items_.end(); }
    const_iterator cbegin() const noexcept { return items_.cbegin(); }
    const_iterator cend() const noexcept { return items_.cend(); }
    reverse_iterator rbegin() noexcept { return items_.rbegin(); }
    reverse_iterator rend() noexcept { return items_.rend(); }
    const_reverse_iterator rbegin() const noexcept { return items_.rbegin(); }
    const_reverse_iterator rend() const noexcept { return items_.rend(); }

    size_type size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }
    size_type max_size() const noexcept { return std::min<size_type>(items_.max_size(), UINT32_MAX - 1); }
    size_type capacity() const noexcept { return items_.capacity(); }
    void reserve(size_type n) {
        if (n > items_.capacity()) grow(n);
    }
    void clear() noexcept {
        items_.clear();
        slots_.clear();
    }
    void swap(IndexedMap& other) noexcept {
        items_.swap(other.items_);
        slots_.swap(other.slots_);
    }
    friend void swap(IndexedMap& a, IndexedMap& b) noexcept { a.swap(b); }

    template <class K, class V>
    std::pair<iterator, bool> emplace(K&& key, V&& value) {
        const std::string_view k(key);
        // A small object is scanned: no hash needed.
        const std::uint64_t h = slots_.empty() ? 0 : json_key_hash(k);
        if (const size_type i = locate(k, h); i != npos) return {items_.begin() + static_cast<difference_type>(i), false};
        if (items_.size() < items_.capacity()) {
            items_.emplace_back(std::forward<K>(key), std::forward<V>(value));
        } else {
            // Made before the members move: `value` may be one of them.
            value_type fresh(std::forward<K>(key), std::forward<V>(value));
            grow(items_.empty() ? 4 : items_.size() * 2);
            items_.emplace_back(fresh.first, std::move(fresh.second));
        }
        added(h);
        return {std::prev(items_.end()), true};
    }

    template <class K>
    T& operator[](K&& key) {
        return emplace(std::forward<K>(key), T{}).first->second;
    }
    template <class K>
    const T& operator[](const K& key) const {
        return at(key);
    }

    template <class K>
    T& at(const K& key) {
        auto it = find(key);
        if (it == end()) throw std::out_of_range("key not found");
        return it->second;
    }
    template <class K>
    const T& at(const K& key) const {
        auto it = find(key);
        if (it == end()) throw std::out_of_range("key not found");
        return it->second;
    }

    template <class K>
    iterator find(const K& key) {
        const std::string_view k(key);
        const size_type i = locate(k, slots_.empty() ? 0 : json_key_hash(k));
        return i == npos ? items_.end() : items_.begin() + static_cast<difference_type>(i);
    }
    template <class K>
    const_iterator find(const K& key) const {
        const std::string_view k(key);
        const size_type i = locate(k, slots_.empty() ? 0 : json_key_hash(k));
        return i == npos ? items_.end() : items_.begin() + static_cast<difference_type>(i);
    }
    template <class K>
    size_type count(const K& key) const {
        return find(key) == end() ? 0 : 1;
    }

    template <class K, std::enable_if_t<!std::is_convertible_v<K, const_iterator>, int> = 0>
    size_type erase(const K& key) {
        auto it = find(key);
        if (it == end()) return 0;
        erase(it);
        return 1;
    }
    iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
    iterator erase(const_iterator pos) { return erase(to_mutable(pos)); }
    iterator erase(iterator first, iterator last) {
        if (first == last) return first;
        const auto gone = std::distance(first, last);
        const auto offset = std::distance(items_.begin(), first);
        // Keys are const: the members after the gap are rebuilt in place.
        for (auto it = first; std::next(it, gone) != items_.end(); ++it) {
            it->~value_type();
            new (&*it) value_type{std::move(*std::next(it, gone))};
        }
        items_.resize(items_.size() - static_cast<size_type>(gone));
        reindex();
        return items_.begin() + offset;
    }
    iterator erase(const_iterator first, const_iterator last) { return erase(to_mutable(first), to_mutable(last)); }

    std::pair<iterator, bool> insert(const value_type& value) { return emplace(value.first, value.second); }
    std::pair<iterator, bool> insert(value_type&& value) { return emplace(value.first, std::move(value.second)); }
    template <class InputIt,
              class = std::enable_if_t<std::is_convertible_v<typename std::iterator_traits<InputIt>::iterator_category,
                                                             std::input_iterator_tag>>>
    void insert(InputIt first, InputIt last) {
        for (; first != last; ++first) emplace(first->first, first->second);
    }

    friend bool operator==(const IndexedMap& a, const IndexedMap& b) { return a.items_ == b.items_; }
    friend bool operator!=(const IndexedMap& a, const IndexedMap& b) { return !(a == b); }
    friend bool operator<(const IndexedMap& a, const IndexedMap& b) { return a.items_ < b.items_; }

private:
    static constexpr size_type npos = static_cast<size_type>(-1);
    // Up to this many members a scan is cheaper than an index (and records
    // such as a stored profile need none).
    static constexpr size_type kIndexFrom = 16;

    struct Slot {
        std::uint32_t index_plus_one = 0;  // 0: free
        std::uint32_t tag = 0;              // high bits of the hash
    };

    static std::uint32_t tag_of(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32); }

    iterator to_mutable(const_iterator it) { return items_.begin() + std::distance(items_.cbegin(), it); }

    size_type locate(std::string_view key, std::uint64_t h) const {
        if (slots_.empty()) {
            for (size_type i = 0; i < items_.size(); ++i) {
                ++jsonmap_detail::compares;
                if (std::string_view(items_[i].first) == key) return i;
            }
            return npos;
        }
        const size_type mask = slots_.size() - 1;
        for (size_type s = static_cast<size_type>(h) & mask;; s = (s + 1) & mask) {
            const Slot& slot = slots_[s];
            if (slot.index_plus_one == 0) return npos;
            if (slot.tag != tag_of(h)) continue;
            ++jsonmap_detail::compares;
            const size_type i = slot.index_plus_one - 1;
            if (std::string_view(items_[i].first) == key) return i;
        }
    }

    void place(size_type index, std::uint64_t h) {
        const size_type mask = slots_.size() - 1;
        size_type s = static_cast<size_type>(h) & mask;
        while (slots_[s].index_plus_one != 0) s = (s + 1) & mask;
        slots_[s] = Slot{static_cast<std::uint32_t>(index + 1), tag_of(h)};
    }

    // The last member was just appended, with hash h when indexed.
    void added(std::uint64_t h) {
        if (items_.size() >= UINT32_MAX) {
            items_.pop_back();
            throw std::length_error("too many members in one JSON object");
        }
        if (slots_.empty()) {
            if (items_.size() > kIndexFrom) reindex();
            return;
        }
        if (items_.size() * 2 > slots_.size()) {
            reindex();
            return;
        }
        place(items_.size() - 1, h);
    }

    // A const key makes the vector copy its members when it grows (their
    // move may throw), and a copy of a member is a copy of its whole value:
    // here the keys are copied and the values moved.
    void grow(size_type capacity) {
        Container bigger(items_.get_allocator());
        bigger.reserve(capacity);
        for (auto& item : items_) bigger.emplace_back(item.first, std::move(item.second));
        items_.swap(bigger);
    }

    void reindex() {
        slots_.clear();
        if (items_.size() <= kIndexFrom) {
            slots_.shrink_to_fit();
            return;
        }
        size_type cap = 32;
        while (cap < items_.size() * 4) cap *= 2;  // rebuilt at half full
        slots_.assign(cap, Slot{});
        for (size_type i = 0; i < items_.size(); ++i) place(i, json_key_hash(items_[i].first));
    }

    Container items_;
    std::vector<Slot> slots_;
};

using json = nlohmann::basic_json<IndexedMap>;

}  // namespace bf
