#include "CoreDumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace CoreDumps {

void disable()
{
    // Either alone leaves a way: a piped core pattern (systemd-coredump) is
    // run whatever the core limit, and the tools we start are dumpable again.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

} // namespace CoreDumps
