#include "transfer/digestroll.hpp"

#include "core/exclude.hpp"
#include "core/fileio.hpp"
#include "core/local_path.hpp"
#include "core/log.hpp"
#include "core/oserror.hpp"
#include "core/pyform.hpp"
#include "core/sha256.hpp"
#include "core/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

namespace bf {

namespace {

namespace fs = std::filesystem;

const Logger& logger() { return get_logger("brackenfold.digestroll"); }

// First 16 characters (not bytes: a hand-edited manifest may hold any text).
std::string short_digest(const std::string& hex) {
    std::string out;
    std::size_t n = 0;
    for (char32_t cp : decode_utf8(hex)) {
        if (n++ == 16) break;
        append_utf8(out, cp);
    }
    return out + "...";
}

// Absolute, links resolved; a path that does not exist keeps its absolute form.
// Fails with the caller's text when the result is not a directory.
fs::path resolve_root(const std::string& root) {
    fs::path abs = root.empty() ? fs::current_path() : fs::absolute(fs::path(root));
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(abs, ec);
    if (ec) resolved = abs.lexically_normal();
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw DigestValueError("Directory does not exist: " + root);
    return resolved;
}

// A file found below the root: `dir` is its folder, open while the
// callback runs.
struct Candidate {
    int dir = -1;
    std::string name;
    fs::path full;
    std::string rel;
};

std::string join_rel(const std::string& dir_rel, const char* name) {
    return dir_rel.empty() ? std::string(name) : dir_rel + "/" + name;
}

// The folders from the root down to the one being listed. Only the deepest
// few stay open: one walked back up to is reached through ".." from the
// nearest open one below it, each step checked to be the folder walked
// down, so a deep tree takes a bounded number of descriptors.
class FolderChain {
public:
    static constexpr std::size_t OPEN_FDS = 16;

