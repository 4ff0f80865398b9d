/*
 * Lets a test thread steer a tunnel run on another thread. The function from runner() loops over
 * steps_, and runStep() queues a step and blocks until the run has executed it; emit() and
 * finish() are both such steps. All shared state is under mu_, and one condition variable serves
 * both directions, so it is notified with notify_all.
 */
#include "tests/support/scripted_tunnel.hpp"

#include <stdexcept>

namespace quillfen::testing {

ScriptedTunnel::Runner ScriptedTunnel::runner() {
    return [this](StopToken stop, daemon::Credentials& creds, daemon::Emitter& emitter,
                  daemon::Config cfg) -> Status {
        {
            std::lock_guard lock(mu_);
            ++runs_;
            // Cleared before the callback is registered, or a request it records could be wiped.
            stopRequested_ = false;
            lastConfig_ = cfg;
            lastCreds_ = creds;
        }
        // Registered before the run counts as active, so that a cancellation
        // requested after waitActive() is seen at once.
        StopCallback onStop(stop, [this] {
            {
                std::lock_guard lock(mu_);
                stopRequested_ = true;
            }
            cv_.notify_all();
        });
        std::unique_lock lock(mu_);
        active_ = true;
        cv_.notify_all();
        for (;;) {
            // Queued steps go before a cancellation, and a hold blocks only the cancellation, so
            // finish() can still end a held run.
            cv_.wait(lock, [&] { return !steps_.empty() || (stopRequested_ && !hold_); });
            if (steps_.empty()) break;  // cancelled and not held
            Step step = std::move(steps_.front());
            steps_.pop_front();
            // Unlocked so that the emitter can call active() or runs() without deadlock.
            lock.unlock();
            std::optional<Status> result = step(emitter);
            lock.lock();
            ++executed_;
            if (result) {
                active_ = false;
                cv_.notify_all();
                return *result;
            }
            cv_.notify_all();
        }
        active_ = false;
        cv_.notify_all();
        return {};
    };
}

void ScriptedTunnel::runStep(Step step) {
    std::unique_lock lock(mu_);
    if (!active_) throw std::logic_error("no tunnel run is active");
    steps_.push_back(std::move(step));
    // The counters run on across runs. If four steps were queued so far, this one waits until
    // executed_ reaches 5.
    long long target = ++queued_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return executed_ >= target; });
}

bool ScriptedTunnel::waitActive(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return active_; });
}

bool ScriptedTunnel::waitIdle(int minRuns, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // Before the first run active_ is already false, so the default minRuns of 1 is what keeps the
    // wait going while runs_ is 0.
    return cv_.wait_for(lock, limit, [&] { return !active_ && runs_ >= minRuns; });
}

void ScriptedTunnel::emit(daemon::Event ev) {
    runStep([ev = std::move(ev)](daemon::Emitter& e) -> std::optional<Status> {
        e.Emit(ev);
        return std::nullopt;
    });
}

void ScriptedTunnel::finish(Status result) {
    runStep([result = std::move(result)](daemon::Emitter&) -> std::optional<Status> { return result; });
}

void ScriptedTunnel::holdOnStop() {
    std::lock_guard lock(mu_);
    hold_ = true;
}

void ScriptedTunnel::release() {
    {
        std::lock_guard lock(mu_);
        // hold_ is part of the condition the run waits on, so clearing it needs the notification
        // below to let a cancelled run return.
        hold_ = false;
    }
    cv_.notify_all();
}

int ScriptedTunnel::runs() const {
    std::lock_guard lock(mu_);
    return runs_;
}

bool ScriptedTunnel::active() const {
    std::lock_guard lock(mu_);
    return active_;
}

bool ScriptedTunnel::cancelRequested() const {
    std::lock_guard lock(mu_);
    return stopRequested_;
}

daemon::Config ScriptedTunnel::lastConfig() const {
    std::lock_guard lock(mu_);
    return lastConfig_;
}

daemon::Credentials ScriptedTunnel::lastCredentials() const {
    std::lock_guard lock(mu_);
    return lastCreds_;
}

}  // namespace quillfen::testing
