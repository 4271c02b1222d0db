#pragma once
// Checksum manifests of directory trees: every regular file below a root
// with its SHA-256 digest, size and modification time, saved as JSON, and
// the verification of a tree against such a manifest.
//
// Which paths take part is decided by the sync component's exclude test, so
// an exclude list steers a manifest exactly as it steers a directory sync.
// Nothing here keeps state between calls; logs go to "brackenfold.digestroll".
#include "core/jsonform.hpp"
#include "core/oserror.hpp"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace bf {

inline constexpr const char* MANIFEST_VERSION = "1.0";

// Bad input: a root that is not a directory, a manifest file that is not a
// JSON object with "files", or text that does not parse as JSON.
class DigestValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// load_manifest of a path that names no regular file (errno ENOENT).
class ManifestNotFoundError : public OsError {
public:
    explicit ManifestNotFoundError(std::string msg) : OsError(ENOENT, std::move(msg)) {}
};

struct FileChecksum {
    std::string path;      // relative to the root, "/"-separated
    std::string checksum;  // 64 lower-case hex digits
    std::int64_t size;
    double mtime;          // seconds since the epoch, with fraction

    // {"checksum", "size", "mtime"}: the value stored under the path.
    json to_dict() const;
};

// SHA-256 of the file's content as 64 lower-case hex digits, streamed in
// pieces of 64 KiB. Open or read failures throw std::system_error with the
// errno in code().
std::string _sha256_file(const std::filesystem::path& path);

// Walks the tree below `root` (empty: the current directory) and returns the
// manifest map: "version", "generated_at", "root", "files" (sorted by
// relative path, bytewise), "total_files", "total_bytes". Symbolic links to
// files are recorded with their target's data; linked directories are not
// descended. Files whose status or content cannot be read are left out with
// a warning. Throws DigestValueError when `root` is not a directory.
//
// Names are kept as the bytes the file system gives; a name that is not
// valid UTF-8 is written to JSON with U+FFFD in place of the bad bytes, so
// it no longer names the file (verification then reports it missing and the
// file extra, never as verified).
json generate_manifest(const std::string& root, const std::vector<std::string>& excludes = {});

// Writes the manifest as two-space indented JSON (non-ASCII as is) plus a
// trailing newline, in place (no temporary file), creating missing parent
// directories. File-system failures throw std::system_error.
void save_manifest(const json& manifest, const std::string& output_path);

// Reads a manifest back: any JSON object with a "files" key. Throws
// ManifestNotFoundError when `path` is not a regular file and
// DigestValueError when the content is not such an object.
json load_manifest(const std::string& path);

struct VerifyResult {
    std::vector<std::string> matched;
    std::vector<std::string> mismatched;
    std::vector<std::string> missing;
    std::vector<std::string> extra;   // on disk, not in the manifest; sorted
    std::vector<std::string> errors;  // listed, present, unreadable
    std::int64_t total_files = 0;     // regular, not excluded files on disk
    std::int64_t manifest_files = 0;  // every member of "files"

    // Extra files alone never make a verification fail.
    bool ok() const { return mismatched.empty() && missing.empty() && errors.empty(); }
    // Counts and the failing lists (no list of matched paths).
    json to_dict() const;
};

// Checks every entry of the manifest's "files" against the tree below
// `root` by digest only and lists the regular files the manifest lacks.
// Entries that are excluded, or carry no checksum text (or are not objects),
// are passed over. An entry that is absolute or has a ".." component is
// reported missing without touching the file system. Never writes. Throws
// DigestValueError when `root` is not a directory.
VerifyResult verify_manifest(const std::string& root, const json& manifest,
                             const std::vector<std::string>& excludes = {});

}  // namespace bf
