#include "cli/argparser.hpp"
#include <gtest/gtest.h>
TEST(Placeholder, Builds) {}
