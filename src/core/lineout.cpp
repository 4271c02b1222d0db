/*
 * Writes text straight to a descriptor, past the stdio and iostream buffers, which both functions
 * flush under the same lock first; write_lines differs only in cutting the text after each
 * newline.
 */
#include "core/lineout.hpp"

#include "core/fileio.hpp"

#include <cstdio>
#include <iostream>
#include <mutex>

namespace bf {

namespace {

std::mutex& output_lock() {
    // Never destroyed: a worker may still print while the process exits.
    static auto* mu = new std::mutex;
    return *mu;
}

}  // namespace

int write_whole(int fd, std::string_view text) {
    std::lock_guard<std::mutex> g(output_lock());
    std::cout.flush();
    std::fflush(stdout);
    return write_fully(fd, text);
}

int write_lines(int fd, std::string_view text) {
    std::lock_guard<std::mutex> g(output_lock());
    std::cout.flush();
    std::fflush(stdout);
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        // The newline stays with its line: "a\nb" goes out as "a\n", then "b".
        end = end == std::string_view::npos ? text.size() : end + 1;
        if (int err = write_fully(fd, text.substr(0, end))) return err;
        text.remove_prefix(end);
    }
    return 0;
}

}  // namespace bf
