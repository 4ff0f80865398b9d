#pragma once
// What quillfen-bridge binds: the application's thirteen operations plus two of
// its own for browser tests, which the desktop program never binds:
//   "HarnessTray"       -> {"icon": "connected"|"connecting"|"disconnected"|"none",
//                           "tooltip", "status", "toggle"} as the tray shows them
//   "HarnessTrayClick"  ("toggle" | "open" | "quit") -> runs that item's click
//                        handler on the tray's task and waits for it
#include "desktop/app.hpp"
#include "desktop/bindings.hpp"
#include "tests/support/recording_tray.hpp"

namespace quillfen::bridge {

desktop::Bindings bridgeBindings(desktop::App& app, testing::RecordingTray& tray);

}  // namespace quillfen::bridge
