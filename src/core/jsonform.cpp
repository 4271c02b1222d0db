#include "core/jsonform.hpp"

#include "core/pyform.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

namespace bf {

namespace {

void write_string(std::string& out, const std::string& s, bool ascii) {
    out += '"';
    // Fast path: plain printable ASCII needs no decoding.
    bool plain = true;
    for (unsigned char c : s)
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') { plain = false; break; }
    if (plain) {
        out += s;
        out += '"';
        return;
    }
    char buf[16];
    const auto cps = decode_utf8(s);
    for (char32_t cp : cps) {
        if (cp >= 0xDC80 && cp <= 0xDCFF) {  // a byte that is not UTF-8
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            out += buf;
            continue;
        }
        switch (cp) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\b': out += "\\b"; continue;
            case U'\f': out += "\\f"; continue;
            default: break;
        }
        if (cp < 0x20) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            out += buf;
        } else if (cp < 0x7F || !ascii) {  // the ASCII form escapes DEL too
            append_utf8(out, cp);
        } else if (cp < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            out += buf;
        } else {
            char32_t v = cp - 0x10000;
            std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x",
                          static_cast<unsigned>(0xD800 + (v >> 10)),
                          static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
            out += buf;
        }
    }
    out += '"';
}

std::string json_float(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
    return float_repr(d);
}

// Scalars are written at once; arrays and objects open a frame on an
// explicit stack, so no value's depth can exhaust the thread's stack.
void dump(std::string& out, const json& root, const JsonLayout& L) {
    struct Frame {
        const json* v;
        json::const_iterator it;
        int level;
    };
    std::vector<Frame> stack;
    auto newline = [&](int lvl) {
        out += '\n';
        out.append(static_cast<std::size_t>(L.indent * lvl), ' ');
    };
    auto put = [&](const json& v, int level) {
        switch (v.type()) {
            case json::value_t::null: out += "null"; return;
            case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
            case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
            case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
            case json::value_t::number_float: out += json_float(v.get<double>()); return;
            case json::value_t::string: write_string(out, v.get_ref<const std::string&>(), L.ensure_ascii); return;
            case json::value_t::array:
            case json::value_t::object:
                if (v.empty()) {
                    out += v.is_array() ? "[]" : "{}";
                    return;
                }
                out += v.is_array() ? '[' : '{';
                stack.push_back(Frame{&v, v.cbegin(), level});
                return;
            case json::value_t::binary:
                if (auto digits = json_big_integer_text(v)) {
                    out += *digits;
                    return;
                }
                out += "null";
                return;
            default: out += "null"; return;
        }
    };
    put(root, 0);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.it == f.v->cend()) {
            if (L.indent >= 0) newline(f.level);
            out += f.v->is_array() ? ']' : '}';
            stack.pop_back();
            continue;
        }
        if (f.it != f.v->cbegin()) out += L.indent >= 0 ? "," : L.item_sep;
        if (L.indent >= 0) newline(f.level + 1);
        if (f.v->is_object()) {
            write_string(out, f.it.key(), L.ensure_ascii);
            out += L.key_sep;
        }
        const json& child = *f.it;
        ++f.it;
        put(child, f.level + 1);  // may grow the stack: f is not used after this
    }
}

}  // namespace

std::string json_dumps(const json& v, const JsonLayout& layout) {
    std::string out;
    dump(out, v, layout);
    return out;
}

std::size_t json_wire_text_size_bound(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t seq = utf8_seq_at(text, i);
            n += seq ? seq : 6;  // itself, or the escape of a byte that starts nothing valid
            i += seq ? seq : 1;
            continue;
        }
        ++i;
        if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f')
            n += 2;
        else if (c < 0x20)
            n += 6;
        else
            n += 1;
    }
    return n;
}

std::string json_pretty(const json& v) { return json_dumps(v, {2, false, ", ", ": "}); }
std::string json_line(const json& v) { return json_dumps(v, {-1, false, ", ", ": "}); }
std::string json_line_ascii(const json& v) { return json_dumps(v, {-1, true, ", ", ": "}); }
std::string json_wire(const json& v) { return json_dumps(v, {-1, false, ",", ":"}); }

