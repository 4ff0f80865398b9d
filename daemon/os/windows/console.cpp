/*
 * Switches stdout and stderr to binary mode, so a written "\n" stays one byte.
 */
#include "daemon/os/console.hpp"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace quillfen::os {

void writeStandardStreamsAsIs() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace quillfen::os
