/*
 * Delivers a stop to each registered callback at most once, with one mutex ordering the asking,
 * registering and unregistering. A callback that is still listed can simply be erased, while one
 * already taken off may have to be waited for.
 */
#include "daemon/util/stop.hpp"

namespace quillfen {

bool StopSource::requestStop() {
    auto& s = *state_;
    std::unique_lock lock(s.mu);
    if (s.requested.load(std::memory_order_relaxed)) return false;
    s.requested.store(true, std::memory_order_release);
    s.requester = std::this_thread::get_id();
    while (!s.callbacks.empty()) {
        StopCallback* cb = s.callbacks.front();
        s.callbacks.pop_front();
        // Cleared before the lock is released, so a destructor running meanwhile does not erase an
        // entry already popped. The lock is dropped around fn_ so that it can register or end
        // callbacks itself.
        cb->registered_ = false;
        s.running = cb;
        lock.unlock();
        cb->fn_();
        lock.lock();
        s.running = nullptr;
        s.finished.notify_all();
    }
    return true;
}

StopCallback::StopCallback(StopToken token, std::function<void()> fn)
    : state_(std::move(token.state_)), fn_(std::move(fn)) {
    if (!state_) return;
    {
        // Test and insertion share one lock, so a stop cannot slip between them unnoticed.
        std::lock_guard lock(state_->mu);
        if (!state_->requested.load(std::memory_order_relaxed)) {
            entry_ = state_->callbacks.insert(state_->callbacks.end(), this);
            registered_ = true;
            return;
        }
    }
    fn_();
}

StopCallback::~StopCallback() {
    if (!state_) return;
    std::unique_lock lock(state_->mu);
    if (registered_) {
        state_->callbacks.erase(entry_);
        return;
    }
    // A callback may end its own registration from inside itself; any other
    // thread waits until the asking thread has finished running it.
    if (state_->requester == std::this_thread::get_id()) return;
    state_->finished.wait(lock, [this] { return state_->running != this; });
}

}  // namespace quillfen
