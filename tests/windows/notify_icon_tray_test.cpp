// The notification-area tray under Wine with an X server (Xvfb): the icon is
// added, its menu lists the items with the status line disabled, a chosen
// item's handler runs on the tray's thread, titles change, the icon comes
// back after the task bar restarts and goes with the tray.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/tray_icons.hpp"
#include "platform/windows/notify_icon_tray.hpp"
#include "tests/support/wait.hpp"

using namespace quillfen;
using platform::windows::NotifyIconTray;
using namespace std::chrono_literals;
using quillfen::testing::waitUntil;

namespace {

// True when the shell knows an icon of `window` (changing its tooltip
// succeeds only for an icon that exists).
bool shellHasIcon(HWND window, const wchar_t* tip) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = window;
    nid.uID = NotifyIconTray::kIconId;
    nid.uFlags = NIF_TIP;
    lstrcpynW(nid.szTip, tip, 128);
    return Shell_NotifyIconW(NIM_MODIFY, &nid);
}

// Up to a minute: a first Wine start is slow.
constexpr auto kWineLimit = 60s;

struct MenuItemSeen {
    std::wstring title;
    bool separator = false;
    bool grayed = false;
    UINT id = 0;
};

// Opens the menu as a click on the icon does, reads it while it is shown and
// closes it again.
std::vector<MenuItemSeen> openMenu(HWND window) {
    PostMessageW(window, NotifyIconTray::kCallbackMessage, NotifyIconTray::kIconId, WM_RBUTTONUP);
    HWND menuWindow = nullptr;
    HMENU menu = nullptr;
    waitUntil([&] {
        menuWindow = FindWindowW(L"#32768", nullptr);
        if (menuWindow && IsWindowVisible(menuWindow))
            menu = reinterpret_cast<HMENU>(SendMessageW(menuWindow, MN_GETHMENU, 0, 0));
        return menu != nullptr;
    }, kWineLimit);
    std::vector<MenuItemSeen> items;
    if (!menu) return items;
    int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
        MenuItemSeen item;
        UINT state = GetMenuState(menu, i, MF_BYPOSITION);
        item.separator = state & MF_SEPARATOR;
        item.grayed = state & MF_GRAYED;
        item.id = GetMenuItemID(menu, i);
        wchar_t title[256] = {};
        GetMenuStringW(menu, i, title, 256, MF_BYPOSITION);
        item.title = title;
        items.push_back(item);
    }
    PostMessageW(menuWindow, WM_KEYDOWN, VK_ESCAPE, 0);
    waitUntil([] {
        HWND w = FindWindowW(L"#32768", nullptr);
        return w == nullptr || !IsWindowVisible(w);
    }, kWineLimit);
    return items;
}

}  // namespace

