#pragma once
// The tray icon with its menu. Every call may come from any thread.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillfen::platform {

class TrayItem {
public:
    virtual ~TrayItem() = default;
    virtual void setTitle(std::string title) = 0;
    virtual void disable() = 0;
    // The handler runs on the tray's own task.
    virtual void onClick(std::function<void()> handler) = 0;
};

class Tray {
public:
    virtual ~Tray() = default;
    // Registers the tray and starts its message loop on a task of its own;
    // returns at once. `onReady` runs once, on the tray's task, when the icon
    // exists; `onExit` when the tray goes away.
    virtual void run(std::function<void()> onReady, std::function<void()> onExit) = 0;
    virtual void setIcon(std::string_view png) = 0;
    virtual void setTooltip(std::string tooltip) = 0;
    virtual std::shared_ptr<TrayItem> addItem(std::string title, std::string tooltip) = 0;
    virtual void addSeparator() = 0;
};

}  // namespace quillfen::platform
