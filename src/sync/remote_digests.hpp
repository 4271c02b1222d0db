#pragma once
// SHA-256 digests of many files of a POSIX server, a few shell commands for
// a whole tree: each command hashes a batch of files with one process of
// the server's checksum tool.
#include "sync/rel_path.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace bf {

// One command and the files it hashes: `rel_paths[first, first + count)`.
struct DigestBatch {
    std::string command;
    std::size_t first = 0;
    std::size_t count = 0;
    // The most output the digests of its files take (every character of
    // every name escaped): more is not the tool's, and is not kept.
    std::size_t output_most = 0;
};

// Exit statuses of a batch command that hashed nothing.
inline constexpr int DIGEST_NO_ROOT = 97;  // the root could not be entered
inline constexpr int DIGEST_NO_TOOL = 98;  // neither sha256sum nor shasum

// The commands hashing `rel_paths` (paths below `root`), each at most about
// `max_command_bytes` long (a file whose name alone is longer gets a
// command of its own).
std::vector<DigestBatch> digest_batches(const std::string& root, const std::vector<RelPath>& rel_paths,
                                        std::size_t max_command_bytes = 96 * 1024);

// The digest of each of `rel_paths` in the output of its batch command
// (lines "<hex>  <name>", names escaped with a leading backslash where the
// tool had to), in argument order; no value for a file the output does not
// cover.
std::vector<std::optional<std::string>> parse_digest_lines(const std::string& output,
                                                           const std::vector<std::string>& rel_paths);

}  // namespace bf
