#pragma once
// The cancellation of one tunnel run, seen from inside the run's io_context.
//
// A run is driven by one io_context on the caller's thread. The caller
// cancels it through a StopToken from any thread; a StopCallback posts
// the cancellation into the loop, where every waiting coroutine wakes up.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "daemon/util/stop.hpp"

namespace quillfen::daemon {

// A one-shot signal on an executor: coroutines wait for it, fire() wakes all
// current and later waiters. Use only from the executor's thread.
class Signal {
public:
    explicit Signal(boost::asio::any_io_executor ex);
    void fire();
    bool fired() const { return fired_; }
    // Returns once the signal has fired (at once when it already has).
    boost::asio::awaitable<void> wait();

private:
    boost::asio::steady_timer timer_;
    bool fired_ = false;
};

class RunContext {
public:
    RunContext(boost::asio::io_context& io, StopToken stop);
    RunContext(const RunContext&) = delete;
    RunContext& operator=(const RunContext&) = delete;

    boost::asio::io_context& io() { return io_; }
    bool cancelled() const { return cancelled_.fired(); }
    // Fires once the run is cancelled.
    Signal& cancellation() { return cancelled_; }

private:
    boost::asio::io_context& io_;
    Signal cancelled_;
    std::optional<StopCallback> onStop_;
};

// Waits for `d` or until the run is cancelled, whichever comes first; returns
// true when the cancellation came first.
using Sleeper = std::function<boost::asio::awaitable<bool>(RunContext&, std::chrono::nanoseconds)>;

// The real clock: a steady timer racing the run's cancellation.
boost::asio::awaitable<bool> sleepCtx(RunContext& ctx, std::chrono::nanoseconds d);

}  // namespace quillfen::daemon
