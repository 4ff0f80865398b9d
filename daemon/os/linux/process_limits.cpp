#include "daemon/util/process_limits.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace quillfen {

void raiseOpenFileLimit() {
#ifndef _WIN32
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);  // a refusal keeps the soft limit
#endif
}

}  // namespace quillfen
