#pragma once
// The tray on Windows: a notification-area icon (Shell_NotifyIconW) owned by
// a hidden window on a thread of the tray's own, with a popup menu on a
// click of the icon. Icons are the PNG bytes as given (PNG images are valid
// icon resources); item clicks run on the tray's thread; calls from other
// threads change the shared model and ask the tray's thread to show it. The
// icon is added again when the task bar restarts ("TaskbarCreated").
#include <memory>

#include "platform/tray.hpp"

namespace quillfen::platform::windows {

class NotifyIconTray : public Tray {
public:
    NotifyIconTray();
    // Removes the icon and ends the tray's thread.
    ~NotifyIconTray() override;

    void run(std::function<void()> onReady, std::function<void()> onExit) override;
    void setIcon(std::string_view png) override;
    void setTooltip(std::string tooltip) override;
    std::shared_ptr<TrayItem> addItem(std::string title, std::string tooltip) override;
    void addSeparator() override;

    // The class name of the tray's hidden window and the id of its icon,
    // which identify the icon to the shell.
    static constexpr const wchar_t* kWindowClass = L"QuillfenDesktopTray";
    static constexpr unsigned kIconId = 1;
    // The message the shell sends the window for mouse actions on the icon
    // (lParam: WM_LBUTTONUP, WM_RBUTTONUP, WM_CONTEXTMENU...).
    static constexpr unsigned kCallbackMessage = 0x8000 + 1;  // WM_APP + 1

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quillfen::platform::windows
