#pragma once
// Looking at top-level windows of an X server the way a window manager
// would, for tests of the desktop program: find a window by title, read its
// size, state and size hints, and ask it to close (WM_DELETE_WINDOW).
#include <optional>
#include <string>

namespace quillfen::testing {

struct XWindowInfo {
    unsigned long id = 0;
    int width = 0;
    int height = 0;
    bool viewable = false;  // mapped and shown
    int minWidth = 0;       // from WM_NORMAL_HINTS; 0 when none
    int minHeight = 0;
};

class XDisplay {
public:
    // Connects to DISPLAY; check ok() before use.
    XDisplay();
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;
    bool ok() const { return display_ != nullptr; }

    // The window whose _NET_WM_NAME (or WM_NAME) is `title` and that is
    // `width` wide (0: any), searched through the whole tree.
    std::optional<XWindowInfo> find(const std::string& title, int width = 0);
    std::optional<XWindowInfo> info(unsigned long id);
    // Sends WM_DELETE_WINDOW, as a window manager's close button does.
    bool requestClose(unsigned long id);

private:
    void* display_ = nullptr;
};

}  // namespace quillfen::testing
