// quillfen-desktop: the desktop client. Loads the settings, creates the one
// App, and runs the window shell (the packaged page, App bound, its two
// hooks) until the application quits from the tray. Takes no command-line
// arguments. A shell that cannot start is reported as one "Error: " line on
// standard error; the exit status is 0 either way, and the process ends
// without waiting for a tunnel that is still winding down.
#include <iostream>

#include "daemon/util/process_limits.hpp"
#include "desktop/app.hpp"
#include "desktop/wiring.hpp"
#include "platform/linux/appindicator_tray.hpp"
#include "platform/linux/autostart.hpp"
#include "platform/linux/freedesktop_notifier.hpp"
#include "platform/linux/gtk_shell.hpp"

#ifndef QUILLFEN_VERSION
#define QUILLFEN_VERSION "dev"
#endif

using namespace quillfen;

int main() {
    raiseOpenFileLimit();
    // Created once and never freed: the process ends with endProcess.
    auto* tray = new platform::gtk::AppIndicatorTray();
    auto* notifier = new platform::xdg::FreedesktopNotifier();
    desktop::Wiring wired = desktop::wireDesktop(QUILLFEN_VERSION, tray, platform::xdg::setSessionAutoStart,
                                                 platform::systemSecretStore().release(), notifier);
    auto* shell = new platform::gtk::GtkShell(platform::gtk::WindowOptions{}, wired.bindings->binding(),
                                              std::move(wired.hooks));

    if (Status ran = shell->run(); !ran) std::cerr << "Error: " << ran.error().text() << "\n";
    desktop::endProcess(0);
}
