#pragma once
// Minimal byte-stream interface shared by the transfer helpers.
//
// A stream offers only what it can: the defaults throw UnsupportedOperation,
// so callers can tell "this stream cannot seek" (a pipe) from a real I/O
// failure, which is reported as std::system_error.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bf {

class UnsupportedOperation : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ByteStream {
public:
    virtual ~ByteStream() = default;

    // Up to n bytes; an empty result means the end of the stream.
    virtual std::string read(std::size_t n);
    virtual std::int64_t tell();
    virtual void seek(std::int64_t pos);
    virtual void write(std::string_view data);
    // Ends the underlying resource; streams without one do nothing.
    virtual void close() {}
};

// In-memory stream (also handy as a write target).
class MemoryStream : public ByteStream {
public:
    MemoryStream() = default;
    explicit MemoryStream(std::string data) : data_(std::move(data)) {}

    std::string read(std::size_t n) override;
    std::int64_t tell() override { return static_cast<std::int64_t>(pos_); }
    void seek(std::int64_t pos) override;
    void write(std::string_view data) override;

    const std::string& data() const { return data_; }

private:
    std::string data_;
    std::size_t pos_ = 0;
};

// Stream over a file descriptor. Closes the descriptor only when it owns it
// and only on close() or destruction.
class FdStream : public ByteStream {
public:
    explicit FdStream(int fd, bool owns = false) : fd_(fd), owns_(owns) {}
    ~FdStream() override;
    FdStream(const FdStream&) = delete;
    FdStream& operator=(const FdStream&) = delete;

    std::string read(std::size_t n) override;
    std::int64_t tell() override;
    void seek(std::int64_t pos) override;
    void write(std::string_view data) override;
    void close() override;

    int fd() const { return fd_; }

private:
    int fd_;
    bool owns_;
};

}  // namespace bf
