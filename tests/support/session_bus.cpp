/*
 * Starts a private dbus-daemon as a child process, waits up to 20 seconds for its address, and
 * ends it with SIGTERM when the object goes.
 */
#include "tests/support/session_bus.hpp"

#include <csignal>
#include <stdexcept>

namespace quillfen::testing {

using namespace std::chrono_literals;

std::unique_ptr<SessionBus> SessionBus::start(std::string& whyNot) {
    std::unique_ptr<SessionBus> bus(new SessionBus());
    try {
        // The daemon reports its address on fd 3 once it listens.
        ChildProcess::Options options;
        options.extraFd = 3;
        bus->daemon_ = std::make_unique<ChildProcess>(
            "dbus-daemon", std::vector<std::string>{"--session", "--nofork", "--print-address=3"}, options);
        auto address = bus->daemon_->readExtraLine(20s);
        if (!address || address->empty()) {
            whyNot = "dbus-daemon did not start: " + bus->daemon_->errorText();
            return nullptr;
        }
        bus->address_ = *address;
    } catch (const std::runtime_error& e) {
        whyNot = e.what();
        return nullptr;
    }
    return bus;
}

SessionBus::~SessionBus() {
    // daemon_ is null if creating the child process threw in start(), since the half-built bus is
    // destroyed on that path too.
    if (daemon_ && daemon_->running()) {
        daemon_->signal(SIGTERM);
        daemon_->waitExit(5s);
    }
}

}  // namespace quillfen::testing
