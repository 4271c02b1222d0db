#include "core/jsonform.hpp"

#include "core/pyform.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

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
        if (cp >= 0xDC80 && cp <= 0xDCFF) cp = 0xFFFD;  // an invalid byte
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

void dump(std::string& out, const json& v, const JsonLayout& L, int level) {
    auto newline = [&](int lvl) {
        out += '\n';
        out.append(static_cast<std::size_t>(L.indent * lvl), ' ');
    };
    switch (v.type()) {
        case json::value_t::null: out += "null"; return;
        case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
        case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
        case json::value_t::number_float: out += json_float(v.get<double>()); return;
        case json::value_t::string: write_string(out, v.get_ref<const std::string&>(), L.ensure_ascii); return;
        case json::value_t::array: {
            if (v.empty()) { out += "[]"; return; }
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += L.indent >= 0 ? "," : L.item_sep;
                first = false;
                if (L.indent >= 0) newline(level + 1);
                dump(out, e, L, level + 1);
            }
            if (L.indent >= 0) newline(level);
            out += ']';
            return;
        }
        case json::value_t::object: {
            if (v.empty()) { out += "{}"; return; }
            out += '{';
            bool first = true;
            for (const auto& [k, e] : v.items()) {
                if (!first) out += L.indent >= 0 ? "," : L.item_sep;
                first = false;
                if (L.indent >= 0) newline(level + 1);
                write_string(out, k, L.ensure_ascii);
                out += L.key_sep;
                dump(out, e, L, level + 1);
            }
            if (L.indent >= 0) newline(level);
            out += '}';
            return;
        }
        default: out += "null"; return;
    }
}

}  // namespace

std::string json_dumps(const json& v, const JsonLayout& layout) {
    std::string out;
    dump(out, v, layout, 0);
    return out;
}

std::string json_pretty(const json& v) { return json_dumps(v, {2, false, ", ", ": "}); }
std::string json_line(const json& v) { return json_dumps(v, {-1, false, ", ", ": "}); }
std::string json_line_ascii(const json& v) { return json_dumps(v, {-1, true, ", ", ": "}); }
std::string json_wire(const json& v) { return json_dumps(v, {-1, false, ",", ":"}); }

json json_parse(const std::string& text) { return json::parse(text); }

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

json json_sorted(const json& v) {
    if (v.is_object()) {
        std::vector<std::string> keys;
        for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
        std::sort(keys.begin(), keys.end());
        json out = json::object();
        for (const auto& k : keys) out[k] = json_sorted(v.at(k));
        return out;
    }
    if (v.is_array()) {
        json out = json::array();
        for (const auto& e : v) out.push_back(json_sorted(e));
        return out;
    }
    return v;
}

}  // namespace bf
