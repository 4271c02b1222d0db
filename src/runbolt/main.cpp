#include "runbolt/runbolt.hpp"

int main(int argc, char** argv) { return bf::runbolt_main(std::vector<std::string>(argv, argv + argc)); }
