#include "daemon/util/process_limits.hpp"

namespace quillfen {

// Windows has no per-process limit on sockets or handles to raise.
void raiseOpenFileLimit() {}

// The process heap decommits free room on its own.
void releaseFreeMemory() {}

}  // namespace quillfen
