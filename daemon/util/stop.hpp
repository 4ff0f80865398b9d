#pragma once
// Stop requests across threads: a StopSource asks, StopTokens observe, and a
// StopCallback runs a function once a stop is asked for. The same contract as
// std::stop_source, std::stop_token and std::stop_callback, built on a mutex
// and a condition variable only. The C++ library of the Windows toolchain
// (MinGW-w64, GCC 12) makes a std::stop_callback wait for its callback
// running on another thread with an atomic wait that can miss its wake-up,
// and the waiting thread then sleeps for ever.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace quillfen {

class StopCallback;

namespace detail {
struct StopState {
    std::atomic<bool> requested{false};
    std::mutex mu;
    std::condition_variable finished;     // a callback run by requestStop returned
    std::list<StopCallback*> callbacks;   // mu: registered and not yet run
    StopCallback* running = nullptr;      // mu: the callback requestStop is running now
    std::thread::id requester;            // mu: the thread that asked for the stop
};
}  // namespace detail

// Observes one StopSource; a default-made token never sees a stop.
class StopToken {
public:
    StopToken() = default;
    bool stopRequested() const { return state_ && state_->requested.load(std::memory_order_acquire); }

private:
    friend class StopSource;
    friend class StopCallback;
    explicit StopToken(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::StopState> state_;
};

class StopSource {
public:
    StopSource() : state_(std::make_shared<detail::StopState>()) {}
    StopToken token() const { return StopToken(state_); }
    bool stopRequested() const { return state_->requested.load(std::memory_order_acquire); }
    // Marks the stop and runs the registered callbacks on this thread; false
    // when a stop was asked for already (the callbacks then ran or run there).
    bool requestStop();

private:
    std::shared_ptr<detail::StopState> state_;
};

// Runs `fn` once the token's source asks for a stop: on the asking thread,
// or right here when the stop was asked for before. Once the destructor
// returns, `fn` neither runs nor is still running on another thread.
class StopCallback {
public:
    StopCallback(StopToken token, std::function<void()> fn);
    ~StopCallback();
    StopCallback(const StopCallback&) = delete;
    StopCallback& operator=(const StopCallback&) = delete;

private:
    friend class StopSource;
    std::shared_ptr<detail::StopState> state_;
    std::function<void()> fn_;
    std::list<StopCallback*>::iterator entry_;
    bool registered_ = false;  // state_->mu: still in the list
};

}  // namespace quillfen
