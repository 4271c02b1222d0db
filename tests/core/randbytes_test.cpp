#include "core/randbytes.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

bool is_lower_hex(const std::string& s) {
    return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(RandomBytes, GivesTheLengthAskedForAndNoTwoDrawsAlike) {
    for (std::size_t n : {0u, 1u, 4u, 32u, 300u}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(bf::random_bytes(n).size(), n);
        const std::string hex = bf::random_hex(n);
        EXPECT_EQ(hex.size(), 2 * n);
        EXPECT_TRUE(is_lower_hex(hex)) << hex;
    }
    // 16 bytes drawn 50 times: a repeat means the source is not random.
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) seen.insert(bf::random_bytes(16));
    EXPECT_EQ(seen.size(), 50u);
}

TEST(RandomBytes, FillsALargeBufferWhole) {
    // getrandom may return short for large requests; every byte is filled.
    std::string buf(1 << 20, '\0');
    ASSERT_EQ(bf::fill_random(buf.data(), buf.size()), 0);
    EXPECT_NE(buf.find_first_not_of('\0', buf.size() - 64), std::string::npos);
}

}  // namespace
