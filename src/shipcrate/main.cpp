#include "shipcrate/shipcrate.hpp"

int main(int argc, char** argv) {
    return bf::shipcrate::shipcrate_main(std::vector<std::string>(argv, argv + argc));
}
