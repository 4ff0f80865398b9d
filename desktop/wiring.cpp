/*
 * Loads the settings, collects the platform's pieces in one AppDeps and builds the App from them.
 * The bindings and both hooks are then made over that same App, so it has to exist first.
 */
#include "desktop/wiring.hpp"

#include "desktop/history_store.hpp"
#include "desktop/settings.hpp"

namespace quillfen::desktop {

Wiring wireDesktop(std::string version, platform::Tray* tray, platform::AutoStartFn setSessionAutoStart,
                   platform::SecretStore* secrets, platform::Notifier* notifier) {
    DesktopConfig cfg = loadDesktopConfig();
    AppDeps deps;
    // The history on disk, in the user's data folder; never freed, as the App.
    deps.history = new HistoryStore({.path = HistoryStore::defaultPath()});
    deps.runTunnel = realTunnelRunner();
    deps.setSessionAutoStart = std::move(setSessionAutoStart);
    deps.tray = tray;
    deps.secrets = secrets;
    deps.notifier = notifier;
    auto* app = new App(std::move(version), std::move(cfg), std::move(deps));
    auto* bindings = new Bindings(bindApp(*app));
    platform::Hooks hooks;
    // The hooks capture the pointer by value, so they can be moved out and run after this function
    // has returned.
    hooks.startup = [app](platform::Shell& shell) { app->startup(shell); };
    hooks.shutdown = [app](platform::Shell& shell) { app->shutdown(shell); };
    return {app, bindings, std::move(hooks)};
}

}  // namespace quillfen::desktop
