#pragma once
// Stands in for a desktop panel on the session bus: owns
// org.kde.StatusNotifierWatcher, so that tray icons register with it, then
// reads an item's properties and drives its com.canonical.dbusmenu menu the
// way a panel does (layout, clicks).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillfen::testing {

class StatusNotifierHost {
public:
    struct Item {
        std::string busName;
        std::string path;
    };
    struct MenuEntry {
        int id = 0;
        std::string label;
        bool enabled = true;
        bool visible = true;
        bool separator = false;
    };

    // Connects to the session bus of DBUS_SESSION_BUS_ADDRESS and takes the
    // watcher's name; none (and why in `whyNot`) when that fails.
    static std::unique_ptr<StatusNotifierHost> start(std::string& whyNot);
    ~StatusNotifierHost();

    // The first item that registers, waiting up to `limit`.
    std::optional<Item> waitForItem(std::chrono::milliseconds limit);
    // A text property of org.kde.StatusNotifierItem (also object paths);
    // none when it cannot be read.
    std::optional<std::string> property(const Item& item, const char* name);
    // The menu's top-level entries, in order.
    std::vector<MenuEntry> menu(const Item& item);
    // Sends a "clicked" event to entry `id`; false when the call fails.
    bool click(const Item& item, int id);

    struct Impl;

private:
    explicit StatusNotifierHost(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The entries' labels in order, "--" for a separator.
std::vector<std::string> menuLabels(const std::vector<StatusNotifierHost::MenuEntry>& entries);
// The id of the entry labelled `label`, or -1.
int menuId(const std::vector<StatusNotifierHost::MenuEntry>& entries, const std::string& label);

}  // namespace quillfen::testing
