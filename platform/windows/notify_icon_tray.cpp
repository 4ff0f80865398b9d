#include "platform/windows/notify_icon_tray.hpp"

#include <windows.h>
#include <shellapi.h>

#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/os/windows/text.hpp"

namespace quillfen::platform::windows {

using quillfen::os::windows::widen;

namespace {

constexpr UINT kRefreshMessage = WM_APP + 2;  // show the model's icon and tooltip
constexpr UINT kQuitMessage = WM_APP + 3;     // remove the icon and end the loop
constexpr UINT kBalloonMessage = WM_APP + 4;  // show the next waiting balloon
constexpr UINT kFirstItemId = 100;

struct MenuEntry {
    UINT id = 0;  // 0: a separator
    std::wstring title;
    bool enabled = true;
    std::function<void()> onClick;
};

// At most `size - 1` UTF-16 units of `text` (the shell's fixed fields keep
// a terminating zero), ending in an ellipsis when cut, never half a pair.
std::wstring fitField(std::wstring text, size_t size) {
    if (text.size() < size) return text;
    text.resize(size - 2);
    if (!text.empty() && IS_HIGH_SURROGATE(text.back())) text.pop_back();
    text += L'\u2026';
    return text;
}

}  // namespace

struct NotifyIconTray::State {
    std::mutex mu;
    std::string png;
    std::wstring tooltip;
    std::vector<MenuEntry> menu;
    HWND window = nullptr;  // set on the tray's thread once the window exists
    HICON icon = nullptr;   // owned by the tray's thread
    UINT taskbarCreated = 0;
    bool added = false;
    bool quitting = false;  // the owner is going: end as soon as the loop runs
    std::function<void()> onReady, onExit;
    std::thread thread;
    std::deque<std::pair<std::wstring, std::wstring>> balloons;  // waiting for the tray's thread
    Balloon lastBalloon;

    // On the tray's thread: hands the next waiting balloon to the shell.
    void showBalloon(HWND hwnd) {
        std::pair<std::wstring, std::wstring> next;
        {
            std::lock_guard lock(mu);
            if (balloons.empty()) return;
            next = std::move(balloons.front());
            balloons.pop_front();
        }
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = hwnd;
        nid.uID = kIconId;
        nid.uFlags = NIF_INFO;
        nid.dwInfoFlags = NIIF_INFO;
        lstrcpynW(nid.szInfoTitle, next.first.c_str(), static_cast<int>(std::size(nid.szInfoTitle)));
        lstrcpynW(nid.szInfo, next.second.c_str(), static_cast<int>(std::size(nid.szInfo)));
        // An icon the shell lost (a restart of the task bar not yet seen)
        // is added again first.
        if (!added) show(hwnd, true);
        const bool shown = Shell_NotifyIconW(NIM_MODIFY, &nid);
        std::lock_guard lock(mu);
        lastBalloon.title = nid.szInfoTitle;
        lastBalloon.text = nid.szInfo;
        lastBalloon.shown = shown;
        ++lastBalloon.count;
    }

    void post(UINT message) {
        std::lock_guard lock(mu);
        if (window) PostMessageW(window, message, 0, 0);
    }

    // On the tray's thread: adds the icon (again) or brings it up to date.
    void show(HWND hwnd, bool add) {
        std::string bytes;
        std::wstring tip;
        {
            std::lock_guard lock(mu);
            bytes = png;
            tip = tooltip;
        }
        HICON next = bytes.empty() ? nullptr
                                   : CreateIconFromResourceEx(reinterpret_cast<PBYTE>(bytes.data()),
                                                              static_cast<DWORD>(bytes.size()), TRUE, 0x00030000, 0,
                                                              0, LR_DEFAULTCOLOR);
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = hwnd;
        nid.uID = kIconId;
        nid.uFlags = NIF_MESSAGE | NIF_TIP | (next ? NIF_ICON : 0);
        nid.uCallbackMessage = kCallbackMessage;
        nid.hIcon = next;
        lstrcpynW(nid.szTip, tip.c_str(), static_cast<int>(std::size(nid.szTip)));
        // Adding an icon the shell still has fails, and so does changing one
        // it lost: each falls back on the other.
        BOOL ok;
        if (add || !added) ok = Shell_NotifyIconW(NIM_ADD, &nid) || Shell_NotifyIconW(NIM_MODIFY, &nid);
        else ok = Shell_NotifyIconW(NIM_MODIFY, &nid) || Shell_NotifyIconW(NIM_ADD, &nid);
        added = ok;
        if (next) {
            if (icon) DestroyIcon(icon);
            icon = next;
        }
    }

    void remove(HWND hwnd) {
        if (!added) return;
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = hwnd;
        nid.uID = kIconId;
        Shell_NotifyIconW(NIM_DELETE, &nid);
        added = false;
    }

    // On the tray's thread: the popup menu built from the model, shown at the
    // cursor; the chosen item comes back as WM_COMMAND.
    void showMenu(HWND hwnd) {
        HMENU popup = CreatePopupMenu();
        {
            std::lock_guard lock(mu);
            for (const auto& e : menu) {
                if (e.id == 0) AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
                else AppendMenuW(popup, MF_STRING | (e.enabled ? 0 : MF_GRAYED), e.id, e.title.c_str());
            }
        }
        POINT at{};
        GetCursorPos(&at);
        SetForegroundWindow(hwnd);  // so that the menu closes when the user clicks elsewhere
        TrackPopupMenu(popup, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, hwnd, nullptr);
        PostMessageW(hwnd, WM_NULL, 0, 0);
        DestroyMenu(popup);
    }

