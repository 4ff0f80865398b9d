/*
 * Records session events for waiting tests and runs one session on its own io_context thread. The
 * session emits into the runner's EventLog, whose waits wake on each new event, and its final
 * error goes through promise_ to the shared future done_. The destructor relies on a fixed order:
 * cancel, wait, stop the loop, join.
 */
#include "tests/support/tunnel_session.hpp"

#include <boost/asio/co_spawn.hpp>

#include "daemon/run_context.hpp"

namespace quillfen::testing {

namespace asio = boost::asio;

void EventLog::Emit(const daemon::Event& ev) {
    {
        std::lock_guard lock(mu_);
        events_.push_back(ev);
    }
    cv_.notify_all();
}

std::vector<daemon::Event> EventLog::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

std::vector<std::string> EventLog::kinds() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.emplace_back(daemon::kindOf(e));
    return out;
}

size_t EventLog::count(std::string_view kind) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& e : events_) n += daemon::kindOf(e) == kind ? 1 : 0;
    return n;
}

void EventLog::waitUntilFound(const std::function<bool(const daemon::Event&)>& match,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // Each wakeup scans again from the first event, so events recorded before the call count too.
    // match runs with mu_ held and must not call back into this log; it passes its find out
    // through what it captured.
    cv_.wait_for(lock, timeout, [&] {
        for (const auto& e : events_)
            if (match(e)) return true;
        return false;
    });
}

bool EventLog::waitForCount(std::string_view kind, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
        size_t have = 0;
        for (const auto& e : events_) have += daemon::kindOf(e) == kind ? 1 : 0;
        return have >= n;
    });
}

daemon::SessionLimits quickLimits() {
    daemon::SessionLimits l;
    l.dial = 10s;
    l.authAnswer = 5s;
    l.readDeadline = 10s;
    l.keepAlive = 200ms;
    l.pingWrite = 5s;
    l.localExchange = 10s;
    return l;
}

SessionRunner::SessionRunner(daemon::SessionParams params, daemon::Config cfg, daemon::Credentials creds)
    : params_(std::move(params)), cfg_(std::move(cfg)), creds_(std::move(creds)), done_(promise_.get_future().share()) {
    // Started in the constructor body, when all members the thread uses are already built.
    thread_ = std::thread([this] {
        {
            daemon::RunContext ctx(io_, stop_.token());
            asio::co_spawn(io_, daemon::connectAndServe(ctx, params_, creds_, cfg_, events),
                           [this](std::exception_ptr e, Error err) {
                               // An exception is turned into an Error, so result() returns a value
                               // and does not rethrow.
                               promise_.set_value(e ? Error("session ended by an exception") : std::move(err));
                           });
            io_.run();
        }
        // Tasks the session left behind are dropped with the loop.
    });
}

SessionRunner::~SessionRunner() {
    stop_.requestStop();
    // Give the session the chance to end on its cancellation before the loop stops.
    done_.wait_for(10s);
    io_.stop();
    thread_.join();
}

std::optional<Error> SessionRunner::result(std::chrono::milliseconds timeout) {
    if (done_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return done_.get();
}

daemon::Credentials SessionRunner::creds() {
    // Waits without a limit, so that creds_ is not read while the session may still be using it on
    // the loop thread.
    done_.wait();
    return creds_;
}

}  // namespace quillfen::testing
