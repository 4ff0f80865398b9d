/*
 * Gives a browser test eyes and hands on the recorded tray through the same bindings the page
 * calls. bridgeBindings starts from the application's own set and adds two functions: one turns a
 * tray snapshot into JSON, the other turns a short word into a menu title and clicks it. Both hold
 * the tray by reference, so it must outlive the returned bindings.
 */
#include "tools/bridge/bridge_app.hpp"

#include "desktop/tray_icons.hpp"

namespace quillfen::bridge {

namespace {

std::string iconName(std::string_view png) {
    // The tray keeps only image bytes, so the state is found by comparing them with each known
    // icon.
    if (png.empty()) return "none";
    if (png == desktop::connectedIcon()) return "connected";
    if (png == desktop::connectingIcon()) return "connecting";
    if (png == desktop::disconnectedIcon()) return "disconnected";
    return "unknown";
}

json::value trayState(testing::RecordingTray& tray) {
    auto snap = tray.snapshot();
    std::vector<const testing::RecordingTray::ItemView*> items;
    for (const auto& item : snap.items) {
        // Separators are skipped so that positions 0 and 1 below are the first two real items.
        if (!item.separator) items.push_back(&item);
    }
    json::object o;
    o["icon"] = iconName(snap.icon);
    o["tooltip"] = snap.tooltip;
    o["status"] = items.size() > 0 ? items[0]->title : std::string();
    o["toggle"] = items.size() > 1 ? items[1]->title : std::string();
    return o;
}

Status clickTrayItem(testing::RecordingTray& tray, const std::string& which) {
    const char* title = which == "toggle" ? "Start tunnel"
                        : which == "open" ? "Open Quillfen"
                        : which == "quit" ? "Quit"
                                          : nullptr;
    if (!title) return fail("HarnessTrayClick: unknown item \"" + which + "\" (toggle, open or quit)");
    return tray.click(title);
}

}  // namespace

desktop::Bindings bridgeBindings(desktop::App& app, testing::RecordingTray& tray) {
    desktop::Bindings b = desktop::bindApp(app);
    b.add("HarnessTray", desktop::bindFunction([&tray] { return trayState(tray); }));
    b.add("HarnessTrayClick", desktop::bindFunction([&tray](std::string which) { return clickTrayItem(tray, which); }));
    return b;
}

}  // namespace quillfen::bridge
