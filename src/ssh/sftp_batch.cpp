// Batched SFTP work of SftpClient that reads: directory listings, links,
// new directories and whole small files, each a few requests kept in flight
// on the lanes of a Pipeline.
#include "ssh/link_window.hpp"
#include "ssh/remote_facts.hpp"
#include "ssh/sftp_pipeline.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>

namespace bf {

namespace {

// Reads: the size every server serves, or more where it announces its
// limits (limits@openssh.com), up to this.
constexpr std::uint32_t READ_CHUNK_MIN = 32 * 1024, READ_CHUNK_MAX = 255 * 1024;
// Directory reads sent together: the end of a listing is a reply of its
// own, so three cover a directory of two full replies (OpenSSH sends 100
// names in each) in one round trip.
constexpr int READS_AHEAD = 3;

}  // namespace

std::vector<DirListing> SftpClient::listdirs(const std::vector<std::string>& paths) {
    std::vector<std::string> multi;
    std::unordered_set<std::string> untold;
    // A directory's key as SftpClient::Impl keeps it: no trailing slashes.
    auto key = [&](std::size_t i) {
        std::string k = paths[i];
        while (k.size() > 1 && k.back() == '/') k.pop_back();
        return k;
    };
    auto out = impl_->with_lease([&](sftp_session sftp) {
        std::vector<DirListing> out(paths.size());
        Pipeline p(*impl_->s, impl_->g, impl_->channels(sftp, lanes_for(paths.size())), impl_->stop,
                   &impl_->owed);
        // Reads go in flights: READS_AHEAD at the open (a directory of up
        // to that many replies' names is listed, its end included, in the
        // flight after its open), then once a flight is all answered
        // another as long if its last reply was full, or one read after a
        // shorter reply (the end is likely near). A reply never asks for
        // more while reads of its flight are outstanding: their answers
        // may be the end. The handle is closed once the end was seen and
        // no read is outstanding.
        struct Dir {
            std::string handle;
            int reads = 0;
            std::uint32_t fullest = 0;  // the most names one reply carried
            std::size_t listed = 0;     // entries read, "." and ".." too
            bool done = false;
        };
        std::vector<Dir> dirs(paths.size());
        std::function<void(std::size_t)> read_more = [&](std::size_t i) {
            std::string fields;
            put_string(fields, dirs[i].handle);
            ++dirs[i].reads;
            p.request(FXP_READDIR, fields, [&, i](std::uint8_t type, Fields& f) {
                Dir& d = dirs[i];
                --d.reads;
                if (type == FXP_NAME && !d.done) {
                    auto& entries = out[i].entries;
                    const std::size_t before = entries.size();
                    const std::uint32_t count = take_names(
                        f, entries, [&](const DirEntry& e) { impl_->count_listed(paths[i], ++d.listed, e); });
                    if (count == 0) {
                        // Neither names nor the end: asking again would
                        // get the same for ever.
                        out[i].error = "Cannot list " + paths[i] + ": the server sent a listing reply without names";
                        d.done = true;
                    }
                    for (std::size_t k = before; k < entries.size(); ++k) {
                        const DirEntry& e = entries[k];
                        if ((e.mode & 0170000) == 0100000 && e.links != 1) {
                            // Replacing such a file is a matter for the full rules.
                            if (e.links) multi.push_back(key(i) + "/" + e.name);
                            else untold.insert(key(i));
                        }
                    }
                    if (!d.done && d.reads == 0)
                        for (int k = count >= d.fullest ? READS_AHEAD : 1; k > 0; --k) read_more(i);
                    d.fullest = std::max(d.fullest, count);
                } else if (type == FXP_STATUS && !d.done) {
                    auto [code, msg] = status_of(f);
                    if (code != FX_EOF) out[i].error = "Cannot list " + paths[i] + ": " + msg;
                    d.done = true;
                }
                if (d.done && d.reads == 0) {
                    // Its answer changes nothing here: it is taken with a
                    // later flight.
                    std::string h;
                    put_string(h, d.handle);
                    p.request_owed(FXP_CLOSE, h, [](std::uint8_t, Fields&) {});
                }
            });
        };
        for (std::size_t i = 0; i < paths.size(); ++i) {
            std::string fields;
            put_string(fields, paths[i]);
            p.use_lane_with_room(impl_->limits.handles_per_lane);
            p.request(FXP_OPENDIR, fields, [&, i](std::uint8_t type, Fields& f) {
                if (type != FXP_HANDLE) {
                    out[i].error = "Cannot list " + paths[i] + ": " + (type == FXP_STATUS ? status_of(f).second
                                                                                          : "unexpected reply");
                    return;
                }
                dirs[i].handle = f.str();
                for (int k = 0; k < READS_AHEAD; ++k) read_more(i);
            });
            p.settle(MAX_IN_FLIGHT);
        }
        p.drain();
        return out;
    }, true);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i].error) continue;
        std::unordered_set<std::string> names;
        for (const auto& e : out[i].entries) names.insert(e.name);
        impl_->saw_dir(paths[i], std::move(names));
    }
    impl_->multi_linked.insert(multi.begin(), multi.end());
    impl_->links_untold.insert(untold.begin(), untold.end());
    return out;
}

