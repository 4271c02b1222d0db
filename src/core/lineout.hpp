#pragma once
// What the command-line programs print on standard output and error. Several
// threads of one program (fleet workers) print at the same time, so what
// one of them prints goes out in whole writes, under one process-wide lock:
// lines of different threads never mix, whatever the stream is connected to.
// Earlier output still buffered in the C++ and C standard output streams
// goes first. Both return 0, or the errno of the write that failed (EPIPE:
// the reader has gone).
#include <string_view>

namespace bf {

// `text` in one write (the rest of a short write follows at once).
int write_whole(int fd, std::string_view text);
// `text` in one write per line ("\n" ends a line; a last line without one
// is written as it is).
int write_lines(int fd, std::string_view text);

}  // namespace bf
