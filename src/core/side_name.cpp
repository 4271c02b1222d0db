#include "core/side_name.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <unordered_set>

namespace bf {

namespace {

constexpr std::string_view MARK = ".brkpart";
constexpr std::size_t CHECK_HEX = 8;
constexpr std::size_t TAG_HEX = 16;  // host 4, process 6, random 6
constexpr std::size_t LONG_NAME = 200;

const char* const HEX = "0123456789abcdef";

std::uint64_t fnv1a(std::string_view s, std::uint64_t h = 1469598103934665603ull) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

std::string hex_of(std::uint64_t v, std::size_t digits) {
    std::string out(digits, '0');
    for (std::size_t i = digits; i-- > 0; v >>= 4) out[i] = HEX[v & 15];
    return out;
}

bool all_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string check_of(std::string_view base) { return hex_of(fnv1a(base, fnv1a("side file")), CHECK_HEX); }

// 4 hex digits naming this machine.
const std::string& host_hex() {
    static const std::string h = [] {
        std::string id;
        for (const char* f : {"/etc/machine-id", "/var/lib/dbus/machine-id", "/proc/sys/kernel/random/boot_id"}) {
            std::ifstream in(f);
            if (std::getline(in, id) && !id.empty()) break;
        }
        if (id.empty()) {
            char buf[256] = {};
            ::gethostname(buf, sizeof buf - 1);
            id = buf;
        }
        return hex_of(fnv1a(id), 4);
    }();
    return h;
}

// The shortened name a long one is written as.
std::string base_of(std::string_view name) {
    if (name.size() <= LONG_NAME) return std::string(name);
    return std::string(name.substr(0, 160)) + "~" + hex_of(fnv1a(name), 16);
}

// The tag of a side file name, empty for the fixed one; no value for a name
// of another form.
std::optional<std::string_view> tag_of(std::string_view name) {
    if (name.size() < 1 + 1 + 1 + CHECK_HEX + MARK.size() || name[0] != '.' ||
        name.substr(name.size() - MARK.size()) != MARK)
        return std::nullopt;
    std::string_view s = name.substr(0, name.size() - MARK.size());
    std::string_view tag;
    if (s.size() > TAG_HEX + 1 && s[s.size() - TAG_HEX - 1] == '-' && all_hex(s.substr(s.size() - TAG_HEX))) {
        tag = s.substr(s.size() - TAG_HEX);
        s.remove_suffix(TAG_HEX + 1);
    }
    if (s.size() < 2 + 1 + CHECK_HEX || s[s.size() - CHECK_HEX - 1] != '.') return std::nullopt;
    const std::string_view check = s.substr(s.size() - CHECK_HEX);
    const std::string_view base = s.substr(1, s.size() - CHECK_HEX - 2);
    if (base.empty() || check != check_of(base)) return std::nullopt;
    return tag;
}

// The tags this process's SideTags hold.
struct TagsInUse {
    std::mutex mu;
    std::unordered_multiset<std::string> tags;
};
TagsInUse& tags_in_use() {
    static TagsInUse* t = new TagsInUse;  // never destroyed: transfers may end during exit
    return *t;
}

}  // namespace

std::string side_file_name(std::string_view name, std::string_view tag) {
    const std::string base = base_of(name);
    std::string out = "." + base + "." + check_of(base);
    if (!tag.empty()) {
        out += '-';
        out += tag;
    }
    out += MARK;
    return out;
}

std::string side_file_path(const std::string& path, std::string_view tag) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return side_file_name(path, tag);
    return path.substr(0, slash + 1) + side_file_name(std::string_view(path).substr(slash + 1), tag);
}

std::string new_side_tag() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return host_hex() + hex_of(static_cast<std::uint64_t>(::getpid()) & 0xffffff, 6) + hex_of(rng(), 6);
}

SideTag::SideTag() : tag_(new_side_tag()) {
    auto& t = tags_in_use();
    std::lock_guard<std::mutex> l(t.mu);
    t.tags.insert(tag_);
}

SideTag::~SideTag() {
    auto& t = tags_in_use();
    std::lock_guard<std::mutex> l(t.mu);
    const auto it = t.tags.find(tag_);
    if (it != t.tags.end()) t.tags.erase(it);
}

bool is_side_file_name(std::string_view name) { return tag_of(name).has_value(); }

bool side_file_writer_gone(std::string_view name) {
    const auto tag = tag_of(name);
    if (!tag || tag->size() != TAG_HEX || tag->substr(0, 4) != host_hex()) return false;
    const pid_t pid = static_cast<pid_t>(std::stoul(std::string(tag->substr(4, 6)), nullptr, 16));
    if (pid <= 0) return false;
    if (pid == (::getpid() & 0xffffff)) {
        auto& t = tags_in_use();
        std::lock_guard<std::mutex> l(t.mu);
        return t.tags.count(std::string(*tag)) == 0;
    }
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace bf