std::vector<std::optional<std::string>> SftpClient::readlinks(const std::vector<std::string>& paths) {
    return impl_->with_lease([&](sftp_session sftp) {
        std::vector<std::optional<std::string>> out(paths.size());
        Pipeline p(*impl_->s, impl_->g, impl_->channels(sftp, lanes_for(paths.size())), impl_->stop,
                   &impl_->owed);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            std::string fields;
            put_string(fields, paths[i]);
            p.use_quietest_lane();
            p.request(FXP_READLINK, fields, [&, i](std::uint8_t type, Fields& f) {
                if (type == FXP_NAME && f.u32() >= 1) out[i] = f.str();
            });
            p.settle(MAX_IN_FLIGHT);
        }
        p.drain();
        return out;
    }, true);
}

std::vector<std::optional<std::string>> SftpClient::mkdirs(const std::vector<std::string>& paths, unsigned mode) {
    auto out = impl_->with_lease([&](sftp_session sftp) {
        std::vector<std::optional<std::string>> out(paths.size());
        Pipeline p(*impl_->s, impl_->g, impl_->channels(sftp, lanes_for(paths.size())), impl_->stop,
                   &impl_->owed);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            std::string fields;
            put_string(fields, paths[i]);
            put_u32(fields, ATTR_PERMISSIONS);
            put_u32(fields, mode);
            p.use_quietest_lane();
            p.request(FXP_MKDIR, fields, [&, i](std::uint8_t type, Fields& f) {
                std::string why = "unexpected reply";
                if (type == FXP_STATUS) {
                    auto [code, msg] = status_of(f);
                    if (code == FX_OK) return;
                    why = status_text(code, msg);
                    if (code == FX_FAILURE) {
                        // As libssh words it for mkdir(): a server that says
                        // only "failure" may mean the name is taken.
                        std::string path;
                        put_string(path, paths[i]);
                        p.request(FXP_LSTAT, path, [&, i, why](std::uint8_t t, Fields&) {
                            out[i] = "Cannot make directory " + paths[i] + ": " +
                                     (t == FXP_ATTRS ? std::string("File already exists") : why);
                        });
                        return;
                    }
                }
                out[i] = "Cannot make directory " + paths[i] + ": " + why;
            });
            p.settle(MAX_IN_FLIGHT);
        }
        p.drain();
        return out;
    }, true);
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (!out[i]) impl_->made_dir(paths[i]);
    return out;
}

