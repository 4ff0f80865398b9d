#include "daemon/run_context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillfen::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

Signal::Signal(asio::any_io_executor ex) : timer_(std::move(ex), asio::steady_timer::time_point::max()) {}

void Signal::fire() {
    if (fired_) return;
    fired_ = true;
    timer_.cancel();
}

asio::awaitable<void> Signal::wait() {
    while (!fired_) {
        co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        // A waiter cancelled on its own (it lost a race with another wait)
        // leaves without the signal.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
}

RunContext::RunContext(asio::io_context& io, StopToken stop) : io_(io), cancelled_(io.get_executor()) {
    if (stop.stopRequested()) {
        cancelled_.fire();
        return;
    }
    // The callback may run on any thread: hand the cancellation to the loop.
    onStop_.emplace(std::move(stop), std::function<void()>([this] {
                        asio::post(io_, [this] { cancelled_.fire(); });
                    }));
}

asio::awaitable<bool> sleepCtx(RunContext& ctx, std::chrono::nanoseconds d) {
    if (ctx.cancelled()) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto result = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.cancellation().wait());
    co_return result.index() == 1;
}

}  // namespace quillfen::daemon
