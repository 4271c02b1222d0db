/*
 * Calls keep_memory_private before copying the arguments, then returns shipcrate_main's status.
 */
#include "core/nocore.hpp"
#include "shipcrate/shipcrate.hpp"

int main(int argc, char** argv) {
    bf::keep_memory_private();
    return bf::shipcrate::shipcrate_main(std::vector<std::string>(argv, argv + argc));
}