namespace {

// One pass over the text outside its strings: the offset of the bracket
// that opens level max_depth + 1, or of the ':' of member max_members + 1.
struct ScanLimit {
    std::size_t at = std::string_view::npos;
    bool depth = false;  // which limit was passed
    bool bytes = false;  // a string may hold a lone byte escape or a byte mark
};

// What the text holds, counted by the same pass when asked for (the pass
// that only checks limits, on every message, stays as lean as it was).
struct ScanCounts {
    std::size_t members = 0;     // ':' outside strings
    std::size_t strings = 0;     // keys included
    std::size_t long_bytes = 0;  // heap bytes of strings too long to sit inside the value
    std::size_t scalars = 0;     // numbers, true, false, null (and NaN, Infinity)
    std::size_t arrays = 0;
    std::size_t objects = 0;
    std::size_t filled_objects = 0;  // with a member
    std::size_t non_finite = 0;  // NaN, Infinity
    std::size_t big = 0;         // whole numbers of 19 digits or more
    std::size_t big_bytes = 0;   // their digits, as heap bytes
};

// The UTF-8 of BYTE_MARK (a noncharacter): a lone \udc80..\udcff escape
// crosses the JSON library as BYTE_MARK + U+E000 + byte, a BYTE_MARK of the
// text itself as two of them.
constexpr char32_t BYTE_MARK = 0xFDD0;
constexpr std::string_view BYTE_MARK_UTF8 = "\xef\xb7\x90";

// A std::string keeps up to 15 bytes inside itself; a longer one takes its
// length, the terminator and the allocator's own word or two.
constexpr std::size_t kInlineText = 15;
constexpr std::size_t kHeapOverhead = 17;

template <bool kCount>
ScanLimit scan_limits(std::string_view text, std::size_t max_depth, std::size_t max_members,
                      ScanCounts* counts = nullptr) {
    ScanLimit r;
    std::size_t depth = 0, members = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    [[maybe_unused]] bool in_scalar = false, object_opened = false;
    while (p < end) {
        const char c = *p;
        if constexpr (kCount) {
            // The first thing after '{' tells an empty object from one with members.
            if (object_opened && c != ' ' && c != '\n' && c != '\r' && c != '\t') {
                object_opened = false;
                if (c != '}') ++counts->filled_objects;
            }
        }
        if (c == '"') {
            [[maybe_unused]] const char* const start = p;
            // Skip the string: to its closing quote, past escaped characters.
            for (++p; p < end; ++p) {
                if (*p == '\\') {
                    // \udc.. \udd.. \ude.. \udf.. or \uf...: looked at closely later.
                    if (end - p > 3 && p[1] == 'u' && (((p[2] | 0x20) == 'd' && (p[3] | 0x20) >= 'c') ||
                                                       (p[2] | 0x20) == 'f'))
                        r.bytes = true;
                    ++p;
                } else if (*p == '"') {
                    break;
                } else if (static_cast<unsigned char>(*p) == 0xEF) {
                    if (std::string_view(p, static_cast<std::size_t>(end - p)).substr(0, 3) == BYTE_MARK_UTF8)
                        r.bytes = true;
                }
            }
            if constexpr (kCount) {
                // Escapes only shorten a text: its length here bounds the parsed one.
                const auto len = static_cast<std::size_t>(p - start) - 1;
                ++counts->strings;
                if (len > kInlineText) counts->long_bytes += len + kHeapOverhead;
                in_scalar = false;
            }
            ++p;
            continue;
        }
        switch (c) {
            case '[':
            case '{':
                if (++depth > max_depth) {
                    r.at = static_cast<std::size_t>(p - text.data());
                    r.depth = true;
                    return r;
                }
                if constexpr (kCount) {
                    ++(c == '[' ? counts->arrays : counts->objects);
                    object_opened = c == '{';
                }
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            case ':':
                if (++members > max_members) {
                    r.at = static_cast<std::size_t>(p - text.data());
                    return r;
                }
                break;
            default:
                if constexpr (kCount) {
                    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == ',') break;
                    if (!in_scalar) {
                        // A number or literal starts: the parser swaps NaN,
                        // Infinity and numbers beyond 64 bits, keeping a
                        // record of each (json_parse_exact).
                        ++counts->scalars;
                        const char* q = p + (c == '-' ? 1 : 0);
                        if (q < end && (*q == 'N' || *q == 'I')) ++counts->non_finite;
                        const char* digits = q;
                        while (q < end && *q >= '0' && *q <= '9') ++q;
                        if (q - digits >= 19) {
                            ++counts->big;
                            counts->big_bytes += static_cast<std::size_t>(q - digits) + kHeapOverhead;
                        }
                    }
                    in_scalar = true;
                    ++p;
                    continue;
                }
                break;
        }
        if constexpr (kCount) in_scalar = false;
        ++p;
    }
    if constexpr (kCount) counts->members = members;
    return r;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(c | 0x20);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The text with every lone \udc80..\udcff escape and every BYTE_MARK in
// its strings written as BYTE_MARK pairs (above); false when there is none.
// With `marked_at`: stops once the output passes that offset and tells in
// `*at` where in `text` the piece written there came from.
bool mark_lone_bytes(std::string_view text, std::string& out, std::size_t marked_at = std::string_view::npos,
                     std::size_t* at = nullptr) {
    bool changed = false;
    out.clear();
    if (!at) out.reserve(text.size() + 16);
    bool in_string = false, after_high = false;
    char buf[16];
    for (std::size_t i = 0; i < text.size();) {
        if (at && out.size() > marked_at) return changed;
        if (at) *at = i;
        const char c = text[i];
        if (!in_string) {
            in_string = c == '"';
            out += c;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = false;
            out += c;
            ++i;
            continue;
        }
        if (c == '\\' && i + 6 <= text.size() && text[i + 1] == 'u') {
            int v = 0;
            bool hex = true;
            for (int k = 2; k < 6; ++k) {
                const int h = hex_value(text[i + static_cast<std::size_t>(k)]);
                hex = hex && h >= 0;
                v = v * 16 + (h < 0 ? 0 : h);
            }
            if (hex && v >= 0xDC80 && v <= 0xDCFF && !after_high) {
                std::snprintf(buf, sizeof buf, "\\ufdd0\\ue0%02x", static_cast<unsigned>(v & 0xFF));
                out += buf;
                changed = true;
            } else if (hex && v == static_cast<int>(BYTE_MARK)) {
                out += "\\ufdd0\\ufdd0";
                changed = true;
            } else {
                out.append(text.substr(i, 6));
            }
            after_high = hex && v >= 0xD800 && v <= 0xDBFF;
            i += 6;
            continue;
        }
        after_high = false;
        if (c == '\\' && i + 1 < text.size()) {
            out.append(text.substr(i, 2));
            i += 2;
            continue;
        }
        if (text.substr(i, 3) == BYTE_MARK_UTF8) {
            out += "\\ufdd0\\ufdd0";
            changed = true;
            i += 3;
            continue;
        }
        out += c;
        ++i;
    }
    if (at && out.size() <= marked_at) *at = text.size();
    return changed;
}

// Turns the BYTE_MARK pairs of one parsed text back into what they stand for.
void unmark_text(std::string& s) {
    if (s.find(BYTE_MARK_UTF8) == std::string::npos) return;
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (std::string_view(s).substr(i, 3) != BYTE_MARK_UTF8 || i + 6 > s.size()) {
            out += s[i++];
            continue;
        }
        const std::string_view next = std::string_view(s).substr(i + 3, 3);
        if (next == BYTE_MARK_UTF8) {
            out += BYTE_MARK_UTF8;
        } else {
            // U+E080..U+E0FF: EE 82 80..BF, EE 83 80..BF.
            const auto b1 = static_cast<unsigned char>(next[1]), b2 = static_cast<unsigned char>(next[2]);
            out += static_cast<char>(((b1 & 0x03) << 6) | (b2 & 0x3F));
        }
        i += 6;
    }
    s = std::move(out);
}

