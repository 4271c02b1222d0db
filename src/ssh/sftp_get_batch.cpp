#include "ssh/sftp_get_batch.hpp"

#include "ssh/sftp_wire.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

namespace bf {

namespace {

// Reads: the size every server serves, or more where it announces its
// limits (limits@openssh.com), up to this.

}  // namespace

GetBatch::GetBatch(RequestQueue& queue, const std::vector<std::string>& paths, const std::vector<std::uint64_t>& sizes,
                   const Delivery& deliver, Setup setup)
    : q_(queue),
      paths_(paths),
      sizes_(sizes),
      deliver_(deliver),
      setup_(setup),
      st_(paths.size()),
      out_(paths.size()),
      chunk_(READ_CHUNK_MIN) {}

void GetBatch::run() {
    const std::size_t n = paths_.size();
    try {
        if (setup_.ask_limits) ask_limits();
        for (std::size_t i = 0; i < n; ++i) {
            open(i);
            if (i % PUMP_EVERY == PUMP_EVERY - 1) q_.pump();
            q_.settle(setup_.requests_per_lane);
            while (bytes_in_flight_ > setup_.byte_bound && q_.in_flight() > 0) q_.advance();
        }
        q_.drain();
    } catch (const SSHError& e) {
        // The connection went: what was handed over before is done, the
        // rest failed with it.
        for (std::size_t i = 0; i < n; ++i)
            if (!st_[i].delivered) fail(i, e.message);
    }
}

// Answered before the first handle (in order, as OpenSSH answers); until
// then reads are of the smallest size. A reply that says nothing usable
// leaves them so.
void GetBatch::ask_limits() {
    std::string body;
    put_string(body, "limits@openssh.com");
    q_.request(FXP_EXTENDED, body, [this](std::uint8_t t, Fields& f) {
        if (const auto limits = announced_limits(t, f.rest())) chunk_ = read_chunk_for(limits);
    });
}

// OPEN, and in its flight LSTAT of the name, on one lane.
void GetBatch::open(std::size_t i) {
    File& file = st_[i];
    file.end = sizes_[i];
    file.data.resize(static_cast<std::size_t>(sizes_[i]));
    file.counted = true;
    bytes_in_flight_ += sizes_[i];
    std::string fields;
    put_string(fields, paths_[i]);
    put_u32(fields, FXF_READ);
    put_u32(fields, 0);  // no attributes
    q_.use_lane_with_room(setup_.handles_per_lane);  // every request of a file goes to one lane
    q_.request(FXP_OPEN, fields, [this, i](std::uint8_t type, Fields& f) { opened(i, type, f); });
    ++file.checks;
    std::string path;
    put_string(path, paths_[i]);
    q_.request(FXP_LSTAT, path, [this, i](std::uint8_t type, Fields& f) { check_name(i, type, f); });
}

void GetBatch::opened(std::size_t i, std::uint8_t type, Fields& f) {
    File& file = st_[i];
    std::optional<std::string> handle;
    std::string why;
    if (type == FXP_HANDLE) {
        try {
            handle = f.str();
        } catch (const SftpIOError&) {
            why = malformed_reply(FXP_OPEN, type);
            q_.drop_lane();  // it may have opened what it does not name
        }
    } else if (type == FXP_STATUS) {
        try {
            auto [code, msg] = status_of(f);
            why = status_text(code, msg);
        } catch (const SftpIOError&) {
            why = malformed_reply(FXP_OPEN, type);
        }
    } else {
        why = wrong_reply(FXP_OPEN, type);
        q_.drop_lane();
    }
    if (!handle) {
        // No handle to close: the chain ends here, whatever LSTAT says.
        fail(i, "Cannot open remote " + paths_[i] + ": " + why);
        return let_go(i);
    }
    file.handle = std::move(*handle);
    file.open = true;
    check_handle(i);
    for (std::uint64_t off = 0; off < sizes_[i]; off += chunk_)
        read(i, off, static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk_, sizes_[i] - off)));
}

// What the name is now: a file there, or a link put in its place.
void GetBatch::check_name(std::size_t i, std::uint8_t type, Fields& f) {
    File& file = st_[i];
    --file.checks;
    if (type == FXP_ATTRS) {
        try {
            file.at_name = parse_attrs(f.rest());
        } catch (const SftpIOError&) {
            fail(i, "Cannot look at remote " + paths_[i] + ": " + malformed_reply(FXP_LSTAT, type));
        }
    } else if (type != FXP_STATUS) {
        fail(i, "Cannot look at remote " + paths_[i] + ": " + wrong_reply(FXP_LSTAT, type));
    }
    settle(i);
}

