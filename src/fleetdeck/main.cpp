// The fleetdeck program.
#include "fleetdeck/frame.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    return bf::fleetdeck::fleetdeck_main(std::vector<std::string>(argv, argv + argc));
}
