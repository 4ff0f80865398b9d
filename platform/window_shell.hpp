#pragma once
// What every window shell (platform/linux/gtk_shell.hpp,
// platform/windows/webview2_shell.hpp) is started with: the window's
// options, the application's two hooks and where the page's files come from.
// Each shell implements only its own primitives; the desktop wires the App to
// them once (desktop/wiring.hpp).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/page_assets.hpp"
#include "platform/shell.hpp"

namespace quillfen::platform {

struct WindowOptions {
    std::string title = "Quillfen Desktop";
    int width = 960;  // the client area, at 96 DPI where the system scales
    int height = 640;
    int minWidth = 820;  // no maximum
    int minHeight = 560;
    // Painted by the window and by the web view until the page draws: #0F172A.
    uint8_t red = 15, green = 23, blue = 42;
    double alpha = 1.0;
    // The program's name on a Linux desktop (application name and WM class).
    std::string programName = "Quillfen Desktop";
};

struct Hooks {
    // Runs once on a thread of its own after the window has opened and before
    // the page is loaded, so it has finished before the page can call
    // anything. May be empty.
    std::function<void(Shell&)> startup;
    // Runs on the shell's thread once its loop has ended. May be empty.
    std::function<void(Shell&)> shutdown;
};

// Where the page's files come from: the packaged page unless a test gives
// its own.
using AssetLookup = std::function<const PageAsset*(std::string_view path)>;

}  // namespace quillfen::platform
