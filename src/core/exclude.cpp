/*
 * Tests a relative path against glob patterns by walking its slashes, until one pattern matches.
 */
#include "core/exclude.hpp"

#include <fnmatch.h>

namespace bf {

namespace {

bool glob(const std::string& pattern, const std::string& text) {
    // Without FNM_PATHNAME a * also matches a slash.
    return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

}  // namespace

bool matches_exclude(const std::string& path, const std::vector<std::string>& excludes) {
    for (std::string pat : excludes) {
        while (!pat.empty() && pat.back() == '/') pat.pop_back();
        while (!pat.empty() && pat.front() == '/') pat.erase(0, 1);
        if (pat.empty()) continue;
        const bool anchored = pat.find('/') != std::string::npos;
        std::size_t start = 0;
        while (start <= path.size()) {
            std::size_t slash = path.find('/', start);
            std::size_t end = slash == std::string::npos ? path.size() : slash;
            // For a/b/c.txt an anchored pattern is tried on a, a/b and a/b/c.txt, others on a, b
            // and c.txt.
            if (anchored ? glob(pat, path.substr(0, end)) : glob(pat, path.substr(start, end - start))) return true;
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
    }
    return false;
}

}  // namespace bf