TEST(NotifyIconTray, IconMenuClicksAndRestartOfTheTaskBar) {
    auto tray = std::make_unique<NotifyIconTray>();
    std::mutex mu;
    std::condition_variable changed;
    bool ready = false;
    std::thread::id trayThread, clickThread;
    int clicks = 0;

    tray->run(
        [&] {
            std::lock_guard lock(mu);
            ready = true;
            trayThread = std::this_thread::get_id();
            changed.notify_all();
        },
        [] {});
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return ready; }));
    }
    EXPECT_NE(trayThread, std::this_thread::get_id());

    tray->setIcon(desktop::disconnectedIcon());
    tray->setTooltip("Quillfen \xe2\x80\x94 disconnected");
    auto status = tray->addItem("Disconnected", "");
    status->disable();
    tray->addSeparator();
    auto toggle = tray->addItem("Start tunnel", "Start or stop the tunnel");
    tray->addItem("Open Quillfen", "Show the window");
    tray->addSeparator();
    tray->addItem("Quit", "Quit Quillfen Desktop");
    toggle->onClick([&] {
        std::lock_guard lock(mu);
        ++clicks;
        clickThread = std::this_thread::get_id();
        changed.notify_all();
    });

    HWND window = FindWindowW(NotifyIconTray::kWindowClass, nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(shellHasIcon(window, L"Quillfen \u2014 disconnected"));

    auto items = openMenu(window);
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0].title, L"Disconnected");
    EXPECT_TRUE(items[0].grayed);
    EXPECT_TRUE(items[1].separator);
    EXPECT_EQ(items[2].title, L"Start tunnel");
    EXPECT_FALSE(items[2].grayed);
    EXPECT_EQ(items[3].title, L"Open Quillfen");
    EXPECT_TRUE(items[4].separator);
    EXPECT_EQ(items[5].title, L"Quit");

    // The menu's choice arrives as WM_COMMAND with the item's id.
    PostMessageW(window, WM_COMMAND, MAKEWPARAM(items[2].id, 0), 0);
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return clicks == 1; }));
        EXPECT_EQ(clickThread, trayThread);
    }
    // The disabled status line runs nothing.
    PostMessageW(window, WM_COMMAND, MAKEWPARAM(items[0].id, 0), 0);

    toggle->setTitle("Stop tunnel");
    status->setTitle("Connecting\xe2\x80\xa6");
    items = openMenu(window);
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0].title, L"Connecting\u2026");
    EXPECT_EQ(items[2].title, L"Stop tunnel");

    // The task bar restarts and has lost the icon: it is added again.
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = window;
    nid.uID = NotifyIconTray::kIconId;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &nid));
    EXPECT_FALSE(shellHasIcon(window, L"gone"));
    SendMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(shellHasIcon(window, L"back"));

    {
        std::lock_guard lock(mu);
        EXPECT_EQ(clicks, 1);
    }
    tray.reset();
    EXPECT_EQ(FindWindowW(NotifyIconTray::kWindowClass, nullptr), nullptr);
    EXPECT_FALSE(shellHasIcon(window, L"after"));
}

TEST(NotifyIconTray, ShowsNotificationsAsTheIconsBalloon) {
    auto tray = std::make_unique<NotifyIconTray>();
    platform::Notifier& notifier = *tray;
    // No icon yet: nothing to show a balloon on.
    auto early = notifier.notify("Tunnel disconnected", "too early");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().text(), "the tray has no icon to show a notification on");

    std::mutex mu;
    std::condition_variable changed;
    bool ready = false;
    tray->run(
        [&] {
            std::lock_guard lock(mu);
            ready = true;
            changed.notify_all();
        },
        [] {});
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return ready; }));
    }
    tray->setIcon(desktop::disconnectedIcon());

    struct Case {
        std::string title, body;
        std::wstring wantTitle, wantText;
    };
    // Cut to the shell's fields (63 and 255 units), ending in an ellipsis,
    // never inside a surrogate pair (U+1F600 is one).
    const std::string smiley = "\xf0\x9f\x98\x80";
    std::string longBody = std::string(253, 'b') + smiley + "tail";
    std::wstring wantLong = std::wstring(253, L'b') + L"\u2026";
    const Case cases[] = {
        {"Tunnel disconnected", "No connection for 30s \xe2\x80\x94 still retrying.", L"Tunnel disconnected",
         L"No connection for 30s \u2014 still retrying."},
        {std::string(70, 't'), longBody, std::wstring(62, L't') + L"\u2026", wantLong},
        {"Delivery failed", std::string(254, 'b') + smiley, L"Delivery failed", std::wstring(254, L'b') + L"\u2026"},
    };
    int count = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(notifier.notify(c.title, c.body));
        ++count;
        ASSERT_TRUE(waitUntil([&] { return tray->lastBalloon().count == count; }, kWineLimit));
        const auto seen = tray->lastBalloon();
        EXPECT_TRUE(seen.shown) << count;
        EXPECT_EQ(seen.title, c.wantTitle) << count;
        EXPECT_EQ(seen.text, c.wantText) << count;
        EXPECT_LE(seen.title.size(), 63u);
        EXPECT_LE(seen.text.size(), 255u);
    }

    // The shell still has the icon, with its tooltip.
    HWND window = FindWindowW(NotifyIconTray::kWindowClass, nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(shellHasIcon(window, L"after the balloons"));
}
