#include "daemon/os/console.hpp"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace quillfen::os {

void writeStandardStreamsAsIs() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

bool standardOutputIsTerminal() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == INVALID_HANDLE_VALUE || out == nullptr || !GetConsoleMode(out, &mode)) return false;
    SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    return true;
}

}  // namespace quillfen::os
