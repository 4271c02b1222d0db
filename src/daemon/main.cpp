// The daemon program.
#include "core/nocore.hpp"
#include "daemon/daemon_main.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
    bf::keep_memory_private();
    std::vector<std::string> args(argv + 1, argv + argc);
    int status = bf::daemon_main(std::move(args));
    // Connection threads are never joined: end without running static
    // destructors under them.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}