// Every text and key of the value, without recursion (one frame per open
// container: the parser's limits are not always on).
void unmark_value(json& root) {
    auto unmark_keys = [](json& obj) {
        bool keys = false;
        for (auto it = obj.begin(); it != obj.end() && !keys; ++it)
            keys = it.key().find(BYTE_MARK_UTF8) != std::string::npos;
        if (!keys) return;
        json rebuilt = json::object();
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            std::string k = it.key();
            unmark_text(k);
            rebuilt[k] = std::move(it.value());
        }
        obj = std::move(rebuilt);
    };
    struct Frame {
        json* container;
        json::iterator next;
    };
    std::vector<Frame> stack;
    auto visit = [&](json& v) {
        if (v.is_string()) {
            unmark_text(v.get_ref<std::string&>());
        } else if (v.is_structured()) {
            if (v.is_object()) unmark_keys(v);
            stack.push_back({&v, v.begin()});
        }
    };
    visit(root);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.container->end()) {
            stack.pop_back();
            continue;
        }
        json& child = *f.next++;
        visit(child);  // may grow the stack: f is not used after this
    }
}

[[noreturn]] void throw_at(const std::string& text, std::size_t at, const std::string& what) {
    nlohmann::detail::position_t pos;
    pos.chars_read_total = at + 1;
    for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++pos.lines_read;
            pos.chars_read_current_line = 0;
        } else {
            ++pos.chars_read_current_line;
        }
    }
    ++pos.chars_read_current_line;
    throw json::parse_error::create(101, pos, what, nullptr);
}

}  // namespace

