#pragma once
// The desktop side of a process entry, wired once for every platform: the
// settings loaded, the one App (with the real tunnel, the platform's tray,
// launch at login and credential store), its bindings for the page, and the two hooks a window
// shell runs. Each entry (desktop/main.cpp, desktop/windows/main.cpp) calls
// this with its platform's pieces and hands the result to its shell.
#include <string>

#include "desktop/app.hpp"
#include "desktop/bindings.hpp"
#include "platform/autostart.hpp"
#include "platform/secret_store.hpp"
#include "platform/notifier.hpp"
#include "platform/tray.hpp"
#include "platform/window_shell.hpp"

namespace quillfen::desktop {

struct Wiring {
    App* app;            // never freed: the process ends with endProcess
    Bindings* bindings;  // never freed, as the App
    platform::Hooks hooks;
};

// `tray`, `secrets` (the credential store for signing secrets) and
// `notifier` (null: no desktop notifications) must live for the rest of the
// process.
Wiring wireDesktop(std::string version, platform::Tray* tray, platform::AutoStartFn setSessionAutoStart,
                   platform::SecretStore* secrets, platform::Notifier* notifier = nullptr);

}  // namespace quillfen::desktop
