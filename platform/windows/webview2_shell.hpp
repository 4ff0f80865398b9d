#pragma once
// The Windows window shell: a top-level Win32 window holding a WebView2 web
// view that shows the packaged page, served from inside the executable at
// https://app.quillfen.invalid/ (webview2_page.hpp), with the bridge script
// added at document creation.
//
// WebView2Loader.dll is loaded at run time from the executable's folder; the
// program is never linked to it. open() tells whether a web view can be had
// at all (the loader is there, it finds a WebView2 runtime, the environment
// and the web view can be created) before any hook runs, so that the caller
// can choose another way to show the page when it cannot.
//
// Threads: open() and run() run on one thread, the UI thread (a COM
// single-threaded apartment with its message loop). Bound operations run on
// the system's thread pool, never on the UI thread; their answers, UI events,
// showing the window and quitting are posted to the UI thread. emitEvent,
// showWindow and quit may be called from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/util/error.hpp"
#include "platform/page_assets.hpp"
#include "platform/bridge_calls.hpp"
#include "platform/shell.hpp"

namespace quillfen::platform::windows {

namespace detail {
struct WebViewState;
}

struct WindowOptions {
    std::string title = "Quillfen Desktop";
    int width = 960;  // client area at 96 DPI, scaled by the monitor's DPI
    int height = 640;
    int minWidth = 820;  // no maximum
    int minHeight = 560;
    // Behind the page until it draws: #0F172A.
    uint8_t red = 15, green = 23, blue = 42;
    // Where the web view keeps its data; empty: %LOCALAPPDATA%\Quillfen Desktop\WebView2.
    std::wstring userDataFolder;
    // The loader; empty: WebView2Loader.dll in the executable's folder.
    std::wstring loaderPath;
};

struct Hooks {
    // Runs once on a thread of its own after the window has opened and before
    // the page is loaded. May be empty.
    std::function<void(Shell&)> startup;
    // Runs on run()'s thread once the message loop has ended. May be empty.
    std::function<void(Shell&)> shutdown;
};

using AssetLookup = std::function<const PageAsset*(std::string_view path)>;

class WebView2Shell final : public Shell {
public:
    WebView2Shell(WindowOptions options, platform::Binding binding, Hooks hooks, AssetLookup assets = findPageAsset);
    ~WebView2Shell() override;
    WebView2Shell(const WebView2Shell&) = delete;
    WebView2Shell& operator=(const WebView2Shell&) = delete;

    // Loads the loader, creates the (still hidden) window, the web view
    // environment and the web view, and sets the web view up. Fails, with
    // nothing left behind and no hook run, when there is no web view to be
    // had: no loader, no runtime, or creation failed.
    Status open();

    // After a successful open(): shows the window, runs the start-up hook,
    // loads the page and runs the message loop until quit(); then runs the
    // shut-down hook, closes the web view and the window and returns.
    // Closing the window only hides it.
    void run();

    void emitEvent(std::string_view name, std::string payloadJson) override;
    void showWindow() override;
    void quit() override;
    // The common item dialogs (IFileSaveDialog, IFileOpenDialog picking
    // folders), owned by the window.
    Result<std::string> chooseSavePath(std::string_view suggestedName) override;
    Result<std::string> chooseFolder() override;

private:
    std::shared_ptr<detail::WebViewState> state_;
};

}  // namespace quillfen::platform::windows