std::vector<std::optional<std::string>> SftpClient::get_files(const std::vector<std::string>& remote_paths,
                                                          const std::vector<std::uint64_t>& sizes,
                                                          const Delivery& deliver) {
    return impl_->with_lease([&](sftp_session sftp) {
        const std::size_t n = remote_paths.size();
        std::vector<std::optional<std::string>> out(n);
        bool limits = false;
        {
            auto l = impl_->lock();
            limits = sftp_extension_supported(sftp, "limits@openssh.com", "1") == 1;
        }
        // Each file: OPEN, then its reads all at once (the size is known),
        // then CLOSE; no read past the end. A short read asks for the rest;
        // an end of file before the size ends the content there.
        // What was opened must be the file listed (a link put in its
        // place would be followed): LSTAT of the path goes with the OPEN,
        // FSTAT of the handle with the reads, and the file is delivered
        // once all are answered and agree (not_as_listed).
        struct File {
            std::string data;  // the content, handed over whole
            std::uint64_t end = 0;  // where the content ends: the size, or an earlier end of file
            int reads = 0;
            int checks = 0;  // LSTAT and FSTAT unanswered
            bool open = false;
            bool settled = false;
            bool delivered = false;
            std::string handle;
            std::optional<RemoteAttrs> at_name, opened;
        };
        std::vector<File> st(n);
        std::uint32_t chunk = READ_CHUNK_MIN;
        std::size_t bytes_in_flight = 0;
        Pipeline p(*impl_->s, impl_->g, impl_->channels(sftp, lanes_for(n)), impl_->stop, &impl_->owed);
        const double rtt = impl_->s->rtt_ms();
        const std::size_t per_lane = requests_per_lane(rtt);
        // File bytes held for the requests in flight: more on a longer round
        // trip, within the transfers' memory bound.
        const std::size_t byte_bound = std::max(MAX_BYTES_IN_FLIGHT * p.lanes(), link_bytes_in_flight(rtt, 0));

        if (limits) {
            // Answered before the first handle (in order, as OpenSSH
            // answers); until then reads are of the smallest size.
            std::string body;
            put_string(body, "limits@openssh.com");
            p.request(FXP_EXTENDED, body, [&](std::uint8_t t, Fields& f) {
                if (t != FXP_EXTENDED_REPLY) return;
                f.u64();  // packet length
                const std::uint64_t max_read = f.u64();
                chunk = max_read == 0 ? READ_CHUNK_MAX
                                      : static_cast<std::uint32_t>(
                                            std::clamp<std::uint64_t>(max_read, READ_CHUNK_MIN, READ_CHUNK_MAX));
            });
        }
        auto finish = [&](std::size_t i, const std::string& handle) {
            File& file = st[i];
            std::string c;
            put_string(c, handle);
            p.request_owed(FXP_CLOSE, c, [](std::uint8_t, Fields&) {});  // all is read: nothing waits for it
            bytes_in_flight -= sizes[i];
            if (out[i]) return;
            try {
                file.data.resize(static_cast<std::size_t>(file.end));
                deliver(i, std::move(file.data));
                file.delivered = true;
            } catch (const std::exception& e) {
                out[i] = e.what();
            }
            file.data = std::string();
        };
        auto settle = [&](std::size_t i) {
            File& file = st[i];
            if (!file.open || file.reads > 0 || file.checks > 0 || file.settled) return;
            file.settled = true;
            if (!out[i])
                if (auto why = not_as_listed(file.at_name, file.opened, sizes[i]))
                    out[i] = "Not reading remote " + remote_paths[i] + ": " + *why;
            finish(i, file.handle);
        };
        auto attrs_or_none = [](std::uint8_t t, Fields& f) -> std::optional<RemoteAttrs> {
            if (t != FXP_ATTRS) return std::nullopt;
            return parse_attrs(f.rest());
        };
        std::function<void(std::size_t, const std::string&, std::uint64_t, std::uint32_t)> read;
        read = [&](std::size_t i, const std::string& handle, std::uint64_t off, std::uint32_t len) {
            std::string body;
            put_string(body, handle);
            put_u64(body, off);
            put_u32(body, len);
            ++st[i].reads;
            p.request(FXP_READ, body, [&, i, handle, off, len](std::uint8_t t, Fields& f) {
                File& file = st[i];
                --file.reads;
                if (t == FXP_DATA) {
                    const std::string_view data = f.view();
                    const std::uint64_t got = std::min<std::uint64_t>(data.size(), len);
                    std::memcpy(file.data.data() + off, data.data(), static_cast<std::size_t>(got));
                    if (got == 0)
                        file.end = std::min(file.end, off);
                    else if (got < len)
                        read(i, handle, off + got, static_cast<std::uint32_t>(len - got));
                } else {
                    auto [code, msg] = status_or(t, f);
                    if (code == FX_EOF)
                        file.end = std::min(file.end, off);
                    else if (!out[i])
                        out[i] = "Cannot read remote " + remote_paths[i] + ": " + status_text(code, msg);
                }
                settle(i);
            });
        };
        try {
            for (std::size_t i = 0; i < n; ++i) {
                st[i].end = sizes[i];
                st[i].data.resize(static_cast<std::size_t>(sizes[i]));
                bytes_in_flight += sizes[i];
                std::string fields;
                put_string(fields, remote_paths[i]);
                put_u32(fields, FXF_READ);
                put_u32(fields, 0);  // no attributes
                p.use_lane_with_room(impl_->limits.handles_per_lane);  // every request of a file goes to one lane
                p.request(FXP_OPEN, fields, [&, i](std::uint8_t type, Fields& f) {
                    if (type != FXP_HANDLE) {
                        auto [code, msg] = status_or(type, f);
                        out[i] = "Cannot open remote " + remote_paths[i] + ": " + status_text(code, msg);
                        bytes_in_flight -= sizes[i];
                        st[i].data = std::string();
                        return;
                    }
                    const std::string handle = f.str();
                    st[i].handle = handle;
                    st[i].open = true;
                    ++st[i].checks;
                    std::string h;
                    put_string(h, handle);
                    p.request(FXP_FSTAT, h, [&, i](std::uint8_t t, Fields& a) {
                        st[i].opened = attrs_or_none(t, a);
                        --st[i].checks;
                        settle(i);
                    });
                    for (std::uint64_t off = 0; off < sizes[i]; off += chunk)
                        read(i, handle, off, static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, sizes[i] - off)));
                });
                ++st[i].checks;
                std::string path;
                put_string(path, remote_paths[i]);
                p.request(FXP_LSTAT, path, [&, i](std::uint8_t t, Fields& a) {
                    st[i].at_name = attrs_or_none(t, a);
                    --st[i].checks;
                    settle(i);
                });
                if (i % PUMP_EVERY == PUMP_EVERY - 1) p.pump();
                p.settle(per_lane);
                while (bytes_in_flight > byte_bound && p.in_flight() > 0) p.advance();
            }
            p.drain();
        } catch (const SSHError& e) {
            // The connection went: what was handed over before is done, the
            // rest failed with it.
            for (std::size_t i = 0; i < n; ++i)
                if (!st[i].delivered && !out[i]) out[i] = e.message;
        }
        return out;
    }, true);
}

}  // namespace bf
