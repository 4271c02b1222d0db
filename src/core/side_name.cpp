#include "core/side_name.hpp"

#include "core/randbytes.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <unordered_set>

namespace bf {

namespace {

constexpr std::string_view MARK = ".brkpart";
constexpr std::size_t CHECK_HEX = 8;
// host 10 (the machine and its pid namespace), process 6, its start 8,
// random 6; tags of 16 (host 4, process 6, random 6) come from before.
constexpr std::size_t HOST_HEX = 10, PID_HEX = 6, START_HEX = 8;
constexpr std::size_t TAG_HEX = HOST_HEX + PID_HEX + START_HEX + 6;
constexpr std::size_t OLD_TAG_HEX = 16;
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

std::string machine_id() {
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
    return id;
}

// The digits naming this machine and pid namespace: the whole machine id
// with the namespace's identity (containers share a machine id and not
// their process ids). A clone of the machine shares both: there the start
// time tells most writers apart, and the leftover's age guards the rest.
std::string host_hex() {
    // Asked again in a forked child, which may be in a namespace of its own.
    static std::mutex mu;
    static pid_t for_pid = 0;
    static std::string h;
    std::lock_guard<std::mutex> l(mu);
    if (for_pid != ::getpid()) {
        std::string ns;
        char buf[128] = {};
        const ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf - 1);
        if (n > 0) ns.assign(buf, static_cast<std::size_t>(n));
        h = hex_of(fnv1a(machine_id() + "\n" + ns), HOST_HEX);
        for_pid = ::getpid();
    }
    return h;
}

// The 4 digits tags of before named this machine with.
const std::string& old_host_hex() {
    static const std::string h = hex_of(fnv1a(machine_id()), 4);
    return h;
}

// When the process `pid` started (clock ticks since boot, from /proc); no
// value when it is not running or cannot be told.
std::optional<std::uint64_t> start_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::size_t at = close + 2;
    // Field 22 counted from the state, which is field 3.
    for (int field = 3; field < 22; ++field) {
        at = stat.find(' ', at);
        if (at == std::string::npos) return std::nullopt;
        ++at;
    }
    try {
        return std::stoull(stat.substr(at, stat.find(' ', at) - at));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The start of this process, asked again in a forked child.
std::string own_start_hex() {
    static std::atomic<std::uint64_t> cached{0};
    const pid_t me = ::getpid();
    const std::uint64_t c = cached.load();
    if (c != 0 && static_cast<pid_t>(c >> 32) == me) return hex_of(c & 0xffffffffu, START_HEX);
    const std::uint64_t ticks = start_of(me).value_or(0) & 0xffffffffu;
    cached.store((static_cast<std::uint64_t>(me) << 32) | ticks);
    return hex_of(ticks, START_HEX);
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
    for (std::size_t len : {TAG_HEX, OLD_TAG_HEX})
        if (s.size() > len + 1 && s[s.size() - len - 1] == '-' && all_hex(s.substr(s.size() - len))) {
            tag = s.substr(s.size() - len);
            s.remove_suffix(len + 1);
            break;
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
    const pid_t me = ::getpid();
    return host_hex() + hex_of(static_cast<std::uint64_t>(me) & 0xffffff, PID_HEX) + own_start_hex() + random_hex(3);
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

bool is_resumable_copy_name(std::string_view name) {
    const auto tag = tag_of(name);
    return tag && tag->empty();
}

namespace {

enum class Writer { running, ended, unknown };

// The writer of a tagged side file name, as far as this process can tell.
std::optional<Writer> writer_of(std::string_view name) {
    const auto tag = tag_of(name);
    if (!tag || tag->empty()) return std::nullopt;
    const bool old = tag->size() == OLD_TAG_HEX;
    if (old ? tag->substr(0, 4) != old_host_hex() : tag->substr(0, HOST_HEX) != host_hex()) return Writer::unknown;
    const std::size_t pid_at = old ? 4 : HOST_HEX;
    const pid_t pid = static_cast<pid_t>(std::stoul(std::string(tag->substr(pid_at, PID_HEX)), nullptr, 16));
    if (pid <= 0) return Writer::unknown;
    const std::string_view started = old ? std::string_view() : tag->substr(HOST_HEX + PID_HEX, START_HEX);
    if (pid == (::getpid() & 0xffffff) && (old || started == own_start_hex())) {
        auto& t = tags_in_use();
        std::lock_guard<std::mutex> l(t.mu);
        return t.tags.count(std::string(*tag)) == 0 ? Writer::ended : Writer::running;
    }
    if (::kill(pid, 0) != 0 && errno == ESRCH) return Writer::ended;
    // Running: the writer only if it is the process that started then (a
    // process id is used again).
    if (old) return Writer::running;
    const auto now = start_of(pid);
    if (!now) return Writer::unknown;  // its start cannot be read here
    return hex_of(*now & 0xffffffffu, START_HEX) != started ? Writer::ended : Writer::running;
}

}  // namespace

bool side_file_writer_gone(std::string_view name) { return writer_of(name) == Writer::ended; }

std::optional<int> leftover_age_bound(std::string_view name) {
    if (is_resumable_copy_name(name)) return RESUMABLE_COPY_AGE_SECONDS;
    const auto writer = writer_of(name);
    if (!writer || *writer == Writer::running) return std::nullopt;
    return *writer == Writer::ended ? LEFTOVER_MIN_AGE_SECONDS : LEFTOVER_UNASKED_AGE_SECONDS;
}

}  // namespace bf
