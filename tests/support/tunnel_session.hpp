#pragma once
// Running the real tunnel session in tests: an Emitter that records events and
// lets the test wait for them, and a runner that drives one connectAndServe
// on a loop thread of its own, the way a tunnel run does.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/config.hpp"
#include "daemon/credentials.hpp"
#include "daemon/events.hpp"
#include "daemon/session.hpp"
#include "daemon/util/stop.hpp"

namespace quillfen::testing {

using namespace std::chrono_literals;

// Records every event; safe to call from any thread.
class EventLog : public daemon::Emitter {
public:
    void Emit(const daemon::Event& ev) override;

    std::vector<daemon::Event> events() const;
    // The events of one kind, in order.
    template <class Kind>
    std::vector<Kind> all() const {
        std::lock_guard lock(mu_);
        std::vector<Kind> out;
        for (const auto& e : events_)
            if (const auto* k = std::get_if<Kind>(&e)) out.push_back(*k);
        return out;
    }
    // The kinds' names in order ("connected", "received", ...).
    std::vector<std::string> kinds() const;
    size_t count(std::string_view kind) const;
    // The first event of `Kind` (from the start) that satisfies `pred`,
    // waiting for it up to `timeout`.
    template <class Kind>
    std::optional<Kind> waitFor(const std::function<bool(const Kind&)>& pred = {},
                                std::chrono::milliseconds timeout = 10s) const {
        std::optional<Kind> found;
        waitUntilFound([&](const daemon::Event& e) {
            const auto* k = std::get_if<Kind>(&e);
            if (k == nullptr || (pred && !pred(*k))) return false;
            found = *k;
            return true;
        }, timeout);
        return found;
    }
    // Waits until at least `n` events of `kind` arrived.
    bool waitForCount(std::string_view kind, size_t n, std::chrono::milliseconds timeout = 10s) const;

private:
    void waitUntilFound(const std::function<bool(const daemon::Event&)>& match, std::chrono::milliseconds timeout) const;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<daemon::Event> events_;
};

// Limits short enough for tests; none of them passes in a healthy exchange.
daemon::SessionLimits quickLimits();

// One session on a loop thread of its own with its own run cancellation.
// The loop keeps running after the session returns (delivery and ping tasks
// may still be at work) until the runner goes.
class SessionRunner {
public:
    SessionRunner(daemon::SessionParams params, daemon::Config cfg, daemon::Credentials creds);
    // Cancels the run, stops the loop (tasks still running are dropped with
    // it) and joins the thread.
    ~SessionRunner();
    SessionRunner(const SessionRunner&) = delete;
    SessionRunner& operator=(const SessionRunner&) = delete;

    // The session's error once it returned, waiting up to `timeout`; none
    // while it still runs.
    std::optional<Error> result(std::chrono::milliseconds timeout = 10s);
    // Cancels the run, as stopping the tunnel does.
    void cancel() { stop_.requestStop(); }
    // The credentials record after the session returned.
    daemon::Credentials creds();

    EventLog events;

private:
    daemon::SessionParams params_;
    daemon::Config cfg_;
    daemon::Credentials creds_;
    StopSource stop_;
    std::promise<Error> promise_;
    std::shared_future<Error> done_;
    boost::asio::io_context io_;
    std::thread thread_;
};

}  // namespace quillfen::testing
