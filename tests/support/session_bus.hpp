#pragma once
// A D-Bus session bus of a test's own (dbus-daemon --session on a fresh
// socket), for as long as the object lives. It changes no environment
// variable: programs are pointed at `address()` by the test.
#include <memory>
#include <string>

#include "tests/support/child_process.hpp"

namespace quillfen::testing {

class SessionBus {
public:
    // None (and the reason in `whyNot`) when dbus-daemon is missing or does
    // not come up.
    static std::unique_ptr<SessionBus> start(std::string& whyNot);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    const std::string& address() const { return address_; }  // "unix:path=..." or "unix:abstract=..."

private:
    SessionBus() = default;
    std::unique_ptr<ChildProcess> daemon_;
    std::string address_;
};

}  // namespace quillfen::testing
