#include "daemon/os/stop_requests.hpp"

#include <windows.h>

namespace quillfen::os {
namespace {

HANDLE stopEvent() {
    static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // manual reset: stays set
    return event;
}

BOOL WINAPI onConsoleControl(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            SetEvent(stopEvent());
            return TRUE;  // handled: the process is not ended by the default handler
        default:
            return FALSE;
    }
}

}  // namespace

void holdStopRequests() {
    stopEvent();
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void waitForStopRequest() { WaitForSingleObject(stopEvent(), INFINITE); }

}  // namespace quillfen::os
