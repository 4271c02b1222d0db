#pragma once
// What the command-line programs print on standard output and error. Several
// threads of one program (fleet workers) print at the same time, so each
// line goes out in one write(2), under one process-wide lock: lines of
// different threads never mix, whatever the stream is connected to.
#include <string_view>

namespace bf {

// Writes `text` to `fd`, one write per line ("\n" ends a line; a last line
// without one is written as it is). Earlier output still buffered in the
// C++ and C standard output streams goes first. Returns 0, or the errno of
// the write that failed (EPIPE: the reader has gone).
int write_lines(int fd, std::string_view text);

}  // namespace bf
