#include "ssh/sftp_put_batch.hpp"

#include "core/side_name.hpp"
#include "ssh/link_window.hpp"
#include "ssh/remote_facts.hpp"
#include "ssh/sftp_calls.hpp"
#include "ssh/sftp_client_state.hpp"

#include <ctime>

#include <algorithm>
#include <memory>

namespace bf {

namespace {

// Bytes of local files read ahead of a batch of uploads.
constexpr std::size_t READ_AHEAD_BYTES = 2 << 20;
// The size of one write request.
constexpr std::size_t WRITE_CHUNK = 32 * 1024;

// The requests of a new file's chain (OPEN, WRITE, CLOSE, RENAME,
// SETSTAT) and the bytes they add to its own on the wire (names, handles,
// headers).
constexpr std::size_t PUT_REQUESTS_PER_FILE = 5;
constexpr std::size_t PUT_FILE_OVERHEAD = 512;

// Said of a file whose rename went out unanswered when no look tells
// whether it took its place.
constexpr const char* MAY_BE_IN_PLACE =
    " (its rename was sent, so it may be in place: the connection went before the answer)";

}  // namespace

std::size_t put_requests_per_lane(double rtt_ms, std::size_t lanes, std::uint64_t file_bytes) {
    const std::size_t floor = requests_per_lane(rtt_ms);
    // A lane with R requests in flight has about R answered a round trip:
    // R / PUT_REQUESTS_PER_FILE files.
    const double files = static_cast<double>(link_bytes_in_flight(rtt_ms, 0)) /
                         static_cast<double>(file_bytes + PUT_FILE_OVERHEAD) /
                         static_cast<double>(std::max<std::size_t>(lanes, 1));
    const double want = 2 * files * PUT_REQUESTS_PER_FILE;
    if (want >= static_cast<double>(MAX_IN_FLIGHT_LINK)) return std::max(floor, MAX_IN_FLIGHT_LINK);
    return std::max(floor, static_cast<std::size_t>(want));
}

std::size_t put_handles_per_lane(std::size_t bound, std::uint64_t announced) {
    if (announced == 0) return bound;
    const std::uint64_t keep = announced - announced / 8;
    return static_cast<std::size_t>(std::min<std::uint64_t>(keep, PUT_HANDLES_MOST));
}

bool sftp_set_mtime(SSHSession::Impl& s, std::uint64_t g, sftp_session sftp, const std::string& path,
                    std::uint32_t mtime) {
    std::string fields = string_field(path);
    put_u32(fields, ATTR_ACMODTIME);
    put_u32(fields, static_cast<std::uint32_t>(::time(nullptr)));
    put_u32(fields, mtime);
    SftpIOError err("", -1);
    try {
        auto l = s.lock_io(g);
        sftp_call_ok(s, sftp, FXP_SETSTAT, fields);
        return true;
    } catch (const SftpIOError& e) {
        err = e;
    }
    if (err.status >= 0 && attributes_refused(static_cast<std::uint32_t>(err.status))) {
        // Refused on a file of the login's own: the server's rule. Another
        // account's file (written into) is this file's refusal. Who the
        // login is may not be known yet on this connection: it is asked.
        const std::optional<std::uint32_t> me = ask_login_uid(s, g);
        auto l = s.lock_io(g);
        try {
            if (me && sftp_attrs_of(s, sftp, FXP_LSTAT, path).uid == *me) return false;
        } catch (const SftpIOError&) {
            // Not told whose it is: the refusal stands.
        }
    }
    throw SftpIOError("Cannot set the modification time of " + path + ": " + err.what(), -1);
}

void look_again_after_cut(SSHSession::Impl& s, const std::vector<UnsettledPut>& files,
                          std::vector<std::optional<std::string>>& results, const WholeCheck& whole) {
    std::vector<std::string> cut;
    for (const UnsettledPut& u : files) cut.push_back(results[u.index].value_or(""));
    std::vector<char> told(files.size(), 0);  // whether the look tells of the file
    try {
        s.ensure_ready();
        const std::uint64_t g = s.gen.load();
        SftpLease lease(s, g);
        {
            Pipeline p(s, g, {lease.get()});
            settle_unsettled(p, files, results);
        }
        for (std::size_t k = 0; k < files.size(); ++k) told[k] = results[files[k].index].has_value();
        for (std::size_t k = 0; k < files.size(); ++k) {
            if (told[k]) continue;
            if (whole && !whole(g, lease.get(), files[k])) results[files[k].index] = cut[k];
            told[k] = 1;
        }
        return;
    } catch (const SSHError&) {
    } catch (const SftpIOError&) {
    }
    for (std::size_t k = 0; k < files.size(); ++k)
        if (!told[k])
            results[files[k].index] = cut[k] + MAY_BE_IN_PLACE;
}

PutBatch::PutBatch(PutKnowledge& client, RequestQueue& queue,
                   const std::vector<std::pair<std::string, std::string>>& files,
                   const std::vector<std::uint32_t>& mtimes, const std::vector<LocalSource>& sources, Setup setup)
    : client_(client),
      q_(queue),
      files_(files),
      mtimes_(mtimes),
      sources_(sources),
      setup_(std::move(setup)),
      st_(files.size()),
      out_(files.size()),
      handles_per_lane_(setup_.handles_per_lane) {}

LocalSource PutBatch::source_of(std::size_t i) const {
    return i < sources_.size() ? sources_[i] : LocalSource(files_[i].first);
}

void PutBatch::run() {
    const std::size_t n = files_.size();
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
    try {
        if (setup_.ask_limits) ask_limits();
        for (std::size_t i = 0; i < n; ++i) {
            if (!start(i, ahead ? ahead->take() : read_local_file(opener, source_of(i)))) continue;
            if (i % PUMP_EVERY == PUMP_EVERY - 1) q_.pump();
            q_.settle(setup_.requests_per_lane);
            while (bytes_in_flight_ > setup_.byte_bound && q_.in_flight() > 0) q_.advance();
        }
        q_.drain();
    } catch (const SSHError& e) {
        // What took its place before the connection went stays done; a
        // rename whose answers it took may have been carried out.
        for (std::size_t i = 0; i < n; ++i) {
            if (st_[i].placed) continue;
            fail(i, e.message);
            if (st_[i].rename)
                unsettled_.push_back(UnsettledPut{i, files_[i].second, st_[i].temp, st_[i].size, !st_[i].rename->posix});
        }
        existing_.clear();
    }
}

void settle_unsettled(RequestQueue& queue, const std::vector<UnsettledPut>& files,
                      std::vector<std::optional<std::string>>& results) {
    // Of each name: a regular file of the size sent, and whether it is gone.
    std::vector<char> there(files.size(), 0), side_gone(files.size(), 0), side_whole(files.size(), 0);
    auto whole_file = [&](std::size_t k, Fields& f) {
        try {
            const RemoteAttrs a = parse_attrs(f.rest());
            return a.perms && (*a.perms & 0170000) == 0100000 && a.size == files[k].size;
        } catch (const SftpIOError&) {
            return false;
        }
    };
    for (std::size_t k = 0; k < files.size(); ++k) {
        const UnsettledPut& u = files[k];
        std::string path;
        put_string(path, u.path);
        queue.request(FXP_LSTAT, path, [&, k](std::uint8_t t, Fields& f) {
            if (t == FXP_ATTRS) there[k] = whole_file(k, f);
        });
        std::string temp;
        put_string(temp, u.temp);
        queue.request(FXP_LSTAT, temp, [&, k](std::uint8_t t, Fields& f) {
            if (t == FXP_ATTRS) {
                side_whole[k] = whole_file(k, f);
                return;
            }
            auto [code, msg] = status_or(FXP_LSTAT, t, f);
            side_gone[k] = code == FX_NO_SUCH_FILE;
        });
        queue.settle(MAX_IN_FLIGHT);
    }
    queue.drain();
    for (std::size_t k = 0; k < files.size(); ++k) {
        auto& r = results[files[k].index];
        if (there[k] && side_gone[k]) r.reset();
        // A plain rename the server does as a link and an unlink of the
        // copy, cut between the two: both names hold the file, which the
        // attributes cannot tell from another file of its size.
        else if (files[k].plain && there[k] && side_whole[k] && r)
            *r += MAY_BE_IN_PLACE;
    }
}

bool PutBatch::start(std::size_t i, LocalFile local) {
    const auto& remote = files_[i].second;
    if (local.error) {
        out_[i] = std::move(local.error);
        return false;
    }
    File& f = st_[i];
    // A name of this batch alone, which the next sync of the folder sweeps
    // should this process end before it is put in place.
    f.temp = side_file_path(remote, setup_.tag);
    f.mode = local.mode;
    f.data = std::make_shared<std::string>(std::move(local.data));
    f.bytes = f.data->size();
    f.size = f.bytes;
    bytes_in_flight_ += f.bytes;
    const bool present = client_.seen_present(remote);
    f.unasked = !present && client_.seen_absent(remote);
    client_.may_exist(remote);
    // Every request of a file goes to one lane. The handle it opens counts
    // from when its OPEN is sent: a file asked about first is not counted
    // until its answer.
    q_.use_lane_with_room(handles_per_lane_);
    if (present && !setup_.login_uid) {
        leave_to_put(i);
    } else if (f.unasked) {
        open_temp(i);
    } else if (present) {
        ask_with_open(i);
    } else {
        ask(i);
    }
    return true;
}

// Answered with the first replies (OpenSSH answers in order), before many
// handles are open; until then the batch keeps within the plain bound.
void PutBatch::ask_limits() {
    std::string body;
    put_string(body, "limits@openssh.com");
    q_.request(FXP_EXTENDED, body, [this](std::uint8_t t, Fields& f) {
        if (const auto limits = announced_limits(t, f.rest()))
            handles_per_lane_ = put_handles_per_lane(setup_.handles_per_lane, limits->handles);
    });
}

// Whether the file is there, and when it is, whether it is the plain case;
// then `then`, if given. An answer that says neither is the file's error.
void PutBatch::ask_lstat(std::size_t i, std::function<void()> then) {
    std::string path;
    put_string(path, files_[i].second);
    q_.request(FXP_LSTAT, path, [this, i, then = std::move(then)](std::uint8_t t, Fields& f) {
        File& file = st_[i];
        file.answered = true;
        const std::string cannot = "Cannot look at remote " + files_[i].second + ": ";
        if (t == FXP_ATTRS) {
            try {
                const RemoteAttrs attrs = parse_attrs(f.rest());
                file.exists = true;
                file.seen_mtime = attrs.mtime;
                // The plain case also needs a listing here that showed one
                // link: a hard-linked file is written into (put()).
                if (setup_.login_uid && client_.single_link(files_[i].second))
                    file.plain = RemoteReplace::plain_replace(attrs, *setup_.login_uid);
            } catch (const SftpIOError&) {
                fail(i, cannot + malformed_reply(FXP_LSTAT, t));
            }
        } else if (t != FXP_STATUS) {
            fail(i, cannot + wrong_reply(FXP_LSTAT, t));
        }
        if (then) {
            if (out_[i]) return finish(i);
            return then();
        }
        // The copy opened in the flight of the question was answered first.
        if (file.early_handle) take_open_copy(i, *std::exchange(file.early_handle, std::nullopt));
    });
}

void PutBatch::ask(std::size_t i) {
    ask_lstat(i, [this, i] {
        const File& file = st_[i];
        if (!file.exists || file.plain) return open_temp(i);
        leave_to_put(i);
    });
}

// A file a listing showed: most likely still the plain case, so its copy
// is opened in the flight of the question, as a replacing copy (0600). Nothing
// is written into it before the answer: any other case has the copy go and
// takes its own way.
void PutBatch::ask_with_open(std::size_t i) {
    ask_lstat(i, nullptr);
    std::string fields;
    put_string(fields, st_[i].temp);
    put_u32(fields, FXF_WRITE | FXF_CREAT | FXF_EXCL);
    put_u32(fields, ATTR_PERMISSIONS);
    put_u32(fields, 0600);
    q_.request(FXP_OPEN, fields, [this, i](std::uint8_t type, Fields& f) {
        File& file = st_[i];
        const std::optional<std::string> handle = handle_of_copy(i, type, f);
        if (!handle) {
            if (out_[i]) return finish(i);
            return leave_to_put(i);  // as open_temp's
        }
        if (!file.answered) {
            file.early_handle = handle;  // taken with the question's answer
            return;
        }
        take_open_copy(i, *handle);
    });
}

// The copy opened ahead, once the question is answered.
void PutBatch::take_open_copy(std::size_t i, const std::string& handle) {
    File& file = st_[i];
    if (!out_[i] && file.exists && file.plain) return write_and_close(i, handle);
    std::string c;
    put_string(c, handle);
    q_.request(FXP_CLOSE, c, [this, i](std::uint8_t, Fields&) {
        remove_temp(i);
        if (out_[i]) return finish(i);
        // Gone since the listing: a new file, whose copy has its mode
        // from the start; else put() sorts it out.
        if (!st_[i].exists) return open_temp(i);
        leave_to_put(i);
    });
}

void PutBatch::open_temp(std::size_t i) {
    const File& file = st_[i];
    std::string fields;
    put_string(fields, file.temp);
    put_u32(fields, FXF_WRITE | FXF_CREAT | FXF_EXCL);
    put_u32(fields, ATTR_PERMISSIONS);
    put_u32(fields, file.plain ? 0600 : file.mode);  // a replacing copy gets its mode before its place
    q_.request(FXP_OPEN, fields, [this, i](std::uint8_t type, Fields& f) {
        if (auto handle = handle_of_copy(i, type, f)) return write_and_close(i, *handle);
        if (out_[i]) return finish(i);
        if (st_[i].unasked) {
            st_[i].unasked = false;
            return ask(i);  // a file at the temporary name since the listing
        }
        // The name is taken (another upload, a leftover) or refused: put()
        // sorts out which, by the rules of replacing.
        leave_to_put(i);
    });
}

// The handle an OPEN of the copy gave; none for a refusal, and none for
// any other answer, which is the file's error: such an answer may have made
// the copy and opened it, so the copy goes, and the channel with what its
// server holds.
std::optional<std::string> PutBatch::handle_of_copy(std::size_t i, std::uint8_t type, Fields& f) {
    if (type == FXP_STATUS) return std::nullopt;
    std::string why = wrong_reply(FXP_OPEN, type);
    if (type == FXP_HANDLE) {
        try {
            return f.str();
        } catch (const SftpIOError&) {
            why = malformed_reply(FXP_OPEN, type);
        }
    }
    q_.drop_lane();
    remove_temp(i);
    fail(i, "Cannot write remote " + files_[i].second + ": " + why);
    return std::nullopt;
}

void PutBatch::write_and_close(std::size_t i, const std::string& handle) {
    File& file = st_[i];
    if (!file.data) {
        // Written once already, into a copy that could not take its place:
        // read again for the second copy.
        LocalFile again = read_local_file(source_of(i));
        if (again.error) {
            fail(i, std::move(*again.error));
            std::string c;
            put_string(c, handle);
            q_.request(FXP_CLOSE, c, [this, i](std::uint8_t, Fields&) {
                remove_temp(i);
                finish(i);
            });
            return;
        }
        file.data = std::make_shared<std::string>(std::move(again.data));
        file.size = file.data->size();
    }
    write_data(i, handle);
    set_attributes(i, handle);
    close_temp(i, handle);
}

void PutBatch::write_data(std::size_t i, const std::string& handle) {
    File& file = st_[i];
    const std::string& data = *file.data;
    for (std::size_t off = 0; off < data.size(); off += WRITE_CHUNK) {
        const std::string_view chunk = std::string_view(data).substr(off, WRITE_CHUNK);
        std::string w;
        put_string(w, handle);
        put_u64(w, off);
        put_u32(w, static_cast<std::uint32_t>(chunk.size()));
        q_.request(FXP_WRITE, w, chunk, [this, i](std::uint8_t t, Fields& f) {
            auto [code, msg] = status_or(FXP_WRITE, t, f);
            if (code != FX_OK) fail(i, "SFTP write failed: " + msg);
        });
    }
    // The writes hold their own copy of the data: it counts no more against
    // the bound while the rest of the file's chain is answered.
    bytes_in_flight_ -= file.bytes;
    file.bytes = 0;
    file.data.reset();
}

void PutBatch::set_attributes(std::size_t i, const std::string& handle) {
    if (st_[i].plain) {
        // The mode and group of the file it replaces; a group that cannot be
        // set (not one of ours) stays as it comes.
        const auto& plan = *st_[i].plain;
        if (plan.gid) {
            std::string g;
            put_string(g, handle);
            put_u32(g, ATTR_UIDGID);
            put_u32(g, plan.uid);
            put_u32(g, *plan.gid);
            q_.request(FXP_FSETSTAT, g, [this, i](std::uint8_t t, Fields& f) {
                auto [code, msg] = status_or(FXP_FSETSTAT, t, f);
                if (code == NOT_A_STATUS) fail(i, "Setting attributes failed: " + msg);
            });
        }
        std::string m;
        put_string(m, handle);
        put_u32(m, ATTR_PERMISSIONS);
        put_u32(m, plan.perms);
        q_.request(FXP_FSETSTAT, m, [this, i](std::uint8_t t, Fields& f) {
            auto [code, msg] = status_or(FXP_FSETSTAT, t, f);
            // A server that sets no attributes: the copy would narrow or
            // widen the file's mode, so put() replaces it by its rules
            // (writing into it, say) instead.
            if (code != FX_OK && attributes_refused(code)) st_[i].mode_refused = true;
            else if (code != FX_OK) fail(i, "Setting attributes failed: " + msg);
        });
    }
}

void PutBatch::close_temp(std::size_t i, const std::string& handle) {
    std::string c;
    put_string(c, handle);
    q_.request(FXP_CLOSE, c, [this, i](std::uint8_t t, Fields& f) {
        auto [code, msg] = status_or(FXP_CLOSE, t, f);
        if (code != FX_OK) fail(i, "Cannot close remote " + st_[i].temp + ": " + status_text(code, msg));
        if (out_[i]) {
            // What did not arrive whole never replaces anything.
            remove_temp(i);
            return finish(i);
        }
        if (st_[i].mode_refused) {
            remove_temp(i);
            return leave_to_put(i);
        }
        rename_into_place(i);
    });
}

void PutBatch::rename_into_place(std::size_t i) {
    if (!setup_.posix_rename || st_[i].unasked) return plain_rename(i, "");
    std::string body;
    put_string(body, "posix-rename@openssh.com");
    put_string(body, st_[i].temp);
    put_string(body, files_[i].second);
    q_.request(FXP_EXTENDED, body, [this, i](std::uint8_t t, Fields& f) { renamed(i, status_or(FXP_RENAME, t, f)); });
    set_time_after_rename(i, true, "");
}

// The plain rename, which never replaces a file.
void PutBatch::plain_rename(std::size_t i, const std::string& posix_error) {
    std::string body;
    put_string(body, st_[i].temp);
    put_string(body, files_[i].second);
    q_.request(FXP_RENAME, body, [this, i](std::uint8_t t, Fields& f) { renamed(i, status_or(FXP_RENAME, t, f)); });
    set_time_after_rename(i, false, posix_error);
}

// The file's time goes with its rename, in the same flight: a copy keeps
// its own time (a writer's, which changes while it writes) until it is in
// place, so no copy looks old while its writer lives. The time is set on
// the final name, which after a failed rename may hold another file: that
// file's time is set back (settle_rename).
void PutBatch::set_time_after_rename(std::size_t i, bool posix, std::string posix_error) {
    File& file = st_[i];
    file.rename = RenameStep{posix, std::move(posix_error), std::nullopt, std::nullopt};
    if (i >= mtimes_.size()) {
        file.rename->time = {FX_OK, ""};
        return;
    }
    std::string a;
    put_string(a, files_[i].second);
    put_u32(a, ATTR_ACMODTIME);
    put_u32(a, setup_.now);
    put_u32(a, mtimes_[i]);
    q_.request(FXP_SETSTAT, a, [this, i](std::uint8_t t, Fields& f) {
        st_[i].rename->time = status_or(FXP_SETSTAT, t, f);
        if (st_[i].rename->renamed) settle_rename(i);
    });
}

void PutBatch::renamed(std::size_t i, std::pair<std::uint32_t, std::string> status) {
    // In place from now on, should the connection go before the time's
    // answer: the content is whole there, and a time not set shows to the
    // next sync as a file to send again.
    if (status.first == FX_OK) st_[i].placed = true;
    st_[i].rename->renamed = std::move(status);
    if (st_[i].rename->time) settle_rename(i);
}

// Both the rename and the time it took are answered (in either order).
void PutBatch::settle_rename(std::size_t i) {
    File& file = st_[i];
    const RenameStep step = std::move(*file.rename);
    file.rename.reset();
    const auto& [code, msg] = *step.renamed;
    const auto& [time_code, time_msg] = *step.time;
    if (code == FX_OK) {
        if (time_code != FX_OK && time_code != NOT_A_STATUS && attributes_refused(time_code)) {
            client_.note_not_kept("modification time");
        } else if (time_code != FX_OK) {
            // In place, with the time of its writing: said, so that it is
            // sent again.
            fail(i, "Cannot set the modification time of " + files_[i].second + ": " + time_msg);
        }
        return placed(i);
    }
    // Not moved, or not told: the time may have gone to what is at the
    // final name (the file replaced, one that appeared since). It gets back
    // the time it was seen with, or else the time of now, so that it never
    // looks like this upload's source when it is not.
    if (time_code == FX_OK || time_code == NOT_A_STATUS) set_time_back(i);
    if (code == NOT_A_STATUS) return not_told_whether_moved(i, msg);
    if (step.posix) {
        if (file.plain) {
            // Refused over an existing file (a folder we cannot write, say):
            // put() takes it, by the full rules.
            remove_temp(i);
            return leave_to_put(i);
        }
        return plain_rename(i, "Rename failed: " + msg);  // a server that offers it but cannot: the plain way
    }
    if (file.unasked) {
        file.unasked = false;
        remove_temp(i);  // ours, made just now
        return ask(i);   // something is there now
    }
    fail(i, "Cannot move the upload into place at " + files_[i].second + ": " +
                (step.posix_error.empty() ? status_text(code, msg) : step.posix_error));
    finish(i);
}

void PutBatch::set_time_back(std::size_t i) {
    std::string a;
    put_string(a, files_[i].second);
    put_u32(a, ATTR_ACMODTIME);
    put_u32(a, setup_.now);
    put_u32(a, st_[i].seen_mtime.value_or(setup_.now));
    q_.request(FXP_SETSTAT, a, [this, i](std::uint8_t t, Fields& f) {
        auto [code, msg] = status_or(FXP_SETSTAT, t, f);
        if (code != FX_OK && code != FX_NO_SUCH_FILE)
            fail(i, "Cannot set back the modification time of " + files_[i].second +
                        ", set while its upload failed: " + msg);
    });
}

// A rename answered with anything but a status may or may not have moved
// the copy into place: the file fails, and the copy, if it is still there,
// goes.
void PutBatch::not_told_whether_moved(std::size_t i, const std::string& why) {
    remove_temp(i);
    fail(i, "Cannot move the upload into place at " + files_[i].second + ": " + why);
    finish(i);
}

// Our own copy, made just now, goes when it takes no place.
void PutBatch::remove_temp(std::size_t i) {
    std::string temp;
    put_string(temp, st_[i].temp);
    q_.request(FXP_REMOVE, temp, [](std::uint8_t, Fields&) {});
}

void PutBatch::leave_to_put(std::size_t i) {
    existing_.push_back(i);
    finish(i);
}

void PutBatch::placed(std::size_t i) {
    st_[i].placed = true;
    finish(i);
}

void PutBatch::fail(std::size_t i, std::string why) {
    if (!out_[i]) out_[i] = std::move(why);
}

// A file's content is let go once it is settled: a batch holds only what is
// in flight.
void PutBatch::finish(std::size_t i) {
    File& file = st_[i];
    if (file.finished) return;
    file.finished = true;
    bytes_in_flight_ -= file.bytes;
    file.data.reset();
}

std::vector<std::optional<std::string>> SftpClient::put_files(
    const std::vector<std::pair<std::string, std::string>>& files, const std::vector<std::uint32_t>& mtimes,
    const std::vector<LocalSource>& sources) {
    std::vector<UnsettledPut> unsettled;
    auto out = impl_->with_lease([&](sftp_session sftp) {
        // Held until every copy of the batch is in place or gone.
        const SideTag batch_tag;
        PutBatch::Setup setup;
        setup.tag = batch_tag.str();
        setup.now = static_cast<std::uint32_t>(::time(nullptr));
        {
            auto l = impl_->lock();
            setup.posix_rename = sftp_offers(*impl_->s, sftp, "posix-rename@openssh.com", "1");
            setup.ask_limits = sftp_offers(*impl_->s, sftp, "limits@openssh.com", "1");
        }
        // Who the login is decides whether a file there is ours to replace.
        if (setup.posix_rename) {
            setup.login_uid = known_login_uid(*impl_->s, impl_->g);
            if (!setup.login_uid && std::any_of(files.begin(), files.end(),
                                                [&](const auto& f) { return impl_->seen_present(f.second); }))
                setup.login_uid = this->login_uid();
        }
        Pipeline p(*impl_->s, impl_->g, impl_->channels(sftp, lanes_for(files.size())), impl_->stop,
                   &impl_->owed);
        const double rtt = impl_->s->rtt_ms();
        // Sized by the files as the scan saw them; without sizes, by the
        // round trip alone.
        std::uint64_t bytes = 0, sized = 0;
        for (const auto& src : sources)
            if (src.scanned) {
                bytes += src.scanned->size;
                ++sized;
            }
        setup.requests_per_lane =
            sized ? put_requests_per_lane(rtt, p.lanes(), bytes / sized) : requests_per_lane(rtt);
        setup.handles_per_lane = impl_->limits.handles_per_lane;
        // File bytes held for the requests in flight: more on a longer round
        // trip, within the transfers' memory bound.
        setup.byte_bound = std::max(MAX_BYTES_IN_FLIGHT * p.lanes(), link_bytes_in_flight(rtt, 0));
        {
            // The connection's socket holds what the link keeps in flight:
            // else its send buffer, not the requests, bounds a long link.
            auto l = impl_->s->lock_io(impl_->g);
            fit_send_buffer(impl_->s->sock.get(), link_bytes_in_flight(rtt, 0));
        }
        struct Knowledge final : PutKnowledge {
            explicit Knowledge(SftpClient::Impl& c) : c(c) {}
            bool seen_present(const std::string& path) const override { return c.seen_present(path); }
            bool seen_absent(const std::string& path) const override { return c.seen_absent(path); }
            bool single_link(const std::string& path) const override { return c.single_link(path); }
            void may_exist(const std::string& path) override { c.may_exist(path); }
            void note_not_kept(const std::string& attribute) override { c.note_not_kept(attribute); }
            SftpClient::Impl& c;
        } knowledge(*impl_);
        PutBatch batch(knowledge, p, files, mtimes, sources, setup);
        batch.run();
        unsettled = batch.unsettled();
        auto& out = batch.results();
        // The single uploads read their replies in order.
        if (!batch.left_to_put().empty()) p.settle_owed();
        for (std::size_t i : batch.left_to_put()) {
            if (!impl_->cut.empty()) {
                out[i] = impl_->cut;
                continue;
            }
            try {
                impl_->put_with_time(sftp, batch.source_of(i), files[i].second,
                                     i < mtimes.size() ? std::optional<std::uint32_t>(mtimes[i]) : std::nullopt);
            } catch (const SftpIOError& e) {
                out[i] = e.what();
            } catch (const SSHError& e) {
                out[i] = e.message;
            }
        }
        return std::move(out);
    }, true);
    if (!unsettled.empty()) {
        impl_->cut = out[unsettled.front().index].value_or("SSH connection lost");
        look_again_after_cut(*impl_->s, unsettled, out);
    }
    return out;
}

}  // namespace bf
