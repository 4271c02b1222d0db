#pragma once
// The bytes a channel has sent and its replies not yet handled: read into
// in place, handled from the front. What is left of a reply cut by a read
// moves to the front only when the room at the end runs out, so a download
// copies each byte once on its way in, however its replies fall across
// reads.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace bf {

class ReplyBuffer {
public:
    std::string_view view() const { return {buf_.get() + begin_, end_ - begin_}; }
    std::size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }

    // Room for `n` bytes after what is held; grown() then counts what was
    // written there.
    char* room(std::size_t n) {
        const std::size_t held = size();
        if (cap_ - end_ < n) {
            if (cap_ - held >= n) {
                std::memmove(buf_.get(), buf_.get() + begin_, held);
            } else {
                const std::size_t cap = std::max(2 * cap_, held + n);
                std::unique_ptr<char[]> bigger(new char[cap]);
                if (held > 0) std::memcpy(bigger.get(), buf_.get() + begin_, held);
                buf_ = std::move(bigger);
                cap_ = cap;
            }
            begin_ = 0;
            end_ = held;
        }
        return buf_.get() + end_;
    }
    void grown(std::size_t n) { end_ += n; }

    // The first `n` bytes are handled.
    void take(std::size_t n) {
        begin_ += n;
        if (begin_ == end_) begin_ = end_ = 0;
    }

    void assign(std::string_view bytes) {
        begin_ = end_ = 0;
        if (bytes.empty()) return;
        std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
        grown(bytes.size());
    }

private:
    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace bf
