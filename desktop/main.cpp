// quillfen-desktop: the desktop client. Loads the settings, creates the one
// App, and runs the window shell (the packaged page, App bound, its two
// hooks) until the application quits from the tray. Takes no command-line
// arguments. A shell that cannot start is reported as one "Error: " line on
// standard error; the exit status is 0 either way, and the process ends
// without waiting for a tunnel that is still winding down.
#include <iostream>

#include "daemon/util/process_limits.hpp"
#include "desktop/app.hpp"
#include "desktop/bindings.hpp"
#include "desktop/settings.hpp"
#include "platform/linux/appindicator_tray.hpp"
#include "platform/linux/autostart.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/secret_store.hpp"

#ifndef QUILLFEN_VERSION
#define QUILLFEN_VERSION "dev"
#endif

using namespace quillfen;

int main() {
    const std::string version = QUILLFEN_VERSION;
    raiseOpenFileLimit();
    desktop::DesktopConfig cfg = desktop::loadDesktopConfig();

    // Created once and never freed: the process ends with endProcess.
    auto* tray = new platform::gtk::AppIndicatorTray();
    desktop::AppDeps deps;
    deps.runTunnel = desktop::realTunnelRunner();
    deps.setSessionAutoStart = platform::xdg::setSessionAutoStart;
    deps.tray = tray;
    // Never freed, as the App.
    deps.secrets = platform::systemSecretStore().release();
    auto* app = new desktop::App(version, std::move(cfg), std::move(deps));
    auto* bindings = new desktop::Bindings(desktop::bindApp(*app));

    platform::gtk::Hooks hooks;
    hooks.startup = [app](platform::Shell& shell) { app->startup(shell); };
    hooks.shutdown = [app](platform::Shell& shell) { app->shutdown(shell); };
    auto* shell = new platform::gtk::GtkShell(platform::gtk::WindowOptions{}, bindings->binding(), std::move(hooks));

    if (Status ran = shell->run(); !ran) std::cerr << "Error: " << ran.error().text() << "\n";
    desktop::endProcess(0);
}
