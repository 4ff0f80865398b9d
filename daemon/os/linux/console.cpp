#include "daemon/os/console.hpp"

#include <unistd.h>

namespace quillfen::os {

void writeStandardStreamsAsIs() {}  // Linux streams never translate

bool standardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace quillfen::os
