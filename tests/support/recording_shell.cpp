/*
 * Records events and counts calls for tests to check from another thread. emitEvent runs the hook,
 * appends the event and wakes waitFor, which searches the recorded list. One mutex guards all the
 * state, and the readers return copies, so results stay valid while more events arrive.
 */
#include "tests/support/recording_shell.hpp"

namespace quillfen::testing {

// Replaces the earlier hook; an empty function removes it. An emission already under way may still
// call the old one.
void RecordingShell::onEvent(std::function<void(const UiEvent&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
}

void RecordingShell::emitEvent(std::string_view name, std::string payloadJson) {
    UiEvent ev{std::string(name), std::move(payloadJson)};
    std::function<void(const UiEvent&)> hook;
    {
        std::lock_guard lock(mu_);
        // Copied so that the hook runs without the lock and may call this object's other methods.
        // While it runs, its event is not yet in events().
        hook = hook_;
    }
    if (hook) hook(ev);
    {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(ev));
    }
    cv_.notify_all();
}

void RecordingShell::showWindow() {
    std::lock_guard lock(mu_);
    ++shows_;
}

void RecordingShell::quit() {
    std::lock_guard lock(mu_);
    ++quits_;
}

std::vector<UiEvent> RecordingShell::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

std::vector<std::string> RecordingShell::names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.name);
    return out;
}

std::optional<UiEvent> RecordingShell::waitFor(const std::string& name, const std::function<bool(const UiEvent&)>& pred,
                                               std::chrono::milliseconds limit, size_t from) const {
    std::unique_lock lock(mu_);
    std::optional<UiEvent> found;
    // Rescans from `from` after each wake-up and copies the match while the lock is held; on a
    // timeout the result stays empty. `pred` runs under mu_, so it must not call methods of this
    // object that lock it.
    cv_.wait_for(lock, limit, [&] {
        for (size_t i = from; i < events_.size(); ++i) {
            if (events_[i].name == name && (!pred || pred(events_[i]))) {
                found = events_[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

size_t RecordingShell::count(std::string_view name) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& e : events_) n += e.name == name;
    return n;
}

void RecordingShell::clear() {
    std::lock_guard lock(mu_);
    // Indexes start again from 0, so a `from` taken earlier no longer fits. The hook and the two
    // counters are kept.
    events_.clear();
}

int RecordingShell::shows() const {
    std::lock_guard lock(mu_);
    return shows_;
}

int RecordingShell::quits() const {
    std::lock_guard lock(mu_);
    return quits_;
}

}  // namespace quillfen::testing
