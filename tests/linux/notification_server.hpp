#pragma once
// A notification server of the test's own: owns org.freedesktop.Notifications
// on a given bus and keeps every Notify call it gets, the way a desktop's
// notification daemon receives them. It can say that it reads markup in the
// body, refuse calls with an error, or hold its answers back (a daemon that
// hangs) until released.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quillfen::testing {

class NotificationServer {
public:
    struct Options {
        bool bodyMarkup = false;  // lists "body-markup" among its capabilities
        bool refuse = false;      // answers Notify with an error
        bool hold = false;        // answers Notify only on release()
    };
    struct Call {
        std::string appName;
        uint32_t replacesId = 0;
        std::string icon;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;
        std::map<std::string, std::string> hints;  // each value printed by GVariant ("'x'", "byte 0x01")
        int32_t timeout = 0;
    };

    // Connects to the bus at `address` and takes the service's name; none
    // (and why in `whyNot`) when that fails.
    static std::unique_ptr<NotificationServer> start(const std::string& address, Options options,
                                                     std::string& whyNot);
    ~NotificationServer();

    // The calls so far, once there are at least `count`, waiting up to `limit`.
    std::vector<Call> waitForCalls(size_t count, std::chrono::milliseconds limit);
    // Answers every held call.
    void release();

    struct Impl;

private:
    explicit NotificationServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillfen::testing
