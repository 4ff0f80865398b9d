#pragma once
// The Linux window shell: a GTK 3 window holding a WebKitGTK web view that
// shows the packaged page, served from inside the executable at
// quillfen://app/, with the bridge script injected into it.
//
// Threads: run() owns the GTK main loop on the thread that calls it. Bound
// operations run on the bridge's pool of workers (BridgeWorkers), never on
// the GTK thread; their answers, UI events, showing the window and quitting
// are handed to the GTK thread. emitEvent, showWindow and quit may be called
// from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/util/error.hpp"
#include "daemon/util/json.hpp"
#include "platform/bridge_calls.hpp"
#include "platform/page_assets.hpp"
#include "platform/shell.hpp"
#include "platform/window_shell.hpp"

namespace quillfen::platform::gtk {

namespace detail {
struct ShellState;
}

using WindowOptions = platform::WindowOptions;
using Hooks = platform::Hooks;
using AssetLookup = platform::AssetLookup;

class GtkShell final : public Shell {
public:
    GtkShell(WindowOptions options, platform::Binding binding, Hooks hooks, AssetLookup assets = findPageAsset);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Starts GTK, opens the window, runs the start-up hook, loads the page and
    // runs the main loop until quit(); then runs the shut-down hook, closes
    // the window and returns. Fails when GTK cannot start (no display) or
    // when called a second time. Closing the window only hides it.
    Status run();

    void emitEvent(std::string_view name, std::string payloadJson) override;
    void showWindow() override;
    void quit() override;
    // GTK's file chooser (the portal's own where one runs), modal to the window.
    Result<std::string> chooseSavePath(std::string_view suggestedName) override;
    Result<std::string> chooseFolder() override;

private:
    std::shared_ptr<detail::ShellState> state_;
};

}  // namespace quillfen::platform::gtk
