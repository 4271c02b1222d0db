#pragma once
// A path relative to a scanned root ("a/b.txt"), held as its last name and
// its folder's path, which every entry of that folder shares: the paths of a
// deep tree take room in proportion to their number, not to their lengths.
// Immutable; copies share, and may be used from any thread.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace bf {

class RelPath {
public:
    RelPath() = default;  // the root: ""
    // From its text, split at each slash.
    RelPath(std::string_view text);
    RelPath(const std::string& text) : RelPath(std::string_view(text)) {}
    RelPath(const char* text) : RelPath(std::string_view(text)) {}
    RelPath(const RelPath& o) noexcept;
    RelPath(RelPath&& o) noexcept : node_(o.node_) { o.node_ = nullptr; }
    RelPath& operator=(RelPath o) noexcept {
        std::swap(node_, o.node_);
        return *this;
    }
    ~RelPath();

    // The entry `name` of this folder.
    RelPath child(std::string_view name) const;
    bool empty() const { return !node_; }
    std::string_view name() const;  // the last name; "" for the root
    std::size_t depth() const;      // how many names
    std::size_t length() const;     // of its text
    std::string str() const;

    friend bool operator==(const RelPath& a, std::string_view text);
    friend std::ostream& operator<<(std::ostream& os, const RelPath& p) { return os << p.str(); }

private:
    // Counted by hand: a node is a few bytes beside its name, and a chain
    // is let go one link at a time, not by nested calls.
    struct Node;
    const Node* node_ = nullptr;
    friend class PathText;
};

// The texts of paths asked for one after another, each made from the one
// before: only the names below the folders they share are copied, so a walk
// over a tree in order costs what its names take.
class PathText {
public:
    // Valid until the next call.
    const std::string& of(const RelPath& p);

private:
    RelPath last_;
    std::string text_;
    std::vector<const RelPath::Node*> down_;
};

}  // namespace bf
