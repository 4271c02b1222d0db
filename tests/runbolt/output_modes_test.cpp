// A reply's exit code as the status runbolt ends with.
#include "runbolt/runbolt.hpp"

#include <gtest/gtest.h>

using namespace bf;

namespace {

TEST(RunboltOutputModes, ExitStatusNeverTurnsAFailureIntoSuccess) {
    const std::vector<std::pair<json, int>> cases = {
        {nullptr, 0}, {0, 0}, {1, 1}, {42, 42}, {255, 255}, {256, 255}, {512, 255},
        {-1, 255}, {-256, 255}, {json(4294967296ULL), 255}, {1.5, 255}, {"3", 255}, {true, 255},
    };
    for (const auto& [code, status] : cases) EXPECT_EQ(exit_status_of(code), status) << code.dump();
}

}  // namespace
