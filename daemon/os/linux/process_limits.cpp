/*
 * Raises the soft descriptor limit to the hard one, which needs no privilege, and on glibc returns
 * free heap memory to the system.
 */
#include "daemon/util/process_limits.hpp"

#include <sys/resource.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace quillfen {

void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);  // a refusal keeps the soft limit
}

void releaseFreeMemory() {
#ifdef __GLIBC__
    (void)malloc_trim(0);
#endif
}

}  // namespace quillfen
