// Batched uploads of SftpClient: each file a chain of requests (whether it
// is there, a temporary copy written, its attributes, the rename into
// place) kept in flight with those of many others on the lanes of a
// Pipeline.
#include "core/files_ahead.hpp"
#include "core/side_name.hpp"
#include "ssh/link_window.hpp"
#include "ssh/remote_facts.hpp"
#include "ssh/remote_replace.hpp"
#include "ssh/sftp_pipeline.hpp"

#include <sys/time.h>

#include <algorithm>
#include <memory>

namespace bf {

namespace {

// Bytes of local files read ahead of a batch of uploads.
constexpr std::size_t READ_AHEAD_BYTES = 2 << 20;
// The size of one write request.
constexpr std::size_t WRITE_CHUNK = 32 * 1024;

}  // namespace

bool sftp_set_mtime(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp, const std::string& path,
                    std::uint32_t mtime) {
    timeval times[2]{};
    times[0].tv_sec = ::time(nullptr);
    times[1].tv_sec = static_cast<time_t>(mtime);
    int code = -1;
    std::string err;
    {
        auto l = s.lock_io(g);
        if (sftp_utimes(sftp, path.c_str(), times) == 0) return true;
        err = sftp_error_text(sftp, &code);
    }
    if (code >= 0 && attributes_refused(static_cast<std::uint32_t>(code))) {
        // Refused on a file of the login's own: the server's rule. Another
        // account's file (written into) is this file's refusal. Who the
        // login is may not be known yet on this connection: it is asked.
        const std::optional<std::uint32_t> me = ask_login_uid(s, g);
        auto l = s.lock_io(g);
        sftp_attributes a = me ? sftp_lstat(sftp, path.c_str()) : nullptr;
        const bool own = a && (a->flags & SSH_FILEXFER_ATTR_UIDGID) && a->uid == *me;
        if (a) sftp_attributes_free(a);
        if (own) return false;
    }
    throw SftpIOError("Cannot set the modification time of " + path + ": " + err, -1);
}

std::vector<std::optional<std::string>> SftpClient::put_files(
    const std::vector<std::pair<std::string, std::string>>& files, const std::vector<std::uint32_t>& mtimes,
    const std::vector<LocalSource>& sources) {
    return impl_->with_lease([&](sftp_session sftp) {
        const std::size_t n = files.size();
        const auto now = static_cast<std::uint32_t>(::time(nullptr));
        // Held until every copy of the batch is in place or gone.
        const SideTag batch_tag;
        std::vector<std::optional<std::string>> out(n);
        bool posix_rename = false;
        {
            auto l = impl_->lock();
            posix_rename = sftp_extension_supported(sftp, "posix-rename@openssh.com", "1") == 1;
        }
        // A new file takes the way put() gives it: a fresh temporary file
        // beside it, written, closed and renamed into place. A file that
        // exists already takes the same way when it is the plain case of
        // replacing (RemoteReplace::plain_replace: the copy takes its mode
        // and group, then its place); any other is left to put().
        //
        // Whether the file is there is asked first (LSTAT), unless a listing
        // of its directory by this client showed neither it nor a temporary
        // file at its name: then the temporary file is created at once, and
        // renamed with the plain rename, which never replaces a file. Should
        // either fail (the names appeared since), the file goes the asking
        // way from the start; a temporary name that is taken sends it to
        // put(), which never writes into a file it did not create.
        struct File {
            std::string temp;
            std::shared_ptr<std::string> data;
            std::size_t bytes = 0;
            std::uint32_t mode = 0;
            int waiting = 0;
            bool exists = false;
            bool unasked = false;  // no LSTAT and REMOVE went before
            bool finished = false;
            bool mode_refused = false;  // the server sets no mode: the copy cannot take the file's
            std::optional<RemoteReplace::PlainReplace> plain;  // replacing a file the plain way
        };
        std::vector<File> st(n);
        std::vector<std::size_t> existing;
        std::size_t bytes_in_flight = 0;
        // Who the login is decides whether a file there is ours to replace.
        std::optional<std::uint32_t> login_uid;
        if (posix_rename) {
            login_uid = known_login_uid(*impl_->s, impl_->g);
            if (!login_uid && std::any_of(files.begin(), files.end(),
                                          [&](const auto& f) { return impl_->seen_present(f.second); }))
                login_uid = this->login_uid();
        }
        Pipeline p(*impl_->s, impl_->g, impl_->channels(sftp, lanes_for(n)), impl_->stop);
        const double rtt = impl_->s->rtt_ms();
        const std::size_t per_lane = requests_per_lane(rtt);
        // File bytes held for the requests in flight: more on a longer round
        // trip, within the transfers' memory bound.
        const std::size_t byte_bound = std::max(MAX_BYTES_IN_FLIGHT * p.lanes(), link_bytes_in_flight(rtt, 0));
        auto source_of = [&](std::size_t i) {
            return i < sources.size() ? sources[i] : LocalSource(files[i].first);
        };

        auto fail = [&](std::size_t i, std::string why) {
            if (!out[i]) out[i] = std::move(why);
        };
        // A file's content is let go once it is settled: a batch holds only
        // what is in flight.
        auto finish = [&](std::size_t i) {
            if (st[i].finished) return;
            st[i].finished = true;
            bytes_in_flight -= st[i].bytes;
            st[i].data.reset();
        };
        std::function<void(std::size_t)> ask;
        // Our own copy, made just now, goes when it takes no place.
        auto remove_temp = [&](std::size_t i) {
            std::string temp;
            put_string(temp, st[i].temp);
            p.request(FXP_REMOVE, temp, [](std::uint8_t, Fields&) {});
        };
        auto rename_into_place = [&](std::size_t i) {
            const std::string& remote = files[i].second;
            auto plain = [&, i](std::string posix_error) {
                std::string body;
                put_string(body, st[i].temp);
                put_string(body, files[i].second);
                p.request(FXP_RENAME, body, [&, i, posix_error](std::uint8_t t, Fields& f) {
                    auto [code, msg] = status_or(t, f);
                    if (code != FX_OK && st[i].unasked) {
                        st[i].unasked = false;
                        std::string temp;  // ours, made just now: it goes
                        put_string(temp, st[i].temp);
                        p.request(FXP_REMOVE, temp, [](std::uint8_t, Fields&) {});
                        return ask(i);  // something is there now
                    }
                    if (code != FX_OK)
                        fail(i, "Cannot move the upload into place at " + files[i].second + ": " +
                                    (posix_error.empty() ? status_text(code, msg) : posix_error));
                    finish(i);
                });
            };
            if (!posix_rename || st[i].unasked) return plain("");
            std::string body;
            put_string(body, "posix-rename@openssh.com");
            put_string(body, st[i].temp);
            put_string(body, remote);
            p.request(FXP_EXTENDED, body, [&, i, plain](std::uint8_t t, Fields& f) {
                auto [code, msg] = status_or(t, f);
                if (code == FX_OK) return finish(i);
                if (st[i].plain) {
                    // Refused over an existing file (a folder we cannot
                    // write, say): put() takes it, by the full rules.
                    remove_temp(i);
                    existing.push_back(i);
                    return finish(i);
                }
                plain("Rename failed: " + msg);  // a server that offers it but cannot: the plain way
            });
        };
        auto write_and_close = [&](std::size_t i, const std::string& handle) {
            if (!st[i].data) {
                // Written once already, into a copy that could not take its
                // place: read again for the second copy.
                LocalFile again = read_local_file(source_of(i));
                if (again.error) {
                    fail(i, std::move(*again.error));
                    std::string c;
                    put_string(c, handle);
                    p.request(FXP_CLOSE, c, [&, i](std::uint8_t, Fields&) {
                        remove_temp(i);
                        finish(i);
                    });
                    return;
                }
                st[i].data = std::make_shared<std::string>(std::move(again.data));
            }
            const std::string& data = *st[i].data;
            for (std::size_t off = 0; off < data.size(); off += WRITE_CHUNK) {
                const std::string_view chunk = std::string_view(data).substr(off, WRITE_CHUNK);
                std::string w;
                put_string(w, handle);
                put_u64(w, off);
                put_u32(w, static_cast<std::uint32_t>(chunk.size()));
                p.request(FXP_WRITE, w, chunk, [&, i](std::uint8_t t, Fields& f) {
                    auto [code, msg] = status_or(t, f);
                    if (code != FX_OK) fail(i, "SFTP write failed: " + msg);
                });
            }
            // The writes hold their own copy of the data: it counts no more
            // against the bound while the rest of the file's chain is
            // answered.
            bytes_in_flight -= st[i].bytes;
            st[i].bytes = 0;
            st[i].data.reset();
            if (st[i].plain) {
                // The mode and group of the file it replaces; a group that
                // cannot be set (not one of ours) stays as it comes.
                const auto& plan = *st[i].plain;
                if (plan.gid) {
                    std::string g;
                    put_string(g, handle);
                    put_u32(g, ATTR_UIDGID);
                    put_u32(g, plan.uid);
                    put_u32(g, *plan.gid);
                    p.request(FXP_FSETSTAT, g, [](std::uint8_t, Fields&) {});
                }
                std::string m;
                put_string(m, handle);
                put_u32(m, ATTR_PERMISSIONS);
                put_u32(m, plan.perms);
                p.request(FXP_FSETSTAT, m, [&, i](std::uint8_t t, Fields& f) {
                    auto [code, msg] = status_or(t, f);
                    // A server that sets no attributes: the copy would narrow
                    // or widen the file's mode, so put() replaces it by its
                    // rules (writing into it, say) instead.
                    if (code != FX_OK && attributes_refused(code)) st[i].mode_refused = true;
                    else if (code != FX_OK) fail(i, "Setting attributes failed: " + msg);
                });
            }
            if (i < mtimes.size()) {
                // Before the close: the copy takes its place with its time.
                std::string a;
                put_string(a, handle);
                put_u32(a, ATTR_ACMODTIME);
                put_u32(a, now);
                put_u32(a, mtimes[i]);
                p.request(FXP_FSETSTAT, a, [&, i](std::uint8_t t, Fields& f) {
                    auto [code, msg] = status_or(t, f);
                    if (code != FX_OK && attributes_refused(code)) impl_->note_not_kept("modification time");
                    else if (code != FX_OK)
                        fail(i, "Cannot set the modification time of " + files[i].second + ": " + msg);
                });
            }
            std::string c;
            put_string(c, handle);
            p.request(FXP_CLOSE, c, [&, i](std::uint8_t t, Fields& f) {
                auto [code, msg] = status_or(t, f);
                if (code != FX_OK) fail(i, "Cannot close remote " + st[i].temp + ": " + status_text(code, msg));
                if (out[i]) {
                    // What did not arrive whole never replaces anything.
                    remove_temp(i);
                    return finish(i);
                }
                if (st[i].mode_refused) {
                    remove_temp(i);
                    existing.push_back(i);
                    return finish(i);
                }
                rename_into_place(i);
            });
        };
        auto open_temp = [&](std::size_t i) {
            std::string fields;
            put_string(fields, st[i].temp);
            put_u32(fields, FXF_WRITE | FXF_CREAT | FXF_EXCL);
            put_u32(fields, ATTR_PERMISSIONS);
            put_u32(fields, st[i].plain ? 0600 : st[i].mode);  // a replacing copy gets its mode before its place
            p.request(FXP_OPEN, fields, [&, i](std::uint8_t type, Fields& f) {
                if (type == FXP_HANDLE) return write_and_close(i, f.str());
                if (st[i].unasked) {
                    st[i].unasked = false;
                    return ask(i);  // a file at the temporary name since the listing
                }
                // The name is taken (another upload, a leftover) or refused:
                // put() sorts out which, by the rules of replacing.
                existing.push_back(i);
                finish(i);
            });
        };
        // Whether the file is there.
        ask = [&](std::size_t i) {
            st[i].waiting = 1;
            auto both_answered = [&, i] {
                if (--st[i].waiting > 0) return;
                if (!st[i].exists || st[i].plain) return open_temp(i);
                existing.push_back(i);
                finish(i);
            };
            std::string path;
            put_string(path, files[i].second);
            p.request(FXP_LSTAT, path, [&, i, both_answered](std::uint8_t t, Fields& f) {
                st[i].exists = t == FXP_ATTRS;
                // The plain case also needs a listing here that showed one
                // link: a hard-linked file is written into (put()).
                if (st[i].exists && login_uid && impl_->single_link(files[i].second))
                    st[i].plain = RemoteReplace::plain_replace(parse_attrs(std::string(f.rest())), *login_uid);
                both_answered();
            });
        };

        // The files are read ahead on a thread of their own when there are
        // enough of them to keep the lanes busy.
        std::optional<FilesAhead> ahead;
        if (n >= LANE_MIN_WORK) {
            std::vector<LocalSource> locals;
            locals.reserve(n);
            for (std::size_t i = 0; i < n; ++i) locals.push_back(source_of(i));
            ahead.emplace(std::move(locals), READ_AHEAD_BYTES);
        }
        LocalOpener opener;
        for (std::size_t i = 0; i < n; ++i) {
            const auto& remote = files[i].second;
            LocalFile local = ahead ? ahead->take() : read_local_file(opener, source_of(i));
            if (local.error) {
                out[i] = std::move(local.error);
                continue;
            }
            // A name of this batch alone, which the next sync of the folder
            // sweeps should this process end before it is put in place.
            st[i].temp = side_file_path(remote, batch_tag.str());
            st[i].mode = local.mode;
            st[i].data = std::make_shared<std::string>(std::move(local.data));
            st[i].bytes = st[i].data->size();
            bytes_in_flight += st[i].bytes;
            const bool present = impl_->seen_present(remote);
            st[i].unasked = !present && impl_->seen_absent(remote);
            impl_->may_exist(remote);
            p.use_quietest_lane();  // every request of a file goes to one lane
            if (present && !login_uid) {
                existing.push_back(i);
                finish(i);
            } else if (st[i].unasked) {
                open_temp(i);
            } else {
                ask(i);
            }
            if (i % PUMP_EVERY == PUMP_EVERY - 1) p.pump();
            p.settle(per_lane);
            while (bytes_in_flight > byte_bound && p.in_flight() > 0) p.advance();
        }
        p.drain();
        for (std::size_t i : existing) {
            try {
                sftp_put_file(*impl_->s, impl_->g, sftp, source_of(i), files[i].second, CopyName::own,
                              impl_->replace_hooks(files[i].second));
                if (i < mtimes.size() && !sftp_set_mtime(*impl_->s, impl_->g, sftp, files[i].second, mtimes[i]))
                    impl_->note_not_kept("modification time");
            } catch (const SftpIOError& e) {
                out[i] = e.what();
            } catch (const SSHError& e) {
                out[i] = e.message;
            }
        }
        return out;
    });
}

}  // namespace bf
