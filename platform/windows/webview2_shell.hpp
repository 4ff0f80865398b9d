#pragma once
// The Windows window shell: a top-level Win32 window holding a WebView2 web
// view that shows the packaged page, served from inside the executable at
// https://app.quillfen.invalid/ (webview2_page.hpp), with the bridge script
// added at document creation.
//
// The runtime is started one of two ways: through Microsoft's
// WebView2Loader.dll when a packager put it beside the executable (loaded at
// run time; the program is never linked to it), else by the program itself
// (webview2_runtime.hpp: the installed runtime found in the registry and its
// client DLL loaded). open() tells whether a web view can be had at all (a
// usable runtime, the environment and the web view created) before any hook
// runs, so that the caller can choose another way to show the page when it
// cannot.
//
// Threads: open() and run() run on one thread, the UI thread (a COM
// single-threaded apartment with its message loop). Bound operations run on
// the shell's BridgeWorkers (platform/bridge_calls.hpp), never on the UI thread; their answers, UI events,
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
#include "platform/window_shell.hpp"

namespace quillfen::platform::windows {

namespace detail {
struct WebViewState;
}

// The shared options, and where the web view's data and the loader are.
struct WindowOptions : platform::WindowOptions {
    // Where the web view keeps its data; empty: %LOCALAPPDATA%\Quillfen Desktop\WebView2.
    std::wstring userDataFolder;
    // The loader; empty: WebView2Loader.dll in the executable's folder when
    // it is there, else the built-in search.
    std::wstring loaderPath;
};
using Hooks = platform::Hooks;
using AssetLookup = platform::AssetLookup;

class WebView2Shell final : public Shell {
public:
    WebView2Shell(WindowOptions options, platform::Binding binding, Hooks hooks, AssetLookup assets = findPageAsset);
    ~WebView2Shell() override;
    WebView2Shell(const WebView2Shell&) = delete;
    WebView2Shell& operator=(const WebView2Shell&) = delete;

    // Finds the runtime (through the loader, or the built-in search), creates
    // the (still hidden) window, the web view environment and the web view,
    // and sets the web view up. Fails, with nothing left behind and no hook
    // run, when there is no web view to be had: no usable runtime, or
    // creation failed.
    Status open();

    // After a successful open(): how the web view was started and which
    // runtime it runs on, e.g. "the built-in loader, WebView2 runtime
    // 138.0.3351.48 (stable channel, machine)".
    const std::string& startedWith() const;
    // After a failed open(): whether it failed because no usable WebView2
    // runtime is installed (none found, or too old), which the user can mend.
    bool runtimeMissing() const;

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
