#pragma once
// What the tray shows for a tunnel state: the icon, the tooltip, the status
// line and the title of the start/stop item. App applies it to the tray
// menu's items whenever the state may have changed.
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/records.hpp"

namespace quillfen::desktop {

struct TrayView {
    std::string_view icon;  // PNG bytes
    std::string tooltip;
    std::string status;
    std::string toggle;
};

// Connected (with the uptime), connecting or disconnected, from the status.
TrayView trayView(const TunnelStatus& st);

// Text of the tray's status line for an uptime: "0s", "59s", "1m 0s", "25h 1m".
std::string fmtUptime(int64_t seconds);

}  // namespace quillfen::desktop
