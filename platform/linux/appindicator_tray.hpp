#pragma once
// The Linux tray: an Ayatana AppIndicator (a StatusNotifierItem on the
// session bus, with its menu exported over com.canonical.dbusmenu), driven
// by the GTK main loop that the window shell runs.
//
// Every call may come from any thread; the work is handed to the GTK thread
// in call order. The ready handler and the click handlers run one at a time
// on the tray's own task thread, never on the GTK thread, so a handler may
// take its time without freezing the window.
//
// The indicator takes icons by name, not as bytes: setIcon writes each
// distinct image once, named after its content, into a private folder (mode
// 0700) under the user's runtime folder and points the indicator at it.
#include <memory>
#include <string>

#include "platform/tray.hpp"

namespace quillfen::platform::gtk {

namespace detail {
struct TrayState;
}

class AppIndicatorTray final : public Tray {
public:
    // `id` names the indicator on the bus; `iconDir` overrides the folder for
    // the icon files (default: <user runtime dir>/quillfen-desktop/tray).
    explicit AppIndicatorTray(std::string id = "quillfen-desktop", std::string iconDir = {});
    // Runs the exit handler (when run() was called) and stops the task thread;
    // the indicator is released on the GTK thread.
    ~AppIndicatorTray() override;
    AppIndicatorTray(const AppIndicatorTray&) = delete;
    AppIndicatorTray& operator=(const AppIndicatorTray&) = delete;

    void run(std::function<void()> onReady, std::function<void()> onExit) override;
    void setIcon(std::string_view png) override;
    void setTooltip(std::string tooltip) override;
    std::shared_ptr<TrayItem> addItem(std::string title, std::string tooltip) override;
    void addSeparator() override;

    // The folder the icon files go to.
    const std::string& iconDir() const;

private:
    std::shared_ptr<detail::TrayState> state_;
};

}  // namespace quillfen::platform::gtk
