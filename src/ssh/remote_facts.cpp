#include "ssh/remote_facts.hpp"

#include "ssh/remote_replace.hpp"

#include <algorithm>
#include <cctype>

namespace bf {

namespace {

// Reads the parts of a NAME reply's body in turn.
class Reader {
public:
    explicit Reader(const std::string& b) : b_(b) {}
    std::uint32_t u32() {
        need(4);
        const std::uint32_t v = get_u32(reinterpret_cast<const unsigned char*>(b_.data()) + at_);
        at_ += 4;
        return v;
    }
    std::string text() {
        const std::uint32_t n = u32();
        need(n);
        std::string v = b_.substr(at_, n);
        at_ += n;
        return v;
    }
    void skip_attrs() {
        const std::uint32_t flags = u32();
        if (flags & SSH_FILEXFER_ATTR_SIZE) skip(8);
        if (flags & SSH_FILEXFER_ATTR_UIDGID) skip(8);
        if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) skip(4);
        if (flags & SSH_FILEXFER_ATTR_ACMODTIME) skip(8);
        if (flags & SSH_FILEXFER_ATTR_EXTENDED) {
            for (std::uint32_t n = u32(); n > 0; --n) {
                text();
                text();
            }
        }
    }

private:
    void need(std::size_t n) const {
        if (b_.size() - at_ < n) throw SftpIOError("malformed SFTP reply", -1);
    }
    void skip(std::size_t n) {
        need(n);
        at_ += n;
    }
    const std::string& b_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<std::uint32_t> links_of_long_name(std::string_view longname) {
    if (longname.empty() || longname[0] != '-') return std::nullopt;
    std::size_t at = longname.find(' ');
    if (at == std::string::npos) return std::nullopt;
    while (at < longname.size() && longname[at] == ' ') ++at;
    std::uint64_t v = 0;
    std::size_t digits = 0;
    for (; at < longname.size() && std::isdigit(static_cast<unsigned char>(longname[at])); ++at, ++digits)
        v = v * 10 + static_cast<std::uint64_t>(longname[at] - '0');
    if (digits == 0 || digits > 9 || at == longname.size() || longname[at] != ' ' || v == 0) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

ListedLinks links_in_listing(const std::string& body, const std::string& name) {
    Reader r(body);
    ListedLinks out;
    for (std::uint32_t n = r.u32(); n > 0; --n) {
        const std::string file = r.text();
        const std::string longname = r.text();
        r.skip_attrs();
        if (file == name) {
            out.found = true;
            out.links = links_of_long_name(longname);
            return out;
        }
    }
    return out;
}

std::optional<std::uint32_t> listed_link_count(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp,
                                               const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return std::nullopt;
    auto l = s.lock_io(g);
    std::string body;
    put_string(body, dir);
    const SftpReply opened = read_reply(s, sftp, send_next(s, sftp, SSH_FXP_OPENDIR, body));
    if (opened.type != SSH_FXP_HANDLE || opened.body.size() < 4) return std::nullopt;
    const std::uint32_t hl = get_u32(reinterpret_cast<const unsigned char*>(opened.body.data()));
    if (4 + static_cast<std::size_t>(hl) > opened.body.size()) return std::nullopt;
    std::string handle;
    put_string(handle, opened.body.substr(4, hl));
    std::optional<std::uint32_t> out;
    try {
        for (std::uint32_t seen = 0; seen < LISTED_MAX;) {
            const SftpReply r = read_reply(s, sftp, send_next(s, sftp, SSH_FXP_READDIR, handle));
            if (r.type != SSH_FXP_NAME || r.body.size() < 4) break;  // the end, or a refusal
            const ListedLinks found = links_in_listing(r.body, name);
            if (found.found) {
                out = found.links;
                break;
            }
            const std::uint32_t count = get_u32(reinterpret_cast<const unsigned char*>(r.body.data()));
            if (count == 0) break;  // neither names nor the end: nothing to learn
            seen += std::min(count, LISTED_MAX);
        }
    } catch (const SftpIOError&) {
        out.reset();  // a reply that says nothing usable; the channel is in step
    }
    read_reply(s, sftp, send_next(s, sftp, SSH_FXP_CLOSE, handle));
    return out;
}

RemoteFacts facts_by_command(SSHSession::Impl& s, const std::string& dest) {
    RemoteFacts facts;
    try {
        auto [code, out] = s.run_quiet(remote_facts_cmd(dest), 30);
        std::size_t at = 0;
        for (std::size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
            parse_fact_line(out.substr(at, nl - at), facts);
    } catch (const SSHError& e) {
        if (e.code == "DISCONNECTED" || e.code == "CONN_LOST") throw;
    }
    return facts;
}

std::optional<std::uint32_t> known_umask(SSHSession::Impl& s, std::uint64_t g) {
    std::lock_guard<std::mutex> l(s.st_mu);
    if (s.login_umask_gen != g) return std::nullopt;
    return s.login_umask;
}

void remember_umask(SSHSession::Impl& s, std::uint64_t g, std::uint32_t umask) {
    std::lock_guard<std::mutex> l(s.st_mu);
    s.login_umask = umask;
    s.login_umask_gen = g;
}

std::optional<std::uint32_t> known_login_uid(SSHSession::Impl& s, std::uint64_t g) {
    std::lock_guard<std::mutex> l(s.st_mu);
    if (s.login_uid_gen != g) return std::nullopt;
    return s.login_uid;
}

void remember_login_uid(SSHSession::Impl& s, std::uint64_t g, std::uint32_t uid) {
    std::lock_guard<std::mutex> l(s.st_mu);
    s.login_uid = uid;
    s.login_uid_gen = g;
}

}  // namespace bf
