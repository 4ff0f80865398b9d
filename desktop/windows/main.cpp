// quillfen-desktop.exe: the desktop client on Windows, a GUI program
// (wWinMain). Loads the settings, creates the one App, and shows the page in
// the WebView2 window shell with App bound and its two hooks, with the tray
// in the notification area, until "Quit" in the tray. Takes no command-line
// arguments.
//
// The web view is started through WebView2Loader.dll when a packager put it
// beside the program, else by the program's own search for the installed
// WebView2 runtime. One line on standard error says which way and which
// runtime (a GUI program has no console on Windows; started from a terminal
// under Wine, or with its error stream redirected, the line is there).
//
// Without a web view (no usable WebView2 runtime, or the web view cannot be
// created) the program keeps running with its tray and tunnel and opens the
// same page in the user's default browser through the loopback bridge;
// "Open Quillfen" in the tray opens it again, and the tray's tooltip says
// that the window runs in the browser. When the runtime is missing the page
// says so in one line with the runtime's download page. The exit status is 0
// either way, and the process ends without waiting for a tunnel that is
// still winding down.
#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>

#include "desktop/app.hpp"
#include "desktop/wiring.hpp"
#include "platform/windows/autostart_windows.hpp"
#include "platform/windows/browser_shell.hpp"
#include "platform/windows/notify_icon_tray.hpp"
#include "daemon/os/windows/text.hpp"
#include "platform/windows/webview2_shell.hpp"

#ifndef QUILLFEN_VERSION
#define QUILLFEN_VERSION "dev"
#endif

using namespace quillfen;

namespace {

void say(const std::string& line) {
    std::fprintf(stderr, "Quillfen Desktop: %s\n", line.c_str());
    std::fflush(stderr);
}

// What the page shows when there is no runtime to show it in a window.
platform::PageNotice runtimeNotice() {
    return {"The Quillfen window needs the Microsoft Edge WebView2 Runtime, so it opened in your browser.",
            "Get the WebView2 Runtime",
            "https://developer.microsoft.com/microsoft-edge/webview2/#download-section"};
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Created once and never freed: the process ends with endProcess.
    auto* tray = new platform::windows::NotifyIconTray();
    // The tray's balloon shows the desktop notifications.
    desktop::Wiring wired = desktop::wireDesktop(QUILLFEN_VERSION, tray, platform::windows::setSessionAutoStart,
                                                 platform::systemSecretStore().release(), tray);
    const platform::Hooks hooks = wired.hooks;
    auto* window = new platform::windows::WebView2Shell(platform::windows::WindowOptions{}, wired.bindings->binding(),
                                                       std::move(wired.hooks));
    const Status opened = window->open();
    if (opened) {
        say("web view started through " + window->startedWith());
        window->run();
        desktop::endProcess(0);
    }

    // No web view: the page in the default browser, the rest as usual.
    say("no web view (" + opened.error().text() + "); the window runs in the browser");
    wired.app->setTrayNote("window in the browser");
    std::optional<platform::PageNotice> notice;
    if (window->runtimeMissing()) notice = runtimeNotice();
    auto browser = platform::windows::BrowserShell::start(wired.bindings->binding(),
                                                          platform::windows::openInDefaultBrowser, std::move(notice));
    if (!browser) {
        const std::wstring text = os::windows::widen("Error: " + browser.error().text());
        MessageBoxW(nullptr, text.c_str(), L"Quillfen Desktop", MB_OK | MB_ICONERROR);
        desktop::endProcess(0);
    }
    platform::windows::BrowserShell* shell = browser->release();
    hooks.startup(*shell);
    shell->showWindow();
    shell->waitForQuit();
    hooks.shutdown(*shell);
    desktop::endProcess(0);
}
