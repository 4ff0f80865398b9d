#pragma once
// Desktop notifications: a short message (a title and a line or two of text)
// that the desktop shows outside the window for a while. Linux sends it to
// the freedesktop notification service on the session bus; Windows shows it
// as the tray icon's balloon. May be called from any thread and never waits
// long: a notification service that hangs holds up no caller.
#include <string>

#include "daemon/util/error.hpp"

namespace quillfen::platform {

class Notifier {
public:
    virtual ~Notifier() = default;
    // Hands the notification over to be shown. An error says why it cannot
    // be (no session bus, no tray icon); a notification handed over may
    // still be dropped by the desktop (do-not-disturb).
    virtual Status notify(const std::string& title, const std::string& body) = 0;
};

}  // namespace quillfen::platform
