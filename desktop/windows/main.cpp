// quillfen-desktop.exe: the desktop client on Windows, a GUI program
// (wWinMain). Loads the settings, creates the one App, and shows the page in
// the WebView2 window shell with App bound and its two hooks, with the tray
// in the notification area, until "Quit" in the tray. Takes no command-line
// arguments.
//
// Without a web view (no WebView2Loader.dll beside the program, no WebView2
// runtime, or the web view cannot be created) the program keeps running with
// its tray and tunnel and opens the same page in the user's default browser
// through the loopback bridge; "Open Quillfen" in the tray opens it again. A
// GUI program has no console, so an error line on standard error would reach
// no one. The exit status is 0 either way, and the process ends without
// waiting for a tunnel that is still winding down.
#include <windows.h>

#include <string>

#include "desktop/app.hpp"
#include "desktop/bindings.hpp"
#include "desktop/settings.hpp"
#include "platform/windows/autostart_windows.hpp"
#include "platform/windows/browser_shell.hpp"
#include "platform/windows/notify_icon_tray.hpp"
#include "daemon/os/windows/text.hpp"
#include "platform/windows/webview2_shell.hpp"
#include "platform/secret_store.hpp"

#ifndef QUILLFEN_VERSION
#define QUILLFEN_VERSION "dev"
#endif

using namespace quillfen;

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const std::string version = QUILLFEN_VERSION;
    desktop::DesktopConfig cfg = desktop::loadDesktopConfig();

    // Created once and never freed: the process ends with endProcess.
    auto* tray = new platform::windows::NotifyIconTray();
    desktop::AppDeps deps;
    deps.runTunnel = desktop::realTunnelRunner();
    deps.setSessionAutoStart = platform::windows::setSessionAutoStart;
    deps.tray = tray;
    // Never freed, as the App.
    deps.secrets = platform::systemSecretStore().release();
    auto* app = new desktop::App(version, std::move(cfg), std::move(deps));
    auto* bindings = new desktop::Bindings(desktop::bindApp(*app));
    platform::windows::Hooks hooks;
    hooks.startup = [app](platform::Shell& shell) { app->startup(shell); };
    hooks.shutdown = [app](platform::Shell& shell) { app->shutdown(shell); };
    auto* window = new platform::windows::WebView2Shell(platform::windows::WindowOptions{}, bindings->binding(),
                                                       std::move(hooks));
    if (window->open()) {
        window->run();
        desktop::endProcess(0);
    }

    // No web view: the page in the default browser, the rest as usual.
    auto browser = platform::windows::BrowserShell::start(bindings->binding());
    if (!browser) {
        const std::wstring text = os::windows::widen("Error: " + browser.error().text());
        MessageBoxW(nullptr, text.c_str(), L"Quillfen Desktop", MB_OK | MB_ICONERROR);
        desktop::endProcess(0);
    }
    platform::windows::BrowserShell* shell = browser->release();
    app->startup(*shell);
    shell->showWindow();
    shell->waitForQuit();
    app->shutdown(*shell);
    desktop::endProcess(0);
}
