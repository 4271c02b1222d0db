// The bytes a lane has received: whatever the sizes of the reads and of the
// replies handled from the front, what is held is what came, in order.
#include "ssh/reply_buffer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bf {
namespace {

TEST(ReplyBuffer, HoldsWhatCameInOrderAcrossReadsAndTakes) {
    struct Case {
        const char* name;
        std::size_t read;  // bytes each read brings
        std::size_t take;  // bytes handled after each read (at most what is held)
    } cases[] = {
        {"replies whole in each read", 100, 100},
        {"a reply cut by every read", 100, 70},
        {"small reads, big replies", 7, 300},
        {"big reads, small replies", 5000, 33},
        {"nothing handled for long", 1000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyBuffer b;
        std::string model;
        char next = 0;
        for (int round = 0; round < 200; ++round) {
            char* at = b.room(c.read);
            for (std::size_t k = 0; k < c.read; ++k) at[k] = ++next;
            b.grown(c.read);
            model.append(at, c.read);
            const std::size_t n = std::min(c.take, model.size());
            b.take(n);
            model.erase(0, n);
            ASSERT_EQ(b.size(), model.size());
            ASSERT_TRUE(b.view() == model);
        }
        b.assign("again");
        EXPECT_EQ(b.view(), "again");
        b.take(5);
        EXPECT_TRUE(b.empty());
    }
}

}  // namespace
}  // namespace bf
