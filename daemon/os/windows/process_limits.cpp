#include "daemon/util/process_limits.hpp"

namespace quillfen {

// Windows has no per-process limit on sockets or handles to raise.
void raiseOpenFileLimit() {}

}  // namespace quillfen
