#pragma once
// A private desktop session for tests of the window and the tray: an X
// server (Xvfb) on a free display number and a D-Bus session bus. While it
// lives, DISPLAY and DBUS_SESSION_BUS_ADDRESS point at them (WAYLAND_DISPLAY
// is cleared), for this process and the programs it starts.
#include <memory>
#include <optional>
#include <string>

#include "tests/support/child_process.hpp"
#include "tests/support/session_bus.hpp"

namespace quillfen::testing {

class GraphicalSession {
public:
    // Starts both; none (and the reason in `whyNot`) when Xvfb or dbus-daemon
    // is missing or does not come up.
    static std::unique_ptr<GraphicalSession> start(std::string& whyNot);
    ~GraphicalSession();
    GraphicalSession(const GraphicalSession&) = delete;
    GraphicalSession& operator=(const GraphicalSession&) = delete;

    const std::string& display() const { return display_; }        // ":N"
    const std::string& busAddress() const { return busAddress_; }  // "unix:path=..."

private:
    GraphicalSession() = default;
    std::unique_ptr<ChildProcess> xvfb_;
    std::unique_ptr<SessionBus> bus_;
    std::string display_, busAddress_;
    std::optional<std::string> oldDisplay_, oldBus_, oldWayland_;
    bool envSet_ = false;
};

}  // namespace quillfen::testing