    void click(UINT id) {
        std::function<void()> handler;
        {
            std::lock_guard lock(mu);
            for (const auto& e : menu)
                if (e.id == id && e.enabled) handler = e.onClick;
        }
        if (handler) handler();
    }

    static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<State*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
            return DefWindowProcW(hwnd, message, wParam, lParam);
        }
        if (self == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
        if (message == self->taskbarCreated && self->taskbarCreated != 0) {
            self->added = false;
            self->show(hwnd, true);
            return 0;
        }
        switch (message) {
            case kCallbackMessage:
                switch (LOWORD(lParam)) {
                    case WM_LBUTTONUP:
                    case WM_RBUTTONUP:
                    case WM_CONTEXTMENU:
                        self->showMenu(hwnd);
                        break;
                }
                return 0;
            case kRefreshMessage:
                self->show(hwnd, false);
                return 0;
            case kBalloonMessage:
                self->showBalloon(hwnd);
                return 0;
            case WM_COMMAND:
                if (HIWORD(wParam) == 0) self->click(LOWORD(wParam));
                return 0;
            case kQuitMessage:
                self->remove(hwnd);
                DestroyWindow(hwnd);
                return 0;
            case WM_DESTROY:
                PostQuitMessage(0);
                return 0;
        }
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }

    void loop() {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &State::windowProc;
        wc.hInstance = instance;
        wc.lpszClassName = kWindowClass;
        RegisterClassExW(&wc);
        taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
        // A hidden top-level window rather than a message-only one: only
        // top-level windows receive the "TaskbarCreated" broadcast.
        HWND hwnd = CreateWindowExW(0, kWindowClass, L"Quillfen Desktop", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                    nullptr, instance, this);
        if (hwnd == nullptr) {
            if (onExit) onExit();
            return;
        }
        {
            std::lock_guard lock(mu);
            window = hwnd;
            if (quitting) PostMessageW(hwnd, kQuitMessage, 0, 0);
        }
        show(hwnd, true);
        if (onReady) onReady();
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        {
            std::lock_guard lock(mu);
            window = nullptr;
        }
        if (icon) DestroyIcon(icon);
        icon = nullptr;
        if (onExit) onExit();
    }
};

namespace {

class Item : public TrayItem {
public:
    Item(std::shared_ptr<NotifyIconTray::State> state, UINT id) : state_(std::move(state)), id_(id) {}

    void setTitle(std::string title) override {
        update([&](MenuEntry& e) { e.title = widen(title); });
    }
    void disable() override {
        update([](MenuEntry& e) { e.enabled = false; });
    }
    void onClick(std::function<void()> handler) override {
        update([&](MenuEntry& e) { e.onClick = std::move(handler); });
    }

private:
    // The menu is built from the model each time it opens, so a change needs
    // no message to the tray's thread.
    template <class F>
    void update(F change) {
        std::lock_guard lock(state_->mu);
        for (auto& e : state_->menu)
            if (e.id == id_) change(e);
    }

    std::shared_ptr<NotifyIconTray::State> state_;
    UINT id_;
};

}  // namespace

NotifyIconTray::NotifyIconTray() : state_(std::make_shared<State>()) {}

NotifyIconTray::~NotifyIconTray() {
    {
        std::lock_guard lock(state_->mu);
        state_->quitting = true;
    }
    state_->post(kQuitMessage);
    if (state_->thread.joinable()) {
        if (state_->thread.get_id() == std::this_thread::get_id()) state_->thread.detach();
        else state_->thread.join();
    }
}

void NotifyIconTray::run(std::function<void()> onReady, std::function<void()> onExit) {
    state_->onReady = std::move(onReady);
    state_->onExit = std::move(onExit);
    state_->thread = std::thread([state = state_] { state->loop(); });
}

void NotifyIconTray::setIcon(std::string_view png) {
    {
        std::lock_guard lock(state_->mu);
        state_->png.assign(png);
    }
    state_->post(kRefreshMessage);
}

void NotifyIconTray::setTooltip(std::string tooltip) {
    {
        std::lock_guard lock(state_->mu);
        state_->tooltip = widen(tooltip);
    }
    state_->post(kRefreshMessage);
}

std::shared_ptr<TrayItem> NotifyIconTray::addItem(std::string title, std::string /*tooltip*/) {
    // Windows menus have no item tooltips; the title says it all.
    std::lock_guard lock(state_->mu);
    UINT id = kFirstItemId + static_cast<UINT>(state_->menu.size());
    state_->menu.push_back({id, widen(title), true, {}});
    return std::make_shared<Item>(state_, id);
}

Status NotifyIconTray::notify(const std::string& title, const std::string& body) {
    std::lock_guard lock(state_->mu);
    if (!state_->window || state_->quitting) return fail("the tray has no icon to show a notification on");
    state_->balloons.emplace_back(fitField(widen(title), sizeof(NOTIFYICONDATAW::szInfoTitle) / sizeof(wchar_t)),
                                  fitField(widen(body), sizeof(NOTIFYICONDATAW::szInfo) / sizeof(wchar_t)));
    PostMessageW(state_->window, kBalloonMessage, 0, 0);
    return {};
}

NotifyIconTray::Balloon NotifyIconTray::lastBalloon() const {
    std::lock_guard lock(state_->mu);
    return state_->lastBalloon;
}

void NotifyIconTray::addSeparator() {
    std::lock_guard lock(state_->mu);
    state_->menu.push_back({});
}

}  // namespace quillfen::platform::windows
