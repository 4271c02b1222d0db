#pragma once
// Programs that hold passwords, keys or the daemon's shared secret in memory
// call this first thing: a crash then leaves no core file with them in it,
// and no other process of the same user may read the memory (ptrace,
// /proc/PID/mem). Failures are ignored: there is nothing better to do.
namespace bf {

void keep_memory_private();

}  // namespace bf