std::size_t json_too_deep_at(std::string_view text, std::size_t max_depth) {
    auto r = scan_limits<false>(text, max_depth, std::string_view::npos);
    return r.at;
}

std::size_t json_too_many_members_at(std::string_view text, std::size_t max_members) {
    auto r = scan_limits<false>(text, std::string_view::npos, max_members);
    return r.at;
}

std::size_t json_value_bytes(std::string_view text) {
    ScanCounts n;
    scan_limits<true>(text, std::string_view::npos, std::string_view::npos, &n);
    // The sizes of this system's JSON value (64-bit): a value 16 bytes; an
    // array a 24-byte vector on the heap, its elements in a buffer that
    // doubles as it grows (the smaller buffers before it may stay with the
    // process); an object a 48-byte IndexedMap on the heap, its members
    // (48 bytes: key and value) in a buffer of at least four that doubles
    // as it grows, past 16 members an index of 4 to 8 slots of 8 bytes per
    // member; a text a 32-byte string on the heap. Allocator overhead
    // included. A member is counted as in a large object: objects of two to
    // four members take less than counted (a buffer of four is the least).
    constexpr std::size_t kElement = 48, kMember = 128, kText = 48, kArray = 48, kObject = 64, kFilled = 80;
    // json_parse_exact: a copy of the text to swap numbers in; a record of
    // each NaN or Infinity; for a big number a record holding its digits,
    // and a binary value holding them again.
    constexpr std::size_t kNonFinite = 32, kBig = 128;
    const std::size_t keys = std::min(n.members, n.strings);
    const std::size_t values = n.scalars + n.strings + n.arrays + n.objects - keys;
    const std::size_t elements = values - std::min(n.members, values);  // the top value counted as one
    const std::size_t swapped = n.non_finite + n.big > 0 ? text.size() : 0;
    return kElement * elements + kMember * n.members + kText * (n.strings - keys) + kArray * n.arrays +
           kObject * n.objects + kFilled * n.filled_objects + n.long_bytes + swapped + kNonFinite * n.non_finite +
           kBig * n.big + 2 * n.big_bytes;
}

std::string json_error_without_content(std::string_view what) {
    if (!what.empty() && what[0] == '[') {
        auto end = what.find("] ");
        if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    // Everything the parser says before this marker is its own fixed text.
    auto cut = what.find("; last read:");
    if (cut != std::string_view::npos) what = what.substr(0, cut);
    return std::string(what);
}

std::optional<int> json_int(const json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
        return static_cast<int>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) return std::nullopt;
        return static_cast<int>(i);
    }
    return std::nullopt;
}

