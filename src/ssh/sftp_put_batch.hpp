#pragma once
// Batched uploads of SftpClient, each file a chain of requests kept in
// flight with those of many others: whether it is there (LSTAT), a fresh
// temporary copy (OPEN, WRITE, CLOSE), the rename into place and, in its
// flight, the file's time (SETSTAT).
//
// A new file takes the way put() gives it: a fresh temporary file beside it,
// written, closed and renamed into place. A file that exists already takes
// the same way when it is the plain case of replacing
// (RemoteReplace::plain_replace: the copy takes its mode and group, then its
// place); any other is left to put().
//
// Whether the file is there is asked first, unless a listing of its
// directory by this client showed neither it nor a temporary file at its
// name: then the temporary file is created at once, and renamed with the
// plain rename, which never replaces a file. Should either fail (the names
// appeared since), the file goes the asking way from the start; a temporary
// name that is taken sends it to put(), which never writes into a file it
// did not create.
#include "core/files_ahead.hpp"
#include "ssh/remote_replace.hpp"
#include "ssh/rename_cut.hpp"
#include "ssh/sftp_pipeline.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bf {

// What the client knows of the destinations from its listings, and is told
// back by the batch.
class PutKnowledge {
public:
    virtual ~PutKnowledge() = default;
    virtual bool seen_present(const std::string& path) const = 0;
    // Seen without the file and without its temporary file.
    virtual bool seen_absent(const std::string& path) const = 0;
    // Listed as a regular file with one link.
    virtual bool single_link(const std::string& path) const = 0;
    // `path` (and its temporary file) may exist from now on.
    virtual void may_exist(const std::string& path) = 0;
    // An attribute ("modification time") the server would not set.
    virtual void note_not_kept(const std::string& attribute) = 0;
};

// Requests in flight per lane for a batch of uploads of `file_bytes` each
// on average over `lanes` lanes at round trip `rtt_ms`: enough to keep in
// flight twice the bytes a round trip of the link carries
// (link_bytes_in_flight), never fewer than requests_per_lane(rtt_ms), at
// most MAX_IN_FLIGHT_LINK (so the data they hold stays within the
// transfers' memory bound). A count sized by the round trip alone left a
// 20 ms link short of bytes: each file's chain takes several round trips.
// Twice: a lost packet holds the replies behind it up for a round trip or
// more, and the lanes go on meanwhile.
std::size_t put_requests_per_lane(double rtt_ms, std::size_t lanes, std::uint64_t file_bytes);

// Handles a batch of uploads keeps open on each lane: `bound` where the
// server does not say how many it holds; else nearly as many as it says
// (limits@openssh.com: OpenSSH's, its open files less a few), a little
// kept for what else it has open, at most PUT_HANDLES_MOST.
constexpr std::size_t PUT_HANDLES_MOST = 4096;
std::size_t put_handles_per_lane(std::size_t bound, std::uint64_t announced);

class PutBatch {
public:
    struct Setup {
        bool posix_rename = false;  // the server offers posix-rename@openssh.com
        // Who the login is: a file there is replaced here only when it is
        // the login's own (none: only new files are).
        std::optional<std::uint32_t> login_uid;
        std::uint32_t now = 0;  // the access time the copies get
        std::size_t requests_per_lane = MAX_IN_FLIGHT;
        std::size_t byte_bound = MAX_BYTES_IN_FLIGHT;  // file bytes held for requests in flight
        std::size_t handles_per_lane = SftpLimits{}.handles_per_lane;
        // The server announces its limits: asked in the batch's first
        // flight, its handle count then bounds the handles instead.
        bool ask_limits = false;
        // The tag of the temporary names (SideTag::str()), held by the
        // caller until every copy of the batch is in place or gone.
        std::string tag;
    };

    PutBatch(PutKnowledge& client, RequestQueue& queue, const std::vector<std::pair<std::string, std::string>>& files,
             const std::vector<std::uint32_t>& mtimes, const std::vector<LocalSource>& sources, Setup setup);

    // Runs every file's chain to its end. Afterwards each file is in place,
    // failed (results()), or left to put() (left_to_put()). When the
    // connection goes meanwhile (SSHError), every file not known to be in
    // place by then fails with it and none is left to put(); those whose
    // rename went out unanswered are unsettled().
    void run();
    const std::vector<UnsettledPut>& unsettled() const { return unsettled_; }
    std::vector<std::optional<std::string>>& results() { return out_; }
    const std::vector<std::size_t>& left_to_put() const { return existing_; }
    LocalSource source_of(std::size_t i) const;

private:
    // A rename and the time set in its flight, each answered or not yet.
    struct RenameStep {
        bool posix = false;
        std::string posix_error;  // a plain rename after a refused posix one: its refusal
        std::optional<std::pair<std::uint32_t, std::string>> renamed, time;
    };
    struct File {
        std::string temp;
        std::shared_ptr<std::string> data;
        std::size_t bytes = 0;
        std::uint32_t mode = 0;
        bool exists = false;
        bool unasked = false;  // no LSTAT and REMOVE went before
        bool finished = false;
        bool placed = false;  // renamed into place
        std::uint64_t size = 0;  // of the content sent
        bool mode_refused = false;  // the server sets no mode: the copy cannot take the file's
        bool answered = false;      // whether it is there: answered
        // The copy opened in the flight of the question, answered before it.
        std::optional<std::string> early_handle;
        std::optional<RemoteReplace::PlainReplace> plain;  // replacing a file the plain way
        std::optional<std::uint32_t> seen_mtime;           // of the file there, as asked
        std::optional<RenameStep> rename;                   // sent, not yet settled
    };

    // The steps of one file's chain, in the order they come. start() is
    // false for a file that could not be read here.
    bool start(std::size_t i, LocalFile local);
    void ask_lstat(std::size_t i, std::function<void()> then);
    void ask(std::size_t i);
    void ask_with_open(std::size_t i);
    void take_open_copy(std::size_t i, const std::string& handle);
    void open_temp(std::size_t i);
    std::optional<std::string> handle_of_copy(std::size_t i, std::uint8_t type, Fields& f);
    void write_and_close(std::size_t i, const std::string& handle);
    void write_data(std::size_t i, const std::string& handle);
    void set_attributes(std::size_t i, const std::string& handle);
    void close_temp(std::size_t i, const std::string& handle);
    void rename_into_place(std::size_t i);
    void plain_rename(std::size_t i, const std::string& posix_error);
    void set_time_after_rename(std::size_t i, bool posix, std::string posix_error);
    void renamed(std::size_t i, std::pair<std::uint32_t, std::string> status);
    void settle_rename(std::size_t i);
    void set_time_back(std::size_t i);
    // Ends of a chain.
    void not_told_whether_moved(std::size_t i, const std::string& why);
    void remove_temp(std::size_t i);
    void leave_to_put(std::size_t i);
    void placed(std::size_t i);
    void fail(std::size_t i, std::string why);
    void finish(std::size_t i);
    void ask_limits();

    PutKnowledge& client_;
    RequestQueue& q_;
    const std::vector<std::pair<std::string, std::string>>& files_;
    const std::vector<std::uint32_t>& mtimes_;
    const std::vector<LocalSource>& sources_;
    const Setup setup_;
    std::vector<File> st_;
    std::vector<std::optional<std::string>> out_;
    std::vector<std::size_t> existing_;
    std::vector<UnsettledPut> unsettled_;
    std::size_t bytes_in_flight_ = 0;
    std::size_t handles_per_lane_;
};

}  // namespace bf
