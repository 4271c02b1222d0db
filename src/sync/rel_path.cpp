/*
 * Keeps a path as a chain of reference-counted nodes, one per name, each holding its folder's
 * node, so siblings share everything above them. A finished node changes only in its count. Texts
 * are rebuilt from the last name upwards, placed by the length each node stores. PathText rewrites
 * just the part below the nearest node shared with its previous path.
 */
#include "sync/rel_path.hpp"

#include <atomic>
#include <cstring>
#include <new>

namespace bf {

struct RelPath::Node {
    mutable std::atomic<std::uint32_t> refs{1};
    std::uint32_t depth = 0;
    std::size_t length = 0;      // of the whole path's text
    const Node* parent = nullptr;  // holds a reference; null: in the root
    std::size_t name_size = 0;
    // The name's bytes follow the node.
    std::string_view name() const { return {reinterpret_cast<const char*>(this + 1), name_size}; }

    // The new node's count of 1 belongs to the caller. For b.txt in folder a, length is 1 + 1 + 5
    // = 7.
    static const Node* make(const Node* parent, std::string_view name) {
        void* mem = ::operator new(sizeof(Node) + name.size());
        Node* n = new (mem) Node;
        if (parent) parent->refs.fetch_add(1, std::memory_order_relaxed);
        n->parent = parent;
        n->depth = parent ? parent->depth + 1 : 1;
        n->length = parent ? parent->length + 1 + name.size() : name.size();
        n->name_size = name.size();
        if (!name.empty()) std::memcpy(static_cast<char*>(mem) + sizeof(Node), name.data(), name.size());
        return n;
    }
    static void release(const Node* n) {
        while (n && n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // Read before the node goes: its reference to the parent is the next one to drop.
            const Node* up = n->parent;
            n->~Node();
            ::operator delete(const_cast<Node*>(n));
            n = up;
        }
    }
};

RelPath::RelPath(std::string_view text) {
    if (text.empty()) return;
    RelPath p;
    // Empty names are kept: a//b makes three nodes, so its text comes back unchanged.
    for (std::size_t pos = 0;;) {
        const std::size_t slash = text.find('/', pos);
        p = p.child(text.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    std::swap(node_, p.node_);
}

RelPath::RelPath(const RelPath& o) noexcept : node_(o.node_) {
    if (node_) node_->refs.fetch_add(1, std::memory_order_relaxed);
}

RelPath::~RelPath() { Node::release(node_); }

RelPath RelPath::child(std::string_view name) const {
    RelPath out;
    out.node_ = Node::make(node_, name);
    return out;
}

std::string_view RelPath::name() const { return node_ ? node_->name() : std::string_view(); }
std::size_t RelPath::depth() const { return node_ ? node_->depth : 0; }
std::size_t RelPath::length() const { return node_ ? node_->length : 0; }

std::string RelPath::str() const {
    // Prefilled with slashes, so only names are copied: in a/b.txt, b.txt goes to 7 - 5 = 2, a to
    // 0, and index 1 stays a slash.
    std::string out(length(), '/');
    for (const Node* n = node_; n; n = n->parent)
        out.replace(n->length - n->name_size, n->name_size, n->name());
    return out;
}

bool operator==(const RelPath& a, std::string_view text) {
    if (a.length() != text.size()) return false;
    for (const RelPath::Node* n = a.node_; n; n = n->parent) {
        const std::size_t at = n->length - n->name_size;
        if (text.compare(at, n->name_size, n->name()) != 0) return false;
        if (n->parent && text[at - 1] != '/') return false;
    }
    return true;
}

const std::string& PathText::of(const RelPath& p) {
    const RelPath::Node* a = last_.node_;
    const RelPath::Node* b = p.node_;
    if (a == b) return text_;
    auto depth = [](const RelPath::Node* n) { return n ? n->depth : 0u; };
    // Up to the folder both lie in; what lies below it on the way to `p`
    // is what changes.
    down_.clear();
    while (depth(a) > depth(b)) a = a->parent;
    while (depth(b) > depth(a)) {
        down_.push_back(b);
        b = b->parent;
    }
    // Nodes are compared by identity, so equal paths built separately meet only at the root and
    // the text is rebuilt whole.
    while (a != b) {
        a = a->parent;
        down_.push_back(b);
        b = b->parent;
    }
    // The shared folder's text is a prefix of the old one: from a/b/c to a/d, cut to a, then add
    // /d.
    text_.resize(a ? a->length : 0);
    for (auto it = down_.rbegin(); it != down_.rend(); ++it) {
        if ((*it)->depth > 1) text_ += '/';
        text_ += (*it)->name();
    }
    // Holding the path keeps its nodes alive, so the next call compares against valid pointers.
    last_ = p;
    return text_;
}

}  // namespace bf
