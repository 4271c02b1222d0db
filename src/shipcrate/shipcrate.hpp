#pragma once
#include "core/interrupt.hpp"
// shipcrate: uploads and downloads single files through the daemon, keeps a
// local deploy manifest of verified uploads, checks deployed files against it
// and synchronises directories.
#include "cli/argparser.hpp"
#include "core/jsonform.hpp"
#include "core/textutil.hpp"
#include "core/net.hpp"
#include "ipc/sync_request.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Everything of the program lives in its own namespace: runbolt and
// fleetdeck use the same routine names.
namespace bf::shipcrate {

// The UTF-8 encoding of U+FEFF.
inline constexpr const char _UTF8_BOM[] = "\xEF\xBB\xBF";
// Prefix of the BOM-free upload copy in the temporary directory.
inline constexpr const char* BOM_TEMP_PREFIX = "brkfput_nobom_";

// A daemon reply with a member of the wrong kind (a size that is not a
// number, a checksum that is not text, ...): a daemon-side failure.
class ReplyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The agent help text.
const std::string& AI_HELP();

std::unique_ptr<cli::ArgParser> build_parser();

// The whole program: `args` is the process's argument list with argv[0].
// Returns the exit status on every path.
int shipcrate_main(std::vector<std::string> args);

// The absolute, lexically normalised form of a path (no symlink resolution,
// no file-system access).
std::string _abspath(const std::string& path);

// The first `n` characters (code points) of UTF-8 text.
std::string _text_prefix(const std::string& text, std::size_t n);

// --- single-file transfers ---

// 512 B, 1.5 KB, 1024.0 KB, 1.0 MB, ... TB (1024-based).
std::string _format_bytes(double n);
// Same for a JSON value; a value that is not a number throws ReplyError.
std::string _format_bytes(const json& n);

// Path of a temporary copy of `local_path` without its leading UTF-8 BOM,
// or no value when it has none or cannot be read. The copy has the mode of
// `local_path` and is created exclusively in a fresh directory of its own
// (mode 0700) in the temporary folder; the caller removes both with
// _remove_bom_copy.
std::optional<std::string> _strip_bom_if_needed(const std::string& local_path);
void _remove_bom_copy(const std::string& copy);

// Sends a prepared "upload"/"download" request on `sock`, shows progress,
// prints the completion message as JSON, records a verified upload in the
// manifest and ends the program with an exit request (0, 1 or 2).
[[noreturn]] void run_transfer(Socket& sock, json& request, const std::optional<std::string>& manifest_path = {},
                               const std::optional<std::string>& original_local_path = {},
                               const std::string& client_id = "", const std::string& server = "",
                               const std::string& auth = "");

// --- deploy manifest ---

// {"deployed_at": null, "files": {}}
json _empty_manifest();
// The manifest at `path`, or a new empty one when there is no usable one.
json _load_manifest(const std::string& path);
// The same, with why an existing file is no usable manifest: it cannot be
// read, is not JSON (or too deep or large for the reader) or has no "files".
// A missing file is the empty manifest and no problem.
struct ManifestRead {
    json manifest;
    std::optional<std::string> problem;
};
ManifestRead _read_manifest(const std::string& path);
// Writes `manifest` (two-space indentation, UTF-8) atomically; creates
// missing parent directories. Throws on failure.
void _save_manifest(const std::string& path, const json& manifest);
// Adds or replaces the entry of `remote_path` and moves "deployed_at".
void _record_in_manifest(const std::string& manifest_path, const std::string& remote_path,
                         const std::string& checksum, const std::string& local_path, const json& byte_count);
// Current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string _utc_now();

// --- verification ---

// The "exec" request that computes the remote digest of one entry.
json _checksum_request(const std::string& remote_path, const std::string& client_id, const std::string& server,
                       const std::string& auth);
// Checks every manifest entry on a connection of its own; ends the program
// with 0 (all pass), 1, or 3 when the daemon cannot be reached.
[[noreturn]] void run_verify(Socket& sock, const std::string& manifest_path, const std::string& client_id = "",
                             const std::string& server = "", const std::string& auth = "");

// --- directory sync ---

// Sends the request, shows the daemon's progress lines and its report, and
// ends the program with the sync's status.
[[noreturn]] void run_sync(Socket& sock, const SyncOptions& options, const std::string& client_id = "",
                           const std::string& server = "", const std::string& auth = "");


}  // namespace bf::shipcrate