    explicit FolderChain(UniqueFd root) {
        struct stat st {};
        if (::fstat(root.get(), &st) != 0) throw_errno("root");
        levels_.push_back({FileId::of(st), std::move(root), {}});
    }
    std::size_t depth() const { return levels_.size() - 1; }
    // Cuts the chain to the folder at `level` and gives its descriptor;
    // -1 when it can no longer be reached as it was (moved meanwhile).
    int cut_to(std::size_t level) {
        if (!levels_[level].fd.valid()) {
            std::size_t open = level + 1;
            while (open < levels_.size() && !levels_[open].fd.valid()) ++open;
            for (std::size_t k = open; k > level && k < levels_.size(); --k) {
                UniqueFd up(::openat(levels_[k].fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
                struct stat st {};
                if (!up.valid() || ::fstat(up.get(), &st) != 0 || FileId::of(st) != levels_[k - 1].id) break;
                levels_[k - 1].fd = std::move(up);
            }
        }
        if (!levels_[level].fd.valid()) {
            // Not reached from below (moved out of it): down from the
            // nearest open one above, by name, never through a link.
            std::size_t open = level;
            while (!levels_[open].fd.valid()) --open;  // the root always is
            for (std::size_t k = open + 1; k <= level; ++k) {
                UniqueFd down(::openat(levels_[k - 1].fd.get(), levels_[k].name.c_str(),
                                       O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                struct stat st {};
                if (!down.valid() || ::fstat(down.get(), &st) != 0 || FileId::of(st) != levels_[k].id) break;
                levels_[k].fd = std::move(down);
            }
        }
        levels_.resize(level + 1);
        return levels_[level].fd.valid() ? levels_[level].fd.get() : -1;
    }
    // The folder `name`, open at `fd` (its status `st`), in the last one.
    void push(std::string name, UniqueFd fd, const struct stat& st) {
        levels_.push_back({FileId::of(st), std::move(fd), std::move(name)});
        // The root stays open: nothing above it is climbed to.
        if (levels_.size() > OPEN_FDS + 1) levels_[levels_.size() - 1 - OPEN_FDS].fd.reset();
    }

private:
    struct Level {
        FileId id;
        UniqueFd fd;
        std::string name;
    };
    std::vector<Level> levels_;
};

// Top-down, depth-first walk below the root open at `root`. Excluded
// subdirectories are pruned before they are listed, linked directories are
// never descended and directories that cannot be listed (or were moved
// during the walk) are skipped silently. Each folder is opened in the one
// it was listed in, never through a link, so one renamed meanwhile leads
// nowhere else. `on_file` gets every file candidate that the exclude test
// lets through.
void walk_tree(int root, const fs::path& root_path, const std::vector<std::string>& excludes,
               const std::function<void(const Candidate&)>& on_file) {
    struct Pending {
        std::size_t parent;  // its folder's level in the chain
        std::string name;
        fs::path full;
        std::string rel;
    };
    UniqueFd top(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!top.valid()) throw_errno(root_path.string());
    FolderChain chain(std::move(top));
    std::vector<Pending> stack{{0, ".", root_path, ""}};
    bool at_root = true;  // the first one is the root itself
    while (!stack.empty()) {
        Pending dir = std::move(stack.back());
        stack.pop_back();
        // Depth first: what lies below this one's folder is done, so the
        // chain ends at that folder.
        const int parent = chain.cut_to(dir.parent);
        if (parent < 0) continue;
        const int fd = ::openat(parent, dir.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        UniqueFd held(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0) continue;
        // The listing's stream has a descriptor of its own.
        UniqueFd list_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!list_fd.valid()) continue;
        std::unique_ptr<DIR, int (*)(DIR*)> dp(::fdopendir(list_fd.get()), &::closedir);
        if (!dp) continue;
        list_fd.release();  // the listing closes it
        std::vector<Pending> subdirs;
        std::vector<Candidate> files;
        bool listing_failed = false;
        for (;;) {
            errno = 0;
            struct dirent* de = ::readdir(dp.get());
            if (!de) {
                listing_failed = errno != 0;
                break;
            }
            if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
            fs::path full = dir.full / de->d_name;
            std::string rel = join_rel(dir.rel, de->d_name);
            bool is_dir = false;
            bool is_link = false;
            unsigned char type = de->d_type;
            if (type == DT_UNKNOWN) {
                struct stat lst {};
                if (::fstatat(fd, de->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0) {
                    if (S_ISDIR(lst.st_mode)) type = DT_DIR;
                    else if (S_ISLNK(lst.st_mode)) type = DT_LNK;
                }
            }
            if (type == DT_DIR) {
                is_dir = true;
            } else if (type == DT_LNK) {
                is_link = true;
                struct stat lst {};
                is_dir = ::fstatat(fd, de->d_name, &lst, 0) == 0 && S_ISDIR(lst.st_mode);
            }
            if (is_dir) {
                if (matches_exclude(rel, excludes)) continue;
                if (!is_link) subdirs.push_back({0, de->d_name, std::move(full), std::move(rel)});
            } else {
                files.push_back({fd, de->d_name, std::move(full), std::move(rel)});
            }
        }
        if (listing_failed) continue;
        dp.reset();
        for (const auto& f : files)
            if (!matches_exclude(f.rel, excludes)) on_file(f);
        if (subdirs.empty()) continue;
        // The root's own listing is at the chain's first level, each folder
        // below it one further.
        if (at_root) {
            at_root = false;
        } else {
            chain.push(std::move(dir.name), std::move(held), st);
        }
        const std::size_t level = chain.depth();
        // Reverse so the first subdirectory listed is visited first.
        for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) {
            it->parent = level;
            stack.push_back(std::move(*it));
        }
    }
}

// The root, held for the walk and the reads below it (a root that cannot
// be listed still leads to the files below it).
UniqueFd open_root(const fs::path& resolved, const std::string& root) {
    try {
        return open_local_folder(resolved.string(), AT_FDCWD, nullptr, false);
    } catch (const LocalPathError&) {
        throw DigestValueError("Directory does not exist: " + root);
    }
}

// A file below the folder open at `dir` (a symbolic link followed only by
// the rules of core/local_path.hpp), when it is a regular file: its
// status, and its digest. Throws std::system_error or LocalPathError.
std::optional<std::string> digest_of(int dir, const std::string& rel, struct stat& st) {
    // Not blocking on a FIFO in a file's place.
    UniqueFd fd = open_local_file(rel, O_RDONLY | O_NONBLOCK, dir);
    if (::fstat(fd.get(), &st) != 0) throw_errno(rel);
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    int err = 0;
    auto digest = sha256_fd(fd.get(), &err);
    if (!digest) throw_errno(rel, err);
    return digest;
}

std::string why_unread(const std::exception& e) {
    if (const auto* p = dynamic_cast<const LocalPathError*>(&e)) return p->code() ? errno_text(p->code()) : p->what();
    if (const auto* p = dynamic_cast<const std::system_error*>(&e)) return errno_text(p->code().value());
    return e.what();
}

std::string utc_now_iso() {
    using namespace std::chrono;
    auto now = time_point_cast<microseconds>(system_clock::now());
    auto secs = time_point_cast<seconds>(now);
    if (secs > now) secs -= seconds(1);
    long long micros = duration_cast<microseconds>(now - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm {};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    if (micros != 0) {
        char frac[32];
        std::snprintf(frac, sizeof frac, ".%06lld", micros);
        out += frac;
    }
    return out + "+00:00";
}

// A manifest key that cannot name a file below the root: absolute, with a
// ".." component, or with a NUL byte (the system call would see a shorter,
// different path).
bool escapes_root(const std::string& p) {
    if (!p.empty() && p.front() == '/') return true;
    if (p.find('\0') != std::string::npos) return true;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = p.find('/', start);
        std::size_t end = slash == std::string::npos ? p.size() : slash;
        if (p.compare(start, end - start, "..") == 0) return true;
        if (slash == std::string::npos) return false;
        start = slash + 1;
    }
}

std::string count_text(const json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return text_form(v);
    if (v.is_number_float()) return std::to_string(static_cast<long long>(v.get<double>()));
    return text_form(v);
}

}  // namespace

json FileChecksum::to_dict() const {
    json d = json::object();
    d["checksum"] = checksum;
    d["size"] = size;
    d["mtime"] = mtime;
    return d;
}

std::string _sha256_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) throw_errno(path.string());
    int err = 0;
    auto digest = sha256_fd(fd.get(), &err);
    if (!digest) throw_errno(path.string(), err);
    return *digest;
}

json generate_manifest(const std::string& root, const std::vector<std::string>& excludes) {
    const fs::path resolved = resolve_root(root);
    std::map<std::string, FileChecksum> records;  // bytewise order of keys
    std::int64_t total_bytes = 0;

    const UniqueFd root_fd = open_root(resolved, root);
    walk_tree(root_fd.get(), resolved, excludes, [&](const Candidate& c) {
        struct stat st {};
        std::string digest;
        try {
            auto d = digest_of(c.dir, c.name, st);
            if (!d) return;
            digest = std::move(*d);
        } catch (const LocalPathError& e) {
            const int err = e.code();
            if (err == ENOENT || err == ENOTDIR || err == ELOOP)
                logger().warning("Cannot stat " + c.full.string() + ": " + errno_text(err));
            else
                logger().warning("Cannot read " + c.full.string() + " for checksum: " + why_unread(e));
            return;
        } catch (const std::exception& e) {
            logger().warning("Cannot read " + c.full.string() + " for checksum: " + why_unread(e));
            return;
        }
        FileChecksum rec{c.rel, digest, static_cast<std::int64_t>(st.st_size), mtime_seconds(st)};
        total_bytes += rec.size;
        logger().debug("Checksummed " + c.rel + ": " + short_digest(digest) + " (" + std::to_string(rec.size) +
                       " bytes)");
        records.insert_or_assign(c.rel, std::move(rec));
    });

    json files = json::object();
    for (const auto& [rel, rec] : records) files[rel] = rec.to_dict();
    json manifest = json::object();
    manifest["version"] = MANIFEST_VERSION;
    manifest["generated_at"] = utc_now_iso();
    manifest["root"] = resolved.native();
    manifest["files"] = std::move(files);
    manifest["total_files"] = static_cast<std::int64_t>(records.size());
    manifest["total_bytes"] = total_bytes;
    logger().info("Generated manifest for " + resolved.string() + ": " + std::to_string(records.size()) +
                  " files, " + std::to_string(total_bytes) + " bytes");
    return manifest;
}

void save_manifest(const json& manifest, const std::string& output_path) {
    const auto slash = output_path.rfind('/');
    if (slash != std::string::npos && slash > 0) make_dirs(output_path.substr(0, slash), 0777);

    const std::string text = json_pretty(manifest) + "\n";
    UniqueFd fd(::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) throw_errno(output_path);
    if (int err = write_fully(fd.get(), text)) throw_errno(output_path, err);
    // A write that fails late (a full disk) shows at the close.
    if (::close(fd.release()) != 0) throw_errno(output_path);

    std::string count = "0";
    if (manifest.is_object() && manifest.contains("total_files")) count = count_text(manifest["total_files"]);
    logger().info("Manifest saved to " + output_path + " (" + count + " files)");
}

json load_manifest(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw ManifestNotFoundError("Manifest file not found: " + path);
    auto text = read_file(path);
    if (!text) throw ManifestNotFoundError("Manifest file not found: " + path);
    json data;
    try {
        data = json_parse(*text);
    } catch (const json::exception& e) {
        throw DigestValueError(e.what());
    }
    if (!data.is_object() || !data.contains("files")) throw DigestValueError("Invalid manifest format: " + path);
    return data;
}

json VerifyResult::to_dict() const {
    json d = json::object();
    d["ok"] = ok();
    d["matched"] = matched.size();
    d["mismatched"] = mismatched.size();
    d["missing"] = missing.size();
    d["extra"] = extra.size();
    d["errors"] = errors.size();
    d["total_files_on_disk"] = total_files;
    d["total_files_in_manifest"] = manifest_files;
    d["mismatched_files"] = mismatched;
    d["missing_files"] = missing;
    d["extra_files"] = extra;
    d["error_files"] = errors;
    return d;
}

VerifyResult verify_manifest(const std::string& root, const json& manifest, const std::vector<std::string>& excludes) {
    const fs::path resolved = resolve_root(root);

    static const json no_entries = json::object();
    const json* entries = &no_entries;
    if (manifest.is_object()) {
        auto it = manifest.find("files");
        // "files": null (or another non-object) lists nothing.
        if (it != manifest.end() && it->is_object()) entries = &*it;
    }
    VerifyResult result;
    result.manifest_files = static_cast<std::int64_t>(entries->size());

    const UniqueFd root_fd = open_root(resolved, root);
    std::set<std::string> on_disk;
    walk_tree(root_fd.get(), resolved, excludes, [&](const Candidate& c) {
        struct stat st {};
        if (::fstatat(c.dir, c.name.c_str(), &st, 0) != 0) return;
        if (S_ISREG(st.st_mode)) on_disk.insert(c.rel);
    });
    result.total_files = static_cast<std::int64_t>(on_disk.size());

    for (const auto& [path, entry] : entries->items()) {
        if (matches_exclude(path, excludes)) continue;
        if (!entry.is_object()) continue;
        auto cs = entry.find("checksum");
        if (cs == entry.end() || !cs->is_string() || cs->get_ref<const std::string&>().empty()) continue;
        const std::string& expected = cs->get_ref<const std::string&>();

        const std::string missing_msg = "MISSING " + path + " \u2014 in manifest but not on disk";
        if (escapes_root(path)) {
            result.missing.push_back(path);
            logger().warning(missing_msg);
            continue;
        }
        struct stat st {};
        std::string actual;
        try {
            auto d = digest_of(root_fd.get(), path, st);
            if (!d) {
                result.missing.push_back(path);
                logger().warning(missing_msg);
                continue;
            }
            actual = std::move(*d);
        } catch (const LocalPathError& e) {
            // Not there (a folder on the way missing too), or refused.
            if (e.code() != 0 && (e.code() == ENOENT || e.code() == ENOTDIR || !e.at_end())) {
                result.missing.push_back(path);
                logger().warning(missing_msg);
            } else {
                result.errors.push_back(path);
                logger().warning("ERROR " + path + " \u2014 cannot read: " + why_unread(e));
            }
            continue;
        } catch (const std::exception& e) {
            result.errors.push_back(path);
            logger().warning("ERROR " + path + " \u2014 cannot read: " + why_unread(e));
            continue;
        }
        if (actual == expected) {
            result.matched.push_back(path);
            logger().debug("OK " + path + " \u2014 SHA-256 verified");
        } else {
            result.mismatched.push_back(path);
            logger().warning("MISMATCH " + path + " \u2014 expected=" + short_digest(expected) +
                             " got=" + short_digest(actual));
        }
    }

    for (const auto& rel : on_disk)
        if (!entries->contains(rel)) result.extra.push_back(rel);

    if (result.ok()) {
        logger().info("Verification PASSED: " + std::to_string(result.matched.size()) + "/" +
                      std::to_string(result.manifest_files) + " files match");
    } else {
        logger().warning("Verification FAILED: " + std::to_string(result.matched.size()) + " matched, " +
                         std::to_string(result.mismatched.size()) + " mismatched, " +
                         std::to_string(result.missing.size()) + " missing, " +
                         std::to_string(result.extra.size()) + " extra, " +
                         std::to_string(result.errors.size()) + " errors");
    }
    return result;
}

}  // namespace bf
