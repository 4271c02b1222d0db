#pragma once
// The exclude test of directory sync and the checksum manifest.
#include <string>
#include <vector>

namespace bf {

// True when the relative path ("a/b/c.txt", no leading "./" or "/") is
// excluded by one of the glob patterns (fnmatch syntax: *, ?, [...]).
//
// A pattern without "/" is tried against every component of the path, so
// "*.log" excludes "x/y.log" and "build" excludes "build/out.o". A pattern
// with "/" is tried against the path and each of its leading parts, so
// "docs/*" excludes "docs/a/b.md". A leading or trailing "/" of a pattern
// is ignored; empty patterns never match.
bool matches_exclude(const std::string& path, const std::vector<std::string>& excludes);

}  // namespace bf
