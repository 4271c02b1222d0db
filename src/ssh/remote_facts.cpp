/*
 * Finds an upload destination's link count, umask and uid by two routes: a folder listing made of
 * raw SFTP requests, or the output of a shell command. listed_link_count splits the path, takes
 * the io lock and lets read_folder hand it entries until the name turns up; links_in_listing does
 * the same search in a single reply already read. The umask and uid are kept in the session under
 * st_mu, each stored with the connection generation it was learned on.
 */
#include "ssh/remote_facts.hpp"

#include "ssh/io_lock.hpp"
#include "ssh/remote_replace.hpp"
#include "ssh/session_impl.hpp"

#include <algorithm>

namespace bf {

ListedLinks links_in_listing(const std::string& body, const std::string& name) {
    Fields f(body);
    ListedLinks out;
    for (std::uint32_t n = f.u32(); n > 0; --n) {
        DirEntry e = read_entry(f);
        if (e.name == name) {
            out.found = true;
            out.links = e.links;
            return out;
        }
    }
    return out;
}

ListingPlace listing_place(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    // "/etc/hosts" gives "/etc" and "hosts". For "/hosts" the part before the slash is empty, so
    // the root is named explicitly.
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

FolderRead read_folder(SSHSession::Impl& s, sftp_session sftp, const std::string& dir, std::uint32_t most,
                       const std::function<bool(const DirEntry&)>& visit) {
    std::string body;
    put_string(body, dir);
    const SftpReply opened = read_reply(s, sftp, send_next(s, sftp, FXP_OPENDIR, body));
    const std::optional<std::string> dir_handle = opened.type == FXP_HANDLE ? handle_in(opened.body) : std::nullopt;
    if (!dir_handle) return FolderRead::failed;
    std::string handle;
    put_string(handle, *dir_handle);
    FolderRead out = FolderRead::stopped;  // at `most`, unless the end or a failure comes first
    try {
        bool reading = true;
        // The bound is checked between replies, not entries: with `most` 1000 and replies of 300
        // names, `seen` goes 300, 600, 900, 1200 and all 1200 may be visited.
        for (std::uint32_t seen = 0; reading && seen < most;) {
            const SftpReply r = read_reply(s, sftp, send_next(s, sftp, FXP_READDIR, handle));
            if (r.type == FXP_STATUS) {
                out = status_code(r.body) == FX_EOF ? FolderRead::whole : FolderRead::failed;
                break;
            }
            Fields in(r.body);
            const std::uint32_t count = r.type == FXP_NAME ? in.u32() : 0;
            // An empty NAME reply would leave `seen` unchanged, so accepting it could keep the
            // loop going forever.
            if (count == 0) {
                out = FolderRead::failed;  // another kind of reply, or neither names nor the end
                break;
            }
            for (std::uint32_t i = 0; i < count && reading; ++i) reading = visit(read_entry(in));
            seen += count;
        }
    } catch (const SftpIOError&) {
        out = FolderRead::failed;  // a reply that says nothing usable; the channel is in step
    }
    // Also reached after a malformed reply, so the server gets its handle back.
    read_reply(s, sftp, send_next(s, sftp, FXP_CLOSE, handle));
    return out;
}

std::optional<std::uint32_t> listed_link_count(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp,
                                               const std::string& path) {
    const auto [dir, name] = listing_place(path);
    if (name.empty()) return std::nullopt;
    auto l = s.lock_io(g);
    std::optional<std::uint32_t> out;
    // How the listing ended does not matter here: `out` is set only by a matching entry.
    read_folder(s, sftp, dir, LISTED_MAX, [&, name = name](const DirEntry& e) {
        if (e.name != name) return true;
        out = e.links;
        return false;
    });
    return out;
}

RemoteFacts facts_by_command(SSHSession::Impl& s, const std::string& dest) {
    RemoteFacts facts;
    try {
        auto [code, out] = s.run_quiet(remote_facts_cmd(dest), Seconds(30));
        std::size_t at = 0;
        // Only lines ended by a newline count: "L 1\nU 0022" yields the links but no umask.
        for (std::size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
            parse_fact_line(out.substr(at, nl - at), facts);
    } catch (const SSHError& e) {
        // A lost connection goes to the caller; other errors just leave the facts unknown.
        if (e.code == "DISCONNECTED" || e.code == "CONN_LOST") throw;
    }
    return facts;
}

namespace {

std::optional<std::uint32_t> known(SSHSession::Impl& s, const SSHSession::Impl::LoginFact& fact, std::uint64_t g) {
    std::lock_guard<std::mutex> l(s.st_mu);
    // A value learned on another connection counts as unknown, so nothing has to be cleared on
    // reconnecting.
    if (fact.gen != g) return std::nullopt;
    return fact.value;
}

void remember(SSHSession::Impl& s, SSHSession::Impl::LoginFact& fact, std::uint64_t g, std::uint32_t value) {
    std::lock_guard<std::mutex> l(s.st_mu);
    // Value and generation change under one lock, so known() cannot pair an old value with a new
    // generation.
    fact = {value, g};
}

}  // namespace

std::optional<std::uint32_t> known_umask(SSHSession::Impl& s, std::uint64_t g) { return known(s, s.login_umask, g); }

void remember_umask(SSHSession::Impl& s, std::uint64_t g, std::uint32_t umask) { remember(s, s.login_umask, g, umask); }

std::optional<std::uint32_t> known_login_uid(SSHSession::Impl& s, std::uint64_t g) { return known(s, s.login_uid, g); }

void remember_login_uid(SSHSession::Impl& s, std::uint64_t g, std::uint32_t uid) { remember(s, s.login_uid, g, uid); }

}  // namespace bf
