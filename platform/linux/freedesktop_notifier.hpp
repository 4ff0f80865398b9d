#pragma once
// Desktop notifications on Linux: org.freedesktop.Notifications on the
// session bus, called through GIO's D-Bus API. notify() only queues; a
// thread of the notifier's own connects (again, after the bus went away),
// asks once whether the service reads markup in the body (then the body's
// "<", ">" and "&" are escaped) and sends each Notify in turn, waiting for
// its answer at most `callTimeout`. So a service that hangs holds up nothing
// but later notifications.
#include <chrono>
#include <memory>
#include <string>

#include "platform/notifier.hpp"

namespace quillfen::platform::xdg {

class FreedesktopNotifier : public Notifier {
public:
    struct Options {
        std::string appName = "Quillfen Desktop";
        // The icon's name in the icon theme and the desktop entry's name,
        // both as the package installs them.
        std::string icon = "quillfen-desktop";
        std::string desktopEntry = "quillfen-desktop";
        // A D-Bus address ("unix:path=..."); empty: the session bus.
        std::string busAddress;
        std::chrono::milliseconds callTimeout{5000};
    };
    // How many notifications may wait to be sent; more are refused.
    static constexpr size_t kMostWaiting = 16;

    explicit FreedesktopNotifier(Options options);
    FreedesktopNotifier() : FreedesktopNotifier(Options{}) {}
    // Ends the thread after the call under way (what still waits is dropped).
    ~FreedesktopNotifier() override;
    FreedesktopNotifier(const FreedesktopNotifier&) = delete;
    FreedesktopNotifier& operator=(const FreedesktopNotifier&) = delete;

    Status notify(const std::string& title, const std::string& body) override;

    // Waits up to `limit` until every notification handed over has been
    // sent (or has failed); the outcome of the last one: an error naming the
    // bus or the service's answer, or none. The program never waits; tests do.
    Status drain(std::chrono::milliseconds limit);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quillfen::platform::xdg
