#include "ssh/remote_replace.hpp"

#include "core/shellword.hpp"
#include "core/side_name.hpp"
#include "ssh/remote_facts.hpp"
#include "core/sha256.hpp"
#include "ssh/io_lock.hpp"
#include "ssh/session_impl.hpp"
#include "ssh/upload_leftovers.hpp"

#include <sys/stat.h>

#include <cctype>
#include <utility>

namespace bf {

namespace {

constexpr int MAX_LINK_HOPS = 8;

std::string open_body(const std::string& path, std::uint32_t pflags, std::optional<std::uint32_t> perms) {
    std::string b;
    put_string(b, path);
    put_u32(b, pflags);
    put_u32(b, perms ? SSH_FILEXFER_ATTR_PERMISSIONS : 0);
    if (perms) put_u32(b, *perms);
    return b;
}

std::string path_body(const std::string& path) {
    std::string b;
    put_string(b, path);
    return b;
}

std::string handle_from(const SftpReply& r) {
    if (r.body.size() < 4) throw SftpIOError("malformed SFTP reply", -1);
    const std::uint32_t n = get_u32(reinterpret_cast<const unsigned char*>(r.body.data()));
    if (4 + static_cast<std::size_t>(n) > r.body.size()) throw SftpIOError("malformed SFTP reply", -1);
    return r.body.substr(4, n);
}

bool is_ok(const SftpReply& r) { return r.type == SSH_FXP_STATUS && status_code(r.body) == SSH_FX_OK; }

std::uint32_t code_of(const SftpReply& r) { return r.type == SSH_FXP_STATUS ? status_code(r.body) : SSH_FX_FAILURE; }

// As libssh words the codes it knows, else the server's text.
std::string text_of(const SftpReply& r) {
    if (r.type != SSH_FXP_STATUS) return "unexpected reply";
    switch (status_code(r.body)) {
        case SSH_FX_NO_SUCH_FILE: return "No such file";
        case SSH_FX_PERMISSION_DENIED: return "Permission denied";
        case SSH_FX_FAILURE: return "Failure";
        case SSH_FX_NO_SUCH_PATH: return "No such path";
        case SSH_FX_FILE_ALREADY_EXISTS: return "File already exists";
        default: return status_message(r.body);
    }
}

// `v` as a number in `base` when it is one, whole and within 32 bits.
std::optional<std::uint32_t> number_in(std::string_view v, unsigned base) {
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        const unsigned d = static_cast<unsigned>(c - '0');
        if (c < '0' || d >= base) return std::nullopt;
        n = n * base + d;
        if (n > 0xffffffffu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

}  // namespace

std::optional<std::uint32_t> remote_login_uid(SSHSession::Impl& s) {
    try {
        auto [code, out] = s.run_quiet("id -u", Seconds(30));
        while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
        if (code != 0) return std::nullopt;
        return number_in(out, 10);
    } catch (const SSHError& e) {
        if (e.code == "DISCONNECTED" || e.code == "CONN_LOST") throw;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> ask_login_uid(SSHSession::Impl& s, std::uint64_t g) {
    if (auto known = known_login_uid(s, g)) return known;
    std::optional<std::uint32_t> uid;
    try {
        uid = remote_login_uid(s);
    } catch (const SSHError& e) {
        throw SftpIOError(e.message, -1);
    }
    if (uid) remember_login_uid(s, g, *uid);
    return uid;
}

std::string remote_facts_cmd(const std::string& dest) {
    return "(set -- $(ls -ldn -- " + shell_quote_always(dest) + " 2>/dev/null); echo \"L $2\"; echo \"U $(umask)\");";
}

bool parse_fact_line(const std::string& line, RemoteFacts& facts) {
    if (line.size() < 2 || (line[0] != 'L' && line[0] != 'U') || line[1] != ' ') return false;
    // Anything but the number asked for (a login script's greeting that
    // looks alike, say) is nothing known.
    const std::string_view v = std::string_view(line).substr(2);
    if (line[0] == 'L') {
        if (auto n = number_in(v, 10)) facts.links = *n;
    } else if (v.size() <= 4) {
        if (auto n = number_in(v, 8)) facts.umask = *n & 0777;
    }
    return true;
}

std::optional<RemoteReplace::PlainReplace> RemoteReplace::plain_replace(const RemoteAttrs& dest,
                                                                          std::uint32_t login_uid) {
    const std::uint32_t type = dest.perms.value_or(0) & S_IFMT;
    if (type != S_IFREG && type != 0) return std::nullopt;
    if (dest.uid && *dest.uid != login_uid) return std::nullopt;             // written into
    const std::uint32_t perms = dest.perms.value_or(0644);
    if (login_uid != 0 && !(perms & 0200)) return std::nullopt;              // refused
    return PlainReplace{perms & 01777, dest.gid, dest.uid.value_or(0xffffffffu)};
}

RemoteReplace::RemoteReplace(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp, const std::string& remote,
                             std::uint32_t source_mode, std::uint64_t total, CopyName name, bool list_links)
    : s_(s), g_(g), sftp_(sftp), remote_(remote), source_mode_(source_mode & 0777), total_(total),
      resume_(name == CopyName::resume), single_(name != CopyName::own), list_links_(list_links) {
    if (name == CopyName::own) tag_.emplace();
    look(remote, 0);
}

void RemoteReplace::look(const std::string& path, int hops) {
    target_ = path;
    const std::string fixed = upload_temp_path(path);
    temp_ = tag_ ? side_file_path(path, tag_->str()) : fixed;
    SftpReply dest, left, opened, dir;
    {
        // One round trip: the destination, the copy at the fixed name (to
        // resume, or with a name of our own to see whether it is stale),
        // the copy opened at once, and the folder opened for its listing.
        auto l = s_.lock_io(g_);
        const auto id_dest = send_next(s_, sftp_, SSH_FXP_LSTAT, path_body(path));
        const auto id_left = resume_ || tag_ ? send_next(s_, sftp_, SSH_FXP_LSTAT, path_body(fixed)) : 0;
        const auto id_open =
            send_next(s_, sftp_, SSH_FXP_OPEN,
                      resume_ ? open_body(temp_, FXF_READ | FXF_WRITE, std::nullopt)
                              : open_body(temp_, FXF_READ | FXF_WRITE | FXF_CREAT | FXF_EXCL, 0600));
        const auto place = listing_place(path);
        const auto id_dir = list_links_ && dir_handle_.empty() && !place.name.empty()
                                ? send_next(s_, sftp_, SSH_FXP_OPENDIR, path_body(place.dir))
                                : 0;
        dest = read_reply(s_, sftp_, id_dest);
        if (id_left) left = read_reply(s_, sftp_, id_left);
        opened = read_reply(s_, sftp_, id_open);
        if (id_dir) dir = read_reply(s_, sftp_, id_dir);
    }
    if (dir.type == SSH_FXP_HANDLE) dir_handle_ = handle_from(dir);
    if (opened.type == SSH_FXP_HANDLE) {
        handle_ = handle_from(opened);
        open_ = true;
        created_ = !resume_;
        written_ = temp_;
    }
    if (dest.type == SSH_FXP_ATTRS) {
        dest_ = parse_attrs(dest.body);
        const std::uint32_t type = dest_.perms.value_or(0) & S_IFMT;
        if (type == S_IFDIR) refuse("Cannot open remote " + remote_ + ": it is a directory", SSH_FX_FAILURE);
        if (type == S_IFLNK) kind_ = Kind::link;
        else if (type == S_IFREG || type == 0) kind_ = Kind::regular;
        else refuse("Cannot open remote " + remote_ + ": not a regular file", SSH_FX_FAILURE);
    } else if (code_of(dest) == SSH_FX_NO_SUCH_FILE) {
        kind_ = Kind::absent;
    } else {
        refuse("Cannot open remote " + remote_ + ": " + text_of(dest), static_cast<int>(code_of(dest)));
    }

    if (kind_ == Kind::link) {
        // Followed only when the login owns it (the kernel's rule for
        // shared folders): another account could point it anywhere.
        const auto me = login_uid();
        if (!dest_.uid || !me || *dest_.uid != *me)
            refuse("Not writing through remote " + remote_ + ": it is a symbolic link owned by another user",
                   SSH_FX_PERMISSION_DENIED);
        std::optional<std::string> real;
        {
            auto l = s_.lock_io(g_);
            SftpReply r = read_reply(s_, sftp_, send_next(s_, sftp_, SSH_FXP_REALPATH, path_body(path)));
            if (r.type == SSH_FXP_NAME && r.body.size() >= 8) {
                const auto* p = reinterpret_cast<const unsigned char*>(r.body.data());
                const std::uint32_t n = get_u32(p + 4);
                if (get_u32(p) >= 1 && 8 + static_cast<std::size_t>(n) <= r.body.size()) real = r.body.substr(8, n);
            }
        }
        if (real && *real != path && hops < MAX_LINK_HOPS) {
            close_and_remove(created_);
            handle_.clear();
            created_ = false;
            return look(*real, hops + 1);
        }
        // A dangling link of ours gives way to the file.
    }

    if (resume_) {
        // Only a copy of our own, which nobody else can have put there or be
        // reading along, is continued; one that cannot be is started afresh.
        std::optional<RemoteAttrs> a;
        if (left.type == SSH_FXP_ATTRS) a = parse_attrs(left.body);
        const bool regular = a && (a->perms.value_or(0) & S_IFMT) == S_IFREG;
        const auto me = regular ? login_uid() : std::nullopt;
        const bool owned = regular && a->uid && me && *a->uid == *me;
        // With a second link the copy is also another file (the
        // destination, a snapshot): never written into, never removed.
        std::optional<std::uint32_t> links;
        if (owned) {
            links = listed_link_count(s_, g_, sftp_, temp_);
            if (!links) links = facts_by_command(s_, temp_).links;
        }
        const bool ours = owned && links == 1u;
        if (open_ && ours && a->size.value_or(0) <= total_) {
            offset_ = a->size.value_or(0);
            sweep_at_finish_ = true;  // once the copy, just written, tells the server's clock
            return check_writable();
        }
        close_and_remove(false);
        resume_ = false;
        {
            auto l = s_.lock_io(g_);
            const auto id_remove = ours ? send_next(s_, sftp_, SSH_FXP_REMOVE, path_body(temp_)) : 0;
            const auto id_open = send_next(s_, sftp_, SSH_FXP_OPEN,
                                           open_body(temp_, FXF_READ | FXF_WRITE | FXF_CREAT | FXF_EXCL, 0600));
            if (id_remove) read_reply(s_, sftp_, id_remove);
            opened = read_reply(s_, sftp_, id_open);
        }
        if (opened.type == SSH_FXP_HANDLE) {
            handle_ = handle_from(opened);
            open_ = true;
            created_ = true;
            written_ = temp_;
        }
    }
    if (!open_ && code_of(opened) == SSH_FX_PERMISSION_DENIED) {
        // The folder takes no copy: the file is written where it is.
        if (kind_ != Kind::regular)
            refuse("Cannot open remote " + remote_ + ": " + text_of(opened), SSH_FX_PERMISSION_DENIED);
        check_writable();
        SftpReply r;
        {
            auto l = s_.lock_io(g_);
            r = read_reply(s_, sftp_,
                           send_next(s_, sftp_, SSH_FXP_OPEN, open_body(target_, FXF_WRITE | FXF_TRUNC, std::nullopt)));
        }
        if (r.type != SSH_FXP_HANDLE)
            refuse("Cannot open remote " + remote_ + ": " + text_of(r), static_cast<int>(code_of(r)));
        handle_ = handle_from(r);
        open_ = true;
        direct_ = true;
        written_ = target_;
        temp_.clear();
        return;
    }
    if (!open_) open_fresh();
    else if (tag_ && left.type == SSH_FXP_ATTRS) remove_if_stale(fixed, left);
    check_writable();
}

void RemoteReplace::check_writable() {
    // Refused before anything is sent where writing into it would be.
    if (kind_ != Kind::regular || !dest_.uid) return;
    const auto me = login_uid();
    if (!me || *me == 0) return;
    const std::uint32_t perms = dest_.perms.value_or(0644);
    const bool own = *dest_.uid == *me;
    if ((own && !(perms & 0200)) || (!own && !(perms & 0022)))
        refuse("Cannot open remote " + remote_ + ": Permission denied", SSH_FX_PERMISSION_DENIED);
    if (own) return;
    // Another account's file is written into: whether the login may (its
    // groups, an ACL) only the server can say, so it is asked by opening
    // the file for writing, which changes nothing, before anything is sent.
    SftpReply r;
    {
        auto l = s_.lock_io(g_);
        r = read_reply(s_, sftp_, send_next(s_, sftp_, SSH_FXP_OPEN, open_body(target_, FXF_WRITE, std::nullopt)));
        if (r.type == SSH_FXP_HANDLE) close_handle_locked(handle_from(r));
    }
    if (r.type != SSH_FXP_HANDLE)
        refuse("Cannot open remote " + remote_ + ": " + text_of(r), static_cast<int>(code_of(r)));
}

void RemoteReplace::open_fresh() {
    // The first name is taken: by an upload under way, a leftover, or a file
    // planted there. This upload takes a name of its own.
    const std::string fixed = temp_;
    tag_.emplace();
    const std::string mine = side_file_path(target_, tag_->str());
    SftpReply left, opened;
    {
        auto l = s_.lock_io(g_);
        const auto id_left = send_next(s_, sftp_, SSH_FXP_LSTAT, path_body(fixed));
        const auto id_open =
            send_next(s_, sftp_, SSH_FXP_OPEN, open_body(mine, FXF_READ | FXF_WRITE | FXF_CREAT | FXF_EXCL, 0600));
        left = read_reply(s_, sftp_, id_left);
        opened = read_reply(s_, sftp_, id_open);
    }
    if (opened.type != SSH_FXP_HANDLE)
        refuse("Cannot open remote " + remote_ + ": " + text_of(opened), static_cast<int>(code_of(opened)));
    handle_ = handle_from(opened);
    open_ = true;
    created_ = true;
    temp_ = mine;
    written_ = mine;
    if (left.type == SSH_FXP_ATTRS) remove_if_stale(fixed, left);
}

void RemoteReplace::remove_if_stale(const std::string& fixed, const SftpReply& left) {
    // A copy of ours nobody has written to for long is left by an upload
    // that ended: removed. The server's clock is the mtime of the new copy.
    const RemoteAttrs a = parse_attrs(left.body);
    SftpReply now;
    {
        auto l = s_.lock_io(g_);
        std::string b;
        put_string(b, handle_);
        now = read_reply(s_, sftp_, send_next(s_, sftp_, SSH_FXP_FSTAT, b));
    }
    if (now.type != SSH_FXP_ATTRS) return;
    const RemoteAttrs n = parse_attrs(now.body);
    if (n.uid) remember_login_uid(s_, g_, *n.uid);
    // The name was taken, so earlier uploads here may have left copies of
    // their own too (a sync sweeps its own).
    if (single_ && n.uid && n.mtime) sweep_upload_leftovers(s_, g_, sftp_, target_, temp_, *n.uid, *n.mtime);
    const bool ours = (a.perms.value_or(0) & S_IFMT) == S_IFREG && a.uid && n.uid && *a.uid == *n.uid;
    if (ours && a.mtime && n.mtime && std::uint64_t(*a.mtime) + STALE_MINUTES * 60 < *n.mtime) {
        // With a second link it is also another file (a snapshot, a
        // user's): never removed.
        std::optional<std::uint32_t> links = listed_link_count(s_, g_, sftp_, fixed);
        if (!links) links = facts_by_command(s_, fixed).links;
        if (links != 1u) return;
        auto l = s_.lock_io(g_);
        read_reply(s_, sftp_, send_next(s_, sftp_, SSH_FXP_REMOVE, path_body(fixed)));
    }
}

std::optional<std::uint32_t> RemoteReplace::login_uid() {
    if (auto known = known_login_uid(s_, g_)) return known;
    // The owner of the copy this upload created; else the server is asked.
    std::optional<std::uint32_t> uid;
    if (open_ && created_ && !closed_) {
        auto l = s_.lock_io(g_);
        std::string b;
        put_string(b, handle_);
        SftpReply r = read_reply(s_, sftp_, send_next(s_, sftp_, SSH_FXP_FSTAT, b));
        if (r.type == SSH_FXP_ATTRS) uid = parse_attrs(r.body).uid;
    }
    if (!uid) uid = remote_login_uid(s_);
    if (uid) remember_login_uid(s_, g_, *uid);
    return uid;
}

std::uint32_t RemoteReplace::new_mode(const RemoteFacts& facts) const {
    return source_mode_ & ~(facts.umask ? *facts.umask : 022u) & 0777;
}

void RemoteReplace::close_and_remove(bool remove) noexcept {
    const bool had = open_;
    open_ = false;
    const std::string dir = std::exchange(dir_handle_, std::string());
    if (!had && dir.empty()) return;
    try {
        auto l = s_.lock_io(g_);
        std::string b;
        put_string(b, handle_);
        const auto id_close = had && !closed_ ? send_next(s_, sftp_, SSH_FXP_CLOSE, b) : 0;
        const auto id_remove =
            had && remove && !temp_.empty() ? send_next(s_, sftp_, SSH_FXP_REMOVE, path_body(temp_)) : 0;
        const auto id_dir = dir.empty() ? 0 : send_next(s_, sftp_, SSH_FXP_CLOSE, path_body(dir));
        if (id_close) read_reply(s_, sftp_, id_close);
        if (id_remove) read_reply(s_, sftp_, id_remove);
        if (id_dir) read_reply(s_, sftp_, id_dir);
    } catch (...) {
        // The connection is gone; so are the handles.
    }
}

std::uint32_t RemoteReplace::copy_perms(const RemoteFacts& facts) const {
    return kind_ == Kind::regular ? (dest_.perms.value_or(0644) & 01777) : new_mode(facts);
}

RemoteReplace::Shaping RemoteReplace::send_shaping_locked(std::uint32_t perms) {
    Shaping ids;
    std::string h;
    put_string(h, handle_);
    if (kind_ == Kind::regular && dest_.gid) {
        std::string b = h;
        put_u32(b, SSH_FILEXFER_ATTR_UIDGID);
        put_u32(b, dest_.uid.value_or(0xffffffffu));
        put_u32(b, *dest_.gid);
        ids.group = send_next(s_, sftp_, SSH_FXP_FSETSTAT, b);
    }
    std::string b = h;
    put_u32(b, SSH_FILEXFER_ATTR_PERMISSIONS);
    put_u32(b, perms);
    ids.mode = send_next(s_, sftp_, SSH_FXP_FSETSTAT, b);
    ids.close = send_next(s_, sftp_, SSH_FXP_CLOSE, h);
    return ids;
}

std::vector<std::uint32_t> RemoteReplace::prepare_locked() {
    std::vector<std::uint32_t> ids;
    if (!dir_handle_.empty()) {
        // The first part of the listing names the file in all but big
        // folders; the rest, where needed, is read by itself later.
        const std::string dir = path_body(dir_handle_);
        if (kind_ == Kind::regular && !direct_) ids.push_back(id_readdir_ = send_next(s_, sftp_, SSH_FXP_READDIR, dir));
        ids.push_back(id_closedir_ = send_next(s_, sftp_, SSH_FXP_CLOSE, dir));
        dir_handle_.clear();
    }
    // The mode a new file gets needs the umask; without it finish decides.
    std::optional<std::uint32_t> umask = known_umask(s_, g_);
    if (open_ && !closed_ && !direct_ && created_ && !sweep_at_finish_ && (kind_ == Kind::regular || umask)) {
        RemoteFacts facts;
        facts.umask = umask;
        prepared_perms_ = copy_perms(facts);
        prepared_ = send_shaping_locked(prepared_perms_);
        closed_ = true;
        for (std::uint32_t id : {prepared_.group, prepared_.mode, prepared_.close})
            if (id) ids.push_back(id);
    }
    return ids;
}

void RemoteReplace::take_prepared() {
    auto l = s_.lock_io(g_);
    if (id_readdir_) {
        const SftpReply r = read_reply(s_, sftp_, std::exchange(id_readdir_, 0));
        if (r.type == SSH_FXP_NAME) {
            try {
                const ListedLinks found = links_in_listing(r.body, listing_place(target_).name);
                listing_found_ = found.found;
                listed_links_ = found.links;
            } catch (const SftpIOError&) {
                // A listing that says nothing usable: looked up again.
            }
        }
    }
    if (id_closedir_) read_reply(s_, sftp_, std::exchange(id_closedir_, 0));
    if (prepared_.group) read_reply(s_, sftp_, prepared_.group);  // as in finish: as it comes
    if (prepared_.mode) prepared_mode_ = read_reply(s_, sftp_, prepared_.mode);
    if (prepared_.close) prepared_close_ = read_reply(s_, sftp_, prepared_.close);
    prepared_ = {};
}

void RemoteReplace::refuse(const std::string& why, int code) {
    close_and_remove(created_);
    throw SftpIOError(why, code);
}

std::string RemoteReplace::failed(const std::string& why) noexcept {
    std::string out = why;
    try {
        IoLock l;
        if (open_) l = s_.lock_io(g_);
        if (open_ && sftp_offers(s_, sftp_, "statvfs@openssh.com", "2")) {
            // Asked before the copy goes, while the disk is still full.
            std::string b;
            put_string(b, "statvfs@openssh.com");
            put_string(b, written_);
            SftpReply r = read_reply(s_, sftp_, send_next(s_, sftp_, SSH_FXP_EXTENDED, b));
            if (r.type == SSH_FXP_EXTENDED_REPLY && r.body.size() >= 8 * 8) {
                auto field = [&](int i) {
                    const auto* p = reinterpret_cast<const unsigned char*>(r.body.data()) + 8 * i;
                    return (std::uint64_t(get_u32(p)) << 32) | get_u32(p + 4);
                };
                const std::uint64_t frsize = field(1), bavail = field(4), favail = field(7);
                if (bavail * frsize < 64 * 1024 || favail == 0) out += " (the server's disk is full)";
            }
        }
    } catch (...) {
    }
    close_and_remove(!direct_);
    return out;
}

void RemoteReplace::discard() noexcept { close_and_remove(!direct_); }

void RemoteReplace::finish(const RemoteFacts& facts, const std::function<void(const std::string&)>& resend) {
    if (direct_) {
        auto l = s_.lock_io(g_);
        open_ = false;
        SftpReply r = close_handle_locked(handle_);
        if (!is_ok(r)) throw SftpIOError("Cannot close remote " + target_ + ": " + text_of(r), static_cast<int>(code_of(r)));
        return;
    }
    // A resumed copy sweeps the copies of its file; any upload, now and
    // then, the resumable copies of its folder that have expired.
    if (sweep_at_finish_ || (single_ && folder_sweep_due(s_, target_))) {
        SftpReply now;
        {
            auto l = s_.lock_io(g_);
            std::string b;
            put_string(b, handle_);
            now = read_reply(s_, sftp_, send_next(s_, sftp_, SSH_FXP_FSTAT, b));
        }
        if (now.type == SSH_FXP_ATTRS) {
            const RemoteAttrs n = parse_attrs(now.body);
            if (n.uid && n.mtime) sweep_upload_leftovers(s_, g_, sftp_, target_, temp_, *n.uid, *n.mtime);
        }
    }
    try {
        bool own_single = true;
        if (kind_ == Kind::regular) {
            // Unknown who the login is: as for another account's file.
            const auto me = dest_.uid ? login_uid() : std::nullopt;
            const bool own = !dest_.uid || (me && *dest_.uid == *me);
            std::optional<std::uint32_t> links = facts.links;
            if (own && !links && facts.look_up_links) {
                links = listing_found_ ? listed_links_ : listed_link_count(s_, g_, sftp_, target_);
                if (!links) links = facts_by_command(s_, target_).links;
            }
            own_single = own && links.value_or(1) <= 1;
        }
        if (!own_single) return write_into(resend);
        // The copy takes the place: first its mode (and group) as the file
        // it replaces has them, then it is closed, then renamed.
        // (Sent already behind the last write where prepare_locked could.)
        const std::uint32_t perms = closed_ ? prepared_perms_ : copy_perms(facts);
        bool refused = false;
        {
            auto l = s_.lock_io(g_);
            SftpReply mode = prepared_mode_, closed = prepared_close_;
            if (!closed_) {
                const Shaping ids = send_shaping_locked(perms);
                if (ids.group) read_reply(s_, sftp_, ids.group);  // another group of ours, or none: as it comes
                mode = read_reply(s_, sftp_, ids.mode);
                closed = read_reply(s_, sftp_, ids.close);
            }
            open_ = false;
            if (!is_ok(mode) && attributes_refused(code_of(mode))) refused = true;
            else if (!is_ok(mode))
                throw SftpIOError("Setting attributes failed: " + status_message(mode.body), static_cast<int>(code_of(mode)));
            if (!is_ok(closed))
                throw SftpIOError("Cannot close remote " + temp_ + ": " + text_of(closed), static_cast<int>(code_of(closed)));
        }
        if (refused && !copy_fits(perms)) {
            // A server that sets no attributes: the copy has the mode (and
            // group) it was created with. An existing file is written into,
            // so it keeps its own; a new one gets a copy created with its mode.
            if (kind_ == Kind::regular) {
                reopen_copy();
                return write_into(resend);
            }
            recopy(perms, resend);
        }
        if (rename_over()) return;
        // The server refused the rename for want of permission: the file is
        // written where it is instead.
        reopen_copy();
        write_into(resend);
    } catch (...) {
        close_and_remove(true);
        throw;
    }
}

bool RemoteReplace::rename_over() {
    auto l = s_.lock_io(g_);
    std::string posix_error;
    if (sftp_offers(s_, sftp_, "posix-rename@openssh.com", "1")) {
        std::string b;
        put_string(b, "posix-rename@openssh.com");
        put_string(b, temp_);
        put_string(b, target_);
        rename_unanswered_ = true;
        SftpReply r = read_reply(s_, sftp_, send_next(s_, sftp_, SSH_FXP_EXTENDED, b));
        rename_unanswered_ = false;
        if (is_ok(r)) return true;
        if (code_of(r) == SSH_FX_PERMISSION_DENIED && kind_ == Kind::regular) return false;
        posix_error = "Rename failed: " + status_message(r.body);  // offered but failing: the plain way
    }
    auto rename = [&](const std::string& from, const std::string& to) {
        std::string b;
        put_string(b, from);
        put_string(b, to);
        return read_reply(s_, sftp_, send_next(s_, sftp_, SSH_FXP_RENAME, b));
    };
    rename_unanswered_ = true;
    SftpReply r = rename(temp_, target_);
    rename_unanswered_ = false;
    if (is_ok(r)) return true;
    if (kind_ != Kind::regular)
        throw SftpIOError("Cannot move the upload into place at " + target_ + ": " +
                              (posix_error.empty() ? text_of(r) : posix_error),
                          static_cast<int>(code_of(r)));
    // Plain SFTP rename refuses an existing target: the old file is moved
    // aside first and back again if the new one cannot take its place.
    const std::string aside = side_file_path(target_, new_side_tag()) + ".old";
    SftpReply away = rename(target_, aside);
    if (code_of(away) == SSH_FX_PERMISSION_DENIED) return false;
    if (!is_ok(away))
        throw SftpIOError("Cannot move the upload into place at " + target_ + ": " + text_of(away),
                          static_cast<int>(code_of(away)));
    rename_unanswered_ = true;
    SftpReply in = rename(temp_, target_);
    rename_unanswered_ = false;
    if (!is_ok(in)) {
        rename(aside, target_);
        throw SftpIOError("Cannot move the upload into place at " + target_ + ": " + text_of(in),
                          static_cast<int>(code_of(in)));
    }
    read_reply(s_, sftp_, send_next(s_, sftp_, SSH_FXP_REMOVE, path_body(aside)));
    return true;
}

void RemoteReplace::copy_into(const std::string& into, const std::string& into_path,
                              const std::function<void(const std::string&)>& resend) {
    bool copied = false;
    {
        auto l = s_.lock_io(g_);
        if (sftp_offers(s_, sftp_, "copy-data", "1")) {
            // The server copies the verified copy itself.
            std::string b;
            put_string(b, "copy-data");
            put_string(b, handle_);
            put_u64(b, 0);
            put_u64(b, 0);  // to the end
            put_string(b, into);
            put_u64(b, 0);
            SftpReply r = read_reply(s_, sftp_, send_next(s_, sftp_, SSH_FXP_EXTENDED, b));
            if (!is_ok(r) && code_of(r) != SSH_FX_OP_UNSUPPORTED)
                throw SftpIOError("Cannot write remote " + into_path + ": " + status_message(r.body),
                                  static_cast<int>(code_of(r)));
            copied = is_ok(r);
        }
    }
    if (!copied) resend(into);
}

void RemoteReplace::reopen_copy() {
    auto l = s_.lock_io(g_);
    SftpReply r = read_reply(s_, sftp_, send_next(s_, sftp_, SSH_FXP_OPEN, open_body(temp_, FXF_READ, std::nullopt)));
    if (r.type != SSH_FXP_HANDLE)
        throw SftpIOError("Cannot open remote " + temp_ + ": " + text_of(r), static_cast<int>(code_of(r)));
    handle_ = handle_from(r);
    open_ = true;
    closed_ = false;
}

SftpReply RemoteReplace::close_handle_locked(const std::string& handle) {
    std::string b;
    put_string(b, handle);
    return read_reply(s_, sftp_, send_next(s_, sftp_, SSH_FXP_CLOSE, b));
}

bool RemoteReplace::copy_fits(std::uint32_t perms) {
    SftpReply r;
    {
        auto l = s_.lock_io(g_);
        r = read_reply(s_, sftp_, send_next(s_, sftp_, SSH_FXP_LSTAT, path_body(temp_)));
    }
    if (r.type != SSH_FXP_ATTRS) return false;
    const RemoteAttrs a = parse_attrs(r.body);
    if (!a.perms || (*a.perms & 07777) != (perms & 07777)) return false;
    // Replacing: the group too, unless the file's is unknown.
    return kind_ != Kind::regular || !dest_.gid || (a.gid && *a.gid == *dest_.gid);
}

void RemoteReplace::recopy(std::uint32_t perms, const std::function<void(const std::string&)>& resend) {
    // The mode goes with the creation, which such a server still honours
    // (as its umask allows).
    recopy_tag_.emplace();
    const std::string fresh = side_file_path(target_, recopy_tag_->str());
    std::string into;
    {
        auto l = s_.lock_io(g_);
        SftpReply r = read_reply(
            s_, sftp_, send_next(s_, sftp_, SSH_FXP_OPEN, open_body(fresh, FXF_WRITE | FXF_CREAT | FXF_EXCL, perms)));
        if (r.type != SSH_FXP_HANDLE) {
            // No second copy: the first goes in place as it is.
            mode_not_kept_ = true;
            return;
        }
        into = handle_from(r);
    }
    auto close_into = [&] {
        auto l = s_.lock_io(g_);
        return close_handle_locked(into);
    };
    auto remove_fresh = [&] {
        auto l = s_.lock_io(g_);
        read_reply(s_, sftp_, send_next(s_, sftp_, SSH_FXP_REMOVE, path_body(fresh)));
    };
    try {
        reopen_copy();
        copy_into(into, fresh, resend);
    } catch (const SftpIOError&) {
        close_into();
        remove_fresh();
        throw;
    }
    SftpReply closed = close_into();
    if (!is_ok(closed)) {
        remove_fresh();
        throw SftpIOError("Cannot close remote " + fresh + ": " + text_of(closed), static_cast<int>(code_of(closed)));
    }
    // The first copy goes; the second takes its part.
    close_and_remove(true);
    temp_ = fresh;
    written_ = fresh;
    if (!copy_fits(perms)) mode_not_kept_ = true;
}

void RemoteReplace::write_into(const std::function<void(const std::string&)>& resend) {
    if (open_ && closed_) reopen_copy();  // the server copies from it
    std::string into;
    {
        auto l = s_.lock_io(g_);
        SftpReply r =
            read_reply(s_, sftp_, send_next(s_, sftp_, SSH_FXP_OPEN, open_body(target_, FXF_WRITE | FXF_TRUNC, std::nullopt)));
        if (r.type != SSH_FXP_HANDLE)
            throw SftpIOError("Cannot open remote " + remote_ + ": " + text_of(r), static_cast<int>(code_of(r)));
        into = handle_from(r);
    }
    auto close_into = [&] {
        auto l = s_.lock_io(g_);
        return close_handle_locked(into);
    };
    try {
        copy_into(into, target_, resend);
    } catch (const SftpIOError&) {
        close_into();
        throw;
    }
    SftpReply closed = close_into();
    if (!is_ok(closed))
        throw SftpIOError("Cannot close remote " + target_ + ": " + text_of(closed), static_cast<int>(code_of(closed)));
    close_and_remove(true);
}

}  // namespace bf
