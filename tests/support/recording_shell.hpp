#pragma once
// A window shell without a window, for tests of the desktop side: it keeps
// every UI event (name and payload text) in order and counts the requests to
// show the window and to quit.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace quillfen::testing {

struct UiEvent {
    std::string name;
    std::string payload;  // one JSON value, as the shell received it
};

class RecordingShell : public platform::Shell {
public:
    void emitEvent(std::string_view name, std::string payloadJson) override;
    void showWindow() override;
    void quit() override;

    // Runs on the emitting thread for every event, before it is recorded.
    void onEvent(std::function<void(const UiEvent&)> hook);

    std::vector<UiEvent> events() const;
    std::vector<std::string> names() const;
    // The first event (counting from index `from`) named `name` whose payload
    // satisfies `pred`, waiting up to `limit` for it to arrive.
    std::optional<UiEvent> waitFor(const std::string& name, const std::function<bool(const UiEvent&)>& pred = {},
                                   std::chrono::milliseconds limit = std::chrono::seconds(10), size_t from = 0) const;
    size_t count(std::string_view name) const;
    void clear();
    int shows() const;
    int quits() const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<UiEvent> events_;
    std::function<void(const UiEvent&)> hook_;
    int shows_ = 0;
    int quits_ = 0;
};

}  // namespace quillfen::testing
