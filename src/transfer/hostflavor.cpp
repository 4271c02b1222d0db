/*
 * Finds out which system a remote server runs by executing up to three commands there through the
 * caller's function, and remembers the answer per server. The probes go from uname to two Windows
 * shell commands, and the first one that succeeds settles the result. One mutex guards the
 * remembered answers, which stay until they are cleared or the server is invalidated.
 */
#include "transfer/hostflavor.hpp"

#include "core/log.hpp"
#include "core/textutil.hpp"

#include <map>
#include <mutex>

namespace bf {

namespace {

const Logger& log() { return get_logger("brackenfold.hostflavor"); }

// Keyed by server alone, so an answer found for one client is reused for all others.
struct OsCache {
    std::mutex mu;
    std::map<std::string, HostFlavor> entries;
};

OsCache& os_cache() {
    // Never deleted, so the map and its mutex remain usable while other static objects are
    // destroyed at exit.
    static auto* c = new OsCache();
    return *c;
}

std::string ascii_lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool contains(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

// One probe: the verdict test sees the exit code and the raw output; an
// error anywhere in the probe is logged at debug level and fails it.
template <typename Test>
bool run_probe(const ExecFn& exec_fn, const char* cmd, const char* label, const std::string& server,
               const std::string& client_id, Test&& test) {
    try {
        auto [code, out, err] = exec_fn(cmd, server, client_id);
        (void)err;
        // Matching output is not enough: a nonzero exit code fails the probe before the test sees
        // the text.
        if (code != 0 || !test(out)) return false;
        return true;
    } catch (const std::exception& e) {
        log().debug(std::string(label) + " failed: " + e.what());
    } catch (...) {
        log().debug(std::string(label) + " failed: unknown error");
    }
    return false;
}

}  // namespace

HostFlavor _detect_hostflavor_uncached(const ExecFn& exec_fn, const std::string& server,
                                       const std::string& client_id) {
    std::string seen;
    auto posix_kernel = [&](const std::string& out) {
        std::string t = ascii_lower(strip_ascii_ws(out));
        // Output such as "CYGWIN_NT-10.0" contains none of these names, so a Windows host with a
        // working uname still goes on to the next probes.
        if (!contains(t, "linux") && !contains(t, "darwin") && !contains(t, "bsd")) return false;
        seen = strip_ascii_ws(out);
        return true;
    };
    auto windows_shell = [&](const std::string& out) {
        // Also rejects a shell that does not expand %OS%: it echoes the text back unchanged, while
        // Windows gives "Windows_NT".
        if (!contains(ascii_lower(out), "windows")) return false;
        seen = strip_ascii_ws(out);
        return true;
    };

    if (run_probe(exec_fn, "uname -s", "uname -s", server, client_id, posix_kernel)) {
        log().info("Detected remote OS: linux (uname: " + seen + ")");
        // Darwin and BSD kernels get this value too; only the log line keeps the name the host
        // reported.
        return HostFlavor(HOST_LINUX);
    }
    if (run_probe(exec_fn, "ver", "ver", server, client_id, windows_shell)) {
        log().info("Detected remote OS: windows (ver: " + seen + ")");
        return HostFlavor(HOST_WINDOWS);
    }
    if (run_probe(exec_fn, "echo %OS%", "echo %OS%", server, client_id, windows_shell)) {
        log().info("Detected remote OS: windows (echo %OS%: " + seen + ")");
        return HostFlavor(HOST_WINDOWS);
    }
    log().warning("Could not detect remote OS for server '" + server + "', assuming unknown");
    return HostFlavor(HOST_UNKNOWN);
}

HostFlavor detect_hostflavor(const ExecFn& exec_fn, const std::string& server, const std::string& client_id) {
    auto& c = os_cache();
    {
        std::lock_guard<std::mutex> g(c.mu);
        auto it = c.entries.find(server);
        if (it != c.entries.end()) return it->second;
    }
    // No lock while probing: overlapping detections may both probe, the
    // last one stored wins.
    HostFlavor flavor = _detect_hostflavor_uncached(exec_fn, server, client_id);
    std::lock_guard<std::mutex> g(c.mu);
    // An unknown result is stored like any other, so a server that was unreachable is not probed
    // again until its entry is removed.
    c.entries[server] = flavor;
    return flavor;
}

void clear_os_cache() {
    auto& c = os_cache();
    std::lock_guard<std::mutex> g(c.mu);
    c.entries.clear();
}

void invalidate_server(const std::string& server) {
    auto& c = os_cache();
    std::lock_guard<std::mutex> g(c.mu);
    c.entries.erase(server);
}

}  // namespace bf
