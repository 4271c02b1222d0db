#include "core/nocore.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace bf {

void keep_memory_private() {
    // Not dumpable stops the core even where a pipe handler ignores the
    // size limit; the limit covers a process that becomes dumpable again.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace bf
