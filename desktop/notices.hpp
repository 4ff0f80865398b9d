#pragma once
// Desktop notifications about the tunnel, when the user has switched them on
// ("notifications" in the settings):
//   - "Tunnel disconnected": no connection for kLastingDisconnect since the
//     first "disconnected" of an outage (once per outage; a tunnel that has
//     not connected yet counts too, from its first failed attempt);
//   - "Tunnel reconnected": the connection that ends such an announced outage;
//   - "Delivery failed": the first delivery that got no answer from the local
//     server after one that did (once per run of failures).
// A stopped tunnel is no outage: stopping and starting forget everything.
//
// NoticePolicy decides, from the happenings and the time handed in; it knows
// nothing of threads, clocks or platforms. Notices feeds it the tunnel's
// events, checks for a lasting outage when ticked, and hands what it decides
// to the platform's notifier.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/events.hpp"
#include "platform/notifier.hpp"

namespace quillfen::desktop {

struct Notice {
    std::string Title;
    std::string Body;

    bool operator==(const Notice&) const = default;
};

class NoticePolicy {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::seconds kLastingDisconnect{30};

    // While off (the start), nothing is announced, but the state is still
    // followed: switched on during an outage, the outage is announced once it
    // has lasted long enough.
    void setEnabled(bool on) { enabled_ = on; }
    bool enabled() const { return enabled_; }

    // A tunnel run starts or has ended: every state is forgotten.
    void runStarted() { reset(); }
    void runEnded() { reset(); }

    std::optional<Notice> connected(TimePoint now);
    std::optional<Notice> disconnected(TimePoint now, std::string_view error);
    // The local server answered a delivery (any status).
    void delivered() { lastDelivery_ = Outcome::Answered; }
    // A delivery got no answer from the local server.
    std::optional<Notice> failed(std::string_view method, std::string_view path, std::string_view error);
    // Called now and then (every two seconds in the program): announces an
    // outage that has lasted kLastingDisconnect.
    std::optional<Notice> tick(TimePoint now);

private:
    enum class Outcome { None, Answered, Failed };
    void reset();

    bool enabled_ = false;
    std::optional<TimePoint> downSince_;  // the first "disconnected" of the outage
    std::string lastError_;               // of the outage's latest "disconnected"
    bool downAnnounced_ = false;
    Outcome lastDelivery_ = Outcome::None;
};

class Notices {
public:
    // Before any other call: where notices go (null: nowhere) and the clock.
    void attach(platform::Notifier* notifier, std::function<NoticePolicy::TimePoint()> now);
    void setEnabled(bool on);

    // Every tunnel event, from the tunnel's tasks.
    void onEvent(const daemon::Event& ev);
    void runStarted();
    void runEnded();
    void tick();

private:
    // Under mu_, so that notices reach the desktop in the order decided.
    void show(const std::optional<Notice>& notice);

    std::mutex mu_;
    NoticePolicy policy_;                                // mu_
    platform::Notifier* notifier_ = nullptr;
    std::function<NoticePolicy::TimePoint()> now_;
};

}  // namespace quillfen::desktop
