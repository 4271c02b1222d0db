// SftpClient: single SFTP operations for directory sync.
#include "core/side_name.hpp"
#include "ssh/remote_facts.hpp"
#include "ssh/sftp_wire.hpp"
#include "ssh/ssh_internal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace bf {

namespace {

// A directory's key in SftpClient::Impl::seen: its path without trailing
// slashes ("/" stays).
std::string dir_key(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The directory key and the name of `path`.
std::pair<std::string, std::string> split_path(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {dir_key(path.substr(0, slash + 1)), path.substr(slash + 1)};
}

std::string temp_name(const std::string& path) { return split_path(upload_temp_path(path)).second; }

// An entry from libssh's attributes, named `name`. Servers that leave out
// the type bits of the mode still say the type in `type`.
DirEntry entry_of(sftp_attributes a, std::string name) {
    DirEntry e;
    e.name = std::move(name);
    e.mode = a->permissions;
    if ((e.mode & 0170000) == 0) {
        if (a->type == SSH_FILEXFER_TYPE_DIRECTORY) e.mode |= 0040000;
        else if (a->type == SSH_FILEXFER_TYPE_SYMLINK) e.mode |= 0120000;
        else if (a->type == SSH_FILEXFER_TYPE_REGULAR) e.mode |= 0100000;
    }
    if (a->flags & SSH_FILEXFER_ATTR_UIDGID) e.uid = a->uid;
    e.size = a->size;
    e.mtime = static_cast<double>(a->mtime64 ? a->mtime64 : a->mtime);
    return e;
}

}  // namespace

void SftpClient::Impl::count_entry(const std::string& dir, std::size_t nth, const DirEntry& e) {
    ++listed_entries;
    if (nth > limits.listing_entries)
        throw SftpStopped("The listing of " + dir + " holds more than " + std::to_string(limits.listing_entries) +
                          " entries; it was stopped there.");
    if (listed_entries > limits.client_entries)
        throw SftpStopped("The remote listings hold more than " + std::to_string(limits.client_entries) +
                          " entries; listing was stopped at " + dir + ".");
    count_bytes(dir, sizeof(DirEntry) + e.name.size());
}

void SftpClient::Impl::count_bytes(const std::string& dir, std::size_t bytes) {
    listed_bytes += bytes;
    if (listed_bytes > limits.client_bytes)
        throw SftpStopped("The remote listings hold more than " + std::to_string(limits.client_bytes >> 20) +
                          " MiB; listing was stopped at " + dir + ".");
}

void SftpClient::Impl::saw_dir(const std::string& dir, std::unordered_set<std::string> names) {
    seen[dir_key(dir)] = std::move(names);
}

void SftpClient::Impl::made_dir(const std::string& path) {
    may_exist(dir_key(path));
    saw_dir(path, {});
}

void SftpClient::Impl::may_exist(const std::string& path) {
    auto [dir, name] = split_path(path);
    auto it = seen.find(dir);
    if (it == seen.end()) return;
    it->second.insert(name);
    it->second.insert(temp_name(path));
}

bool SftpClient::Impl::seen_absent(const std::string& path) const {
    auto [dir, name] = split_path(path);
    auto it = seen.find(dir);
    return !name.empty() && it != seen.end() && !it->second.count(name) && !it->second.count(temp_name(path));
}

bool SftpClient::Impl::single_link(const std::string& path) const {
    auto [dir, name] = split_path(path);
    return seen.count(dir) && !links_untold.count(dir) && !multi_linked.count(dir + "/" + name);
}

SftpTransferHooks SftpClient::Impl::replace_hooks(const std::string& path) {
    // A file not seen listed here with one link may have others, which must
    // keep the new content: its count is looked up.
    SftpTransferHooks hooks;
    if (!single_link(path)) hooks.facts = [] {
        RemoteFacts f;
        f.look_up_links = true;
        return f;
    };
    hooks.not_kept = [this](const std::string& attribute) { note_not_kept(attribute); };
    return hooks;
}

bool SftpClient::Impl::seen_present(const std::string& path) const {
    auto [dir, name] = split_path(path);
    auto it = seen.find(dir);
    return it != seen.end() && it->second.count(name);
}

SftpClient::SftpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SftpClient::~SftpClient() = default;

std::optional<std::uint32_t> SftpClient::login_uid() { return ask_login_uid(*impl_->s, impl_->g); }

void SftpClient::stop_when(std::function<bool()> requester_gone) { impl_->stop = std::move(requester_gone); }

std::optional<SftpClient::MadeFile> SftpClient::probe_folder(const std::string& dir) {
    return impl_->with_lease([&](sftp_session sftp) -> std::optional<MadeFile> {
        // A side file name of a tag held meanwhile: should the removal not
        // happen, it is a leftover like any other.
        const SideTag tag;
        const std::string path = dir_key(dir) + "/" + side_file_name("probe", tag.str());
        auto l = impl_->lock();
        await_sftp_replies(l);
        sftp_file f = sftp_open(sftp, path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (!f) {
            if (!ssh_is_connected(impl_->s->ssh)) impl_->s->throw_lost(ssh_get_error(impl_->s->ssh));
            return std::nullopt;
        }
        MadeFile out;
        if (sftp_attributes a = sftp_fstat(f)) {
            const RemoteAttrs r = attrs_of(a);
            sftp_attributes_free(a);
            out.uid = r.uid;
            out.mtime = r.mtime;
        }
        sftp_close(f);
        sftp_unlink(sftp, path.c_str());
        return out;
    });
}

std::optional<std::string> SftpClient::attributes_not_kept() const {
    if (impl_->not_kept.empty()) return std::nullopt;
    return attributes_not_kept_text(impl_->not_kept);
}

void SftpClient::close() {
    // The channel stays with the session for the next operation; the
    // further ones go.
    impl_->open = false;
    impl_->seen.clear();
    impl_->multi_linked.clear();
    impl_->links_untold.clear();
    impl_->give_back_lanes();
}

std::vector<DirEntry> SftpClient::listdir(const std::string& path) {
    auto out = impl_->with_lease([&](sftp_session sftp) {
        auto l = impl_->lock();
        sftp_dir dir = sftp_opendir(sftp, path.c_str());
        if (!dir) impl_->fail(sftp, "Cannot list", path);
        std::vector<DirEntry> entries;
        std::exception_ptr stopped;
        std::size_t nth = 0;
        while (sftp_attributes a = sftp_readdir(sftp, dir)) {
            DirEntry e = entry_of(a, a->name ? a->name : "");
            if (a->longname) e.links = links_of_long_name(a->longname);
            sftp_attributes_free(a);
            try {
                impl_->count_entry(path, ++nth, e);
                if (nth % 1024 == 0 && impl_->stop && impl_->stop())
                    throw SftpStopped("The listing of " + path + " was stopped: its requester went away.");
            } catch (const SftpStopped&) {
                stopped = std::current_exception();
                break;
            }
            if (e.name == "." || e.name == "..") continue;
            entries.push_back(std::move(e));
        }
        bool ok = stopped || sftp_dir_eof(dir);
        sftp_closedir(dir);
        if (stopped) std::rethrow_exception(stopped);
        if (!ok) impl_->fail(sftp, "Cannot list", path);
        return entries;
    });
    std::unordered_set<std::string> names;
    for (const auto& e : out) names.insert(e.name);
    impl_->saw_dir(path, std::move(names));
    impl_->links_untold.insert(dir_key(path));  // this listing keeps no link counts
    return out;
}

std::optional<std::string> SftpClient::readlink(const std::string& path) {
    return impl_->with_lease([&](sftp_session sftp) -> std::optional<std::string> {
        auto l = impl_->lock();
        await_sftp_replies(l);
        char* t = sftp_readlink(sftp, path.c_str());
        if (!t) return std::nullopt;
        std::string out = t;
        ssh_string_free_char(t);
        return out;
    });
}

std::optional<DirEntry> SftpClient::lstat(const std::string& path) {
    return impl_->with_lease([&](sftp_session sftp) -> std::optional<DirEntry> {
        auto l = impl_->lock();
        await_sftp_replies(l);
        sftp_attributes a = sftp_lstat(sftp, path.c_str());
        if (!a) return std::nullopt;
        DirEntry e = entry_of(a, path);
        sftp_attributes_free(a);
        return e;
    });
}

void SftpClient::put(const LocalSource& local_path, const std::string& remote_path,
                     std::optional<std::uint32_t> mtime) {
    impl_->with_lease([&](sftp_session sftp) {
        const SftpTransferHooks hooks = impl_->replace_hooks(remote_path);
        impl_->may_exist(remote_path);
        // A sync's file: a cut leaves a copy the next sync knows for a leftover.
        sftp_put_file(*impl_->s, impl_->g, sftp, local_path, remote_path, CopyName::own, hooks);
        if (mtime && !sftp_set_mtime(*impl_->s, impl_->g, sftp, remote_path, *mtime))
            impl_->note_not_kept("modification time");
    });
}

void SftpClient::get(const std::string& remote_path, const std::string& local_path, bool durable,
                     std::optional<std::uint64_t> listed_size) {
    // The caller's file, typically the side file of a LocalReplace.
    const int fd = ::open(local_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw SftpIOError("Cannot write " + local_path + ": " + std::strerror(errno), -1);
    try {
        impl_->with_lease(
            [&](sftp_session sftp) { sftp_get_file(*impl_->s, impl_->g, sftp, remote_path, fd, local_path, 0, {}, durable, std::nullopt,
                              listed_size);
            });
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

void SftpClient::remove(const std::string& path) {
    impl_->with_lease([&](sftp_session sftp) {
        auto l = impl_->lock();
        await_sftp_replies(l);
        if (sftp_unlink(sftp, path.c_str()) != 0) impl_->fail(sftp, "Cannot remove", path);
    });
}

void SftpClient::mkdir(const std::string& path, unsigned mode) {
    impl_->with_lease([&](sftp_session sftp) {
        auto l = impl_->lock();
        await_sftp_replies(l);
        if (sftp_mkdir(sftp, path.c_str(), mode) != 0) impl_->fail(sftp, "Cannot make directory", path);
    });
    impl_->made_dir(path);
}

void SftpClient::rmdir(const std::string& path) {
    impl_->with_lease([&](sftp_session sftp) {
        auto l = impl_->lock();
        await_sftp_replies(l);
        if (sftp_rmdir(sftp, path.c_str()) != 0) impl_->fail(sftp, "Cannot remove directory", path);
    });
    impl_->seen.erase(dir_key(path));
}

void SSHSession::set_sftp_limits(const SftpLimits& limits) {
    std::lock_guard<std::mutex> l(impl_->cfg_mu);
    impl_->sftp_limits = limits;
}

std::unique_ptr<SftpClient> SSHSession::open_sftp() {
    auto& s = *impl_;
    // A connection the server dropped is noticed, and made again, first.
    impl_->ensure_ready();
    const std::uint64_t g = s.gen.load();
    {
        IoLock l;
        try {
            l = s.lock_io(g);
        } catch (const SSHError&) {
            throw SSHError("NOT_CONNECTED", "SSH session is not connected.");
        }
        // Gone since ensure_ready: the error says why.
        if (!ssh_is_connected(s.ssh)) s.throw_lost(ssh_get_error(s.ssh));
        // Opened now (unless an operation of another thread has it), so
        // that a channel that cannot open fails here.
        if (!s.sftp_held) s.ensure_sftp_locked(l);
    }
    auto impl = std::make_unique<SftpClient::Impl>();
    impl->s = &s;
    impl->g = g;
    {
        std::lock_guard<std::mutex> l(s.cfg_mu);
        impl->limits = s.sftp_limits;
    }
    return std::unique_ptr<SftpClient>(new SftpClient(std::move(impl)));
}

}  // namespace bf
