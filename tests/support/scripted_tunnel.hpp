#pragma once
// A stand-in for the tunnel run, driven step by step by a test: each run
// records what it was started with, then emits the events the test hands it
// and returns when the test says so or when it is cancelled. A test can also
// hold a cancelled run back, to see how the desktop side behaves while the
// tunnel task is still winding down.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "daemon/config.hpp"
#include "daemon/credentials.hpp"
#include "daemon/events.hpp"
#include "daemon/util/error.hpp"
#include "daemon/util/stop.hpp"

namespace quillfen::testing {

class ScriptedTunnel {
public:
    using Runner = std::function<Status(StopToken, daemon::Credentials&, daemon::Emitter&, daemon::Config)>;

    // The function the App runs on its tunnel task; it refers to this object.
    Runner runner();

    // Waits until a run is active (started, not returned); false after `limit`.
    bool waitActive(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits until no run is active and `runs()` reached `minRuns`.
    bool waitIdle(int minRuns = 1, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Makes the active run emit `ev` and waits until Emit has returned.
    void emit(daemon::Event ev);
    // Makes the active run return `result` (and waits until it has).
    void finish(Status result);
    // While held, a cancelled run does not return until release().
    void holdOnStop();
    void release();

    int runs() const;
    bool active() const;
    bool cancelRequested() const;  // the active run's stop token is set
    daemon::Config lastConfig() const;
    daemon::Credentials lastCredentials() const;

private:
    using Step = std::function<std::optional<Status>(daemon::Emitter&)>;
    void runStep(Step step);

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::deque<Step> steps_;
    long long executed_ = 0, queued_ = 0;
    int runs_ = 0;
    bool active_ = false;
    bool hold_ = false;
    bool stopRequested_ = false;
    daemon::Config lastConfig_;
    daemon::Credentials lastCreds_;
};

}  // namespace quillfen::testing
