/*
 * Brings up Xvfb, then a session bus, and only then points the process environment at both. A
 * failure at either step returns null with the reason, and the half-built object's destructor
 * stops what had started. The old variables are kept in the object and put back when it is
 * destroyed.
 */
#include "tests/support/graphical_session.hpp"

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/env.hpp"

namespace quillfen::testing {

using namespace std::chrono_literals;

std::unique_ptr<GraphicalSession> GraphicalSession::start(std::string& whyNot) {
    std::unique_ptr<GraphicalSession> s(new GraphicalSession());
    try {
        // Xvfb picks a free display number itself and reports it on fd 3.
        ChildProcess::Options xo;
        xo.extraFd = 3;
        // -noreset keeps the server from resetting when its last client disconnects, so programs
        // can come and go during one session.
        s->xvfb_ = std::make_unique<ChildProcess>(
            "Xvfb", std::vector<std::string>{"-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                             "-noreset"},
            xo);
        auto number = s->xvfb_->readExtraLine(20s);
        if (!number || number->empty()) {
            whyNot = "Xvfb did not start: " + s->xvfb_->errorText();
            return nullptr;
        }
        // A reported number of 99 becomes the display name ":99".
        s->display_ = ":" + *number;

        s->bus_ = SessionBus::start(whyNot);
        if (!s->bus_) return nullptr;
        s->busAddress_ = s->bus_->address();
    } catch (const std::runtime_error& e) {
        whyNot = e.what();
        return nullptr;
    }
    s->oldDisplay_ = getEnv("DISPLAY");
    s->oldBus_ = getEnv("DBUS_SESSION_BUS_ADDRESS");
    s->oldWayland_ = getEnv("WAYLAND_DISPLAY");
    ::setenv("DISPLAY", s->display_.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", s->busAddress_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // Tells the destructor that there are saved values to restore; after an early return it stays
    // false and the environment is left alone.
    s->envSet_ = true;
    return s;
}

GraphicalSession::~GraphicalSession() {
    if (envSet_) {
        restoreEnv("DISPLAY", oldDisplay_);
        restoreEnv("DBUS_SESSION_BUS_ADDRESS", oldBus_);
        restoreEnv("WAYLAND_DISPLAY", oldWayland_);
    }
    bus_.reset();
    if (xvfb_ && xvfb_->running()) {
        xvfb_->signal(SIGTERM);
        xvfb_->waitExit(5s);
    }
}

}  // namespace quillfen::testing
