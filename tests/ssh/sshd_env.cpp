#include "support/sshd_fixture.hpp"

// Stops the test sshd when the program ends.
static ::testing::Environment* const sshd_env =
    ::testing::AddGlobalTestEnvironment(new bf::testing::SshdEnvironment);
