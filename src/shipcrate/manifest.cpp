// The deploy manifest: a JSON file at a path the user names, recording the
// checksum of every verified upload by remote path.
#include "core/config.hpp"
#include "core/fileio.hpp"
#include "core/interrupt.hpp"
#include "core/jsonform.hpp"
#include "core/utctime.hpp"
#include "shipcrate/shipcrate.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace bf::shipcrate {

namespace fs = std::filesystem;

json _empty_manifest() {
    json m = json::object();
    m["deployed_at"] = nullptr;
    m["files"] = json::object();
    return m;
}

std::string _utc_now() { return utc_now_stamp(); }

ManifestRead _read_manifest(const std::string& path) {
    ManifestRead r;
    r.manifest = _empty_manifest();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return r;
    std::string text;
    try {
        auto data = read_file(path);
        if (!data) return r;  // gone since
        text = std::move(*data);
    } catch (const std::system_error& e) {
        r.problem = "cannot be read (" + e.code().message() + ")";
        return r;
    }
    // The JSON reader would skip a byte-order mark; a manifest starting with
    // one is not one we wrote and reads as no manifest.
    if (text.compare(0, 3, _UTF8_BOM) == 0) {
        r.problem = "is not valid JSON (it begins with a byte-order mark)";
        return r;
    }
    json value;
    try {
        value = json_parse(text);
    } catch (const std::exception& e) {
        r.problem = "is not valid JSON (" + json_error_without_content(e.what()) + ")";
        return r;
    }
    if (!value.is_object() || !value.contains("files")) {
        r.problem = "is not a deploy manifest (no \"files\" member)";
        return r;
    }
    r.manifest = std::move(value);
    return r;
}

json _load_manifest(const std::string& path) {
    ManifestRead r = _read_manifest(path);
    return r.problem ? _empty_manifest() : std::move(r.manifest);
}

namespace {

// Mode for the rewritten file: the existing file's, else what a plain
// create would give (0666 less the umask).
mode_t manifest_mode(const fs::path& target) {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return existing_mode_or(target, 0666 & ~mask);
}

// The file a save replaces, its folder made: a manifest reached through a
// symbolic link is replaced at the link's target, so that the link stays.
fs::path manifest_target(const std::string& path) {
    fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    fs::path target = p;
    std::error_code ec;
    if (fs::is_symlink(p, ec)) {
        fs::path resolved = fs::weakly_canonical(p, ec);
        if (!ec) target = resolved;
    }
    return target;
}

// How long a recording waits for another one into the same manifest.
constexpr Seconds MANIFEST_LOCK_WAIT{30};

// The lock of a manifest: one per manifest file, named by its real path,
// so that every spelling of it (a linked folder, "..", a relative path)
// takes the same lock.
fs::path manifest_lock_path(const fs::path& target) {
    std::error_code ec;
    fs::path abs = fs::absolute(target, ec);
    if (ec) abs = target;
    fs::path real = fs::weakly_canonical(abs, ec);
    const std::string key = (ec ? abs.lexically_normal() : real).string();
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
    char name[64];
    std::snprintf(name, sizeof name, "manifest-%016llx.lock", static_cast<unsigned long long>(h));
    return CONFIG_DIR() / "locks" / name;
}

}  // namespace

void _save_manifest(const std::string& path, const json& manifest) {
    const fs::path target = manifest_target(path);
    // Written whole through a temporary file and a rename: an interrupted
    // save never leaves a shortened manifest.
    atomic_write(target, json_pretty(manifest) + "\n", manifest_mode(target));
}

void _record_in_manifest(const std::string& manifest_path, const std::string& remote_path,
                         const std::string& checksum, const std::string& local_path, const json& byte_count) {
    if (!byte_count.is_number_integer()) throw ReplyError("transfer size is not an integer: " + byte_count.dump());
    // Uploads run side by side record into one manifest: the read-change-
    // write holds a lock of the user's own, in the private configuration
    // folder (the manifest's folder may be anyone's to open and lock, and is
    // the user's to keep clean of lock files). The wait is bounded and ends
    // with Ctrl-C or SIGTERM.
    const fs::path target = manifest_target(manifest_path);
    const fs::path lock_path = manifest_lock_path(target);
    auto lock = FileLock::try_for(lock_path, MANIFEST_LOCK_WAIT, [] { return interrupt_signal() != 0; });
    if (!lock) {
        exit_if_interrupted(true);
        throw std::runtime_error("Manifest " + manifest_path + " is being updated by another shipcrate; gave up after " +
                                 std::to_string(static_cast<long long>(MANIFEST_LOCK_WAIT.count())) + " seconds.");
    }
    // A file that is there but no manifest (damaged, or another file named
    // by mistake) is never replaced: its entries would be lost unseen.
    ManifestRead read = _read_manifest(manifest_path);
    if (read.problem)
        throw std::runtime_error("Manifest " + manifest_path + " " + *read.problem +
                                 "; not recording into it. Repair the file or move it aside.");
    json manifest = std::move(read.manifest);
    manifest["deployed_at"] = _utc_now();
    json& files = manifest["files"];
    if (!files.is_object())
        throw std::runtime_error("Manifest " + manifest_path + " is not valid: its \"files\" member is not an object.");
    json entry = json::object();
    entry["checksum"] = checksum;
    entry["local_path"] = local_path;
    entry["bytes"] = byte_count;
    entry["uploaded_at"] = _utc_now();
    files[remote_path] = std::move(entry);
    _save_manifest(manifest_path, manifest);
    // One lock file per manifest ever used would pile up.
    lock->remove_file(lock_path);
}

}  // namespace bf::shipcrate
