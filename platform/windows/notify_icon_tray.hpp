#pragma once
// The tray on Windows: a notification-area icon (Shell_NotifyIconW) owned by
// a hidden window on a thread of the tray's own, with a popup menu on a
// click of the icon. Icons are the PNG bytes as given (PNG images are valid
// icon resources); item clicks run on the tray's thread; calls from other
// threads change the shared model and ask the tray's thread to show it. The
// icon is added again when the task bar restarts ("TaskbarCreated").
// Desktop notifications are the icon's balloon (NIF_INFO), shown by the
// tray's thread like every other change of the icon.
#include <memory>
#include <string>

#include "platform/notifier.hpp"
#include "platform/tray.hpp"

namespace quillfen::platform::windows {

class NotifyIconTray : public Tray, public Notifier {
public:
    NotifyIconTray();
    // Removes the icon and ends the tray's thread.
    ~NotifyIconTray() override;

    void run(std::function<void()> onReady, std::function<void()> onExit) override;
    void setIcon(std::string_view png) override;
    void setTooltip(std::string tooltip) override;
    std::shared_ptr<TrayItem> addItem(std::string title, std::string tooltip) override;
    void addSeparator() override;

    // Shows the balloon with `title` and `body` (cut to the 63 and 255
    // UTF-16 units the shell takes, at a character's boundary). Fails while
    // the tray has no icon; otherwise the tray's thread shows it.
    Status notify(const std::string& title, const std::string& body) override;

    // The last balloon the tray's thread handed to the shell: the texts as
    // passed and whether Shell_NotifyIconW took them.
    struct Balloon {
        std::wstring title;
        std::wstring text;
        bool shown = false;
        int count = 0;  // balloons handed over so far
    };
    Balloon lastBalloon() const;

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