namespace {
// The scan of `text` against the limits; throws where one is passed.
ScanLimit checked_scan(const std::string& text, std::size_t max_depth, std::size_t max_members) {
    const auto r = scan_limits<false>(text, max_depth, max_members);
    if (r.at != std::string_view::npos) {
        if (r.depth) throw_at(text, r.at, "nesting deeper than " + std::to_string(max_depth) + " levels");
        throw_at(text, r.at, "more than " + std::to_string(max_members) + " object members");
    }
    return r;
}
}  // namespace

void json_check_limits(const std::string& text, std::size_t max_depth, std::size_t max_members) {
    checked_scan(text, max_depth, max_members);
}

namespace {

// The library's parse of the marked text; a parse error is thrown again
// with the place in `text` it stands for (lines are the same: marks only
// lengthen escapes) and the piece last read as `text` has it.
json parse_marked(const std::string& text, const std::string& marked, const json::parser_callback_t& cb) {
    json v;
    try {
        v = json::parse(marked, cb);
    } catch (const json::parse_error& e) {
        std::string scratch;
        std::size_t at = 0;
        mark_lone_bytes(text, scratch, e.byte > 0 ? e.byte - 1 : 0, &at);
        std::string what = e.what();
        const auto cut = what.find(": ", what.find("column "));
        what = cut == std::string::npos ? what : what.substr(cut + 2);
        // The piece last read: BYTE_MARK pairs back to the escapes of the text.
        for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"\\ufdd0\\ue0", "\\udc"},
                                {"\\ufdd0\\ufdd0", "\\ufdd0"}})
            for (auto p = what.find(from); p != std::string::npos; p = what.find(from, p + to.size()))
                what.replace(p, from.size(), to);
        throw_at(text, std::min(at, text.size() > 0 ? text.size() - 1 : 0), what);
    }
    unmark_value(v);
    return v;
}

}  // namespace

json json_parse(const std::string& text, std::size_t max_depth, std::size_t max_members) {
    const auto r = checked_scan(text, max_depth, max_members);
    if (!r.bytes) return json::parse(text);
    std::string marked;
    if (!mark_lone_bytes(text, marked)) return json::parse(text);
    return parse_marked(text, marked, nullptr);
}

namespace detail {

json parse_lone_bytes(const std::string& text, const json::parser_callback_t& cb) {
    const auto r = scan_limits<false>(text, std::string_view::npos, std::string_view::npos);
    std::string marked;
    if (!r.bytes || !mark_lone_bytes(text, marked)) return json::parse(text, cb);
    return parse_marked(text, marked, cb);
}

}  // namespace detail

// Iterative like dump(): a frame per array or object being copied.
json json_sorted(const json& v) {
    struct Frame {
        const json* src;
        json* dst;
        std::vector<std::pair<std::string_view, const json*>> members;  // objects, sorted by key
        std::size_t next = 0;
    };
    std::vector<Frame> stack;
    auto start = [&](const json& src, json& dst) {
        if (src.is_object()) {
            dst = json::object();
            Frame f{&src, &dst, {}, 0};
            for (auto it = src.cbegin(); it != src.cend(); ++it) f.members.emplace_back(it.key(), &*it);
            std::sort(f.members.begin(), f.members.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            stack.push_back(std::move(f));
        } else if (src.is_array()) {
            dst = json::array();
            stack.push_back(Frame{&src, &dst, {}, 0});
        } else {
            dst = src;
        }
    };
    json out;
    start(v, out);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.src->is_object()) {
            if (f.next == f.members.size()) {
                stack.pop_back();
                continue;
            }
            const auto& [key, child] = f.members[f.next++];
            json& slot = (*f.dst)[std::string(key)];
            start(*child, slot);  // may grow the stack: f is not used after this
        } else {
            if (f.next == f.src->size()) {
                stack.pop_back();
                continue;
            }
            const json& child = (*f.src)[f.next++];
            f.dst->push_back(nullptr);
            start(child, f.dst->back());
        }
    }
    return out;
}

}  // namespace bf
