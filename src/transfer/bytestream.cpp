/*
 * Implements the stream operations: the base class refuses them, the memory stream keeps one
 * position for both reads and writes, and the descriptor stream passes them to system calls. Reads
 * and writes interrupted by a signal are retried; other failures of those calls are thrown with
 * their errno.
 */
#include "transfer/bytestream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace bf {

std::string ByteStream::read(std::size_t) { throw UnsupportedOperation("read"); }
std::int64_t ByteStream::tell() { throw UnsupportedOperation("tell"); }
void ByteStream::seek(std::int64_t) { throw UnsupportedOperation("seek"); }
void ByteStream::write(std::string_view) { throw UnsupportedOperation("write"); }

std::string MemoryStream::read(std::size_t n) {
    if (pos_ >= data_.size()) return {};
    std::string out = data_.substr(pos_, n);
    pos_ += out.size();
    return out;
}

// A position past the end is allowed: a read there returns nothing, and a write first fills the
// gap with zero bytes.
void MemoryStream::seek(std::int64_t pos) {
    if (pos < 0) throw std::system_error(EINVAL, std::generic_category(), "seek");
    pos_ = static_cast<std::size_t>(pos);
}

void MemoryStream::write(std::string_view data) {
    if (pos_ > data_.size()) data_.resize(pos_, '\0');
    // Overwrites what is there and appends the rest: writing "XYZ" at 4 in "abcdef" replaces two
    // bytes and gives "abcdXYZ".
    data_.replace(pos_, std::min(data.size(), data_.size() - pos_), data);
    pos_ += data.size();
}

FdStream::~FdStream() {
    // A close error is lost here; only close() reports it.
    if (owns_ && fd_ >= 0) ::close(fd_);
}

std::string FdStream::read(std::size_t n) {
    std::string out(n, '\0');
    for (;;) {
        ssize_t got = ::read(fd_, out.data(), n);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read");
        }
        out.resize(static_cast<std::size_t>(got));
        return out;
    }
}

std::int64_t FdStream::tell() {
    off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    if (pos < 0) throw std::system_error(errno, std::generic_category(), "tell");
    return pos;
}

void FdStream::seek(std::int64_t pos) {
    if (::lseek(fd_, static_cast<off_t>(pos), SEEK_SET) < 0)
        throw std::system_error(errno, std::generic_category(), "seek");
}

void FdStream::write(std::string_view data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write");
        }
        // A write may take only part of the data, so the rest is offered again.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void FdStream::close() {
    if (!owns_ || fd_ < 0) return;
    int fd = fd_;
    // Cleared before closing, so that the destructor cannot close the same number again after a
    // throw.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "close");
}

}  // namespace bf
