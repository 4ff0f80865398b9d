/*
 * Checks the life of a StopCallback around a stop request: registered before it, after it, ended
 * before it, ended from inside its own run, and ended by one thread while another runs it.
 */
#include "daemon/util/stop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

using namespace quillfen;
using namespace std::chrono_literals;

TEST(Stop, CallbacksRunOnceOnTheAskingThread) {
    StopSource source;
    StopToken token = source.token();
    int runs = 0;
    std::thread::id ranOn;
    StopCallback cb(token, [&] {
        ++runs;
        ranOn = std::this_thread::get_id();
    });
    EXPECT_FALSE(token.stopRequested());
    std::thread asker([&] { EXPECT_TRUE(source.requestStop()); });
    auto askerId = asker.get_id();
    // The callback writes runs and ranOn without a lock on the asking thread; the join makes them
    // readable here.
    asker.join();
    EXPECT_FALSE(source.requestStop());
    EXPECT_TRUE(token.stopRequested());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ranOn, askerId);
}

TEST(Stop, LateCallbacksRunAtOnceAndGoneOnesNever) {
    StopSource source;
    int gone = 0;
    { StopCallback cb(source.token(), [&] { ++gone; }); }
    source.requestStop();
    EXPECT_EQ(gone, 0);

    int late = 0;
    // The stop has already been requested, so the constructor itself runs the callback and late is
    // 1 by the next line.
    StopCallback cb(source.token(), [&] { ++late; });
    EXPECT_EQ(late, 1);

    // A token of no source never sees a stop, and its callback never runs.
    StopToken none;
    StopCallback never(none, [] { FAIL() << "ran"; });
    EXPECT_FALSE(none.stopRequested());
}

TEST(Stop, ACallbackMayEndItsOwnRegistration) {
    StopSource source;
    std::optional<StopCallback> cb;
    bool ran = false;
    cb.emplace(source.token(), [&] {
        ran = true;
        // This destroys the registration on the thread that is running it, so waiting here for the
        // run to end would never return.
        cb.reset();
    });
    source.requestStop();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(cb.has_value());
}

// The thread that owns a callback ends it while another thread runs it: the
// end waits for the run to finish, never longer, many times over.
TEST(Stop, EndingACallbackWhileItRunsWaitsForItsEnd) {
    for (int round = 0; round < 2000; ++round) {
        StopSource source;
        std::atomic<bool> running{false}, finished{false};
        auto cb = std::make_unique<StopCallback>(source.token(), [&] {
            running = true;
            // Even rounds stretch the run, so that the reset is likelier to land in the middle of
            // it.
            if (round % 2 == 0) std::this_thread::sleep_for(100us);
            finished = true;
        });
        std::thread asker([&] { source.requestStop(); });
        // Every third round holds the reset back until the callback has started. In the others the
        // reset races the request and may win, and then the callback never runs.
        if (round % 3 == 0)
            while (!running) std::this_thread::yield();
        // Read before the reset: a run that had begun by then must be finished once the reset
        // returns.
        bool wasRunning = running;
        cb.reset();
        if (wasRunning) {
            EXPECT_TRUE(finished) << "round " << round;
        }
        asker.join();
    }
}