// What was opened.
void GetBatch::check_handle(std::size_t i) {
    ++st_[i].checks;
    std::string h;
    put_string(h, st_[i].handle);
    q_.request(FXP_FSTAT, h, [this, i](std::uint8_t type, Fields& f) {
        File& file = st_[i];
        --file.checks;
        if (type == FXP_ATTRS) {
            try {
                file.opened = parse_attrs(f.rest());
            } catch (const SftpIOError&) {
                fail(i, "Cannot look at remote " + paths_[i] + ": " + malformed_reply(FXP_FSTAT, type));
            }
        } else if (type != FXP_STATUS) {
            fail(i, "Cannot look at remote " + paths_[i] + ": " + wrong_reply(FXP_FSTAT, type));
        }
        settle(i);
    });
}

void GetBatch::read(std::size_t i, std::uint64_t off, std::uint32_t len) {
    std::string body;
    put_string(body, st_[i].handle);
    put_u64(body, off);
    put_u32(body, len);
    ++st_[i].reads;
    q_.request(FXP_READ, body, [this, i, off, len](std::uint8_t type, Fields& f) { got(i, off, len, type, f); });
}

void GetBatch::got(std::size_t i, std::uint64_t off, std::uint32_t len, std::uint8_t type, Fields& f) {
    File& file = st_[i];
    --file.reads;
    const std::string cannot = "Cannot read remote " + paths_[i] + ": ";
    if (type == FXP_DATA) {
        std::string_view data;
        try {
            data = f.view();
        } catch (const SftpIOError&) {
            fail(i, cannot + malformed_reply(FXP_READ, type));
            return settle(i);
        }
        if (data.size() > len) {
            fail(i, cannot + "the server sent " + std::to_string(data.size()) + " bytes for a read of " +
                        std::to_string(len));
        } else if (!out_[i] && !file.data.empty()) {
            std::memcpy(file.data.data() + off, data.data(), data.size());
        }
        if (data.empty()) file.end = std::min(file.end, off);
        else if (data.size() < len) read_rest(i, off + data.size(), static_cast<std::uint32_t>(len - data.size()));
    } else if (type == FXP_STATUS) {
        try {
            auto [code, msg] = status_of(f);
            if (code == FX_EOF) file.end = std::min(file.end, off);
            else fail(i, cannot + status_text(code, msg));
        } catch (const SftpIOError&) {
            fail(i, cannot + malformed_reply(FXP_READ, type));
        }
    } else {
        fail(i, cannot + wrong_reply(FXP_READ, type));
    }
    settle(i);
}

// A short read: the rest of it is asked for.
void GetBatch::read_rest(std::size_t i, std::uint64_t off, std::uint32_t len) {
    if (!out_[i]) read(i, off, len);
}

// Once every answer is in: the handle goes, the content is handed over
// when all agree.
void GetBatch::settle(std::size_t i) {
    File& file = st_[i];
    if (!file.open || file.reads > 0 || file.checks > 0 || file.settled) return;
    file.settled = true;
    if (!out_[i])
        if (auto why = not_as_listed(file.at_name, file.opened, sizes_[i]))
            fail(i, "Not reading remote " + paths_[i] + ": " + *why);
    close(i);
    if (!out_[i]) deliver(i);
    let_go(i);
}

void GetBatch::deliver(std::size_t i) {
    File& file = st_[i];
    try {
        file.data.resize(static_cast<std::size_t>(file.end));
        deliver_(i, std::move(file.data));
        file.delivered = true;
    } catch (const std::exception& e) {
        fail(i, e.what());
    }
}

void GetBatch::fail(std::size_t i, std::string why) {
    if (!out_[i]) out_[i] = std::move(why);
}

// All is read: nothing waits for its answer.
void GetBatch::close(std::size_t i) {
    std::string c;
    put_string(c, st_[i].handle);
    q_.request_owed(FXP_CLOSE, c, [](std::uint8_t, Fields&) {});
}

// A file's content is let go once it is settled: a batch holds only what
// is in flight.
void GetBatch::let_go(std::size_t i) {
    File& file = st_[i];
    if (file.counted) bytes_in_flight_ -= sizes_[i];
    file.counted = false;
    file.data = std::string();
}

}  // namespace bf
