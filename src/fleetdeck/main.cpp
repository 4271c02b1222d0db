// The fleetdeck program.
#include "core/nocore.hpp"
#include "fleetdeck/frame.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    bf::keep_memory_private();
    return bf::fleetdeck::fleetdeck_main(std::vector<std::string>(argv, argv + argc));
}
