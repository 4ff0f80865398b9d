#pragma once
// A tray without a screen: it keeps what the program set (icon bytes,
// tooltip, items with their titles, tooltips, disabled marks and click
// handlers) and runs the handlers on a message-loop thread of its own, like a
// real tray. The loopback bridge (quillfen-bridge, a test tool) reports it to
// browser tests; unit tests read it directly.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/util/error.hpp"
#include "platform/tray.hpp"

namespace quillfen::testing {

class RecordingTray : public platform::Tray {
public:
    struct ItemView {
        bool separator = false;
        std::string initialTitle;  // the title the item was added with
        std::string title;         // the current title
        std::string tooltip;
        bool disabled = false;
        bool clickable = false;  // a click handler is set
    };
    struct Snapshot {
        bool running = false;  // run() was called
        bool ready = false;    // the ready handler has returned
        std::string icon;      // the PNG bytes last set
        std::string tooltip;
        std::vector<ItemView> items;  // in menu order, separators included
        int iconSets = 0;             // how often the icon was set
        // Every call in order: "icon", "tooltip <text>", "add <title>",
        // "separator", "title <initial title>: <title>", "disable <initial title>".
        std::vector<std::string> calls;
    };

    RecordingTray() = default;
    ~RecordingTray() override;  // stops the message loop and joins it

    void run(std::function<void()> onReady, std::function<void()> onExit) override;
    void setIcon(std::string_view png) override;
    void setTooltip(std::string tooltip) override;
    std::shared_ptr<platform::TrayItem> addItem(std::string title, std::string tooltip) override;
    void addSeparator() override;

    Snapshot snapshot() const;
    // Waits until the ready handler has returned; false after `limit`.
    bool waitReady(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Runs, on the message-loop thread, the click handler of the first item
    // added with `initialTitle`, and waits for it to return. Fails when there
    // is no such item, it has no handler, or the loop is not running.
    Status click(std::string_view initialTitle);

private:
    class Item;
    void post(std::function<void()> task);
    void loop();

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    Snapshot state_;
    std::vector<std::shared_ptr<Item>> handles_;  // parallel to state_.items (null for separators)
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quillfen::testing
