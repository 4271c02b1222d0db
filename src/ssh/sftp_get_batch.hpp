#pragma once
// Batched downloads of SftpClient, each file a chain of requests kept in
// flight with those of many others: OPEN with LSTAT of its name, then FSTAT
// of the handle and all its reads at once (the size is known), CLOSE; the
// content is handed over once every answer is in and agrees.
//
// What was opened must be the file listed (a link put in its place would be
// followed): what LSTAT says of the name and FSTAT of the handle must agree
// with the listing (not_as_listed). A short read asks for the rest; an end
// of file before the size ends the content there; no read goes past the
// size. A reply of another type than its request asks for, or of the wrong
// shape, is that file's error, and its handle is closed all the same.
#include "ssh/sftp_pipeline.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bf {

class GetBatch {
public:
    struct Setup {
        std::size_t requests_per_lane = MAX_IN_FLIGHT;
        std::size_t byte_bound = MAX_BYTES_IN_FLIGHT;  // file bytes held for requests in flight
        std::size_t handles_per_lane = SftpLimits{}.handles_per_lane;
        // The server announces its limits: asked in the batch's first
        // flight, its read size then sizes the reads (until then the
        // smallest every server serves).
        bool ask_limits = false;
    };
    // Takes file i's content (moved from); what it throws is that file's
    // error.
    using Delivery = std::function<void(std::size_t index, std::string&& content)>;

    GetBatch(RequestQueue& queue, const std::vector<std::string>& paths, const std::vector<std::uint64_t>& sizes,
             const Delivery& deliver, Setup setup);

    // Runs every file's chain to its end: each is delivered or failed
    // (results()). When the connection goes meanwhile (SSHError), every
    // file not delivered by then fails with it.
    void run();
    std::vector<std::optional<std::string>>& results() { return out_; }

private:
    struct File {
        std::string data;       // the content, handed over whole
        std::uint64_t end = 0;  // where the content ends: the size, or an earlier end of file
        std::string handle;
        int reads = 0;
        int checks = 0;  // LSTAT and FSTAT unanswered
        bool open = false;
        bool settled = false;
        bool delivered = false;
        bool counted = false;  // its bytes count against the bound
        std::optional<RemoteAttrs> at_name, opened;
    };

    // The steps of one file's chain, in the order they come.
    void open(std::size_t i);
    void opened(std::size_t i, std::uint8_t type, Fields& f);
    void check_name(std::size_t i, std::uint8_t type, Fields& f);
    void check_handle(std::size_t i);
    void read(std::size_t i, std::uint64_t off, std::uint32_t len);
    void got(std::size_t i, std::uint64_t off, std::uint32_t len, std::uint8_t type, Fields& f);
    void read_rest(std::size_t i, std::uint64_t off, std::uint32_t len);
    void settle(std::size_t i);
    void deliver(std::size_t i);
    // Ends of a chain.
    void fail(std::size_t i, std::string why);
    void close(std::size_t i);
    void let_go(std::size_t i);
    void ask_limits();

    RequestQueue& q_;
    const std::vector<std::string>& paths_;
    const std::vector<std::uint64_t>& sizes_;
    const Delivery& deliver_;
    const Setup setup_;
    std::vector<File> st_;
    std::vector<std::optional<std::string>> out_;
    std::uint32_t chunk_;
    std::size_t bytes_in_flight_ = 0;
};

}  // namespace bf
