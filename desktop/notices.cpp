/*
 * Turns tunnel events and periodic ticks into at most one desktop notice each. Notices takes its
 * mutex, reads the clock it was given where time matters and asks NoticePolicy, whose methods
 * update the outage and delivery state and return a notice or nothing. show() passes a notice on
 * while the lock is still held. Until attach() has set a clock, events and ticks are ignored.
 */
#include "desktop/notices.hpp"

#include "desktop/tray.hpp"

namespace quillfen::desktop {

namespace {

std::string durationText(std::chrono::steady_clock::duration d) {
    // Cut to whole seconds, so 45.9 s counts as 45.
    return fmtUptime(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

void NoticePolicy::reset() {
    downSince_.reset();
    lastError_.clear();
    downAnnounced_ = false;
    lastDelivery_ = Outcome::None;
}

std::optional<Notice> NoticePolicy::connected(TimePoint now) {
    std::optional<Notice> notice;
    if (enabled_ && downAnnounced_ && downSince_) {
        notice = Notice{"Tunnel reconnected",
                        "Connected again after " + durationText(now - *downSince_) + " without a connection."};
    }
    // Cleared even when no notice is due, so that a short or unannounced outage does not lend its
    // start time to the next one. lastDelivery_ stays, as a reconnect does not end a run of failed
    // deliveries.
    downSince_.reset();
    lastError_.clear();
    downAnnounced_ = false;
    return notice;
}

std::optional<Notice> NoticePolicy::disconnected(TimePoint now, std::string_view error) {
    // Retries keep the first start time and replace only the error: attempts failing at 0 s, 10 s
    // and 25 s are announced by a tick at 30 s, with the error from 25 s.
    if (!downSince_) downSince_ = now;
    lastError_ = error;
    // An outage already announced is not announced again at every retry;
    // one that is long enough is announced at the next tick.
    return std::nullopt;
}

std::optional<Notice> NoticePolicy::failed(std::string_view method, std::string_view path, std::string_view error) {
    // Only an answered delivery arms the notice, so a run whose deliveries fail from the start
    // stays silent. The outcome is stored before enabled_ is checked, so switching notices on amid
    // failures does not announce the next one.
    const bool first = lastDelivery_ == Outcome::Answered;
    lastDelivery_ = Outcome::Failed;
    if (!first || !enabled_) return std::nullopt;
    std::string body = std::string(method) + " " + std::string(path);
    if (!error.empty()) body += " — " + std::string(error);
    return Notice{"Delivery failed", std::move(body)};
}

std::optional<Notice> NoticePolicy::tick(TimePoint now) {
    // An age of exactly 30 s passes, 29.9 s does not.
    if (!enabled_ || !downSince_ || downAnnounced_ || now - *downSince_ < kLastingDisconnect) return std::nullopt;
    downAnnounced_ = true;
    std::string body = "No connection for " + durationText(now - *downSince_) + " — still retrying.";
    if (!lastError_.empty()) body += " Last error: " + lastError_;
    return Notice{"Tunnel disconnected", std::move(body)};
}

void Notices::attach(platform::Notifier* notifier, std::function<NoticePolicy::TimePoint()> now) {
    std::lock_guard lock(mu_);
    notifier_ = notifier;
    now_ = std::move(now);
}

void Notices::setEnabled(bool on) {
    std::lock_guard lock(mu_);
    policy_.setEnabled(on);
}

void Notices::onEvent(const daemon::Event& ev) {
    namespace event = daemon::event;
    std::lock_guard lock(mu_);
    if (!now_) return;
    std::visit(daemon::overloaded{
                   [&](const event::Connected&) { show(policy_.connected(now_())); },
                   [&](const event::Disconnected& e) {
                       const auto& [err, retryIn] = e;
                       // A missing error becomes empty text, for which tick() leaves out its "Last
                       // error" part.
                       show(policy_.disconnected(now_(), err ? err->text() : std::string()));
                   },
                   [&](const event::Delivered&) { policy_.delivered(); },
                   [&](const event::Failed& e) {
                       const auto& [request, durationMs, wholeBody, err] = e;
                       show(policy_.failed(request.Method, request.Path, err.text()));
                   },
                   // The run's end comes through runEnded; the rest says
                   // nothing about the connection, and a delivery waiting
                   // for its local server is not failing (yet).
                   [](const daemon::OneOf<event::AuthRefreshing, event::AuthRefreshed, event::AuthExpired, event::Info,
                                          event::Ping, event::Security, event::Error, event::ServerError,
                                          event::Received, event::Waiting, event::WaitingOver> auto&) {},
               },
               ev);
}

void Notices::runStarted() {
    std::lock_guard lock(mu_);
    policy_.runStarted();
}

void Notices::runEnded() {
    std::lock_guard lock(mu_);
    policy_.runEnded();
}

void Notices::tick() {
    std::lock_guard lock(mu_);
    if (now_) show(policy_.tick(now_()));
}

void Notices::show(const std::optional<Notice>& notice) {
    // The notifier hands over without waiting (platform/notifier.hpp); a
    // notice it cannot show is dropped, as the desktop may drop one too.
    if (notice && notifier_) (void)notifier_->notify(notice->Title, notice->Body);
}

}  // namespace quillfen::desktop
