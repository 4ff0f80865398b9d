/*
 * Drives sleepCtx and the cancellation wait as coroutines on an io_context, with a StopSource
 * supplying the stop. The sleep yields false when its timer runs out and true when a stop ends it,
 * whether the stop came beforehand or comes from another thread. io.run() returns once no work is
 * left, so results are read after it.
 */
#include "daemon/run_context.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <thread>

using namespace quillfen;
using namespace quillfen::daemon;
namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RunContext, SleepEndsWithTimerWhenNotCancelled) {
    asio::io_context io;
    StopSource stop;
    RunContext ctx(io, stop.token());
    // Empty until the coroutine finishes, which tells a sleep that never returned from one that
    // returned false.
    std::optional<bool> cancelled;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { cancelled = co_await sleepCtx(ctx, 1ms); }, asio::detached);
    io.run();
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_FALSE(*cancelled);
}

TEST(RunContext, StopFromAnotherThreadWakesALongSleepAndEveryWaiter) {
    asio::io_context io;
    StopSource stop;
    RunContext ctx(io, stop.token());
    std::optional<bool> cancelled;
    bool waiterWoke = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { cancelled = co_await sleepCtx(ctx, 1h); }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await ctx.cancellation().wait();
        waiterWoke = true;
    }, asio::detached);
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        stop.requestStop();
    });
    // With a one-hour sleep pending, run() comes back quickly only if the stop reaches this loop
    // from the other thread.
    io.run();
    t.join();
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_TRUE(*cancelled);
    EXPECT_TRUE(waiterWoke);
    EXPECT_TRUE(ctx.cancelled());
}

TEST(RunContext, AlreadyStoppedTokenIsCancelledAtOnce) {
    asio::io_context io;
    StopSource stop;
    stop.requestStop();
    RunContext ctx(io, stop.token());
    EXPECT_TRUE(ctx.cancelled());
    std::optional<bool> cancelled;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { cancelled = co_await sleepCtx(ctx, 1h); }, asio::detached);
    io.run();
    EXPECT_TRUE(cancelled.value_or(false));
}
