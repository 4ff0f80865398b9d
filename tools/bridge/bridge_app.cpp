#include "tools/bridge/bridge_app.hpp"

#include "desktop/tray_icons.hpp"

namespace quillfen::bridge {

namespace {

std::string iconName(std::string_view png) {
    if (png.empty()) return "none";
    if (png == desktop::connectedIcon()) return "connected";
    if (png == desktop::connectingIcon()) return "connecting";
    if (png == desktop::disconnectedIcon()) return "disconnected";
    return "unknown";
}

}  // namespace

desktop::Bindings bridgeBindings(desktop::App& app, platform::RecordingTray& tray) {
    desktop::Bindings b = desktop::bindApp(app);
    b.add("HarnessTray", [&tray](const json::array& args) -> Result<json::value> {
        if (!args.empty()) return fail("HarnessTray: expected 0 arguments, got " + std::to_string(args.size()));
        auto snap = tray.snapshot();
        std::vector<const platform::RecordingTray::ItemView*> items;
        for (const auto& item : snap.items) {
            if (!item.separator) items.push_back(&item);
        }
        json::object o;
        o["icon"] = iconName(snap.icon);
        o["tooltip"] = snap.tooltip;
        o["status"] = items.size() > 0 ? items[0]->title : std::string();
        o["toggle"] = items.size() > 1 ? items[1]->title : std::string();
        return json::value(std::move(o));
    });
    b.add("HarnessTrayClick", [&tray](const json::array& args) -> Result<json::value> {
        if (args.size() != 1) {
            return fail("HarnessTrayClick: expected 1 argument, got " + std::to_string(args.size()));
        }
        if (!args[0].is_string()) return fail(std::string("HarnessTrayClick: argument 1 must be a string"));
        const std::string which(args[0].get_string());
        const char* title = which == "toggle" ? "Start tunnel"
                            : which == "open" ? "Open Quillfen"
                            : which == "quit" ? "Quit"
                                              : nullptr;
        if (!title) return fail("HarnessTrayClick: unknown item \"" + which + "\" (toggle, open or quit)");
        if (auto s = tray.click(title); !s) return fail(s.error());
        return json::value(nullptr);
    });
    return b;
}

}  // namespace quillfen::bridge
