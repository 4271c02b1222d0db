#include "core/procenv.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

extern char** environ;

namespace bf {

namespace {

// Every array and string handed to `environ` lives as long as the process
// and is never destroyed: code elsewhere may hold pointers into them, and
// handlers that run at exit, after static objects are gone, read `environ`.
std::deque<std::vector<char*>>& arrays() {
    static auto* a = new std::deque<std::vector<char*>>;
    return *a;
}
std::deque<std::string>& strings() {
    static auto* s = new std::deque<std::string>;
    return *s;
}
// Names set_environment added that the environment did not hold before.
std::unordered_set<std::string>& added_names() {
    static auto* n = new std::unordered_set<std::string>;
    return *n;
}

std::string_view name_of(const char* entry) {
    const char* eq = std::strchr(entry, '=');
    return eq ? std::string_view(entry, static_cast<std::size_t>(eq - entry)) : std::string_view(entry);
}

// Variables this system or the programs it starts read themselves: passed
// on even when the environment has to be cut down.
bool read_by_this_system(std::string_view name) {
    static const std::unordered_set<std::string_view> names = {
        "PATH", "HOME", "USER", "LOGNAME", "USERNAME", "SHELL", "TMPDIR", "TZ", "LANG", "LANGUAGE", "TERM",
        "COLUMNS", "SSH_AUTH_SOCK", "SSH_ASKPASS", "DISPLAY", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME",
        "XDG_DATA_HOME", "DBUS_SESSION_BUS_ADDRESS"};
    return names.count(name) > 0 || name.rfind("LC_", 0) == 0 || name.rfind("BRACKENFOLD_", 0) == 0;
}

// What the kernel lets exec take: a quarter of the stack limit, at most
// 6 MiB and at least 128 KiB, for all strings and their pointers; one
// string at most 32 pages.
constexpr std::size_t kMaxArgString = 32 * 4096;
std::size_t exec_limit() {
    long arg_max = ::sysconf(_SC_ARG_MAX);
    std::size_t limit = arg_max > 0 ? static_cast<std::size_t>(arg_max) : 128 * 1024;
    limit = std::min<std::size_t>(limit, 6u << 20);
    limit = std::max<std::size_t>(limit, 128 * 1024);
    return limit - std::min<std::size_t>(limit / 2, 4096);  // room for the program's path and alignment
}

}  // namespace

void set_environment(const std::vector<std::pair<std::string, std::string>>& vars) {
    if (vars.empty()) return;
    std::unordered_map<std::string_view, std::size_t> last;  // name -> index of its last pair
    last.reserve(vars.size());
    for (std::size_t i = 0; i < vars.size(); ++i) last[vars[i].first] = i;

    std::vector<char*> env;
    std::unordered_set<std::string_view> present;
    for (char** e = environ; e && *e; ++e) {
        std::string_view name = name_of(*e);
        present.insert(name);
        if (!last.count(name)) env.push_back(*e);
    }
    auto& added = added_names();
    for (std::size_t i = 0; i < vars.size(); ++i) {
        const auto& [name, value] = vars[i];
        if (last[name] != i) continue;
        if (!present.count(name)) added.insert(name);
        std::string& s = strings().emplace_back();
        s.reserve(name.size() + 1 + value.size());
        s.append(name).append(1, '=').append(value);
        env.push_back(s.data());
    }
    env.push_back(nullptr);
    environ = arrays().emplace_back(std::move(env)).data();
}

std::string ChildEnvironment::warning(const std::string& program) const {
    if (left_out_ == 0) return {};
    return "Warning: " + std::to_string(left_out_) + " injected environment variables are not passed to " + program +
           ": with them its environment is too large to start it";
}

bool fits_exec_limit(const std::vector<std::string>& argv, char* const* envp) {
    std::size_t total = 0;
    for (const auto& a : argv) {
        if (a.size() + 1 > kMaxArgString) return false;
        total += a.size() + 1 + sizeof(char*);
    }
    for (char* const* e = envp; e && *e; ++e) {
        std::size_t n = std::strlen(*e) + 1;
        if (n > kMaxArgString) return false;
        total += n + sizeof(char*);
    }
    return total <= exec_limit();
}

ChildEnvironment::ChildEnvironment(const std::vector<std::string>& argv, std::vector<std::string> replace)
    : replace_(std::move(replace)) {
    std::unordered_set<std::string_view> replaced;
    for (const auto& r : replace_) replaced.insert(name_of(r.c_str()));
    auto own = [&](const std::function<bool(const char*)>& keep) {
        entries_.clear();
        for (char** e = environ; e && *e; ++e)
            if (!replaced.count(name_of(*e)) && keep(*e)) entries_.push_back(*e);
        for (auto& r : replace_) entries_.push_back(r.data());
        entries_.push_back(nullptr);
    };
    own([](const char*) { return true; });
    if (added_names().empty() || fits_exec_limit(argv, entries_.data())) return;
    const auto& added = added_names();
    own([&](const char* e) {
        std::string_view name = name_of(e);
        if (!read_by_this_system(name) && added.count(std::string(name))) {
            ++left_out_;
            return false;
        }
        return true;
    });
}

}  // namespace bf
