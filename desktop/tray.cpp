/*
 * Maps a tunnel status to what the tray shows and formats the uptime for it, without keeping state
 * or touching the tray.
 */
#include "desktop/tray.hpp"

#include "desktop/tray_icons.hpp"

namespace quillfen::desktop {

std::string fmtUptime(int64_t s) {
    if (s <= 0) return "0s";
    const int64_t h = s / 3600;
    const int64_t m = (s % 3600) / 60;
    const int64_t r = s % 60;
    // From one hour on the seconds are dropped: 90061 gives "25h 1m".
    if (h > 0) return std::to_string(h) + "h " + std::to_string(m) + "m";
    if (m > 0) return std::to_string(m) + "m " + std::to_string(r) + "s";
    return std::to_string(r) + "s";
}

TrayView trayView(const TunnelStatus& st) {
    // Tested before the plain connected case, which would otherwise hide the waiting text.
    if (st.Connected && !st.Waiting.empty()) {
        return {connectingIcon(), "Quillfen — " + st.Waiting, st.Waiting, "Stop tunnel"};
    }
    if (st.Connected) {
        return {connectedIcon(), "Quillfen — connected", "Connected · " + fmtUptime(st.UptimeSec), "Stop tunnel"};
    }
    if (st.Running) return {connectingIcon(), "Quillfen — connecting…", "Connecting…", "Stop tunnel"};
    return {disconnectedIcon(), "Quillfen — disconnected", "Disconnected", "Start tunnel"};
}

}  // namespace quillfen::desktop
