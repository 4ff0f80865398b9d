/*
 * Keeps a record of tray calls and runs the callbacks on one loop thread. Setters and item handles
 * change state_ and log to its calls list, while run() and click() queue tasks that loop() takes
 * in order. One mutex, mu_, guards state_, handles_, queue_ and stopping_, and loop() lets go of
 * it around each task so that callbacks can call back into the tray. run() has to come before
 * click(), which otherwise returns a failure.
 */
#include "tests/support/recording_tray.hpp"

namespace quillfen::testing {

// Refers to its entry by index, not by pointer, because state_.items may reallocate as it grows.
// Entries are only appended, so the index stays right. The tray is held by plain reference, so a
// handle must not be used after the tray is destroyed.
class RecordingTray::Item : public platform::TrayItem {
public:
    Item(RecordingTray& tray, size_t index) : tray_(tray), index_(index) {}

    void setTitle(std::string title) override {
        std::lock_guard lock(tray_.mu_);
        auto& item = tray_.state_.items[index_];
        // Logged under the initial title, so a renamed item stays recognisable: "Pause" renamed to
        // "Resume" gives "title Pause: Resume". The entry is built before the move below empties
        // title.
        tray_.state_.calls.push_back("title " + item.initialTitle + ": " + title);
        item.title = std::move(title);
    }
    void disable() override {
        std::lock_guard lock(tray_.mu_);
        auto& item = tray_.state_.items[index_];
        tray_.state_.calls.push_back("disable " + item.initialTitle);
        item.disabled = true;
    }
    void onClick(std::function<void()> handler) override {
        std::lock_guard lock(tray_.mu_);
        handler_ = std::move(handler);
        tray_.state_.items[index_].clickable = static_cast<bool>(handler_);
    }

    std::function<void()> handler_;  // guarded by the tray's mutex

private:
    RecordingTray& tray_;
    size_t index_;
};

RecordingTray::~RecordingTray() {
    {
        // Set under the mutex so that loop() cannot miss the change between testing its condition
        // and going to sleep.
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void RecordingTray::run(std::function<void()> onReady, std::function<void()> onExit) {
    std::lock_guard lock(mu_);
    if (state_.running) return;
    state_.running = true;
    // Pushed directly because mu_ is already held here and post() would lock it a second time.
    // onReady runs later on the loop thread, without the lock, so it can add items.
    queue_.push_back([this, onReady = std::move(onReady)] {
        if (onReady) onReady();
        {
            std::lock_guard lock(mu_);
            state_.ready = true;
        }
        cv_.notify_all();
    });
    (void)onExit;  // a recording tray never goes away on its own
    thread_ = std::thread([this] { loop(); });
}

void RecordingTray::loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Tasks queued before the stop still run; the loop ends only once the queue is empty.
            if (stopping_ && queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

void RecordingTray::setIcon(std::string_view png) {
    std::lock_guard lock(mu_);
    state_.icon.assign(png);
    ++state_.iconSets;
    state_.calls.push_back("icon");
}

void RecordingTray::setTooltip(std::string tooltip) {
    std::lock_guard lock(mu_);
    state_.calls.push_back("tooltip " + tooltip);
    state_.tooltip = std::move(tooltip);
}

std::shared_ptr<platform::TrayItem> RecordingTray::addItem(std::string title, std::string tooltip) {
    std::lock_guard lock(mu_);
    // The index is the size before the push below: with two entries present, the new item gets
    // index 2.
    auto item = std::make_shared<Item>(*this, state_.items.size());
    state_.calls.push_back("add " + title);
    ItemView view;
    view.initialTitle = title;
    view.title = std::move(title);
    view.tooltip = std::move(tooltip);
    state_.items.push_back(std::move(view));
    handles_.push_back(item);
    return item;
}

void RecordingTray::addSeparator() {
    std::lock_guard lock(mu_);
    state_.calls.push_back("separator");
    ItemView view;
    view.separator = true;
    state_.items.push_back(std::move(view));
    // The null keeps both vectors in step, so that click() can use one index for both.
    handles_.push_back(nullptr);
}

RecordingTray::Snapshot RecordingTray::snapshot() const {
    std::lock_guard lock(mu_);
    return state_;
}

bool RecordingTray::waitReady(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return state_.ready; });
}

Status RecordingTray::click(std::string_view initialTitle) {
    std::function<void()> handler;
    {
        std::lock_guard lock(mu_);
        if (!state_.running || stopping_) return fail("the tray is not running");
        for (size_t i = 0; i < state_.items.size(); ++i) {
            if (!state_.items[i].separator && state_.items[i].initialTitle == initialTitle) {
                // Copied under the lock but called later without it. The search ends at the first
                // matching title, even if that item has no handler.
                handler = handles_[i]->handler_;
                break;
            }
        }
    }
    if (!handler) return fail("no clickable tray item \"" + std::string(initialTitle) + "\"");

    // Shared with the task, because a stop can end the wait below while the task still needs the
    // flag. Never call click() from a handler: the loop thread would wait for a task that only it
    // can run.
    auto finished = std::make_shared<bool>(false);
    post([this, handler = std::move(handler), finished] {
        handler();
        {
            std::lock_guard lock(mu_);
            *finished = true;
        }
        cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return *finished || stopping_; });
    return {};
}

void RecordingTray::post(std::function<void()> task) {
    {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(task));
    }
    cv_.notify_all();
}

}  // namespace quillfen::testing
