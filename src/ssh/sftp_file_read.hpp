#pragma once
// One remote file read from an offset to its end as pipelined READs over a
// RequestQueue (the session's channel, or a stand-in server in tests): many
// reads in flight, their data handed over in order.
//
// Replies must come in the order of their requests, as OpenSSH sends them;
// a server that answers otherwise, or with a reply of another type or shape
// than a read can get, is refused (ReplyOutOfStep) rather than misread. A
// short read asks on from where it ended; the content ends only where an
// answer said the file does (a file that changed while read is read to its
// end, longer or shorter than its size at the open).
#include "ssh/ordered_worker.hpp"
#include "ssh/sftp_pipeline.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace bf {

// A reply that leaves the channel out of step: its `what()` says what came.
// The channel goes (the reader asks for its lane to be dropped).
class ReplyOutOfStep : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How deep a download reads: requests in flight (enough for the round trip),
// buffers between the reader and the consumer, and the channel window that
// lets the server send the data of every read in flight.
struct ReadDepth {
    std::size_t requests = 16;
    std::size_t buffers = 20;
    std::uint32_t window = 0;
};
// For reads of `chunk` bytes with `link_bytes` to keep in flight for the
// link's round trip.
ReadDepth read_depth(std::uint32_t chunk, std::size_t link_bytes);

struct FileRead {
    std::string remote;  // for messages, and to open it again
    std::uint64_t offset = 0;
    // Its size at the open, where known.
    std::optional<std::uint64_t> size;
    std::uint32_t chunk = READ_CHUNK_MIN;
    ReadDepth depth;
    // Whether the data is consumed on a thread of its own.
    bool threaded = false;
};

// Reads the file open as `handle` from `read.offset` to its end, handing
// the data, in order, to `consume`; `progress` is told the offset reached.
// Returns the offset of the end. Of a known size, the file is closed in the
// flight of the read that finds its end, and `handle` is then none; should
// the end not be there after all, it is opened again (a regular file still)
// to read on. Throws SftpIOError for what the server refused (its words)
// and ReplyOutOfStep; either way the lane is dropped.
std::uint64_t read_remote_file(RequestQueue& q, std::optional<std::string>& handle, const FileRead& read,
                               const OrderedWorker::Consume& consume,
                               const std::function<void(std::uint64_t)>& progress);

}  // namespace bf
