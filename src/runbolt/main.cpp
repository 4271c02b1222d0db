#include "core/nocore.hpp"
#include "runbolt/runbolt.hpp"

int main(int argc, char** argv) {
    bf::keep_memory_private();
    return bf::runbolt_main(std::vector<std::string>(argv, argv + argc));
}
