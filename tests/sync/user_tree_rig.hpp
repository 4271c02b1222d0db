#pragma once
// A tree that an unprivileged user ("nobody") owns beside a folder only root
// may read, holding files of the same names: what a daemon running as root
// must never read from, write to or remove from when the user swaps part of
// the tree for a link to root's folder.
#include "support/as_other_user.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace bf::testing {

inline constexpr const char* ROOTS_MARKER = "root's own";

inline void chown_to(const std::filesystem::path& p, uid_t uid, gid_t gid) {
    ASSERT_EQ(::lchown(p.c_str(), uid, gid), 0) << p;
}

inline void chown_tree(const std::filesystem::path& top, uid_t uid, gid_t gid) {
    chown_to(top, uid, gid);
    for (const auto& e : std::filesystem::recursive_directory_iterator(top)) chown_to(e.path(), uid, gid);
}

// One entry as it is on disk, not following a link: which file it is, when
// it last changed, and its content ("" for a folder).
struct EntryState {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    long mtime_s = 0;
    long mtime_ns = 0;
    std::string content;
    bool operator==(const EntryState& o) const {
        return std::tie(dev, ino, mode, mtime_s, mtime_ns, content) ==
               std::tie(o.dev, o.ino, o.mode, o.mtime_s, o.mtime_ns, o.content);
    }
};

inline std::ostream& operator<<(std::ostream& os, const EntryState& e) {
    return os << "{" << e.dev << ":" << e.ino << " mode " << std::oct << e.mode << std::dec << " mtime " << e.mtime_s
              << "." << e.mtime_ns << " \"" << e.content << "\"}";
}

// Every entry below `top` (and `top` itself, as ""), entry by entry.
inline std::map<std::string, EntryState> folder_state(const std::filesystem::path& top) {
    std::map<std::string, EntryState> out;
    auto add = [&](const std::filesystem::path& p, const std::string& rel) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return;
        out[rel] = {st.st_dev,         st.st_ino,
                    st.st_mode,        static_cast<long>(st.st_mtim.tv_sec),
                    st.st_mtim.tv_nsec, S_ISREG(st.st_mode) ? read_all(p) : std::string()};
    };
    add(top, "");
    for (const auto& e : std::filesystem::recursive_directory_iterator(top))
        add(e.path(), std::filesystem::relative(e.path(), top).string());
    return out;
}

// Regular files below `dir` (links not followed) holding a byte of root's
// files, by path.
inline std::vector<std::string> files_with_roots_marker(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.symlink_status().type() == std::filesystem::file_type::regular &&
            read_all(e.path()).find(ROOTS_MARKER) != std::string::npos)
            out.push_back(e.path().string());
    return out;
}

// What the user swaps: `entry` below the user's folder is moved aside and a
// link to `target` below root's folder put at its name.
struct Swap {
    const char* what;
    const char* entry;
    const char* target;
};
inline const Swap SWAPS[] = {
    {"the tree", "tree", ""},
    {"a folder in it", "tree/sub", "sub"},
    {"a file", "tree/sub/f", "sub/f"},
};

// The folders, made afresh for each test (needs root).
class UserTreeRig {
public:
    // `login` is the account the server's files are given to.
    explicit UserTreeRig(const std::string& login) {
        std::filesystem::permissions(tmp.path(), std::filesystem::perms(0755));
        std::filesystem::create_directories(home);
        chown_to(home, NOBODY, NOBODY);
        std::filesystem::create_directories(root_only / "sub");
        for (const char* rel : {"top.txt", "planted", "sub/f", "sub/planted"})
            write_all(root_only / rel, std::string(ROOTS_MARKER) + " " + rel);
        std::filesystem::permissions(root_only, std::filesystem::perms(0700));
        before = folder_state(root_only);
        const passwd* pw = ::getpwnam(login.c_str());
        if (pw) {
            login_uid = pw->pw_uid;
            login_gid = pw->pw_gid;
        }
    }

    // The user's tree, made afresh: `extra` adds files only the server
    // lacks. Each file has the size and modification time (to the
    // nanosecond) of root's file of its name, as its owner can make them.
    // Returns each file's content by its path in the tree.
    std::map<std::string, std::string> make_tree(bool extra) {
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home / "tree" / "sub");
        std::vector<const char*> names{"top.txt", "sub/f"};
        if (extra) names.insert(names.end(), {"planted", "sub/planted"});
        std::map<std::string, std::string> made;
        for (const char* rel : names) {
            struct stat st {};
            EXPECT_EQ(::stat((root_only / rel).c_str(), &st), 0) << rel;
            const std::filesystem::path p = home / "tree" / rel;
            made[rel] = std::string(static_cast<std::size_t>(st.st_size), 'u');
            write_all(p, made[rel]);
            const timespec times[2] = {st.st_atim, st.st_mtim};
            EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << rel;
        }
        chown_tree(home, NOBODY, NOBODY);
        return made;
    }

    std::filesystem::path tree() const { return home / "tree"; }
    std::string entry(const Swap& s) const { return (home / s.entry).string(); }
    std::string target(const Swap& s) const { return (root_only / s.target).string(); }

    TempDir tmp;
    const std::filesystem::path home = tmp / "home";
    const std::filesystem::path root_only = tmp / "private";
    std::map<std::string, EntryState> before;
    uid_t login_uid = 0;
    gid_t login_gid = 0;
};

}  // namespace bf::testing
