/*
 * Shows the page in the default browser by wrapping a loopback bridge server. start() builds the
 * shell only around a server that has started; events, quitting and waiting then pass straight to
 * it. start() itself opens no browser: that waits for showWindow().
 */
#include "platform/windows/browser_shell.hpp"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <thread>

#include "daemon/os/windows/text.hpp"

namespace quillfen::platform::windows {

using os::windows::widen;

// The address is widened before the thread starts, so the caller's string may go away at once.
void openInDefaultBrowser(const std::string& url) {
    // The shell may load extensions that want a single-threaded apartment,
    // and may take its time: a thread of its own.
    std::thread([wide = widen(url)] {
        const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
        // S_FALSE also counts as success and needs its own CoUninitialize; a failed initialisation
        // must not be balanced.
        if (SUCCEEDED(com)) CoUninitialize();
    }).detach();
}

Result<std::unique_ptr<BrowserShell>> BrowserShell::start(platform::Binding binding, Opener open,
                                                          std::optional<PageNotice> notice) {
    loopback::BridgeOptions opts;  // 127.0.0.1, a port the system picks, a random token
    opts.binding = std::move(binding);
    opts.notice = std::move(notice);
    auto server = loopback::BridgeServer::start(std::move(opts));
    if (!server) return fail(server.error());
    return std::unique_ptr<BrowserShell>(new BrowserShell(std::move(*server), std::move(open)));
}

BrowserShell::BrowserShell(std::unique_ptr<loopback::BridgeServer> server, Opener open)
    : server_(std::move(server)), open_(std::move(open)) {}

void BrowserShell::emitEvent(std::string_view name, std::string payloadJson) {
    server_->emitEvent(name, std::move(payloadJson));
}

void BrowserShell::showWindow() {
    server_->showWindow();
    // With an empty opener the server still hears of the show, but nothing opens.
    if (open_) open_(server_->pageURL());
}

void BrowserShell::quit() { server_->quit(); }

void BrowserShell::waitForQuit() { server_->waitForQuit(); }

}  // namespace quillfen::platform::windows
